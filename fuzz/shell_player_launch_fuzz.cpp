// A page's `player.launch` arguments over any text: never a crash; an accepted
// call gives a command line whose session key is lowered hexadecimal, holds
// exactly one of --fullscreen and --windowed, and does not change with the
// ticket.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brindlet_shell/player.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using brindlet_shell::player::Launch;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto args = nlohmann::json::parse(bytes, nullptr, false);
  if (args.is_discarded()) return 0;
  const auto launch = Launch::from_args(args);
  if (!launch) {
    if (launch.error() != "bad_args") std::abort();
    return 0;
  }
  const std::string key = launch->session_key();
  if (key.size() != 16 && key.size() != 64) std::abort();
  if (!std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    std::abort();
  }
  brindlet_shell::player::Watching watching;
  watching.start_full_screen = (size & 1) != 0;
  const auto argv = brindlet_shell::player::arguments(*launch, "/id", watching, std::nullopt);
  if (argv.empty() || argv.front() != "stream") std::abort();
  if (std::count(argv.begin(), argv.end(), "--fullscreen") + std::count(argv.begin(), argv.end(), "--windowed") != 1) {
    std::abort();
  }
  // The ticket changes nothing on the command line.
  Launch no_ticket = *launch;
  no_ticket.ticket.reset();
  if (brindlet_shell::player::arguments(no_ticket, "/id", watching, std::nullopt) != argv) std::abort();
  // An accepted call reads the same again from its own fields.
  nlohmann::json again{{"host", launch->host}, {"msp_port", launch->msp_port}, {"fullscreen", launch->fullscreen},
                       {"doors", launch->doors}};
  const auto put = [&](const char* k, const std::optional<std::string>& v) {
    if (v) again[k] = *v;
  };
  put("cert_sha256", launch->cert_sha256);
  put("pin", launch->pin);
  put("ticket", launch->ticket);
  put("name", launch->name);
  put("computer", launch->computer);
  put("owner", launch->owner);
  put("relay", launch->relay);
  put("slug", launch->slug);
  const auto reread = Launch::from_args(again);
  if (!reread || *reread != *launch) std::abort();
  return 0;
}
