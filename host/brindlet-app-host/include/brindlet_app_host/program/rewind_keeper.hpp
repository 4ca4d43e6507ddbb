// The rewind keeper as the program's parts reach it: the picture refresh and the
// rewind update configure it, the app in front makes it private, the rewind status
// task reads what it holds, and the marks hub keeps its records in it.
#pragma once

#include "brindlet_app_host/executor/rewind.hpp"
#include "brindlet_app_host/program/picture_program.hpp"
#include "brindlet_app_host/tasks/program_ports.hpp"

#include <brindlet_marks/hub.hpp>
#include <brindlet_rewind/keeper.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_app_host {

/// What the keeper keeps for a rewind configuration: the named track, the seconds
/// as `length_s`, `on`, the owner's recording as every video track, sound, and the
/// named track's tier in the other codecs.
brindlet_rewind::RewindSettings keeper_settings(const std::optional<std::string>& track, std::uint64_t seconds,
                                                bool on, bool recording, bool sound,
                                                std::vector<std::string> variants = {});

/// The keeper behind the program's rewind buffer interfaces. Every call is safe
/// from any thread; the configuration is kept under the buffer's own mutex, which
/// is never held while a keeper lock is taken.
class KeeperBuffer final : public RewindBuffer, public executor::RewindBuffer, public tasks::RewindSource {
 public:
  explicit KeeperBuffer(std::shared_ptr<brindlet_rewind::Rewind> keeper) : keeper_(std::move(keeper)) {}

  // The picture refresh's view.
  RewindConfig config() const override;
  void replace(RewindConfig config) override;

  // The rewind update's view.
  void configure(const executor::RewindConfig& config) override;
  /// The keeper's private flag.
  bool blocked() const override { return keeper_->is_private(); }
  bool swap_blocked(bool blocked) override { return keeper_->swap_private(blocked); }
  void set_front_name(std::string name) override;
  /// Cuts every ring and the records at `time_us`, then wakes the rings' readers.
  void cut_since(std::uint64_t time_us) override;

  // The rewind status task's view.
  bool keeping() override { return keeper_->settings().keeping(); }
  /// Seconds of the kept video track, seconds since its last gap (what a clip can
  /// cover), payload bytes held, and whether a never-recorded app is in front.
  tasks::RewindHeld held() override;

  /// The name of the app in front last shown as recordable.
  std::string front_name() const;

 private:
  std::shared_ptr<brindlet_rewind::Rewind> keeper_;
  mutable std::mutex mutex_;
  RewindConfig config_;
  std::string front_name_;
};

/// The marks hub's record sink over the keeper: each record is kept with its kind
/// as its first byte, built in one scratch buffer (the hub calls from its own lock,
/// one record at a time).
class KeeperMarksRecords final : public brindlet_marks::MarksRecordSink {
 public:
  explicit KeeperMarksRecords(std::shared_ptr<brindlet_rewind::Rewind> keeper) : keeper_(std::move(keeper)) {}
  void record(std::string_view track, std::uint8_t kind, std::uint64_t time,
              std::span<const std::uint8_t> body) override;
  void records_between(std::string_view track, std::uint64_t from, std::uint64_t to, const Visitor& visit) override;

 private:
  std::shared_ptr<brindlet_rewind::Rewind> keeper_;
  std::mutex mutex_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace brindlet_app_host
