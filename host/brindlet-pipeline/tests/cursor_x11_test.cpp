// The cursor publisher over a real display capture: the pointer in the middle of
// a 1920 × 1080 screen is sent as 0.5, 0.5.
#include <brindlet_capture_mac/excluded_windows.hpp>
#include <brindlet_capture_mac_testing/xvfb.hpp>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <bit>
#include <cstdlib>

#include "brindlet_pipeline/cursor.hpp"
#include "brindlet_pipeline/cursor_publisher.hpp"

using namespace brindlet_pipeline;
namespace cap = brindlet_capture_mac;
using namespace std::chrono_literals;

namespace {

struct Kept final : RecordsSender {
  // The test copies this pointer before the sender moves into its Outlet, and reads the records
  // through it afterwards.
  std::shared_ptr<std::vector<std::vector<std::uint8_t>>> bodies = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
  std::expected<void, OutletError> send(const TrackRecord& r) override {
    bodies->emplace_back(r.body.begin(), r.body.end());
    return {};
  }
};

float f32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Little-endian bytes, each widened before the shift so that the top byte cannot reach the sign
  // bit of an int.
  std::uint32_t v = std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
                    std::uint32_t(b[at + 3]) << 24;
  return std::bit_cast<float>(v);
}

TEST(CursorOverX11, ThePointerInTheMiddleIsHalfAndHalf) {
  auto exe = cap::testing::find_xvfb();
  if (!exe) GTEST_SKIP() << "Xvfb is not installed";
  cap::testing::Xvfb server;
  ASSERT_TRUE(server.start(*exe, "1920x1080x24"));

  auto* c = xcb_connect(server.display.c_str(), nullptr);
  auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // With no source window the move is unconditional, and the coordinates are relative to the root
  // window: its exact middle.
  xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, 960, 540);
  // Waiting for any reply forces a round trip. The server handles a connection's requests in
  // order, so the pointer has moved before the capture opens. The reply is allocated by xcb and
  // must be freed here.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  auto state = std::make_shared<CursorState>();
  CursorFamily cursor(state);
  ShapesFamily shapes(state);
  auto sender = std::make_unique<Kept>();
  auto bodies = sender->bodies;
  SessionRights rights;
  rights.session = SessionId{1};
  ASSERT_TRUE(cursor.open(rights, *TrackName::parse("cursor"), Outlet(std::move(sender))));
  auto shape_sender = std::make_unique<Kept>();
  auto shape_bodies = shape_sender->bodies;
  ASSERT_TRUE(shapes.open(rights, *TrackName::parse("shapes"), Outlet(std::move(shape_sender))));

  cap::ExcludedWindows registry;
  cap::OpenOptions options;
  options.display = server.display;
  // Passed by address, so the registry is declared before the source and outlives it.
  options.excluded = &registry;
  auto source = source_opener(state, options)({cap::SourceSpec::Display{}}, 1920, 1080, 30, false);
  ASSERT_TRUE(source) << cap::open_error_text(source.error());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*source)->next_frame(3s));

  // One record comes from the open itself and at least one more from the three frames.
  ASSERT_GE(bodies->size(), 2u);
  auto& last = bodies->back();
  EXPECT_EQ(last[0], kCursorVisible);
  EXPECT_EQ(f32_at(last, 8), 0.5f);
  EXPECT_EQ(f32_at(last, 12), 0.5f);
  // The root window's cursor went out as one shape, named by the cursor records.
  ASSERT_FALSE(shape_bodies->empty());
  // Bytes 4 to 7 of a cursor record and bytes 0 to 3 of a shape record both hold the shape id.
  EXPECT_EQ(std::vector<std::uint8_t>(last.begin() + 4, last.begin() + 8),
            std::vector<std::uint8_t>(shape_bodies->front().begin(), shape_bodies->front().begin() + 4));
  // Ends the capture while the display server is still running, since the server object is
  // destroyed only when the test returns.
  source->reset();
  xcb_disconnect(c);
}

}  // namespace
