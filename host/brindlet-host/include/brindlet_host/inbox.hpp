// `Inbox`: the host's moment store kept in files, one per person, in the data
// folder's `inbox` folder. It hands out moment ids from a counter that survives
// restarts and keeps durable moments until a participant of their person
// acknowledges them.
//
// Each file is a list of compact JSON lines, keys in byte order, each ended by a
// line feed:
//   {"seq":N}                                   the counter reached N
//   {"append":{"at":…,"data":"<hex CBOR>","durable":…,"id":"…","kind":"…"}}
//   {"ack":"<id>"}                              every kept moment with this id is gone
// Lines are appended, never rewritten, until more than 256 of them are dead (a
// compaction would drop them); then the file is rewritten whole through a
// temporary file, a full flush and a rename, so a crash leaves the old or the new.
//
// Memory stays ahead of the file: a write that fails is logged (target
// "brindlet_host::inbox_file") and otherwise ignored, and the next compaction that
// succeeds writes the whole state. Reached only under the model service's mutex.
#pragma once

#include <brindlet_model/host/inbox.hpp>

#include <cstdint>
#include <expected>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_host {

/// A kept durable moment.
using InboxEntry = brindlet_model::ModelRecord::Moment;

class Inbox final : public brindlet_model::InboxStore {
 public:
  /// More dead lines than this make the next counted line compact the file.
  static constexpr std::uint64_t kDeadLimit = 256;

  /// The largest inbox file that is read.
  static constexpr std::uintmax_t kFileLimit = 16 * 1024 * 1024;

  /// Reads every `*.inbox` file of `folder` (made, with its parents, when missing;
  /// private to this user). Lines that do not read count as dead and never fail
  /// the load; an input/output error does, with its text, and so does a folder
  /// under an inbox file's name. A name that is no regular file (a FIFO, a
  /// device, a link out of the data folder, this folder's parent) or holds more
  /// than `kFileLimit` bytes is put aside with a warning and its moments are
  /// not read.
  static std::expected<std::unique_ptr<Inbox>, std::string> load_all(const std::filesystem::path& folder);

  /// The file name of a person's inbox, without ".inbox": ASCII letters, digits and
  /// "-" kept, every other character (whatever its UTF-8 length) one "_".
  static std::string file_name(std::string_view person);

  /// Raises the person's counter, writes its "seq" line and gives the new value.
  [[nodiscard]] std::string next_id(std::string_view person) override;
  /// Keeps the moment and writes its "append" line.
  void append(std::string_view person, const InboxEntry& moment) override;
  /// Drops every kept moment with `id`; writes an "ack" line only when one went.
  void ack(std::string_view person, std::string_view id) override;
  /// The kept moments, oldest first; an unknown person has none (and no inbox is made).
  [[nodiscard]] std::vector<InboxEntry> pending(std::string_view person) const override;

  /// The person's counter and dead-line count; 0 for an unknown person.
  [[nodiscard]] std::uint64_t seq(std::string_view person) const;
  [[nodiscard]] std::uint64_t dead(std::string_view person) const;
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  /// The compact line of a kept moment, without its line feed.
  static std::string append_line(const InboxEntry& moment);

 private:
  struct Kept {
    InboxEntry entry;
    /// The length of its "append" line in `State::kept_text`.
    std::size_t length = 0;
  };
  struct State {
    /// The kept moments, oldest first (acks mostly take them from the front).
    std::deque<Kept> kept;
    /// Their "append" lines, line feeds included, one after the other: what a
    /// compaction writes after its "seq" line, kept ready in one piece.
    std::string kept_text;
    std::uint64_t seq = 0;
    std::uint64_t dead = 0;
    /// The inbox file's path, made once.
    std::string path;
  };

  explicit Inbox(std::filesystem::path folder) : folder_(std::move(folder)) {}

  State& state_of(const std::string& name);
  /// Appends `line` (its line feed included) to the named file and counts
  /// `increment` dead lines, compacting past the limit.
  void write_line(const std::string& name, State& state, const std::string& line, std::uint64_t increment);
  /// Drops every kept moment with `id`; how many went.
  static std::size_t drop_kept(State& state, std::string_view id);
  void compact(const std::string& name, State& state);

  std::filesystem::path folder_;
  std::map<std::string, State, std::less<>> inboxes_;
};

}  // namespace brindlet_host
