// The stream run's checks of its options before anything is made: the ticket's
// kind, the computer's pin, the relay target and what the run hands the net
// thread (`NetConfig`). Pure, apart from reading `--server-cert`.
//
// A failure is a `StartFailure`: the `error` event's code and message and the
// exit status. No text here ever holds the ticket, a link's secret or the relay
// ticket.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_msp/hello.hpp"
#include "brindlet_player/hello_parts.hpp"
#include "brindlet_player/identity.hpp"
#include "brindlet_player/run_utils.hpp"
#include "brindlet_player/stream_args.hpp"

namespace brindlet_player {

/// How start-up ends when a step fails: the `error` event and the exit status.
struct StartFailure {
  std::string code;
  std::string message;
  std::uint8_t status = 2;
  friend bool operator==(const StartFailure&, const StartFailure&) = default;
};

/// What a ticket text is, trimmed of white space at both ends: none (empty),
/// a server pass ("pp1.", at most 4096 bytes, bytes 33..126 only), a link's
/// token (61 characters: an 11-character id and a 32-character secret of the
/// URL-safe base64 alphabet around a pin of 16 lower-case hex digits, joined
/// by dots), or neither.
enum class TicketShape : std::uint8_t { none, pass, link, neither };
TicketShape ticket_shape(std::string_view text);

/// `--ticket` (or `BRINDLET_TICKET`) as the run keeps it: nothing for an absent
/// or blank text; a usage failure for a text that is neither a pass nor a token.
std::expected<std::optional<Ticket>, StartFailure> classify_ticket(const std::optional<std::string>& text);

/// The computer's pin, by preference: `--cert-sha256` (":" removed, 64 hex
/// digits, kept lower-case), the SHA-256 of `--server-cert`'s first
/// certificate, `--pin` (16 lower-case hex digits), the link token's pin. A
/// link token and a `--pin` that differ fail whichever option gave the pin.
std::expected<std::string, StartFailure> establish_pin(const StreamArgs& args, const std::optional<Ticket>& ticket);

/// Where a relay leg goes, with what it shows the relay.
struct RelayTarget {
  std::optional<Door> quic;  ///< `--relay` split at its last ":"
  std::optional<std::string> websocket;
  std::optional<SocketAddress> local;
  std::optional<std::string> cert_sha256;
  std::string slug;
  /// A secret: the whole pass, or a link token's id and pin (its first 28
  /// characters); never the link's secret.
  std::string ticket;
};

/// The relay target when `--relay` or `--relay-ws` is given: `--slug` and a
/// ticket are needed and `--relay` must split into host and port. Nothing
/// without either option.
std::expected<std::optional<RelayTarget>, StartFailure> relay_target(const StreamArgs& args,
                                                                     const std::optional<Ticket>& ticket);

/// The path word of join-failure reports: "doors+relay" with `--relay`, else "doors".
std::string_view report_path_word(const StreamArgs& args);

/// What the run hands the net thread to dial and join.
struct NetConfig {
  ClientIdentity identity;
  std::vector<DialDoor> doors;
  std::string pin;
  std::optional<RelayTarget> relay;
  brindlet_msp::Hello hello;  ///< the template every attempt copies
  std::string unique_id;
};

/// The let-go key: its USB HID usage and the label people see.
struct LetGoChoice {
  std::uint16_t usage = 231;
  std::string_view label = "Right ⌘";
  friend bool operator==(const LetGoChoice&, const LetGoChoice&) = default;
};
LetGoChoice let_go_choice(LetGoKey key);

}  // namespace brindlet_player
