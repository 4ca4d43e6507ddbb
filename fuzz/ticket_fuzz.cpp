// The stream run's view of `--ticket` over any text. Nothing may throw or
// crash; a kept ticket is trimmed and of its kind's shape; a refusal is one
// fixed text that holds nothing of the ticket; a link's relay ticket is its
// first 28 characters, never the secret.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlet_model/utf8.hpp"
#include "brindlet_player/start_checks.hpp"

using namespace brindlet_player;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!brindlet_model::utf8::valid(text)) return 0;  // the command line hands over UTF-8 only
  const auto shape = ticket_shape(text);
  const auto kept = classify_ticket(text);
  if (!kept) {
    if (shape != TicketShape::neither) std::abort();
    // The refusal is one fixed text: nothing of the ticket goes into it.
    if (kept.error().message != "the ticket is neither a server pass (pp1.…) nor a link's token") std::abort();
    return 0;
  }
  if (!*kept) {
    if (shape != TicketShape::none) std::abort();
    return 0;
  }
  const Ticket& t = **kept;
  if (brindlet_model::utf8::trim_space(t.text) != t.text) std::abort();
  StreamArgs args;
  args.slug = "s";
  args.relay_ws = "wss://relay";
  const auto relay = relay_target(args, *kept);
  if (!relay || !*relay) std::abort();
  if (t.kind == Ticket::Kind::link) {
    if (shape != TicketShape::link || t.text.size() != 61 || t.link_pin().size() != 16) std::abort();
    if ((*relay)->ticket != t.text.substr(0, 28)) std::abort();
    const auto pin = establish_pin(args, *kept);
    if (!pin || *pin != t.link_pin()) std::abort();
  } else {
    if (shape != TicketShape::pass || !t.text.starts_with("pp1.") || t.text.size() > 4096) std::abort();
    if ((*relay)->ticket != t.text) std::abort();
  }
  return 0;
}
