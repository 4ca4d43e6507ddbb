/*
 * Connects a session's input track to the shared input core and carries controller feedback back
 * to the client. Opening a track registers a client with the core and starts a task that serves
 * its queue; accepted records are decoded into that queue and wake the task. Closing stops the
 * task first, then either removes the client or holds its place for a device that may return. The
 * core is changed under its own mutex and kicked once that mutex is released, while the session
 * map here has no lock of its own.
 */
#include "brindlet_media_host/input.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "brindlet_input/decode.hpp"
#include "brindlet_input/log.hpp"
#include "brindlet_input/records.hpp"
#include "brindlet_media/clock.hpp"

namespace brindlet_media_host::input {

// A null clock falls back to the media clock, so send() can call now_ without a check.
SessionFeedbackSink::SessionFeedbackSink(std::unique_ptr<brindlet_pipeline::RecordsSender> outlet,
                                         brindlet_pipeline::MediaClock now)
    : outlet_(std::move(outlet)), now_(now != nullptr ? now : &brindlet_media::now_us) {}

void SessionFeedbackSink::controller_feedback(const brindlet_input::PadFeedback& feedback) {
  const auto body = brindlet_input::feedback_payload(feedback);
  send(brindlet_input::record_kind::feedback, body);
}

void SessionFeedbackSink::pad_notice() {
  send(brindlet_input::record_kind::pad_notice, brindlet_input::pad_notice_payload);
}

// The lock is held through the send, so stamps are taken in the order the records go out. A
// failure, including a missing outlet, is only logged, and the caller is not told.
void SessionFeedbackSink::send(std::uint8_t kind, std::span<const std::uint8_t> body) {
  std::lock_guard lock(mutex_);
  const std::uint64_t stamp = now_();
  // A stamp of zero is raised to one, so the record never carries a zero time.
  brindlet_pipeline::TrackRecord record{body, stamp != 0 ? stamp : 1, kind, 0};
  const auto sent = outlet_ ? outlet_->send(record)
                            : std::expected<void, brindlet_pipeline::OutletError>(
                                  std::unexpected(brindlet_pipeline::OutletError::peer_gone()));
  if (!sent) brindlet_input::log::to(log_target)->debug("input record {} not sent: {}", kind, sent.error().display());
}

// An empty device removes the session's entry, so of() then finds nothing.
void SessionDevices::set(std::uint64_t session, std::optional<std::uint64_t> device) {
  std::lock_guard lock(mutex_);
  if (device) {
    devices_.insert_or_assign(session, *device);
  } else {
    devices_.erase(session);
  }
}

std::optional<std::uint64_t> SessionDevices::of(std::uint64_t session) const {
  std::lock_guard lock(mutex_);
  const auto it = devices_.find(session);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

namespace bp = brindlet_pipeline;
namespace bi = brindlet_input;

namespace {
constexpr std::uint8_t input_record_kind = 1;

// Drops permission bits the input core does not use.
std::uint8_t core_rights(bp::Permissions permissions) { return static_cast<std::uint8_t>(permissions & bi::rights::mask); }
}  // namespace

InputFamily::InputFamily(Parts parts) : parts_(std::move(parts)) {}

// Stops each client's task before removing the client. No place is held for a returning device
// here, unlike in close().
InputFamily::~InputFamily() {
  for (auto& [session, entry] : entries_) {
    stop(entry);
    {
      std::lock_guard lock(parts_.input->core_mutex);
      parts_.input->core.remove_client(entry.key);
    }
  }
  parts_.input->kick();
}

std::expected<bp::TrackMedia, bp::Refusal> InputFamily::open(const bp::SessionRights& rights,
                                                             const bp::TrackName& track, bp::Outlet outlet) {
  if (track.variant()) {
    return std::unexpected(bp::Refusal{"unknown_track", fmt::format("{} has no variants", track.text()), {}});
  }
  // Taken before an earlier client is closed, so a refused open leaves that client running.
  auto sender = outlet.take_records();
  if (!sender) {
    return std::unexpected(
        bp::Refusal{"direction", "the input track needs a record outlet for controller feedback", {}});
  }
  const std::uint64_t session = rights.session.value;
  // Closing first also frees the old device key, which the check below would otherwise see as
  // taken.
  if (auto it = entries_.find(session); it != entries_.end()) {
    // Opened again without a close: the earlier client ends first.
    close(rights.session, track);
  }
  Entry entry;
  const std::optional<std::uint64_t> device = parts_.device ? parts_.device(session) : std::nullopt;
  if (device) {
    std::string key = fmt::format("dev:{}", *device);
    // A device key can belong to one session at a time. If sessions 1 and 2 both report device 7,
    // the first gets "dev:7" and the second falls back to "session:2".
    const bool taken = std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second.key == key; });
    if (!taken) {
      entry.key = std::move(key);
      entry.device_keyed = true;
    }
  }
  if (entry.key.empty()) entry.key = fmt::format("session:{}", session);
  entry.rights = core_rights(rights.permissions);
  auto sink = std::make_shared<SessionFeedbackSink>(std::move(sender));
  {
    std::lock_guard lock(parts_.input->core_mutex);
    entry.client = parts_.input->core.register_client(entry.key, entry.rights, std::move(sink), entry.device_keyed);
  }
  parts_.input->kick();
  entry.queue = std::make_shared<bi::InjectorQueue>();
  auto task = bi::InjectorTask::start(entry.client, entry.queue, parts_.input);
  if (!task) {
    // Without its task the client could never be served: it leaves again and
    // the session is told, rather than its input being taken and lost.
    parts_.input->close_client(entry.client);
    {
      std::lock_guard lock(parts_.input->core_mutex);
      parts_.input->core.remove_client(entry.key);
    }
    parts_.input->kick();
    return std::unexpected(bp::Refusal{"input_unavailable", task.error(), {}});
  }
  entry.task = std::make_unique<bi::InjectorTask>(std::move(*task));
  // Stored only once the task runs, so a failed open leaves no entry behind.
  entries_.emplace(session, std::move(entry));
  return bp::TrackMedia{bp::RecordsMedia{1}};
}

// The task ends before its client is closed, so it does not go on serving a closed client. The
// core still knows the key afterwards, and the caller must remove or hold it.
void InputFamily::stop(Entry& entry) {
  if (entry.task) entry.task->stop();
  entry.task.reset();
  parts_.input->close_client(entry.client);
}

// A session without an entry is ignored, so closing twice does no harm. The entry leaves the map
// before it is stopped.
void InputFamily::close(bp::SessionId session, const bp::TrackName&) {
  auto it = entries_.find(session.value);
  if (it == entries_.end()) return;
  Entry entry = std::move(it->second);
  entries_.erase(it);
  stop(entry);
  {
    std::lock_guard lock(parts_.input->core_mutex);
    // A device key is held until the grace time runs out, so the same device can take it over in a
    // new session. A session key is not reused that way and goes at once.
    if (entry.device_keyed) {
      parts_.input->core.hold_for_handover(entry.key, parts_.input->now() + handover_grace);
    } else {
      parts_.input->core.remove_client(entry.key);
    }
  }
  parts_.input->kick();
}

void InputFamily::set_rights(Entry& entry, bp::Permissions permissions) {
  entry.rights = core_rights(permissions);
  parts_.input->set_rights(entry.client, entry.rights);
}

void InputFamily::rights_changed(const bp::SessionRights& rights, const bp::TrackName&) {
  if (auto it = entries_.find(rights.session.value); it != entries_.end()) set_rights(it->second, rights.permissions);
}

// Records of another kind are not decoded, yet still count as activity for the callback at the
// end.
std::expected<void, bp::Refusal> InputFamily::accept_records(bp::SessionId session, const bp::TrackName&,
                                                             const bp::TrackRecord& record) {
  auto it = entries_.find(session.value);
  if (it == entries_.end()) {
    return std::unexpected(bp::Refusal{"not_subscribed", "input arrived before the input track was subscribed", {}});
  }
  Entry& entry = it->second;
  if (record.kind == input_record_kind) {
    bool wake = false;
    auto decoded = bi::decode_input_record(record.body, [&](const bi::InputEvent& e) {
      // Events are queued as they are decoded, and one wake after the whole record covers them
      // all.
      if (entry.queue->push(e)) wake = true;
    });
    if (wake) entry.task->wake();
    // Checked after the wake, so events decoded before the bad part still reach the task. A
    // malformed record does not count as activity.
    if (!decoded) return std::unexpected(bp::Refusal{"malformed", decoded.error().message(), {}});
  }
  if (parts_.acted) parts_.acted(session.value);
  return {};
}

std::optional<std::pair<std::string, std::uint64_t>> InputFamily::client_of(bp::SessionId session) const {
  const auto it = entries_.find(session.value);
  if (it == entries_.end()) return std::nullopt;
  return std::pair{it->second.key, it->second.client};
}

}  // namespace brindlet_media_host::input
