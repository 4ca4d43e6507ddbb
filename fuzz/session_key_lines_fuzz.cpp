// The session key's texts from outside the process: a port file's content
// and the lines a peer sends the listener or answers a claim with. Nothing may
// throw or crash; a port read back is the number the digits say; only
// "raise" is answered and only "raised" keeps a launch from taking the key.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlet_model/utf8.hpp"
#include "brindlet_player/session_key.hpp"

using namespace brindlet_player;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto port = session_key::parse_port_text(bytes)) {
    // The port written back as the Player writes it reads as the same port.
    if (session_key::parse_port_text(std::to_string(*port)) != port) std::abort();
  }
  const auto trimmed = brindlet_model::utf8::trim_space(bytes);
  const auto live = session_key::reply_to(bytes, false);
  const auto over = session_key::reply_to(bytes, true);
  if (live.has_value() != (trimmed == "raise") || over.has_value() != live.has_value()) std::abort();
  if (live && (*live != "raised" || *over != "over")) std::abort();
  if (session_key::answer_means_open(bytes) != (trimmed == "raised")) std::abort();
  (void)session_key::valid_key(bytes);
  return 0;
}
