// The stream run's checks of ticket, pin and relay before anything is made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "brindlet_player/identity.hpp"
#include "brindlet_player/start_checks.hpp"
#include "brindlet_reach/tls.hpp"

namespace brindlet_player {
namespace {

namespace fs = std::filesystem;

// Eleven characters, a dot, sixteen pin digits, a dot, then the secret. The pin therefore starts
// at offset 12 and the secret at 29; the edits by index and the 28-character cut below depend on
// this layout.
const std::string link_token = "AAAAAAAAAAA.0123456789abcdef.BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const std::string pass = "pp1.some-opaque_pass~text";

// Holds no pin, ticket or relay, so each test adds just what it checks.
StreamArgs base_args() {
  StreamArgs args;
  args.host = "h";
  args.msp_port = 1;
  args.identity_dir = "/nonexistent";
  return args;
}

// Only for text that is blank or a well-formed ticket: the result is dereferenced unchecked, which
// is undefined when it holds an error.
std::optional<Ticket> ticket_of(const std::string& text) { return *classify_ticket(text); }

TEST(TicketShape, Kinds) {
  EXPECT_EQ(ticket_shape(" \t "), TicketShape::none);
  EXPECT_EQ(ticket_shape("  " + pass + "\n"), TicketShape::pass);
  // The limit counts the prefix too: 4 + 4092 = 4096 characters still pass, 4097 do not.
  EXPECT_EQ(ticket_shape("pp1." + std::string(4092, 'x')), TicketShape::pass);
  EXPECT_EQ(ticket_shape("pp1." + std::string(4093, 'x')), TicketShape::neither);
  EXPECT_EQ(ticket_shape("pp1.a b"), TicketShape::neither);
  EXPECT_EQ(ticket_shape(link_token), TicketShape::link);
  std::string upper_pin = link_token;
  // Offset 12 is the first pin digit; an upper-case hex digit is refused.
  upper_pin[12] = 'A';
  EXPECT_EQ(ticket_shape(upper_pin), TicketShape::neither);
  // Leaves ten characters before the first dot instead of eleven.
  EXPECT_EQ(ticket_shape(link_token.substr(1)), TicketShape::neither);
  std::string bad_secret = link_token;
  // Offset 40 lies inside the secret, where "+" is not accepted.
  bad_secret[40] = '+';
  EXPECT_EQ(ticket_shape(bad_secret), TicketShape::neither);

  // A blank ticket is a success that holds no ticket, not an error, hence the two layers to
  // unwrap.
  EXPECT_FALSE(classify_ticket(std::string("   "))->has_value());
  const auto link = ticket_of(" " + link_token + " ");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->text, link_token);
  EXPECT_EQ(link->link_pin(), "0123456789abcdef");
  EXPECT_EQ(classify_ticket(upper_pin).error(),
            (StartFailure{"usage", "the ticket is neither a server pass (pp1.…) nor a link's token", 2}));
}

// An empty optional means that the option was not given; want holds either the expected pin or the
// expected failure.
struct PinCase {
  std::optional<std::string> cert_sha256, pin, ticket;
  std::variant<std::string, StartFailure> want;
};

// The full hash comes before --pin, and --pin before the pin inside a link's token. A pass carries
// no pin, so alone it ends in the "needed" failure.
TEST(Pin, Preference) {
  const std::string hash(64, 'a');
  // Builds "AB:AB:…" from 32 pairs, 95 characters, which must come out as 64 lower-case digits
  // without colons.
  std::string colons;
  std::string colons_lower;
  for (int i = 0; i < 32; ++i) {
    colons += std::string(i ? ":" : "") + "AB";
    colons_lower += "ab";
  }
  const StartFailure needed{"usage", "the computer's certificate is needed (--cert-sha256, --pin or --server-cert)", 2};
  // The second and third rows part a wrong length from a wrong digit. In the row with all three
  // values, the differing pins are an error even though the hash would otherwise have decided.
  const PinCase cases[] = {
      {colons, {}, {}, colons_lower},
      {std::string(63, 'a'), {}, {}, StartFailure{"usage", "--cert-sha256 must be 64 hex digits", 2}},
      {std::string(63, 'a') + "g", {}, {}, StartFailure{"usage", "--cert-sha256 must be 64 hex digits", 2}},
      {hash, "0123456789abcdef", {}, hash},
      {{}, "0123456789abcdef", {}, std::string("0123456789abcdef")},
      {{}, "0123456789ABCDEF", {}, StartFailure{"usage", "--pin must be 16 lowercase hex digits", 2}},
      {{}, {}, link_token, std::string("0123456789abcdef")},
      {{}, {}, pass, needed},
      {{}, {}, {}, needed},
      {hash, "fedcba9876543210", link_token, StartFailure{"usage", "the link's pin and --pin differ", 2}},
      {{}, "0123456789abcdef", link_token, std::string("0123456789abcdef")},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto args = base_args();
    args.cert_sha256 = cases[i].cert_sha256;
    args.pin = cases[i].pin;
    const auto got = establish_pin(args, cases[i].ticket ? ticket_of(*cases[i].ticket) : std::nullopt);
    if (const auto* want = std::get_if<std::string>(&cases[i].want)) {
      ASSERT_TRUE(got) << i << " " << got.error().message;
      EXPECT_EQ(*got, *want) << i;
    } else {
      ASSERT_FALSE(got) << i;
      EXPECT_EQ(got.error(), std::get<StartFailure>(cases[i].want)) << i;
    }
  }
}

TEST(Pin, FromTheServerCertificateFile) {
  const fs::path dir = fs::temp_directory_path() / ("brindlet-start-checks-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ASSERT_TRUE(ClientIdentity::ensure(dir));
  auto args = base_args();
  // The client's own certificate serves as the server's here, since the check needs only a
  // readable certificate file. The result is the full SHA-256 in hex, not a 16-digit pin.
  args.server_cert = dir / "client.pem";
  const auto loaded = ClientIdentity::load(dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*establish_pin(args, std::nullopt), brindlet_reach::tls::sha256_hex(loaded->cert));

  args.server_cert = dir / "client.key";  // a key and no certificate
  const auto failed = establish_pin(args, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (StartFailure{"server_cert", "identity " + (dir / "client.key").string() + " is unreadable: no items found", 2}));
  fs::remove_all(dir);
}

TEST(Relay, ChecksAndTarget) {
  auto args = base_args();
  // Without relay options the call succeeds and holds no target.
  EXPECT_FALSE(relay_target(args, std::nullopt)->has_value());
  EXPECT_EQ(report_path_word(args), "doors");

  args.relay_ws = "wss://relay.example/ws";
  // Each call lacks one thing, first the slug and then the ticket, so each message can be tied to
  // its cause.
  EXPECT_EQ(relay_target(args, ticket_of(pass)).error().message, "--relay needs --slug (the computer's name at the server)");
  args.slug = "desk";
  EXPECT_EQ(relay_target(args, std::nullopt).error().message, "a relay leg needs a ticket (a pass or a link's token)");
  const auto ws_only = relay_target(args, ticket_of(link_token));
  // The first test is for success, the second for a target being there at all.
  ASSERT_TRUE(ws_only && *ws_only);
  // 11 + 1 + 16 = 28 characters: the token up to the end of its pin. The secret is cut off and
  // does not enter the relay target, while a pass, checked further down, is kept whole.
  EXPECT_EQ((*ws_only)->ticket, link_token.substr(0, 28));
  EXPECT_EQ((*ws_only)->ticket.find("BBBB"), std::string::npos);
  EXPECT_FALSE((*ws_only)->quic);

  // No colon, an empty port, a lone sign, a port above 65535, an empty host and a negative port.
  for (const char* bad : {"r", "r:", "r:+", "r:65536", ":1", "r:-1"}) {
    args.relay = bad;
    const auto got = relay_target(args, ticket_of(pass));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), (StartFailure{"usage", "--relay must be host:port", 2})) << bad;
  }
  // The colons inside the brackets belong to the address; the host comes out without brackets, and
  // the port may have a leading plus.
  args.relay = "[2001:db8::1]:+4433";
  const auto quic = relay_target(args, ticket_of(pass));
  ASSERT_TRUE(quic && *quic);
  EXPECT_EQ((*quic)->quic, (Door{"2001:db8::1", 4433}));
  EXPECT_EQ((*quic)->ticket, pass);
  EXPECT_EQ(report_path_word(args), "doors+relay");
}

// The default and right_command must give the same choice, so a new default changes the first
// expectation and leaves the second alone.
TEST(LetGo, Keys) {
  EXPECT_EQ(let_go_choice(LetGoKey::default_), (LetGoChoice{231, "Right ⌘"}));
  EXPECT_EQ(let_go_choice(LetGoKey::right_command), (LetGoChoice{231, "Right ⌘"}));
  EXPECT_EQ(let_go_choice(LetGoKey::right_control), (LetGoChoice{228, "Right Ctrl"}));
  EXPECT_EQ(let_go_choice(LetGoKey::right_alt), (LetGoChoice{230, "Right Alt"}));
}

}  // namespace
}  // namespace brindlet_player
