// What a viewer on a lossy path must show once it has watched a while: losses
// no parity repaired were followed by a key frame request and decodable
// pictures again, and every picture handed to the decoder decoded cleanly.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "support/view_client.hpp"

namespace brindlet_app_host::test_support {

inline void expect_clean_recovery(const ViewClient& viewer, const PictureDecoder& decoder, std::uint64_t unreadable,
                                  std::uint64_t decodable_after_loss) {
  const auto& a = viewer.assembler();
  EXPECT_GT(a.losses, 0u);
  EXPECT_GE(viewer.stats().keyframe_requests, 1u);
  EXPECT_GE(decodable_after_loss, 30u);
  EXPECT_EQ(decoder.corrupt, 0u);
  EXPECT_EQ(decoder.errors, 0u);
  EXPECT_EQ(unreadable, 0u);
  EXPECT_EQ(a.malformed, 0u);
}

}  // namespace brindlet_app_host::test_support
