// The program's one marks hub as each of its users reaches it: the viewer
// sessions (a person's entry and the session's peer), the command executor (the
// marks settings, the owner's clear, a person's drawing mode), the sending task
// (the hub's queued frames) and a session's rewind shift (the marks of a past
// moment). Every call takes the hub's lock for its own duration.
//
// Marks times are the host's media clock (`brindlet_media::now_us`), the clock the
// viewers stamp their strokes with; the times handed in here are on that clock.
#pragma once

#include "brindlet_app_host/executor/context.hpp"
#include "brindlet_app_host/program/neighbours.hpp"
#include "brindlet_app_host/program/seams.hpp"
#include "brindlet_app_host/session/session_marks.hpp"
#include "brindlet_app_host/tasks/rewind_status.hpp"
#include "brindlet_marks/hub.hpp"
#include "brindlet_model/enums.hpp"

#include <functional>
#include <memory>

namespace brindlet_app_host {

/// The hub's settings from the stored ones: the keep time from the fade ("2s"
/// 2000, "4s" 4000, "8s" 8000, never 0), show-others from `show`, drawing from
/// `drawing`.
brindlet_marks::MarksSettings marks_settings(brindlet_model::Fade fade, bool show, bool drawing);

class ProgramMarks final : public session::SessionMarks, public executor::Marks, public tasks::MarksPeers {
 public:
  explicit ProgramMarks(std::shared_ptr<brindlet_marks::SharedMarksHub> hub) : hub_(std::move(hub)) {}

  const std::shared_ptr<brindlet_marks::SharedMarksHub>& hub() const { return hub_; }
  /// Makes `ring` the hub's waker: called (with the hub's lock held) when a
  /// peer's marks outlet is full and its queue must be sent later.
  void set_waker(std::function<void()> ring);

  // session::SessionMarks
  /// Names the person, makes sure it has a slot, then writes its colour and
  /// right (0 may draw, 1 drawing off, 2 squad); answers the right it had.
  std::optional<session::MarksMode> set_person(const session::MarksEntry& entry) override;
  void end_person_strokes(std::string_view key, std::uint64_t time_us) override;
  /// Sets the peer's person, queues its own chip (no history: `marks` sends
  /// that when it opens) and sends.
  void sync_peer(brindlet_pipeline::SessionId session, std::string_view key) override;
  void remove_peer(brindlet_pipeline::SessionId session, std::uint64_t time_us) override;

  // executor::Marks
  std::optional<executor::MarksDisplay> display() override;
  /// Writes the hub's settings; the overlay hears of them only when they changed.
  void set_display(const executor::MarksDisplay& display) override;
  /// Re-sends each peer its own chip and the owner's chip to the overlay, as
  /// chips carry the keep time.
  void resync_peers() override;
  /// Clears every person's marks, for everyone, as the host's own user.
  void clear_owner(std::uint64_t time_us) override;
  std::optional<std::uint8_t> set_mode(std::string_view person_id, std::uint8_t mode) override;
  void end_strokes(std::string_view person_id, std::uint64_t time_us) override;

  // tasks::MarksPeers
  std::mutex& mutex() override { return hub_->mutex(); }
  bool frames_waiting() override { return hub_->locked().frames_waiting(); }
  void send_all() override { hub_->locked().send_all(); }

 private:
  std::shared_ptr<brindlet_marks::SharedMarksHub> hub_;
};

/// The hub as a session's rewind shift reaches it (`tasks::RewindShift`).
class RewindMarks final : public MarksHub {
 public:
  explicit RewindMarks(std::shared_ptr<brindlet_marks::SharedMarksHub> hub) : hub_(std::move(hub)) {}
  void set_person(std::string_view person_key, std::string_view face, std::string_view display_name) override;
  /// Always a slot: when all are taken one is reused.
  std::optional<std::uint8_t> slot_for(std::string_view person_key, std::string_view face) override;
  /// Clears the marks of whoever holds `slot`; the person number is not the hub's key.
  void clear_person(std::uint64_t person_id, std::uint8_t slot, std::uint64_t time_us) override;
  void send_all() override;
  void replay_rewind(std::uint64_t session, std::uint64_t from_us, std::uint64_t now_us) override;
  void back_to_live() override;

 private:
  std::shared_ptr<brindlet_marks::SharedMarksHub> hub_;
};

}  // namespace brindlet_app_host
