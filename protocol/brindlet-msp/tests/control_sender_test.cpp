/*
 * Drives ControlSender against a real ControlQueue and reads the frames back with take(),
 * comparing header bytes and JSON text. A send frames its message, puts it in the shared queue and
 * wakes the consumer once; a refused send leaves the queue and the wake count as they were. The
 * tests cover the size limits of plain and sealed sessions, a full and a closed queue, and several
 * threads sending at once. The last test is separate and checks which texts parse as a track name.
 */
#include "brindlet_msp/control_sender.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brindlet_msp/track_name.hpp"

namespace brindlet_msp {
namespace {

// A frame is a four-byte header followed by the JSON text, so the frame must hold at least four
// bytes.
std::string body_of(const ControlFrameBytes& frame) { return std::string(frame.begin() + 4, frame.end()); }
std::vector<std::uint8_t> head_of(const ControlFrameBytes& frame) { return {frame.begin(), frame.begin() + 4}; }

struct Fixture {
  // Declared ahead of the queue, whose callback increments it through `this`. It is atomic because
  // sends from several threads may run the callback at the same time.
  std::atomic<int> wakes{0};
  std::shared_ptr<ControlQueue> queue = std::make_shared<ControlQueue>([this] { ++wakes; });
  ControlSender sender{queue};
};

TEST(ControlSender, TrackClosedAndRefusedFrames) {
  Fixture f;
  // A reason that makes the JSON text exactly 40 bytes.
  const std::string shell = R"({"track":"video","id":2,"reason":""})";
  ASSERT_TRUE(f.sender.send_track_closed("video", 2, std::string(40 - shell.size(), 'r')).has_value());
  auto closed = f.queue->take();
  ASSERT_TRUE(closed.has_value());
  // The first two bytes are the length, low byte first, and count the body plus two: 40 + 2 =
  // 0x2a. The kind, 0x10, follows. For the 300-byte body below, 302 is 0x012e, sent as 2e 01.
  EXPECT_EQ(head_of(*closed), (std::vector<std::uint8_t>{0x2a, 0x00, 0x10, 0x00}));
  EXPECT_EQ(body_of(*closed), R"({"track":"video","id":2,"reason":"rrrr"})");

  const std::string refused_shell = R"({"track":"x","status":404,"error":"no_such_track","message":""})";
  ASSERT_TRUE(f.sender.send_track_refused("x", 404, "no_such_track",
                                          std::string(300 - refused_shell.size(), 'm')).has_value());
  auto refused = f.queue->take();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->size(), 304u);
  EXPECT_EQ(head_of(*refused), (std::vector<std::uint8_t>{0x2e, 0x01, 0x06, 0x00}));
  EXPECT_EQ(f.wakes.load(), 2);
}

TEST(ControlSender, TrackConfigAndNoticeKinds) {
  Fixture f;
  TrackConfig config;
  config.track = "model";
  config.id = 9;
  config.track_class = TrackClass::records;
  config.records = RecordsConfig{65536, 0};
  ASSERT_TRUE(f.sender.send_track_config(config).has_value());
  ASSERT_TRUE(f.sender.send_notice(Notice::pending(std::chrono::seconds(45))).has_value());
  auto first = f.queue->take();
  auto second = f.queue->take();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)[2], 4);
  EXPECT_EQ(body_of(*first), config.serialize());
  EXPECT_EQ((*second)[2], 14);
  // The 45 seconds asked for above go out as 30.
  EXPECT_EQ(body_of(*second), R"({"type":"pending","timeout_s":30})");
  EXPECT_FALSE(f.queue->take().has_value());
}

// A TrackConfig whose JSON text is `size` bytes long (the codec text pads it).
TrackConfig config_of_size(std::size_t size) {
  TrackConfig c;
  c.track = "video";
  c.id = 1;
  c.video = VideoConfig{};
  const std::size_t base = c.serialize().size();
  // 'c' needs no JSON escape, so each one adds exactly one byte. `size` must be at least `base`,
  // or the unsigned subtraction wraps round.
  c.video->codec.assign(size - base, 'c');
  EXPECT_EQ(c.serialize().size(), size);
  return c;
}

TEST(ControlSender, SizeLimitsPlainAndSealed) {
  struct Case {
    bool sealed;
    std::size_t body;
    bool queued;
  };
  const std::vector<Case> cases = {
      {false, 16382, true}, {false, 16383, false},
      // A sealed frame adds 26 bytes within the same length limit: 16357 bytes
      // would be let through and then fail at the seal, so the writer refuses it.
      {true, 16356, true},  {true, 16357, false}, {true, 16382, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.sealed) f.queue->set_sealed();
    auto sent = f.sender.send_track_config(config_of_size(c.body));
    EXPECT_EQ(sent.has_value(), c.queued) << c.body << (c.sealed ? " sealed" : " plain");
    if (c.queued) {
      auto frame = f.queue->take();
      ASSERT_TRUE(frame.has_value());
      // The length field may reach 16384: 16382 + 2 in a plain session, 16356 + 2 + 26 in a sealed
      // one. What take() returns still carries body + 2, without the 26 bytes of the seal.
      EXPECT_EQ((*frame)[0] | ((*frame)[1] << 8), static_cast<int>(c.body + 2));
    } else {
      EXPECT_EQ(sent.error().kind(), SendError::Kind::Wire);
      EXPECT_EQ(sent.error().text(), "message too large: " + std::to_string(c.body) + " bytes");
      EXPECT_EQ(f.queue->size(), 0u);
      EXPECT_EQ(f.wakes.load(), 0);
    }
  }
  // A frame built for a plain session is refused when offered to a sealed one.
  Fixture f;
  f.queue->set_sealed();
  // Framing succeeds because 16357 is within the plain limit, so the refusal has to come from
  // offer(), which looks at the queue's sealed state. The error gives the body size, not the frame
  // size.
  auto frame = frame_control(ControlKind::notice, std::string(16357, ' '));
  ASSERT_TRUE(frame.has_value());
  auto offered = f.sender.offer(std::move(*frame));
  ASSERT_FALSE(offered.has_value());
  EXPECT_EQ(offered.error().text(), "message too large: 16357 bytes");
}

TEST(ControlSender, ClosedAndFull) {
  Fixture f;
  for (std::size_t i = 0; i < ControlQueue::capacity; ++i) {
    ASSERT_TRUE(f.sender.send_track_closed("t", static_cast<std::uint16_t>(i), "limit").has_value());
  }
  auto full = f.sender.send_track_closed("t", 999, "limit");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), SendError::full());
  EXPECT_EQ(f.queue->size(), ControlQueue::capacity);
  // The frames already queued are not disturbed.
  auto first = f.queue->take();
  EXPECT_EQ(body_of(*first), R"({"track":"t","id":0,"reason":"limit"})");
  // Taking one frame freed one slot, so this send succeeds and fills the queue again.
  ASSERT_TRUE(f.sender.send_track_closed("t", 1000, "limit").has_value());

  f.queue->close();
  // The queue is both full and closed here, and closed is the error reported. Closing keeps the
  // frames already queued.
  auto closed = f.sender.send_notice(Notice{NoticeHostPaused{true}});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), SendError::closed());
  EXPECT_EQ(f.queue->size(), ControlQueue::capacity);
  EXPECT_EQ(f.wakes.load(), static_cast<int>(ControlQueue::capacity) + 1);
}

TEST(ControlSender, ManySendersKeepTheirOwnOrder) {
  Fixture f;
  constexpr int senders = 4;
  constexpr int per_sender = 60;  // 240 frames fit the queue
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      // Each thread works on its own copy of the sender, and all copies feed the same queue.
      // Nothing is taken out until the threads have joined, so every frame must fit at once.
      ControlSender mine = f.sender;
      for (int i = 0; i < per_sender; ++i) {
        ASSERT_TRUE(mine.send_track_closed("s" + std::to_string(s), static_cast<std::uint16_t>(i), "x"));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> next(senders, 0);
  int total = 0;
  while (auto frame = f.queue->take()) {
    auto closed = TrackClosed::deserialize(body_of(*frame));
    ASSERT_TRUE(closed.has_value());
    const int s = closed->track[1] - '0';
    // Frames of different senders may interleave in any way, but the ids of one sender must come
    // out as 0, 1, 2 and so on. The sender's number is read from a single digit of the track name,
    // which limits `senders` to ten.
    EXPECT_EQ(closed->id, next[s]++);
    ++total;
  }
  EXPECT_EQ(total, senders * per_sender);
}

TEST(TrackName, Parse) {
  struct Case {
    std::string text;
    std::optional<TrackName> expected;
  };
  // The part before the dot has 1 to 16 characters and starts with a lowercase letter; the
  // optional part after it has 1 to 32 and may start with a digit. The pairs of 16 and 17 letters
  // and of 32 and 33 nines sit on either side of these limits.
  const std::vector<Case> cases = {
      {"video", TrackName{"video", std::nullopt}},
      {"video.main_2", TrackName{"video", "main_2"}},
      {"a", TrackName{"a", std::nullopt}},
      {"abcdefghijklmnop", TrackName{"abcdefghijklmnop", std::nullopt}},
      {"abcdefghijklmnopq", std::nullopt},
      {"v." + std::string(32, '9'), TrackName{"v", std::string(32, '9')}},
      {"v." + std::string(33, '9'), std::nullopt},
      {"v.0", TrackName{"v", "0"}},
      {"", std::nullopt},
      {"1video", std::nullopt},
      {"_video", std::nullopt},
      {"Video", std::nullopt},
      {"video.", std::nullopt},
      {".main", std::nullopt},
      {"video.main.x", std::nullopt},
      {"vid-eo", std::nullopt},
      {"video.Main", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrackName::parse(c.text), c.expected) << c.text;
    if (c.expected) {
      EXPECT_EQ(c.expected->text(), c.text);
    }
  }
}

}  // namespace
}  // namespace brindlet_msp
