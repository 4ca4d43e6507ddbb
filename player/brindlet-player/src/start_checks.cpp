/*
 * Turns start arguments into checked values for the run. The ticket is classified by its shape
 * alone, and the result feeds both the certificate pin and the relay target, so classify_ticket
 * has to come first. Refused input comes back as a StartFailure with status 2, carrying a message
 * for the user, and nothing here prints or exits.
 */
#include "brindlet_player/start_checks.hpp"

#include <algorithm>

#include "brindlet_model/utf8.hpp"
#include "brindlet_reach/tls.hpp"

namespace brindlet_player {
namespace {

StartFailure usage(std::string message) { return StartFailure{"usage", std::move(message), 2}; }

bool base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool lower_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool hex_char(char c) { return lower_hex_char(c) || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view text, bool (*pred)(char)) { return std::all_of(text.begin(), text.end(), pred); }

bool is_link_token(std::string_view text) {
  // The layout is 11 + dot + 16 + dot + 32 characters, 61 in all, which puts the dots at indexes
  // 11 and 28. The size is tested first so that both indexes exist. relay_target cuts at 28 and
  // relies on this layout.
  if (text.size() != 61 || text[11] != '.' || text[28] != '.') return false;
  return all_of(text.substr(0, 11), base64url_char) && all_of(text.substr(12, 16), lower_hex_char) &&
         all_of(text.substr(29), base64url_char);
}

bool is_pass(std::string_view text) {
  // Codes 33 to 126 are printable ASCII without the space, so a pass with a blank or line break
  // inside is refused.
  return text.starts_with("pp1.") && text.size() <= 4096 &&
         all_of(text, [](char c) { return c >= 33 && c <= 126; });
}

}  // namespace

TicketShape ticket_shape(std::string_view text) {
  text = brindlet_model::utf8::trim_space(text);
  if (text.empty()) return TicketShape::none;
  // The two shapes cannot overlap: a pass has a dot at index 3, where a link token allows only
  // base64url characters.
  if (is_pass(text)) return TicketShape::pass;
  if (is_link_token(text)) return TicketShape::link;
  return TicketShape::neither;
}

std::expected<std::optional<Ticket>, StartFailure> classify_ticket(const std::optional<std::string>& text) {
  // A missing ticket and one of only white space both give an empty optional, not a failure;
  // callers that need a ticket check for it themselves.
  if (!text) return std::optional<Ticket>{};
  switch (ticket_shape(*text)) {
    case TicketShape::none:
      return std::optional<Ticket>{};
    case TicketShape::pass:
      return Ticket{Ticket::Kind::pass, std::string(brindlet_model::utf8::trim_space(*text))};
    case TicketShape::link:
      return Ticket{Ticket::Kind::link, std::string(brindlet_model::utf8::trim_space(*text))};
    case TicketShape::neither:
      break;
  }
  return std::unexpected(usage("the ticket is neither a server pass (pp1.…) nor a link's token"));
}

std::expected<std::string, StartFailure> establish_pin(const StreamArgs& args, const std::optional<Ticket>& ticket) {
  std::string pin;
  // The first source present wins: full hash, certificate file, short pin, then the link's own. A
  // bad value in the winning source is refused without trying the next. Depending on the source,
  // the result may be 64 digits or 16.
  if (args.cert_sha256) {
    std::string digits;
    for (char c : *args.cert_sha256) {
      if (c != ':') digits.push_back(c);
    }
    if (digits.size() != 64 || !all_of(digits, hex_char)) return std::unexpected(usage("--cert-sha256 must be 64 hex digits"));
    std::ranges::transform(digits, digits.begin(), [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
    pin = std::move(digits);
  } else if (args.server_cert) {
    auto der = read_first_certificate(*args.server_cert);
    if (!der) return std::unexpected(StartFailure{"server_cert", der.error().message(), 2});
    pin = brindlet_reach::tls::sha256_hex(*der);
  } else if (args.pin) {
    if (args.pin->size() != 16 || !all_of(*args.pin, lower_hex_char)) {
      return std::unexpected(usage("--pin must be 16 lowercase hex digits"));
    }
    pin = *args.pin;
  } else if (ticket && ticket->kind == Ticket::Kind::link) {
    pin = std::string(ticket->link_pin());
  } else {
    return std::unexpected(usage("the computer's certificate is needed (--cert-sha256, --pin or --server-cert)"));
  }
  // Compared even when a full hash or a certificate file decided the pin above, so contradictory
  // arguments are refused rather than one being silently ignored.
  if (ticket && ticket->kind == Ticket::Kind::link && args.pin && *args.pin != ticket->link_pin()) {
    return std::unexpected(usage("the link's pin and --pin differ"));
  }
  return pin;
}

std::expected<std::optional<RelayTarget>, StartFailure> relay_target(const StreamArgs& args,
                                                                     const std::optional<Ticket>& ticket) {
  if (!args.relay && !args.relay_ws) return std::optional<RelayTarget>{};
  if (!args.slug) return std::unexpected(usage("--relay needs --slug (the computer's name at the server)"));
  if (!ticket) return std::unexpected(usage("a relay leg needs a ticket (a pass or a link's token)"));
  RelayTarget target;
  if (args.relay) {
    const std::string_view relay = *args.relay;
    // The last colon is the separator, so earlier colons stay with the host.
    const auto colon = relay.rfind(':');
    std::optional<Door> door;
    if (colon != std::string_view::npos) door = parse_host_port(relay.substr(0, colon), relay.substr(colon + 1));
    // An empty host names no relay at all.
    if (!door || door->host.empty()) return std::unexpected(usage("--relay must be host:port"));
    target.quic = std::move(door);
  }
  target.websocket = args.relay_ws;
  target.local = args.relay_local;
  target.cert_sha256 = args.relay_cert_sha256;
  target.slug = *args.slug;
  // A link's secret stays with the Player: the relay sees the id and the pin.
  target.ticket = ticket->kind == Ticket::Kind::link ? ticket->text.substr(0, 28) : ticket->text;
  return target;
}

std::string_view report_path_word(const StreamArgs& args) { return args.relay ? "doors+relay" : "doors"; }

LetGoChoice let_go_choice(LetGoKey key) {
  switch (key) {
    case LetGoKey::right_control:
      return {228, "Right Ctrl"};
    case LetGoKey::right_alt:
      return {230, "Right Alt"};
    case LetGoKey::default_:
    case LetGoKey::right_command:
      break;
  }
  // Reached by default_ and right_command, which share one answer.
  return {231, "Right ⌘"};
}

}  // namespace brindlet_player
