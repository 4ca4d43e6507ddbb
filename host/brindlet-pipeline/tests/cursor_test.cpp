// The cursor and shapes families, their records and the cursor publisher, over a
// scripted capture source.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <deque>

#include "brindlet_pipeline/cursor.hpp"
#include "brindlet_pipeline/cursor_publisher.hpp"
#include "support/doubles.hpp"

using namespace brindlet_pipeline;
namespace cap = brindlet_capture_mac;

namespace {

std::uint64_t fixed_clock() { return 777; }

// A records sender that keeps every record and answers from a script.
struct Sent {
  std::vector<std::vector<std::uint8_t>> bodies;
  std::vector<std::uint64_t> stamps;
  std::vector<std::uint8_t> kinds;
  // Each send takes one entry from the front: nullopt accepts the record, an error refuses it.
  // Once the script is empty, sends succeed.
  std::deque<std::optional<OutletError>> answers;
};
class KeepingSender final : public RecordsSender {
 public:
  explicit KeepingSender(std::shared_ptr<Sent> sent) : sent_(std::move(sent)) {}
  std::expected<void, OutletError> send(const TrackRecord& r) override {
    if (!sent_->answers.empty()) {
      auto a = sent_->answers.front();
      sent_->answers.pop_front();
      // A refused record returns before anything is stored, so the size of bodies counts accepted
      // sends only.
      if (a) return std::unexpected(*a);
    }
    sent_->bodies.emplace_back(r.body.begin(), r.body.end());
    sent_->stamps.push_back(r.time_us);
    sent_->kinds.push_back(r.kind);
    return {};
  }

 private:
  // Shared with the test, because the Outlet takes sole ownership of the sender and the records
  // must stay readable from outside.
  std::shared_ptr<Sent> sent_;
};

Outlet records_outlet(std::shared_ptr<Sent> sent) { return Outlet(std::make_unique<KeepingSender>(std::move(sent))); }

SessionRights session(std::uint64_t n) {
  SessionRights r;
  r.session = SessionId{n};
  return r;
}

// Dereferences the parse result unchecked, so only text that is a valid track name may be passed.
TrackName cursor_name(const char* text) { return *TrackName::parse(text); }

// Reads little-endian, low byte first: the bytes 80 07 give 0x0780, which is 1920.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Each byte is widened to 32 unsigned bits before its shift. Otherwise it would be promoted to
  // int, and a top byte of 0x80 or more would land in the sign bit.
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
// Reinterprets the four bytes as a float without converting the number: 0x3F000000 becomes 0.5.
float f32(const std::vector<std::uint8_t>& b, std::size_t at) { return std::bit_cast<float>(u32(b, at)); }

// Builds an image with four bytes per pixel, all set to the same value. The width is widened
// before the multiplication, so the byte count is computed in size_t: 128 × 128 gives 65536 bytes.
cap::CursorImage image(std::uint32_t w, std::uint32_t h, std::uint8_t fill, std::int32_t hx = 0, std::int32_t hy = 0) {
  return {std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * h * 4, fill), w, h, hx, hy};
}

// A capture source whose frames and cursor images come from a script.
class ScriptedSource final : public cap::CaptureSource {
 public:
  struct Step {
    std::int32_t x = 0, y = 0;
    bool visible = true, outside = false;
    std::optional<cap::CursorImage> image;
  };
  std::deque<Step> steps;
  // The image belonging to the latest frame. next_frame() overwrites it and cursor() empties it,
  // so an image can be read once at most.
  std::optional<cap::CursorImage> pending;
  std::shared_ptr<brindlet_media::Pool<cap::Surface>> pool;
  // Raised before it is stamped on a frame, so the first frame carries 1001, and after a frame
  // this field equals that frame's capture time.
  std::uint64_t time = 1000;

  ScriptedSource(std::uint32_t w, std::uint32_t h) {
    pool = brindlet_media::Pool<cap::Surface>::create({cap::Surface::nv12(w, h), cap::Surface::nv12(w, h)});
  }
  std::expected<cap::CapturedFrame, cap::CaptureError> next_frame(std::chrono::microseconds) override {
    // A script that has run out looks like a capture that timed out, not like a closed source.
    if (steps.empty()) return std::unexpected(cap::CaptureError{cap::CaptureError::Timeout{}});
    auto s = steps.front();
    steps.pop_front();
    // Assigned even when the step has no image, so an unread image from an earlier step cannot
    // show up with this frame.
    pending = s.image;
    cap::CapturedFrame f;
    f.capture_us = ++time;
    f.cursor_x = s.x;
    f.cursor_y = s.y;
    f.cursor_visible = s.visible;
    f.cursor_outside = s.outside;
    // take() is dereferenced unchecked, so one of the pool's surfaces must be free. Callers
    // therefore let go of each frame before asking for many more.
    f.picture = *pool->take();
    return f;
  }
  std::expected<void, cap::CaptureError> reconfigure(const cap::SourceSettings&) override { return {}; }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {0, 0}; }
  std::uint64_t format() const override { return 0; }
  std::optional<cap::CursorImage> cursor() override { return std::exchange(pending, std::nullopt); }
};

TEST(CursorRecords, ShapeIdIsFnv1aOverTheHeaderThenThePixels) {
  // FNV-1a of the 8 header bytes 01 00 01 00 00 00 00 00 and the pixel bytes 00 00 00 ff.
  std::uint32_t h = 0x811C9DC5u;
  // The list is width 1, height 1 and a hot spot of 0, 0, each as a little-endian 16-bit value,
  // then the four bytes of the single pixel. The xor comes before the multiplication, which is
  // what separates FNV-1a from FNV-1.
  for (std::uint8_t b : {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 255}) h = (h ^ b) * 16777619u;
  std::vector<std::uint8_t> px{0, 0, 0, 255};
  EXPECT_EQ(shape_id(1, 1, 0, 0, px), h);
  // The hot spot is part of the id.
  EXPECT_NE(shape_id(1, 1, 0, 0, px), shape_id(1, 1, 1, 0, px));
}

TEST(CursorRecords, A128SquareShapeIsTwoPieces) {
  CursorShape s;
  // 128 × 128 × 4 is 65536 bytes. The first piece carries 49152 of them and the second the
  // remaining 16384, each behind its own 20-byte header.
  s.pixels = std::make_shared<std::vector<std::uint8_t>>(128 * 128 * 4, 7);
  s.id = 0xA1B2C3D4u;
  s.width = s.height = 128;
  s.hot_x = 3;
  // 256 does not fit in one byte, so the check at offset 10 fails if only the low byte of the
  // field is written.
  s.hot_y = 256;
  s.picture_width = 1920;
  s.picture_height = 1080;
  auto records = shape_records(s);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].size(), 20u + 49152);
  EXPECT_EQ(records[1].size(), 20u + 16384);
  // Both pieces repeat the whole header and differ only in the piece index at offset 16. The piece
  // count is at offset 18.
  for (std::uint16_t i = 0; i < 2; ++i) {
    auto& r = records[i];
    EXPECT_EQ(u32(r, 0), 0xA1B2C3D4u);
    EXPECT_EQ(u16(r, 4), 128);
    EXPECT_EQ(u16(r, 6), 128);
    EXPECT_EQ(u16(r, 8), 3);
    EXPECT_EQ(u16(r, 10), 256);
    EXPECT_EQ(u16(r, 12), 1920);
    EXPECT_EQ(u16(r, 14), 1080);
    EXPECT_EQ(u16(r, 16), i);
    EXPECT_EQ(u16(r, 18), 2);
  }
  // An empty image still makes one record: the header alone.
  CursorShape empty;
  EXPECT_EQ(shape_records(empty).size(), 1u);
  EXPECT_EQ(shape_records(empty)[0].size(), 20u);
}

TEST(CursorRecords, TheCursorRecordIsSixteenBytes) {
  // The two flags together make 0x05 in the first byte, and the next three bytes stay zero. The
  // shape id follows at offset 4, x at 8 and y at 12, all little-endian, which fills the 16 bytes.
  auto r = cursor_record({0x01020304u, 0.5f, 0.25f, kCursorVisible | kCursorOutside});
  std::vector<std::uint8_t> b(r.begin(), r.end());
  EXPECT_EQ(b[0], 0x05);
  EXPECT_EQ(b[1] | b[2] | b[3], 0);
  EXPECT_EQ(u32(b, 4), 0x01020304u);
  EXPECT_EQ(f32(b, 8), 0.5f);
  EXPECT_EQ(f32(b, 12), 0.25f);
}

// Joins both families and a publisher through one CursorState: the publisher feeds it from
// captured frames and the families add and remove its subscribers. The state is declared first
// because the initialisers of both families use it.
struct Rig {
  std::shared_ptr<CursorState> state = std::make_shared<CursorState>(&fixed_clock);
  CursorFamily cursor{state};
  ShapesFamily shapes{state};
  // Not owned. It points into the source held by the publisher and is valid only while the
  // publisher lives.
  ScriptedSource* source = nullptr;
  std::unique_ptr<CursorPublisher> publisher;

  explicit Rig(std::uint32_t w = 1920, std::uint32_t h = 1080) {
    auto s = std::make_unique<ScriptedSource>(w, h);
    // The address has to be taken before the unique_ptr is moved into the publisher, since s is
    // null afterwards.
    source = s.get();
    publisher = std::make_unique<CursorPublisher>(std::move(s), state);
  }
  // Queues one step and pulls it straight away, so the step's effects on subscribers are visible
  // when this returns. The frame is dropped at the end, which lets its surface go back to the
  // pool.
  void frame(ScriptedSource::Step step) {
    source->steps.push_back(std::move(step));
    auto f = publisher->next_frame(std::chrono::microseconds(1));
    ASSERT_TRUE(f);
  }
};

TEST(CursorPublisher, PositionsAreFractionsOfThePicture) {
  Rig t;
  auto sent = std::make_shared<Sent>();
  ASSERT_TRUE(t.cursor.open(session(1), cursor_name("cursor"), records_outlet(sent)));
  ASSERT_EQ(sent->bodies.size(), 1u);  // the current record at once, stamped now
  EXPECT_EQ(sent->stamps[0], 777u);

  // 960 of 1920 and 540 of 1080 are both one half.
  t.frame({960, 540, true, false, std::nullopt});
  ASSERT_EQ(sent->bodies.size(), 2u);
  EXPECT_EQ(sent->bodies[1][0], kCursorVisible);
  EXPECT_EQ(f32(sent->bodies[1], 8), 0.5f);
  EXPECT_EQ(f32(sent->bodies[1], 12), 0.5f);
  EXPECT_EQ(sent->stamps[1], t.source->time);  // the frame's capture time
  // Viewers read cursor records of record kind 1 only.
  EXPECT_EQ(sent->kinds, (std::vector<std::uint8_t>{1, 1}));

  // Unchanged values send nothing; outside keeps the position and sets bit 2.
  t.frame({960, 540, true, false, std::nullopt});
  EXPECT_EQ(sent->bodies.size(), 2u);
  // 1920 of 1920 is 1.0: the position is still sent as it is while the pointer is outside, and
  // only the flag tells the difference.
  t.frame({1920, 540, true, true, std::nullopt});
  ASSERT_EQ(sent->bodies.size(), 3u);
  EXPECT_EQ(sent->bodies[2][0], kCursorVisible | kCursorOutside);
  EXPECT_EQ(f32(sent->bodies[2], 8), 1.0f);
  // The publisher hands out no cursor image of its own.
  EXPECT_FALSE(t.publisher->cursor());
}

TEST(CursorPublisher, ShapesAreSentOncePerSubscriberAndAgainWhenThePictureSizeChanges) {
  Rig t;
  auto early = std::make_shared<Sent>();
  auto pos = std::make_shared<Sent>();
  ASSERT_TRUE(t.shapes.open(session(1), cursor_name("shapes"), records_outlet(early)));
  ASSERT_TRUE(t.cursor.open(session(1), cursor_name("cursor"), records_outlet(pos)));
  EXPECT_TRUE(early->bodies.empty());  // nothing to show yet

  // The 65536 pixel bytes need two pieces, so every full send of this shape adds two bodies.
  t.frame({10, 10, true, false, image(128, 128, 9, 5, 6)});
  ASSERT_EQ(early->bodies.size(), 2u);
  EXPECT_EQ(early->bodies[0].size(), 20u + 49152);
  EXPECT_EQ(early->bodies[1].size(), 20u + 16384);
  auto id = u32(early->bodies[0], 0);
  EXPECT_EQ(id, t.state->current_shape()->id);
  EXPECT_EQ(u32(pos->bodies.back(), 4), id);  // the cursor record names the shape
  // Viewers read shape records of record kind 1 only.
  EXPECT_EQ(early->kinds, (std::vector<std::uint8_t>{1, 1}));

  // The same image again is not sent; another hot spot is another shape.
  t.frame({11, 10, true, false, image(128, 128, 9, 5, 6)});
  EXPECT_EQ(early->bodies.size(), 2u);
  t.frame({11, 10, true, false, image(128, 128, 9, 6, 6)});
  EXPECT_EQ(early->bodies.size(), 4u);
  EXPECT_NE(u32(early->bodies[2], 0), id);

  // A late subscriber gets the current shape at open, stamped now.
  auto late = std::make_shared<Sent>();
  ASSERT_TRUE(t.shapes.open(session(2), cursor_name("shapes"), records_outlet(late)));
  ASSERT_EQ(late->bodies.size(), 2u);
  EXPECT_EQ(late->stamps[0], 777u);
  EXPECT_EQ(early->bodies.size(), 4u);

  // Images that are empty, too large or short of bytes are ignored.
  for (auto bad : {image(0, 0, 1), image(257, 10, 1), cap::CursorImage{
                                                          std::make_shared<std::vector<std::uint8_t>>(10, 1), 4, 4, 0, 0}})
    t.frame({11, 10, true, false, bad});
  // 257 is over the size limit, and the last image has 10 bytes where 4 × 4 needs 64. None of the
  // three replaces the current shape, so nothing goes out.
  EXPECT_EQ(early->bodies.size(), 4u);

  // A new picture size: every shape subscriber gets the shape again with it, and
  // the cursor subscribers a record.
  auto records_before = pos->bodies.size();
  // The next frames take their surfaces from this pool, so the picture becomes 1280 × 720. The
  // step that follows has no image, so what is sent again must be the shape kept in the state.
  t.source->pool = brindlet_media::Pool<cap::Surface>::create({cap::Surface::nv12(1280, 720)});
  t.frame({11, 10, true, false, std::nullopt});
  ASSERT_EQ(early->bodies.size(), 6u);
  EXPECT_EQ(late->bodies.size(), 4u);
  EXPECT_EQ(u16(early->bodies[4], 12), 1280);
  EXPECT_EQ(u16(early->bodies[4], 14), 720);
  // The pixel position is the same, but its fraction of the picture is not: 11 / 1920 has become
  // 11 / 1280.
  EXPECT_EQ(pos->bodies.size(), records_before + 1);
}

TEST(CursorPublisher, AFullQueueDropsAShapesSubscriberButOnlyACursorRecord) {
  Rig t;
  auto shapes = std::make_shared<Sent>();
  auto pos = std::make_shared<Sent>();
  ASSERT_TRUE(t.shapes.open(session(1), cursor_name("shapes"), records_outlet(shapes)));
  ASSERT_TRUE(t.cursor.open(session(1), cursor_name("cursor"), records_outlet(pos)));
  // The second piece does not fit.
  shapes->answers = {std::nullopt, OutletError::queue_full()};
  // The answers are set only after both opens, because opening the cursor track already sends a
  // record and would use up the first answer.
  pos->answers = {OutletError::queue_full()};
  const auto at_open = pos->bodies.size();
  t.frame({5, 5, true, false, image(128, 128, 3)});
  // The argument picks the list: true counts shapes subscribers, false counts cursor subscribers.
  EXPECT_EQ(t.state->subscribers(true), 0u);
  EXPECT_EQ(t.state->subscribers(false), 1u);
  EXPECT_EQ(pos->bodies.size(), at_open);  // that record is lost, the subscriber stays
  // The pointer moves by one pixel because an unchanged record would not be sent. The script is
  // empty again, so this one is accepted.
  t.frame({6, 5, true, false, std::nullopt});
  EXPECT_EQ(pos->bodies.size(), at_open + 1);

  // Only the shapes family reports its loss.
  std::vector<FamilyEvent> events;
  t.cursor.poll(events);
  EXPECT_TRUE(events.empty());
  t.shapes.poll(events);
  ASSERT_EQ(events.size(), 1u);
  auto& lost = std::get<family_event::SubscriberLost>(events[0]);
  EXPECT_EQ(lost.session, SessionId{1});
  EXPECT_EQ(lost.track.text(), "shapes");
  EXPECT_EQ(lost.cause, "send queue full, frame dropped");
  events.clear();
  // Polling hands over the waiting events and forgets them, so a loss is reported once.
  t.shapes.poll(events);
  EXPECT_TRUE(events.empty());

  // A cursor outlet whose peer is gone is dropped and reported.
  pos->answers = {OutletError::peer_gone()};
  // Moves again so that a record is really sent and meets the peer_gone answer.
  t.frame({7, 5, true, false, std::nullopt});
  EXPECT_EQ(t.state->subscribers(false), 0u);
  t.cursor.poll(events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<family_event::SubscriberLost>(events[0]).cause, "peer gone");
}

TEST(CursorFamilies, OpenReplacesTheSessionsEntryAndCloseRemovesIt) {
  Rig t;
  auto first = std::make_shared<Sent>(), second = std::make_shared<Sent>();
  ASSERT_TRUE(t.cursor.open(session(3), cursor_name("cursor"), records_outlet(first)));
  auto media = t.cursor.open(session(3), cursor_name("cursor"), records_outlet(second));
  ASSERT_TRUE(media);
  EXPECT_EQ(*media, TrackMedia{RecordsMedia{1}});
  // Same session and same track name, so the second outlet takes the place of the first and the
  // count stays at one.
  EXPECT_EQ(t.state->subscribers(false), 1u);
  t.frame({1, 1, true, false, std::nullopt});
  EXPECT_EQ(first->bodies.size(), 1u);   // only the record of its own open
  EXPECT_EQ(second->bodies.size(), 2u);
  t.cursor.close(SessionId{3}, cursor_name("cursor"));
  EXPECT_EQ(t.state->subscribers(false), 0u);

  auto wrong = t.cursor.open(session(4), cursor_name("cursor"), Outlet(std::make_unique<brindlet_pipeline::testing::NullVideoSender>()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "bad_outlet");
  EXPECT_EQ(wrong.error().message, "cursor needs a records outlet");
  // An outlet that holds no sender is refused in the same way as one of the wrong class.
  auto wrong_shapes = t.shapes.open(session(4), cursor_name("shapes"), Outlet());
  ASSERT_FALSE(wrong_shapes);
  EXPECT_EQ(wrong_shapes.error().message, "shapes needs a records outlet");
  EXPECT_EQ(t.cursor.info(), infos::cursor);
  EXPECT_EQ(t.shapes.info(), infos::shapes);
}

TEST(SourceOpener, FailuresPassThroughAndSuccessesPublish) {
  auto state = std::make_shared<CursorState>();
  auto opener = source_opener(state);
  // No options are given here, so opening a pattern source fails. The opener must return the
  // capture error unchanged rather than wrap it.
  auto r = opener({cap::SourceSpec::Pattern{}}, 640, 360, 30, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<cap::OpenError::Build>(r.error().value));

  cap::OpenOptions options;
  options.pattern = [](bool, std::uint32_t w, std::uint32_t h, std::uint32_t) -> cap::OpenResult {
    return std::make_unique<ScriptedSource>(w, h);
  };
  auto reusable = source_opener(state, options);
  // Runs twice because one opener serves many opens: the first call must not move the state or the
  // options out of it.
  for (int i = 0; i < 2; ++i) {
    auto opened = reusable({cap::SourceSpec::Vt{}}, 640, 360, 30, false);
    ASSERT_TRUE(opened);
    // The caller gets the publisher wrapped around the opened source, not the bare source.
    EXPECT_TRUE(dynamic_cast<CursorPublisher*>(opened->get()));
  }
}

}  // namespace
