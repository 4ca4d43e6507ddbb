// The "video" thread: where received video units become pictures.
//
// The net thread hands units over through `UnitQueue::offer` (never waiting:
// a full queue drops the unit and notes it lost); the session loop adds lost
// ranges, resets and the track's colour; the main thread asks for redraws. The
// thread reads each unit's `VideoFrameHeader`, keeps one decoder for the
// current codec, withholds units until the stream can be decoded again after
// a start or a loss, asks the net thread for a key frame or a range
// (`RecoveryRequest`) after a patience of 3 × round-trip time (80..500 ms),
// decodes, feeds the statistics and the evidence files, and hands the picture
// on: presented at once in present mode `lowest`, else into the
// `FrameMailbox` for the render thread.
//
// Units come from the network: the header length (24 or more, not beyond the
// data), the codec byte and the reassembled slot's last group are checked
// before anything reads them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "brindlet_msp/reassembly.hpp"
#include "brindlet_player/events.hpp"
#include "brindlet_player/frame_mailbox.hpp"
#include "brindlet_player/loop_message.hpp"
#include "brindlet_player/presenter.hpp"
#include "brindlet_player/run_thread.hpp"
#include "brindlet_player_decode/vt.hpp"

namespace brindlet_player {
struct StatsCounters;
}

namespace brindlet_player::video {

/// One message of the video queue. Kinds: 0 a reassembled unit and 1 a
/// stream unit (the two forms of `VideoUnit`), 2 lost, 3 reset, 4 colour,
/// 5 redraw.
struct VideoMessage {
  struct Unit {
    brindlet_msp::reassembly::VideoUnit unit;
  };
  /// Unit numbers lo..hi (wrapping order) were lost.
  struct Lost {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
  };
  struct Reset {};
  /// The video track's colour description, for every later unit.
  struct Colour {
    std::optional<brindlet_player_decode::HdrMetadata> track_hdr;
    brindlet_player_decode::TrackColor track_color;
  };
  struct Redraw {};
  std::variant<Unit, Lost, Reset, Colour, Redraw> what;

  /// 0..5 as above.
  std::uint8_t kind() const;
};

/// What a send without waiting gave.
enum class Offered : std::uint8_t { Sent, Full, Closed };

namespace detail {
struct VideoQueueCore;
}

/// A sending end of the video queue; copies count as further senders. Any
/// thread; never waits beyond the queue's short lock.
class VideoQueueSender {
 public:
  VideoQueueSender() = default;
  VideoQueueSender(const VideoQueueSender& other);
  VideoQueueSender(VideoQueueSender&& other) noexcept;
  VideoQueueSender& operator=(VideoQueueSender other) noexcept;
  ~VideoQueueSender();

  /// Queues `message` unless the queue is full or its receiver is gone; a
  /// refused message is dropped (its lease released).
  Offered try_send(VideoMessage message) const;
  /// Queues `message`, waiting while the queue is full (for the messages that
  /// must not be lost: a reset and a track's configuration). `Closed` when the
  /// receiver is gone, before or during the wait. The wait is the video
  /// thread's: it takes messages without waiting on the sender's thread.
  Offered send(VideoMessage message) const;

 private:
  friend std::pair<VideoQueueSender, class VideoQueueReceiver> make_video_queue(std::size_t capacity);
  explicit VideoQueueSender(std::shared_ptr<detail::VideoQueueCore> core);
  std::shared_ptr<detail::VideoQueueCore> core_;
};

/// The receiving end, the video thread's alone.
class VideoQueueReceiver {
 public:
  VideoQueueReceiver() = default;
  VideoQueueReceiver(VideoQueueReceiver&&) noexcept = default;
  /// Lets go of the queue it held (as the destructor does), then takes over.
  VideoQueueReceiver& operator=(VideoQueueReceiver&& other) noexcept;
  ~VideoQueueReceiver();

  struct Timeout {};
  struct Disconnected {};
  /// The next message, waiting at most `longest`; `Disconnected` once every
  /// sender is gone and the queue is empty.
  std::variant<VideoMessage, Timeout, Disconnected> recv_for(std::chrono::nanoseconds longest);
  /// Whether a unit is queued behind what was taken.
  bool unit_waiting() const;

 private:
  friend std::pair<VideoQueueSender, VideoQueueReceiver> make_video_queue(std::size_t capacity);
  explicit VideoQueueReceiver(std::shared_ptr<detail::VideoQueueCore> core) : core_(std::move(core)) {}
  void close();
  std::shared_ptr<detail::VideoQueueCore> core_;
};

std::pair<VideoQueueSender, VideoQueueReceiver> make_video_queue(std::size_t capacity);

/// The net thread's hand-off of units to the video thread.
struct UnitQueue {
  /// Never waits. A pending lost range goes first, as a lost message, and is
  /// cleared once sent. A unit that cannot go (the queue full, or the range
  /// before it refused) is dropped, counted in `dropped_pictures` and noted
  /// lost; a closed queue drops it without counting.
  static void offer(const VideoQueueSender& queue, brindlet_msp::reassembly::LostRange& lost,
                    brindlet_msp::reassembly::VideoUnit unit, StatsCounters& stats);
};

/// The first bytes of every video unit's data (little-endian).
struct VideoFrameHeader {
  std::uint8_t header_length = 0;  ///< the encoded picture starts here
  std::uint8_t codec = 0;          ///< 1 H.264, 2 HEVC, 3 AV1
  std::uint8_t flags = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint64_t capture_time = 0;  ///< host clock; 0 unknown
  std::uint32_t host_time = 0;     ///< capture to encoded unit on the host

  static constexpr std::size_t min_length = 24;
  bool key_frame() const { return (flags & 0x01) != 0; }
  bool recovery_frame() const { return (flags & 0x20) != 0; }

  /// The header of `data`, or nothing when the data is empty, the header
  /// length is below 24 or beyond the data, or the codec is not 1..3.
  static std::optional<VideoFrameHeader> read(std::span<const std::uint8_t> data);
};

/// A unit's bytes and times, read from either form, with its header.
struct ReadUnit {
  std::span<const std::uint8_t> data;  ///< header included
  VideoFrameHeader header;
  std::uint64_t first_arrival = 0;
  std::uint64_t last_arrival = 0;
  bool repaired = false;
};

/// Reads a unit as the thread does: a reassembled unit needs its last group
/// known and groups 0 .. last complete and inside the slot's buffer; when it
/// has more than one, they are joined in `scratch` (grown to a power of two,
/// kept for later units). Nothing when the unit cannot be trusted or its
/// header is unreadable (`VideoFrameHeader::read`).
std::optional<ReadUnit> read_unit(const brindlet_msp::reassembly::VideoUnit& unit,
                                  std::vector<std::uint8_t>& scratch);

/// One request to the net thread: a key frame, or the recovery of lo..hi.
struct RecoveryRequest {
  enum class Kind : std::uint32_t { KeyFrame = 0, Range = 1 };
  Kind kind = Kind::KeyFrame;
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  bool operator==(const RecoveryRequest&) const = default;
};

/// How long to wait before asking again: 3 × round-trip time clamped to
/// 80..500 ms; 500 ms when the round-trip time is 0 or the product overflows.
std::uint64_t patience_us(std::uint64_t rtt_us);

/// The decoder the thread keeps, behind the decoder's contract so that tests
/// can script one. `decode` and `reset` are `VtDecoder`'s.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual std::expected<std::optional<brindlet_player_decode::DecodedFrame>, brindlet_player_decode::DecodeError>
  decode(const brindlet_player_decode::DecodeInput& input) = 0;
  virtual void reset() = 0;
};

using DecoderFactory = std::function<std::unique_ptr<Decoder>(brindlet_player_decode::Codec)>;
/// `VtDecoder` (libavcodec) for each codec.
DecoderFactory hardware_decoders();

/// Recovery states of the decoder slot.
struct WaitingForKey {
  bool requested = false;
  std::uint64_t last_request = 0;
};
struct Healthy {};
struct Recovering {
  bool after_loss = false;  ///< else after a decoder failure
  std::uint32_t unit = 0;
  std::uint64_t request_time = 0;
  bool asked_key = false;
};
using RecoveryState = std::variant<WaitingForKey, Healthy, Recovering>;

/// The recovery rules of one decoder, apart from the decoding itself, so that
/// they can be driven with a fake clock. `send` offers a request without
/// waiting.
class Recovery {
 public:
  explicit Recovery(std::function<void(const RecoveryRequest&)> send) : send_(std::move(send)) {}

  /// Whether a unit with these flags is decoded now (`now` its arrival);
  /// a withheld unit may send a key-frame request.
  bool admit(bool key_frame, bool recovery_frame, std::uint64_t now, std::uint64_t rtt_us);
  /// A decode that did not fail.
  void decoded();
  /// A failed decode of kind NeedsKeyframe, BadBitstream, Other or DeviceLost.
  /// True when the decoder is to be reset (20 failures in a row, or the
  /// device lost).
  bool failed(brindlet_player_decode::DecodeError::Kind kind, std::uint64_t now);
  /// A lost report lo..hi at `now`.
  void lost(std::uint32_t lo, std::uint32_t hi, std::uint64_t now, std::uint64_t rtt_us);
  /// Back to waiting for a key frame, not requested, no failures.
  void restart();

  const RecoveryState& state() const { return state_; }
  std::uint32_t failures() const { return failures_; }

  /// Failures in a row that reset the decoder.
  static constexpr std::uint32_t reset_after = 20;

 private:
  void send(const RecoveryRequest& request) const {
    if (send_) send_(request);
  }
  std::function<void(const RecoveryRequest&)> send_;
  RecoveryState state_ = WaitingForKey{};
  std::uint32_t failures_ = 0;
};

/// Where decoded pictures go: presented at once (mode `lowest`) or published
/// into the mailbox.
struct PresentAtOnce {
  std::shared_ptr<Presenter> presenter;
  PresentContext context;
};
using Output = std::variant<PresentAtOnce, std::shared_ptr<FrameMailbox>>;

/// Everything `run` owns.
struct ThreadInputs {
  VideoQueueReceiver queue;
  /// Writes `error` events (`events::emit`).
  std::function<void(const Event&)> events;
  std::optional<std::filesystem::path> evidence;
  std::uint32_t evidence_frames = 0;
  /// Offers a request to the net thread without waiting; a full or closed
  /// channel drops it.
  std::function<void(const RecoveryRequest&)> recovery;
  std::shared_ptr<StatsCounters> stats;
  Output output;
  /// Posts to the main loop (`post_to_main_loop`): the stop message after a
  /// fatal error.
  std::function<void(LoopMessage)> post;
  DecoderFactory decoders = hardware_decoders();
  /// `brindlet_media::now_us` (tests give a fake clock).
  std::function<std::uint64_t()> clock;
  /// The longest wait for a message.
  std::chrono::nanoseconds longest_wait = std::chrono::milliseconds(250);
};

/// The thread body. Returns when the run stops (the stop flag seen on a
/// timeout), every sender is gone, or a fatal error was reported.
void run(ThreadInputs inputs);

/// Starts `run` on the thread named "video" (a `RunThread`: 2 MiB stack).
RunThread spawn(ThreadInputs inputs);

/// The stream trace (`BRINDLET_STREAM_TRACE`): "stream_trace unix_us={} {text}"
/// on standard error when it is on.
void stream_trace(std::string_view text);
/// Whether the stream trace is on (`BRINDLET_STREAM_TRACE` set), so that a
/// caller makes a trace's text only when it is written.
bool stream_trace_on();

}  // namespace brindlet_player::video
