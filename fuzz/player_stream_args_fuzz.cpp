// The Player's command line over any argument list: the input's NUL bytes
// separate the arguments. A parse either yields a command whose texts are
// UTF-8 and whose doors have ports, or a help text or a usage message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "brindlet_model/utf8.hpp"
#include "brindlet_player/cli.hpp"

using namespace brindlet_player;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(current));

  auto command = parse_cli(args);
  if (!command) {
    if (command.error().status != 0 && command.error().status != 2) std::abort();
    if (command.error().status == 2 && command.error().text.empty()) std::abort();
    return 0;
  }
  if (const auto* stream = std::get_if<StreamArgs>(&*command)) {
    using brindlet_model::utf8::valid;
    if (!valid(stream->host) || !valid(stream->name)) std::abort();
    for (const auto* text : {&stream->cert_sha256, &stream->pin, &stream->relay, &stream->relay_ws, &stream->slug,
                             &stream->relay_cert_sha256, &stream->ticket, &stream->session, &stream->computer,
                             &stream->owner}) {
      if (*text && !valid(**text)) std::abort();
    }
    for (const auto& door : stream->doors) {
      if (door.port == 0 || door.host.empty()) std::abort();
    }
    if ((stream->fullscreen && (stream->windowed || stream->test_window || stream->window_size)) ||
        (stream->tier && stream->resolution)) {
      std::abort();
    }
  }
  return 0;
}
