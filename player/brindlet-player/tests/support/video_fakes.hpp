// Fakes for the video thread's tests: a scripted decoder, video units built
// from bytes, and a harness that runs the thread body to the end of a queue.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "brindlet_player/stats_counters.hpp"
#include "brindlet_player/video.hpp"

namespace brindlet_player::video::testing {

namespace decode = brindlet_player_decode;
using DecodeResult = std::expected<std::optional<decode::DecodedFrame>, decode::DecodeError>;

/// What the scripted decoders were asked and what they answer next.
struct DecoderScript {
  std::deque<DecodeResult> answers;  ///< when empty: a 64 × 36 picture
  std::vector<std::uint32_t> decoded_units;
  std::vector<decode::Codec> created;
  std::vector<decode::DecodeInput> inputs;
  int resets = 0;

  void fail(decode::DecodeError::Kind kind, int times = 1);
};

/// A decoded 64 × 36 8-bit 4:2:0 picture in memory, numbered `unit`.
decode::DecodedFrame picture(std::uint32_t unit);

/// Decoders that follow `script`.
DecoderFactory scripted(std::shared_ptr<DecoderScript> script);

/// Header fields of a test unit.
struct UnitFields {
  std::uint32_t number = 0;
  std::uint8_t codec = 2;
  std::uint8_t flags = 0;  ///< bit 0 key frame, bit 5 recovery frame
  std::uint64_t arrival = 1'000'000;
  std::uint64_t capture_time = 0;
  std::uint32_t host_time = 0;
  std::uint8_t header_length = 24;
  std::size_t payload = 4;
};
inline constexpr std::uint8_t key = 0x01;
inline constexpr std::uint8_t recovery = 0x20;

/// The unit's bytes: its header and `payload` bytes of 0xAB.
std::vector<std::uint8_t> unit_bytes(const UnitFields& fields);

/// Runs the thread body over what the test queued.
struct VideoHarness {
  VideoHarness();

  /// A stream unit from `bytes` (one pool buffer each).
  brindlet_msp::reassembly::VideoUnit stream_unit(std::uint32_t number, const std::vector<std::uint8_t>& bytes,
                                                  std::uint64_t arrival);
  void unit(const UnitFields& fields);
  void send(VideoMessage message);
  /// The inputs `run` gets (the queue's sender stays with the harness).
  ThreadInputs inputs();
  /// Closes the queue and runs the thread body until it has taken everything.
  void run();

  std::shared_ptr<brindlet_msp::reassembly::StreamPool> pool;
  VideoQueueSender tx;
  std::optional<VideoQueueReceiver> rx;
  std::shared_ptr<DecoderScript> script = std::make_shared<DecoderScript>();
  std::shared_ptr<std::vector<RecoveryRequest>> requests = std::make_shared<std::vector<RecoveryRequest>>();
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<LoopMessage>> posts = std::make_shared<std::vector<LoopMessage>>();
  std::shared_ptr<StatsCounters> stats;
  std::shared_ptr<FrameMailbox> mailbox = std::make_shared<FrameMailbox>();
  std::optional<std::filesystem::path> evidence;
  std::uint32_t evidence_frames = 0;
  /// The thread's clock (lost reports, decode times): it reads this value
  /// while the thread runs.
  std::uint64_t clock_now = 1'000'000;
};

}  // namespace brindlet_player::video::testing
