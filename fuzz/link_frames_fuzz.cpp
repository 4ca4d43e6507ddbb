// Feeds arbitrary messages to the link's join and then to its running reader
// (`link::read_tcp_frame`). The input is a sequence of messages, each preceded
// by a 16-bit little-endian length (cut short at the end of the input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "brindlet_link/join.hpp"
#include "brindlet_link/tracks.hpp"

using namespace brindlet_link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  std::vector<std::span<const std::uint8_t>> messages;
  while (in.size() >= 2) {
    const std::size_t len = std::min<std::size_t>(in[0] | (in[1] << 8), in.size() - 2);
    messages.push_back(in.subspan(2, len));
    in = in.subspan(2 + len);
  }

  Join join;
  std::size_t used = 0;
  bool joined = false;
  for (; used < messages.size(); ++used) {
    const auto fed = join.feed(messages[used]);
    if (join.buffered() > max_join_buffer) std::abort();
    if (!fed) return 0;
    if (*fed) {
      joined = true;
      ++used;
      break;
    }
  }
  if (joined && (!join.welcome() || !join.track(state_track_name) || !join.track(commands_track_name))) std::abort();
  LinkTracks tracks(join.track(state_track_name).value_or(3), join.track(commands_track_name).value_or(4));
  for (const auto& early : join.take_early_frames()) {
    if (!link::read_tcp_frame(early, tracks)) return 0;
  }
  for (; used < messages.size(); ++used) {
    if (!link::read_tcp_frame(messages[used], tracks)) return 0;
  }
  return 0;
}
