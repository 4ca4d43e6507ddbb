// The native viewer under a lossy network: the door's sending side drops
// datagrams at random and in bursts. The viewer rebuilds every group that
// parity can repair (the host adds parity only when its link settings or its
// rate controller ask for it), decodes every frame whose references are whole
// without a single damaged picture, and after a loss it could not repair asks
// for a key frame and is watching again once it comes.
#include "e2e/native_host.hpp"

#include "brindlet_msp_quic/impair.hpp"
#include "support/recovery_checks.hpp"

#include <gtest/gtest.h>

namespace brindlet_app_host::test_support {
namespace {

using std::chrono::seconds;

TEST(NativeImpair, TheViewerRepairsWhatParityCanAndAsksForAKeyFrameAfterWhatItCannot) {
  auto specs = brindlet_msp_quic::impair::parse_specs("loss=4%,burst=3");
  ASSERT_TRUE(specs) << specs.error();
  NativeHostOptions options;
  options.impairment = *specs;
  NativeHost host(options);
  boost::asio::io_context io;
  ViewClient viewer(io, host.view_options());
  PictureDecoder decoder;

  std::vector<std::uint32_t> codes;
  std::uint64_t unreadable = 0;
  std::uint64_t decodable_after_loss = 0;
  const bool done = turn_until(&host, io, {&viewer}, [&] {
    while (auto unit = viewer.take_unit()) {
      if (!unit->decodable) continue;
      if (viewer.assembler().losses > 0) ++decodable_after_loss;
      for (const auto& picture : decoder.decode(unit->bytes)) {
        if (auto code = pattern_code(picture)) {
          codes.push_back(*code);
        } else {
          ++unreadable;
        }
      }
    }
    return (codes.size() >= 150 && decodable_after_loss >= 30) ||
           viewer.closed().has_value();
  }, seconds(150));
  const auto& a = viewer.assembler();
  ASSERT_TRUE(done) << "pictures " << codes.size() << ", repaired groups " << a.groups_repaired << ", losses "
                    << a.losses << ", decodable after a loss " << decodable_after_loss << ", key frame requests "
                    << viewer.stats().keyframe_requests;
  ASSERT_FALSE(viewer.closed()) << viewer.closed()->reason;

  // What could not be repaired was followed by a key frame request, and a key
  // frame brought the picture back; every frame handed to the decoder decoded
  // cleanly, in order.
  expect_clean_recovery(viewer, decoder, unreadable, decodable_after_loss);
  for (std::size_t i = 1; i < codes.size(); ++i) ASSERT_LT(codes[i - 1], codes[i]) << "picture " << i;
}

}  // namespace
}  // namespace brindlet_app_host::test_support
