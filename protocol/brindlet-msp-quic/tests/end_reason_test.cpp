/*
 * Checks that each end reason keeps its number, its text and its close code. One table drives all
 * checks: a row's index must equal the enum value, the text must convert both ways, and the close
 * code must match.
 */
#include "brindlet_msp_quic/end_reason.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brindlet_msp_quic::session {
namespace {

TEST(EndReason, TextsOrderAndCloseCodes) {
  struct Case {
    EndReason reason;
    std::string text;
    std::uint8_t code;
  };
  // Several reasons share a close code, for example four rows give 2, so a code cannot be turned
  // back into a reason.
  const Case cases[] = {
      {EndReason::ClientQuit, "ClientQuit", 1},     {EndReason::HostStopped, "HostStopped", 2},
      {EndReason::Kicked, "Kicked", 3},             {EndReason::TransportLost, "TransportLost", 2},
      {EndReason::Timeout, "Timeout", 5},           {EndReason::ProtocolError, "ProtocolError", 4},
      {EndReason::MediaFailure, "MediaFailure", 2}, {EndReason::Refused, "Refused", 3},
      {EndReason::NotHosting, "NotHosting", 2},     {EndReason::Idle, "Idle", 5},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<std::size_t>(c.reason), i);
    EXPECT_EQ(text(c.reason), c.text);
    EXPECT_EQ(end_reason_from_text(c.text), c.reason);
    EXPECT_EQ(close_code(c.reason), c.code);
  }
  // Matching is case-sensitive.
  EXPECT_EQ(end_reason_from_text("clientquit"), std::nullopt);
}

}  // namespace
}  // namespace brindlet_msp_quic::session
