#include "brindlet_player/video.hpp"

#include <SDL.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "brindlet_media/clock.hpp"
#include "brindlet_msp/host_messages.hpp"
#include "brindlet_msp_quic/join_trace.hpp"
#include "brindlet_player/run_utils.hpp"
#include "brindlet_player/stats_counters.hpp"
#include "brindlet_player_decode/evidence.hpp"
#include "raise_max.hpp"

namespace brindlet_player::video {

namespace reassembly = brindlet_msp::reassembly;
namespace decode = brindlet_player_decode;

std::uint8_t VideoMessage::kind() const {
  if (const auto* unit = std::get_if<Unit>(&what)) {
    return std::holds_alternative<reassembly::Unit>(unit->unit.form) ? 0 : 1;
  }
  return static_cast<std::uint8_t>(what.index() + 1);
}

// ---------------------------------------------------------------- the queue

namespace detail {
// The messages sit in a ring made once with the queue, so that handing a
// unit over never allocates.
struct MessageRing {
  explicit MessageRing(std::size_t capacity) : slots(std::max<std::size_t>(capacity, 1)) {}
  std::vector<std::optional<VideoMessage>> slots;
  std::size_t head = 0;
  std::size_t count = 0;

  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
  void push_back(VideoMessage message) {
    slots[(head + count) % slots.size()].emplace(std::move(message));
    ++count;
  }
  bool holds_unit() const {
    for (std::size_t i = 0; i < count; ++i) {
      const auto& slot = slots[(head + i) % slots.size()];
      if (slot && std::holds_alternative<VideoMessage::Unit>(slot->what)) return true;
    }
    return false;
  }
  // Moves the units and lost ranges out into `out`, keeping the other
  // messages in their order.
  void take_units_and_losses(std::vector<VideoMessage>& out) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      auto& slot = slots[(head + i) % slots.size()];
      const bool stale = slot && (std::holds_alternative<VideoMessage::Unit>(slot->what) ||
                                  std::holds_alternative<VideoMessage::Lost>(slot->what));
      if (stale) {
        out.push_back(std::move(*slot));
        continue;
      }
      if (kept != i) slots[(head + kept) % slots.size()] = std::move(slot);
      ++kept;
    }
    for (std::size_t i = kept; i < count; ++i) slots[(head + i) % slots.size()].reset();
    count = kept;
  }
  VideoMessage pop_front() {
    VideoMessage message = std::move(*slots[head]);
    slots[head].reset();
    head = (head + 1) % slots.size();
    --count;
    return message;
  }
};

struct VideoQueueCore {
  explicit VideoQueueCore(std::size_t cap) : items(cap), capacity(cap) {}
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable room;  // a waiting sender's: a message was taken or the receiver left
  MessageRing items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver = true;
};

// A reset makes every unit and lost range queued before it stale: the net
// thread has reset its reassembler with it, and those units belong to the
// track (or the stream) it replaces. They leave the queue with it, into
// `stale`, so the video thread decodes none of them once it is told (on a busy
// machine it decoded pictures of the old size after the new one was set).
void on_queue(VideoQueueCore& core, const VideoMessage& message, std::vector<VideoMessage>& stale) {
  if (std::holds_alternative<VideoMessage::Reset>(message.what)) core.items.take_units_and_losses(stale);
}
}  // namespace detail

VideoQueueSender::VideoQueueSender(std::shared_ptr<detail::VideoQueueCore> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

VideoQueueSender::VideoQueueSender(const VideoQueueSender& other) : core_(other.core_) {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

VideoQueueSender::VideoQueueSender(VideoQueueSender&& other) noexcept : core_(std::move(other.core_)) {}

VideoQueueSender& VideoQueueSender::operator=(VideoQueueSender other) noexcept {
  std::swap(core_, other.core_);
  return *this;
}

VideoQueueSender::~VideoQueueSender() {
  if (!core_) return;
  bool last = false;
  {
    std::lock_guard lock(core_->mutex);
    last = --core_->senders == 0;
  }
  if (last) core_->wake.notify_all();
}

Offered VideoQueueSender::try_send(VideoMessage message) const {
  if (!core_) return Offered::Closed;
  std::vector<VideoMessage> stale;  // their leases go back after the lock is let go
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver) return Offered::Closed;
    detail::on_queue(*core_, message, stale);
    if (core_->items.size() >= core_->capacity) return Offered::Full;
    core_->items.push_back(std::move(message));
  }
  core_->wake.notify_one();
  if (!stale.empty()) core_->room.notify_all();  // room for any other waiting sender
  return Offered::Sent;
}

Offered VideoQueueSender::send(VideoMessage message) const {
  if (!core_) return Offered::Closed;
  std::vector<VideoMessage> stale;  // their leases go back after the lock is let go
  {
    std::unique_lock lock(core_->mutex);
    if (core_->receiver) detail::on_queue(*core_, message, stale);
    core_->room.wait(lock, [&] { return !core_->receiver || core_->items.size() < core_->capacity; });
    if (!core_->receiver) return Offered::Closed;
    core_->items.push_back(std::move(message));
  }
  core_->wake.notify_one();
  if (!stale.empty()) core_->room.notify_all();  // room for any other waiting sender
  return Offered::Sent;
}

VideoQueueReceiver::~VideoQueueReceiver() { close(); }

VideoQueueReceiver& VideoQueueReceiver::operator=(VideoQueueReceiver&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

void VideoQueueReceiver::close() {
  if (!core_) return;
  std::vector<VideoMessage> left;  // the units' leases go back after the lock is let go
  {
    std::lock_guard lock(core_->mutex);
    core_->receiver = false;
    left.reserve(core_->items.size());
    while (!core_->items.empty()) left.push_back(core_->items.pop_front());
  }
  core_->room.notify_all();
  core_.reset();
}

std::variant<VideoMessage, VideoQueueReceiver::Timeout, VideoQueueReceiver::Disconnected>
VideoQueueReceiver::recv_for(std::chrono::nanoseconds longest) {
  std::unique_lock lock(core_->mutex);
  core_->wake.wait_for(lock, longest, [&] { return !core_->items.empty() || core_->senders == 0; });
  if (!core_->items.empty()) {
    auto message = core_->items.pop_front();
    lock.unlock();
    core_->room.notify_one();
    return message;
  }
  if (core_->senders == 0) return Disconnected{};
  return Timeout{};
}

bool VideoQueueReceiver::unit_waiting() const {
  if (!core_) return false;
  std::lock_guard lock(core_->mutex);
  return core_->items.holds_unit();
}

std::pair<VideoQueueSender, VideoQueueReceiver> make_video_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::VideoQueueCore>(capacity);
  return {VideoQueueSender(core), VideoQueueReceiver(core)};
}

void UnitQueue::offer(const VideoQueueSender& queue, reassembly::LostRange& lost, reassembly::VideoUnit unit,
                      StatsCounters& stats) {
  const bool forwarded = lost.forward([&](const reassembly::Span& span) {
    return queue.try_send(VideoMessage{VideoMessage::Lost{span.lo, span.hi}}) == Offered::Sent;
  });
  const auto number = unit.number();
  // A range that could not go stays pending and the unit goes with it: it is
  // counted and noted lost too, so that the recovery asked for later covers
  // every unit the video thread never saw.
  const auto sent = forwarded ? queue.try_send(VideoMessage{VideoMessage::Unit{std::move(unit)}}) : Offered::Full;
  if (sent == Offered::Full) {
    unit.drop();
    stats.dropped_pictures.fetch_add(1);
    lost.note(number, number);
  }
}

// --------------------------------------------------------------- the header

std::optional<VideoFrameHeader> VideoFrameHeader::read(std::span<const std::uint8_t> data) {
  const auto unit = brindlet_msp::VideoUnitHeader::parse(data);
  if (!unit) return std::nullopt;
  VideoFrameHeader h;
  h.header_length = unit->header_len;
  h.codec = unit->codec;
  h.flags = unit->flags;
  h.width = static_cast<std::uint16_t>(unit->picture_size);
  h.height = static_cast<std::uint16_t>(unit->picture_size >> 16);
  h.capture_time = unit->host_time_us;
  h.host_time = static_cast<std::uint32_t>(unit->timing);
  return h;
}

std::optional<ReadUnit> read_unit(const reassembly::VideoUnit& unit, std::vector<std::uint8_t>& scratch) {
  ReadUnit r;
  if (const auto* stream = std::get_if<reassembly::StreamUnit>(&unit.form)) {
    r = ReadUnit{stream->data(), {}, stream->began_us, stream->complete_us, false};
  } else {
    const auto& whole = std::get<reassembly::Unit>(unit.form);
    if (!whole) return std::nullopt;
    const auto& slot = whole.lease().get();
    if (!slot.last_group_known || slot.total > reassembly::slot_bytes) return std::nullopt;
    // Every group up to the last must be complete and lie inside the buffer
    // before its bytes are touched.
    for (std::size_t i = 0; i <= slot.last_group; ++i) {
      const auto& group = slot.groups[i];
      if (group.state != reassembly::GroupState::Complete ||
          std::uint64_t{group.offset} + group.group_length > reassembly::slot_bytes) {
        return std::nullopt;
      }
    }
    r = ReadUnit{{}, {}, slot.first_arrival, slot.last_arrival, slot.repaired};
    if (slot.last_group == 0) {
      r.data = whole.part(0);
    } else {
      if (scratch.size() < slot.total) scratch.resize(std::bit_ceil(static_cast<std::size_t>(slot.total)));
      std::size_t at = 0;
      for (std::size_t i = 0; i <= slot.last_group; ++i) {
        const auto part = whole.part(i);
        if (part.size() > scratch.size() - at) return std::nullopt;
        std::memcpy(scratch.data() + at, part.data(), part.size());
        at += part.size();
      }
      r.data = std::span<const std::uint8_t>(scratch).first(at);
    }
  }
  auto header = VideoFrameHeader::read(r.data);
  if (!header) return std::nullopt;
  r.header = *header;
  return r;
}

// ----------------------------------------------------------------- recovery

std::uint64_t patience_us(std::uint64_t rtt_us) {
  constexpr std::uint64_t least = 80'000;
  constexpr std::uint64_t most = 500'000;
  if (rtt_us == 0 || rtt_us > std::numeric_limits<std::uint64_t>::max() / 3) return most;
  return std::clamp(3 * rtt_us, least, most);
}

namespace {
// Whether `patience` has passed from `since` to `now` (a clock that went back
// counts as not yet).
bool waited(std::uint64_t now, std::uint64_t since, std::uint64_t patience) {
  return static_cast<std::int64_t>(now - since) >= static_cast<std::int64_t>(patience);
}
}  // namespace

bool Recovery::admit(bool key_frame, bool recovery_frame, std::uint64_t now, std::uint64_t rtt_us) {
  if (std::holds_alternative<Healthy>(state_) || key_frame) return true;
  const auto patience = patience_us(rtt_us);
  if (auto* waiting = std::get_if<WaitingForKey>(&state_)) {
    if (!waiting->requested || waited(now, waiting->last_request, patience)) {
      send({RecoveryRequest::Kind::KeyFrame, 0, 0});
      *waiting = WaitingForKey{true, now};
    }
    return false;
  }
  auto& recovering = std::get<Recovering>(state_);
  if (recovery_frame && !recovering.asked_key) return true;
  if (waited(now, recovering.request_time, patience)) {
    send({RecoveryRequest::Kind::KeyFrame, 0, 0});
    recovering.request_time = now;
    recovering.asked_key = true;
  }
  return false;
}

void Recovery::decoded() {
  state_ = Healthy{};
  failures_ = 0;
}

bool Recovery::failed(decode::DecodeError::Kind kind, std::uint64_t now) {
  bool reset = false;
  if (kind == decode::DecodeError::Kind::DeviceLost) {
    reset = true;
    failures_ = 0;
  } else if (++failures_ >= reset_after) {
    reset = true;
    failures_ = 0;
  }
  send({RecoveryRequest::Kind::KeyFrame, 0, 0});
  const auto* recovering = std::get_if<Recovering>(&state_);
  state_ = Recovering{false, recovering != nullptr ? recovering->unit : 0, now, true};
  return reset;
}

void Recovery::lost(std::uint32_t lo, std::uint32_t hi, std::uint64_t now, std::uint64_t rtt_us) {
  if (std::holds_alternative<WaitingForKey>(state_)) return;
  if (std::holds_alternative<Healthy>(state_)) {
    send({RecoveryRequest::Kind::Range, lo, hi});
    state_ = Recovering{true, hi, now, false};
    return;
  }
  const auto r = std::get<Recovering>(state_);
  const bool later = r.after_loss && hi != r.unit && static_cast<std::int32_t>(hi - r.unit) >= 0;
  if (!later && !waited(now, r.request_time, patience_us(rtt_us))) return;
  const bool keep = r.after_loss && hi != r.unit && static_cast<std::int32_t>(r.unit - hi) >= 0;
  if (r.asked_key) {
    send({RecoveryRequest::Kind::KeyFrame, 0, 0});
  } else {
    send({RecoveryRequest::Kind::Range, lo, hi});
  }
  state_ = Recovering{true, keep ? r.unit : hi, now, r.asked_key};
}

void Recovery::restart() {
  state_ = WaitingForKey{};
  failures_ = 0;
}

// ------------------------------------------------------------------ decoders

namespace {
class HardwareDecoder final : public Decoder {
 public:
  explicit HardwareDecoder(decode::Codec codec) : decoder_(codec) {}
  std::expected<std::optional<decode::DecodedFrame>, decode::DecodeError> decode(
      const decode::DecodeInput& input) override {
    return decoder_.decode(input);
  }
  void reset() override { decoder_.reset(); }

 private:
  decode::VtDecoder decoder_;
};
}  // namespace

DecoderFactory hardware_decoders() {
  return [](decode::Codec codec) -> std::unique_ptr<Decoder> { return std::make_unique<HardwareDecoder>(codec); };
}

// ------------------------------------------------------------------ tracing

bool stream_trace_on() {
  static const bool on = std::getenv("BRINDLET_STREAM_TRACE") != nullptr;
  return on;
}

void stream_trace(std::string_view text) {
  if (!stream_trace_on()) return;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  const auto line = fmt::format("stream_trace unix_us={} {}\n", us < 0 ? 0 : us, text);
  (void)::write(STDERR_FILENO, line.data(), line.size());
}

// --------------------------------------------------------------- the thread

namespace {

class VideoThread {
 public:
  explicit VideoThread(ThreadInputs inputs) : in_(std::move(inputs)) {
    if (!in_.clock) in_.clock = [] { return brindlet_media::now_us(); };
    if (!in_.decoders) in_.decoders = hardware_decoders();
  }

  void run() {
    // The user-interactive priority of mode `lowest` has no counterpart here.
    auto last_draw = std::chrono::steady_clock::now();
    if (in_.evidence) {
      auto opened = decode::DecodedEvidence::open(*in_.evidence, in_.evidence_frames);
      if (!opened) return fatal(opened.error().report());
      evidence_.emplace(std::move(*opened));
    }
    auto& stats = *in_.stats;
    while (!stopped_) {
      auto got = in_.queue.recv_for(in_.longest_wait);
      if (!std::holds_alternative<VideoMessage>(got)) {
        if (std::holds_alternative<VideoQueueReceiver::Disconnected>(got) || stats.finish.load()) break;
        if (stats.overlay.load() && std::chrono::steady_clock::now() - last_draw >= in_.longest_wait) {
          redraw();
          last_draw = std::chrono::steady_clock::now();
        }
        continue;
      }
      auto& message = std::get<VideoMessage>(got);
      std::visit(
          [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, VideoMessage::Redraw>) {
              redraw();
              last_draw = std::chrono::steady_clock::now();
            } else if constexpr (std::is_same_v<M, VideoMessage::Colour>) {
              colour_ = m;
            } else if constexpr (std::is_same_v<M, VideoMessage::Reset>) {
              // From here no unit of the track before is decoded; a picture
              // whose decoding began before it may still end after the net
              // thread traced the new track's configuration.
              if (stream_trace_on()) stream_trace("video reset");
              last_unit_.reset();
              if (slot_) {
                slot_->decoder->reset();
                slot_->recovery.restart();
              }
              stats.presentation_flags.store(0);
              stats.shown_hdr.store(false);
              stats.shown_444.store(false);
            } else if constexpr (std::is_same_v<M, VideoMessage::Lost>) {
              if (slot_) slot_->recovery.lost(m.lo, m.hi, in_.clock(), stats.rtt_us.load());
            } else {
              unit(m.unit);
              m.unit.drop();
            }
          },
          message.what);
    }
  }

 private:
  struct Slot {
    decode::Codec codec;
    std::unique_ptr<Decoder> decoder;
    Recovery recovery;
  };

  void fatal(const std::string& message) {
    if (in_.events) in_.events(Event::Error{std::string("decoder"), message});
    in_.stats->finish.store(true);
    if (in_.post) in_.post(LoopMessage{loop::Quit{true}});
    stopped_ = true;
  }

  void redraw() {
    if (auto* at_once = std::get_if<PresentAtOnce>(&in_.output)) {
      draw_frame(*at_once->presenter, at_once->context);
    } else {
      std::get<std::shared_ptr<FrameMailbox>>(in_.output)->notify();
    }
  }

  void dropped() { in_.stats->dropped_pictures.fetch_add(1); }

  void unit(reassembly::VideoUnit& unit) {
    auto& stats = *in_.stats;
    const auto got = read_unit(unit, scratch_);
    if (!got) return dropped();
    const auto* header = &got->header;
    const auto number = unit.number();
    // The trace's texts are made only when it is on: this runs for every unit.
    if (stream_trace_on()) {
      stream_trace(fmt::format("received frame={} size={}x{} key={} recovery={}", number, header->width,
                               header->height, header->key_frame(), header->recovery_frame()));
    }
    if (header->key_frame() && !seen_key_) {
      seen_key_ = true;
      brindlet_msp_quic::join_trace("first_keyframe_received");
    }
    const auto codec = static_cast<decode::Codec>(header->codec);
    if (!slot_ || slot_->codec != codec) {
      // AV1 needs no registration of a supplemental decoder here.
      slot_.reset();
      slot_.emplace(Slot{codec, in_.decoders(codec), Recovery(in_.recovery)});
    }
    const auto rtt = stats.rtt_us.load();
    decode::DecodeInput input;
    if (header->capture_time != 0 && stats.clock_known.load()) {
      const auto local = static_cast<std::int64_t>(header->capture_time) - stats.clock_offset_us.load();
      input.host_capture_us = static_cast<std::uint64_t>(std::max<std::int64_t>(local, 1));
    }
    const auto arrival = std::max<std::uint64_t>(got->last_arrival, 1);
    input.track_hdr = colour_.track_hdr;
    input.track_color = colour_.track_color;
    input.data = got->data.subspan(header->header_length);
    input.received_us = arrival;
    input.frame_seq = number;
    const auto taken = in_.clock();
    // A unit that comes after a later one went to the decoder (pictures on
    // streams of their own can finish out of order on a lossy path) cannot be
    // decoded in its place: it is lost, and the recovery mends what was decoded
    // without it. A key frame is taken whatever its number, as the host numbers
    // anew when it rebuilds its capture chain. A unit far from the last one,
    // behind or ahead, belongs to another numbering: a new one whose key frame
    // was lost, or the old one's straggler after the new key frame. Taken for
    // late, a new numbering's units would all be dropped (the recovery frames
    // the requests bring too) until its numbers passed the old, seconds later;
    // decoded, a straggler breaks the pictures after it. The thread waits for
    // a key frame instead, and asks for one.
    if (!header->key_frame() && last_unit_) {
      const auto ahead = static_cast<std::int32_t>(number - *last_unit_);
      if (ahead > late_unit_window || ahead < -late_unit_window) {
        last_unit_.reset();
        slot_->recovery.restart();
      } else if (ahead <= 0) {
        slot_->recovery.lost(number, number, taken, rtt);
        return dropped();
      }
    }
    if (!slot_->recovery.admit(header->key_frame(), header->recovery_frame(), arrival, rtt)) return dropped();
    last_unit_ = number;

    auto result = slot_->decoder->decode(input);
    if (!result) {
      const auto& error = result.error();
      if (error.kind == decode::DecodeError::Kind::Unsupported) {
        dropped();
        return fatal(error.text());
      }
      if (slot_->recovery.failed(error.kind, arrival)) slot_->decoder->reset();
      return dropped();
    }
    slot_->recovery.decoded();
    if (!*result) return;
    auto frame = std::move(**result);

    const auto decoded = in_.clock();
    if (stream_trace_on()) {
      stream_trace(fmt::format("decoded frame={} size={}x{}", number, frame.display_width, frame.display_height));
    }
    if (!seen_picture_) brindlet_msp_quic::join_trace("first_frame_decoded");
    const auto decode_time = decoded > taken ? decoded - taken : 0;
    stats.decode_sum_us.fetch_add(decode_time);
    stats.decode_count.fetch_add(1);
    raise_max(stats.decode_max_us, decode_time);
    if (seen_picture_) raise_max(stats.decode_gap_max_us, decoded > last_decoded_ ? decoded - last_decoded_ : 0);
    seen_picture_ = true;
    last_decoded_ = decoded;
    if (header->capture_time != 0) {
      stats.latest_decoded_us.store(decoded, std::memory_order_relaxed);
      stats.latest_capture_us.store(header->capture_time, std::memory_order_release);
    }
    if (evidence_ && evidence_->remaining() > 0) {
      auto written = evidence_->write(frame, {header->host_time, number, header->key_frame()}, input.data.size());
      if (!written) return fatal(written.error().report());
    }
    const FrameTiming timing{header->capture_time, got->first_arrival, got->last_arrival, taken, decoded, number,
                             header->host_time, got->repaired};
    // The unit's buffer goes back before presenting, which may wait.
    unit.drop();
    if (auto* at_once = std::get_if<PresentAtOnce>(&in_.output)) {
      // Presenting here holds up the units behind this one: a present slower
      // than the frame interval would make every later unit wait for all the
      // presents before it. With a unit already waiting, its picture is newer
      // and one decode away, so this one is superseded (as the mailbox
      // supersedes pictures the render thread has not taken), but only for
      // as long as the last present took, at least a frame interval: a
      // decoder slower than the stream always has a unit waiting, and its
      // pictures must still reach the glass. An off-screen presenter (evidence
      // runs) presents every picture: it keeps no window waiting.
      if (!present_since_) present_since_ = decoded;
      const std::uint64_t fps = stats.stream_fps.load();
      const std::uint64_t hold = std::max<std::uint64_t>(present_cost_, 1'000'000 / (fps > 0 ? fps : 60));
      if (!at_once->presenter->offscreen() && in_.queue.unit_waiting() &&
          decoded - std::min(decoded, *present_since_) < hold) {
        stats.superseded_pictures.fetch_add(1);
        return;
      }
      const auto start = in_.clock();
      present_new_frame(*at_once->presenter, TimedFrame{std::move(frame), timing}, at_once->context, nullptr);
      present_since_ = in_.clock();
      present_cost_ = *present_since_ - std::min(*present_since_, start);
    } else {
      std::get<std::shared_ptr<FrameMailbox>>(in_.output)->publish(std::move(frame), timing, stats);
    }
  }

  ThreadInputs in_;
  std::optional<decode::DecodedEvidence> evidence_;
  std::optional<Slot> slot_;
  VideoMessage::Colour colour_{std::nullopt, decode::TrackColor{0, 1, 1, 1}};
  std::vector<std::uint8_t> scratch_;
  std::uint64_t last_decoded_ = 0;
  /// Presenting at once: when the last present ended (at first, when the
  /// first picture was decoded) and how long it took.
  std::optional<std::uint64_t> present_since_;
  std::uint64_t present_cost_ = 0;
  std::optional<std::uint32_t> last_unit_;  ///< the last unit given to the decoder
  /// How far from the last unit the next one of the same numbering can be: a
  /// second of pictures at 60 per second, late or lost.
  static constexpr std::int32_t late_unit_window = 60;
  bool seen_key_ = false;
  bool seen_picture_ = false;
  bool stopped_ = false;
};

}  // namespace

void run(ThreadInputs inputs) {
  VideoThread thread(std::move(inputs));
  thread.run();
}

RunThread spawn(ThreadInputs inputs) {
  return spawn_video_thread([inputs = std::make_shared<ThreadInputs>(std::move(inputs))]() mutable {
    run(std::move(*inputs));
    // In mode `lowest` this thread presents: SDL keeps its current GL context
    // per thread and frees that only for threads of its own.
    SDL_TLSCleanup();
  });
}

}  // namespace brindlet_player::video
