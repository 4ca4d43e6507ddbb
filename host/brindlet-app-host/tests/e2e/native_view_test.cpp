// A viewer of ours watches the test pattern over the native door: it joins
// with a key offer and a sealed Hello carrying the shell's proof, subscribes
// the main tier, rebuilds every access unit through parity and the seal, and
// decodes them with libavcodec. The picture's own frame code proves that
// nothing came twice, out of order or damaged.
#include "e2e/native_host.hpp"

#include <gtest/gtest.h>

namespace brindlet_app_host::test_support {
namespace {

using std::chrono::seconds;

// Generous: sanitized encoders beside other builds run slowly.
constexpr auto kNativeViewLimit = seconds(120);

TEST(NativeView, TheViewerDecodesTheMainTierWithTheFrameCodeRisingStrictly) {
  NativeHost host;
  boost::asio::io_context io;
  ViewClient viewer(io, host.view_options());
  PictureDecoder decoder;

  std::vector<std::uint32_t> codes;
  std::uint64_t unreadable = 0;
  std::optional<std::uint32_t> last_frame;
  bool frames_in_order = true;
  const bool done = turn_until(&host, io, {&viewer}, [&] {
    while (auto unit = viewer.take_unit()) {
      if (last_frame && unit->frame <= *last_frame) frames_in_order = false;
      last_frame = unit->frame;
      if (!unit->decodable) continue;
      for (const auto& picture : decoder.decode(unit->bytes)) {
        if (auto code = pattern_code(picture)) {
          codes.push_back(*code);
        } else {
          ++unreadable;
        }
      }
    }
    return codes.size() >= 120 || viewer.closed().has_value();
  }, kNativeViewLimit);
  ASSERT_TRUE(done) << "pictures: " << codes.size() << ", seen: " << ::testing::PrintToString(viewer.seen());
  ASSERT_FALSE(viewer.closed()) << viewer.closed()->reason;

  ASSERT_TRUE(viewer.welcome());
  EXPECT_EQ(viewer.welcome()->role, brindlet_msp::Role::owner);
  ASSERT_TRUE(viewer.config());
  EXPECT_EQ(viewer.config()->track, "video.main");
  EXPECT_EQ(decoder.corrupt, 0u);
  EXPECT_EQ(decoder.errors, 0u);
  EXPECT_EQ(unreadable, 0u);
  EXPECT_EQ(viewer.stats().unseal_failures, 0u);
  EXPECT_EQ(viewer.assembler().malformed, 0u);
  EXPECT_TRUE(frames_in_order);
  for (std::size_t i = 1; i < codes.size(); ++i) {
    ASSERT_LT(codes[i - 1], codes[i]) << "picture " << i;
  }
}

}  // namespace
}  // namespace brindlet_app_host::test_support
