/*
 * Feeds the video thread's code from memory, with a scripted decoder in place of a real one. A
 * test fills the DecoderScript, queues units through VideoHarness and calls run(), which passes
 * the inputs to video::run on the calling thread. Units travel in buffers leased from a pool, and
 * what the thread reports is appended to the harness's lists. The receiver is handed over once, so
 * a harness serves a single run.
 */
#include "support/video_fakes.hpp"

#include <cstring>

namespace brindlet_player::video::testing {

void DecoderScript::fail(decode::DecodeError::Kind kind, int times) {
  // Each entry answers one decode call: with nothing queued before, fail(kind, 2) fails the next
  // two and the third gets the default picture.
  for (int i = 0; i < times; ++i) answers.push_back(std::unexpected(decode::DecodeError{kind, "scripted"}));
}

decode::DecodedFrame picture(std::uint32_t unit) {
  auto memory = std::make_shared<decode::MemoryPicture>();
  memory->width = 64;
  memory->height = 36;
  memory->y.assign(64 * 36, 16);
  // The colour planes are half as large each way: 32 × 18 = 576 bytes against 64 × 36 = 2304 for
  // y.
  memory->cb.assign(32 * 18, 128);
  memory->cr.assign(32 * 18, 128);
  decode::DecodedFrame frame;
  frame.image.memory = memory;
  frame.display_width = frame.buffer_width = 64;
  frame.display_height = frame.buffer_height = 36;
  frame.frame_seq = unit;
  frame.transfer = 1;
  return frame;
}

namespace {
class ScriptedDecoder final : public Decoder {
 public:
  explicit ScriptedDecoder(std::shared_ptr<DecoderScript> script) : script_(std::move(script)) {}
  DecodeResult decode(const decode::DecodeInput& input) override {
    script_->decoded_units.push_back(input.frame_seq);
    script_->inputs.push_back(input);
    // The kept copy drops its data, so the script does not refer to a unit's bytes after the call;
    // the other fields stay readable.
    script_->inputs.back().data = {};
    if (script_->answers.empty()) return picture(input.frame_seq);
    auto answer = std::move(script_->answers.front());
    script_->answers.pop_front();
    // Checks for an error first, then for a picture. A scripted picture takes the number of the
    // unit being decoded, so a test need not know it in advance; errors and empty answers pass
    // unchanged.
    if (answer && *answer) (*answer)->frame_seq = input.frame_seq;
    return answer;
  }
  void reset() override { ++script_->resets; }

 private:
  std::shared_ptr<DecoderScript> script_;
};
}  // namespace

DecoderFactory scripted(std::shared_ptr<DecoderScript> script) {
  // Every decoder made here shares the one script, so a replacement decoder carries on with the
  // answers its predecessor left.
  return [script](decode::Codec codec) -> std::unique_ptr<Decoder> {
    script->created.push_back(codec);
    return std::make_unique<ScriptedDecoder>(script);
  };
}

std::vector<std::uint8_t> unit_bytes(const UnitFields& fields) {
  std::vector<std::uint8_t> bytes(std::max<std::size_t>(fields.header_length, 1) + fields.payload, 0xAB);
  // The writes below reach byte 23 whatever length the header claims: a length of 8 with 4 bytes
  // of payload makes 12, which is raised to 24.
  if (fields.header_length < 24) bytes.resize(std::max<std::size_t>(bytes.size(), 24));
  bytes[0] = fields.header_length;
  bytes[1] = fields.codec;
  bytes[2] = fields.flags;
  bytes[3] = 0;
  bytes[4] = 64;
  bytes[5] = 0;
  bytes[6] = 36;
  bytes[7] = 0;
  // Low byte first: 0x0102 is stored as 02 01 and then zeros.
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<std::uint8_t>(fields.capture_time >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<std::uint8_t>(fields.host_time >> (8 * i));
  for (int i = 20; i < 24; ++i) bytes[i] = 0;
  return bytes;
}

VideoHarness::VideoHarness() {
  // With 48 buffers against 64 queue places, units waiting in the queue exhaust the pool before
  // they fill the queue.
  std::vector<brindlet_msp::reassembly::StreamBuffer> buffers(48);
  pool = brindlet_msp::reassembly::StreamPool::create(std::move(buffers));
  auto [sender, receiver] = make_video_queue(64);
  tx = std::move(sender);
  rx.emplace(std::move(receiver));
  stats = StatsCounters::create(StreamArgs{});
}

brindlet_msp::reassembly::VideoUnit VideoHarness::stream_unit(std::uint32_t number,
                                                               const std::vector<std::uint8_t>& bytes,
                                                               std::uint64_t arrival) {
  auto lease = pool->take();
  if (!lease) std::abort();  // more units queued than the test pool holds
  if (!bytes.empty()) std::memcpy(lease->get_mut()->bytes.get(), bytes.data(), bytes.size());
  return {brindlet_msp::reassembly::StreamUnit{number, bytes.size(), arrival, arrival, std::move(*lease)}};
}

void VideoHarness::unit(const UnitFields& fields) {
  send(VideoMessage{VideoMessage::Unit{stream_unit(fields.number, unit_bytes(fields), fields.arrival)}});
}

void VideoHarness::send(VideoMessage message) {
  // Stops the test at once, since a message dropped silently would make it check a different
  // sequence from the one it queued.
  if (tx.try_send(std::move(message)) != Offered::Sent) std::abort();
}

ThreadInputs VideoHarness::inputs() {
  ThreadInputs in;
  // The receiver is moved out and rx emptied, so inputs() may be called only once for each
  // harness.
  in.queue = std::move(*rx);
  rx.reset();
  in.events = [events = events](const Event& e) { events->push_back(e.line()); };
  in.evidence = evidence;
  in.evidence_frames = evidence_frames;
  in.recovery = [requests = requests](const RecoveryRequest& r) { requests->push_back(r); };
  in.stats = stats;
  in.output = mailbox;
  in.post = [posts = posts](LoopMessage m) { posts->push_back(std::move(m)); };
  in.decoders = scripted(script);
  // Reads clock_now through the harness at each call, so the harness must outlive the inputs; the
  // list callbacks hold their own copies of the pointers.
  in.clock = [this] { return clock_now; };
  in.longest_wait = std::chrono::milliseconds(20);
  return in;
}

void VideoHarness::run() {
  auto in = inputs();
  // Gives up the harness's sender first: video::run occupies this thread, so the harness could not
  // drop it later to mark the end of the messages.
  tx = VideoQueueSender();
  video::run(std::move(in));
}

}  // namespace brindlet_player::video::testing
