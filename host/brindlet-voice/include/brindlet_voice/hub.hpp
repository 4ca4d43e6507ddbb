// The host's shared voice state and the `voice` track family over it.
//
// `VoiceHub` is one object behind one mutex, shared by the track family (open, close
// and packets, on the host's runtime thread), the output device's real-time callback
// (`render`), the voice device thread and the program (talkers and session ends).
// It keeps each session's `SessionVoice`, the sessions that may be heard (`talkers`,
// set by the program), the persons whose voice arrived within the last second
// (`heard`) and the device's callback period.
//
// `VoiceFamily` is the `voice` track family: client_to_host audio, one plain track per
// session, 10 ms mono Opus at 48 kHz. It holds the hub and nothing else.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brindlet_pipeline/family.hpp"
#include "brindlet_voice/jitter.hpp"

namespace brindlet_voice {

/// A session whose voice may be played: the person it belongs to and the name shown
/// for the talking device.
struct Talker {
  std::string person;
  std::string name;
  friend bool operator==(const Talker&, const Talker&) = default;
};

/// One session's voice statistics, for the pump's log.
struct VoiceStats {
  std::optional<std::string> name;  ///< the talker's name; none without a talkers entry
  std::uint64_t session = 0;
  std::uint64_t received = 0, duplicates = 0, late = 0, decoded = 0, fec = 0, concealed = 0, dry = 0, trimmed = 0,
                restarts = 0, overwritten = 0, held = 0;
  double ratio = 1.0;     ///< drift correction
  double depth_ms = 0.0;  ///< smoothed depth, 0 before the first measurement
  std::uint32_t target_ms = 0;
  friend bool operator==(const VoiceStats&, const VoiceStats&) = default;
};

class VoiceHub {
 public:
  VoiceHub() = default;
  VoiceHub(const VoiceHub&) = delete;
  VoiceHub& operator=(const VoiceHub&) = delete;

  /// Called with the hub's mutex held after `heard` changed; it must only store a flag
  /// and wake a task.
  void set_on_heard_changed(std::function<void()> callback);
  /// Called with the mutex held after the talkers changed or a session ended (the
  /// device thread's voice-pass flag); the same rule as above.
  void set_on_talkers_changed(std::function<void()> callback);

  /// Creates the session's voice state unless it has one. Fails with libopus's text
  /// when its decoder cannot be made; nothing is kept then.
  [[nodiscard]] std::expected<void, std::string> open(std::uint64_t session);
  /// Drops the session's voice state (its `talkers` entry stays) and refreshes `heard`
  /// without a time.
  void close(std::uint64_t session);
  /// Stores one packet of the session; see `SessionVoice::store`. Packets of a session
  /// without voice state are ignored; of one without a talkers entry, counted in
  /// `without_talker` and dropped. Never fails.
  void accept(std::uint64_t session, const brindlet_pipeline::VoicePacket& packet);

  /// The program lets the session's voice play (insert or replace).
  void set_talker(std::uint64_t session, Talker talker);
  /// The program stops playing the session's voice; its jitter state is reset.
  void clear_talker(std::uint64_t session);
  /// The session ended: its talkers entry and voice state go.
  void end_session(std::uint64_t session);

  /// Recomputes `heard`: persons of talking sessions that ever received a packet, and,
  /// with a time, whose last packet is at most one second older than it.
  void refresh_heard(std::optional<std::uint64_t> now_us);

  /// Mixes every talker into `mono` (at least `frames` samples; a shorter buffer
  /// limits the frames) at the device's `used_hz`, its nominal rate `nominal_hz`, at
  /// `now_us` of the media clock. Called by the device callback; allocates nothing.
  void render(std::span<float> mono, std::uint32_t frames, std::uint32_t nominal_hz, std::uint64_t now_us,
              double used_hz);

  [[nodiscard]] std::vector<std::string> heard() const;
  /// How many sessions may be heard (talkers entries).
  [[nodiscard]] std::size_t talker_count() const;
  /// One reading under the mutex: `heard`, and the names of talkers whose person is
  /// heard and whose session has voice state, without repeats, by session id.
  struct Heard {
    std::vector<std::string> talking;
    std::vector<std::string> heard;
  };
  [[nodiscard]] Heard talking() const;
  [[nodiscard]] std::vector<VoiceStats> stats() const;
  [[nodiscard]] std::uint64_t without_talker() const;
  /// The effective device period in ms: the longest of this and the previous window.
  [[nodiscard]] std::uint32_t period_ms() const;
  [[nodiscard]] bool has_session(std::uint64_t session) const;

  /// Runs `inspect` on the session's state under the mutex; false when it has none.
  /// For tests and diagnostics.
  bool inspect(std::uint64_t session, const std::function<void(SessionVoice&)>& inspect);

 private:
  void refresh_heard_locked(std::optional<std::uint64_t> now_us);
  void talkers_changed_locked();
  void track_period_locked(std::uint32_t frames, std::uint32_t nominal_hz, std::uint64_t now_us);

  mutable std::mutex mutex_;
  std::vector<std::string> heard_;
  std::map<std::uint64_t, std::unique_ptr<SessionVoice>> sessions_;
  std::map<std::uint64_t, Talker> talkers_;
  std::function<void()> on_heard_changed_;
  std::function<void()> on_talkers_changed_;
  std::uint64_t without_talker_ = 0;
  std::uint32_t period_ms_ = 0;
  std::uint32_t period_ms_before_ = 0;
  std::uint64_t period_window_start_ = 0;
};

/// The `voice` track family.
class VoiceFamily final : public brindlet_pipeline::TrackFamily {
 public:
  explicit VoiceFamily(std::shared_ptr<VoiceHub> hub);

  [[nodiscard]] brindlet_pipeline::TrackInfo info() const override;
  /// Refuses a variant (`unknown_track`) and a decoder that cannot be made (`failed`);
  /// otherwise 48 kHz, 480-frame blocks, 1 channel at 32,000 bit/s. A second open of
  /// the session keeps its state. The outlet is dropped: nothing goes back.
  [[nodiscard]] std::expected<brindlet_pipeline::TrackMedia, brindlet_pipeline::Refusal> open(
      const brindlet_pipeline::SessionRights& rights, const brindlet_pipeline::TrackName& track,
      brindlet_pipeline::Outlet outlet) override;
  void close(brindlet_pipeline::SessionId session, const brindlet_pipeline::TrackName& track) override;
  /// Stores the packet; always succeeds, also when the packet is dropped.
  [[nodiscard]] std::expected<void, brindlet_pipeline::Refusal> accept_audio(
      brindlet_pipeline::SessionId session, const brindlet_pipeline::TrackName& track,
      const brindlet_pipeline::VoicePacket& packet) override;

  [[nodiscard]] const std::shared_ptr<VoiceHub>& hub() const noexcept { return hub_; }

 private:
  std::shared_ptr<VoiceHub> hub_;
};

}  // namespace brindlet_voice
