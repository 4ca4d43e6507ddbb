// The program's own readers of `--resolution`/`--window-size`, `--door` and
// `--relay-local`.
#include <gtest/gtest.h>

#include "brindlet_player/stream_args.hpp"

namespace brindlet_player {
namespace {

// The expected side holds either a Size or the exact error text, so one comparison checks both
// outcomes and pins the wording of each message.
struct SizeCase {
  const char* value;
  std::expected<Size, std::string> want;
};

TEST(ParseSize, ReadsWidthAndHeightOrSaysWhatIsWrong) {
  // The value splits at the first lowercase x: 1920x1080x2 leaves 1080x2 as the height, which is
  // refused. A leading plus passes if digits follow it. 4294967295 is the largest 32-bit width,
  // and one more is a bad width instead of a wrapped number. Zero parses as a number but gets its
  // own message.
  const std::vector<SizeCase> cases = {
      {"1920x1080", Size{1920, 1080}},
      {"+1920x+1080", Size{1920, 1080}},
      {"4294967295x1", Size{4294967295u, 1}},
      {"1920X1080", std::unexpected("expected WxH, got 1920X1080")},
      {"", std::unexpected("expected WxH, got ")},
      {"0x1080", std::unexpected("resolution must be non-zero")},
      {"1920x0", std::unexpected("resolution must be non-zero")},
      {"x1080", std::unexpected("bad width in x1080")},
      {"+x1080", std::unexpected("bad width in +x1080")},
      {"-1x1080", std::unexpected("bad width in -1x1080")},
      {"4294967296x1", std::unexpected("bad width in 4294967296x1")},
      {" 1x1", std::unexpected("bad width in  1x1")},
      {"1920x1080x2", std::unexpected("bad height in 1920x1080x2")},
      {"1920x", std::unexpected("bad height in 1920x")},
      {"1920x-", std::unexpected("bad height in 1920x-")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_size(c.value), c.want);
  }
}

struct DoorCase {
  const char* value;
  std::expected<Door, std::string> want;
};

TEST(ParseDoor, ReadsHostAndPortOrSaysWhatIsWrong) {
  // Brackets let ::1 hold colons and are dropped from the host; without them the same address is
  // refused. Port 0 and an empty host get the general message, while 70000, past the 16-bit limit
  // of 65535, is a bad port.
  const std::vector<DoorCase> cases = {
      {"a:1", Door{"a", 1}},
      {"192.0.2.7:+4433", Door{"192.0.2.7", 4433}},
      {"[::1]:443", Door{"::1", 443}},
      {"office.local:65535", Door{"office.local", 65535}},
      {"::1:443", std::unexpected("expected host:port, got ::1:443")},
      {"host:0", std::unexpected("expected host:port, got host:0")},
      {":443", std::unexpected("expected host:port, got :443")},
      {"host", std::unexpected("expected host:port, got host")},
      {"[]:443", std::unexpected("expected host:port, got []:443")},
      {"host:", std::unexpected("bad port in host:")},
      {"host:70000", std::unexpected("bad port in host:70000")},
      {"host:-1", std::unexpected("bad port in host:-1")},
      {"host:+", std::unexpected("bad port in host:+")},
      {"host:4a", std::unexpected("bad port in host:4a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_door(c.value), c.want);
  }
}

TEST(ParseSocketAddress, TakesAddressesWithPortsAndRefusesNames) {
  auto v4 = parse_socket_address("192.0.2.7:4433");
  // Reading through an empty result is undefined, so the test stops here if parsing failed.
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address.to_string(), "192.0.2.7");
  EXPECT_EQ(v4->port, 4433);
  auto v6 = parse_socket_address("[2001:db8::7]:4433");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address.to_string(), "2001:db8::7");
  // Stricter than parse_door: a plus before the port is refused here, and the host must be a
  // complete numeric address. Brackets are required around IPv6 and refused around IPv4.
  for (const char* bad : {"relay.example:4433", "2001:db8::7:4433", "192.0.2.7", "192.0.2:4433", "192.0.2.7:65536",
                          "192.0.2.7:+1", "[192.0.2.7]:1", "[2001:db8::7]"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_socket_address(bad), std::unexpected("invalid socket address syntax"));
  }
}

}  // namespace
}  // namespace brindlet_player
