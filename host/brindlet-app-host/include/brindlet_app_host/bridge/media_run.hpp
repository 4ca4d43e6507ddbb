// One viewer session's media run: the session's events become its media
// driver's requests, and the driver runs on the host's runtime until the
// session ends.
//
// The doors tell the program what happens in a session as `SessionEvent`s on
// the session's event channel; the media driver takes `MediaRequest`s. The
// event pump carries one into the other:
//
// | session event | media request |
// |---|---|
// | `Subscribe` | `Subscribe` (track, the moment to watch from, the parameters) |
// | `Unsubscribe` | `Unsubscribe` |
// | `TrackControl` with a track | `Control` with "pause", "resume" or "keyframe" |
// | `Recovery` | `Recover`: a key frame, or the lost range |
// | `Decision` | `Bitrate` when the track's bitrate changed, `Fec` when its FEC share changed |
// | `Record` | `Records` with the one record (receive time left to the driver) |
// | `Voice` | `Audio` with its primary payload, sequence and sent time (receive time left to the driver) |
// | `FrameAck` | `Feedback` with the acknowledgement's 32 bytes |
// | `Signal` Paused / Resumed | `Command` Pause / Resume |
// | `Signal` Ended | `Command` End with the reason (`TransportLost` when none is given) |
// | `Stats` | none: the rate report is kept for the driver's snapshot |
//
// A `Decision` also sets the track's rate cell in the session's open-track
// registry and the rate state the driver's snapshot reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_app_host/bridge/door_link.hpp"
#include "brindlet_media_host/driver.hpp"
#include "brindlet_media_host/requests.hpp"
#include "brindlet_media_host/settings.hpp"
#include "brindlet_media_host/track_ops.hpp"
#include "brindlet_msp_quic/control_sender.hpp"
#include "brindlet_msp_quic/session.hpp"

namespace brindlet_app_host::bridge {

/// The translation of one session's events (see the file comment). Keeps the
/// last bitrate and FEC share asked for each track, so that only changes
/// become requests.
class EventPump {
 public:
  explicit EventPump(std::shared_ptr<DoorLink> link) : link_(std::move(link)) {}

  /// The requests for `event`, in order (none, one or two).
  std::vector<brindlet_media_host::MediaRequest> requests(const brindlet_msp_quic::session::SessionEvent& event);

 private:
  std::shared_ptr<DoorLink> link_;
  std::map<std::string, std::pair<std::uint32_t, std::uint8_t>, std::less<>> asked_;
};

/// Receives the session's events until the channel is closed and empty, and
/// queues each one's requests on `requests` (a full request channel drops
/// them, as the doors' own senders do).
boost::asio::awaitable<void> pump_events(std::shared_ptr<brindlet_msp_quic::session::EventChannel> events,
                                         brindlet_media_host::RequestSender requests, EventPump pump);

/// What the viewer session hands on when it runs a session's media.
struct MediaRun {
  /// A run of the session `handle`; the other parts are set by the caller.
  explicit MediaRun(brindlet_msp_quic::session::SessionHandle handle) : handle(std::move(handle)) {}

  /// The session as its door handed it on.
  brindlet_msp_quic::session::SessionHandle handle;
  /// The session's id in the track table, as the acceptor entered it. The
  /// door makes its own session id for the `Welcome` after the admission, so
  /// the two differ; the session number is the same in both.
  brindlet_pipeline::SessionId session;
  /// The session's link, attached to the session.
  std::shared_ptr<DoorLink> link;
  std::shared_ptr<brindlet_media_host::TrackTable> table;
  std::shared_ptr<const brindlet_media_host::MediaSettings> settings;
  brindlet_media_host::SessionEventSink sink;
  /// The relay's cap, when the session comes through a relay that set one.
  std::optional<std::uint32_t> relay_cap_kbps;
  bool session_flag = false;
  /// Requests waiting for the driver at most.
  std::size_t request_capacity = 1024;
  brindlet_media_host::DriverClock clock = brindlet_media_host::DriverClock::system();
};

/// The driver's hand-over for `run`: the session's table id; its link's open-track
/// registry and end-reason state; the table; the tracks the `Welcome` offered;
/// the `Hello`'s subscribe list and the `Hello`; the settings and event sink;
/// the relay cap, the session flag and the peer's address as text.
brindlet_media_host::Handover make_handover(const MediaRun& run);

/// How long the end of a media run waits for the pipelines to let go of the
/// session's sinks.
inline constexpr std::chrono::milliseconds sink_release_limit{2000};

/// Runs the session's media driver on `io` (the host's runtime, where the
/// caller runs too) with the event pump feeding it, and completes when the
/// driver has ended the session and the pipelines' threads have let go of the
/// session's sinks (at most `sink_release_limit` after; a warning is logged
/// past it). The session's event channel is closed then, which ends the pump.
/// Never fails.
boost::asio::awaitable<void> run_media(boost::asio::io_context& io, MediaRun run);
/// The same on the `io_context` whose plain executor `executor` holds (the
/// host's runtime). Any other executor cannot run the driver: the session is
/// then closed with code 2 at once.
boost::asio::awaitable<void> run_media(boost::asio::any_io_executor executor, MediaRun run);

}  // namespace brindlet_app_host::bridge
