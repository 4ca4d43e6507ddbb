// What the host gives a clip download, over any bytes: the first line is the
// clip's address, the rest the head of the answer. An address that is read
// makes a request of exactly one request line and three headers, so nothing
// of the address can add a header or a second request; the head gives a
// length within a clip's limit, nothing, or a short failure text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlet_player/clips.hpp"

namespace {

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cd = brindlet_player::clip_download;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  const std::string_view address = input.substr(0, line_end);
  const std::string_view head = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  if (const auto read = cd::read_address(address)) {
    const std::string request = cd::request_text(*read);
    if (count(request, "\r\n") != 5 || count(request, "\n") != 5 || !request.ends_with("\r\n\r\n")) std::abort();
    if (request.find('\0') != std::string::npos) std::abort();
    const std::string_view first(request.data(), request.find("\r\n"));
    if (count(first, " ") != 2 || !first.starts_with("GET /")) std::abort();
    if (read->port.empty() || read->port.size() > 5) std::abort();
  } else if (read.error() != "the clip's address is not http" && read.error() != "the clip's address names no port") {
    std::abort();
  }

  const auto answer = cd::read_answer_head(head);
  if (answer && *answer && **answer > cd::largest_clip) std::abort();
  if (!answer && answer.error().size() > 64) std::abort();
  return 0;
}
