// The journey door's line readers over any bytes: the hello and the request
// line. Never a crash; a hello passes only with the token, and a request that
// reads keeps its op only when it is text.
#include "brindlet_shell/journey.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet_shell::journey;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  static const std::string token(32, 't');
  if (hello_matches(line, token)) {
    const auto hello = nlohmann::json::parse(line, nullptr, false);
    if (!hello.is_object() || hello.value("token", std::string()) != token) std::abort();
  }
  if (auto request = read_request(line)) {
    const auto op = request->body.is_object() ? request->body.find("op") : request->body.end();
    const bool text_op = request->body.is_object() && op != request->body.end() && op->is_string();
    if (!text_op && !request->op.empty()) std::abort();
    (void)request->body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
