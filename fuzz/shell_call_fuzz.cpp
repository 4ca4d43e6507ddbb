// A page's posted body read as a call, over any bytes: never a crash; a call
// that reads has a name and survives being written and read again.
#include "brindlet_shell/app/page_messages.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet_shell::app;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto call = read_call(body);
  if (!call) return 0;
  if (body.size() > kMaxMessageBytes) std::abort();
  const nlohmann::json again{{"id", call->id}, {"name", call->name}, {"args", call->args}};
  if (read_call(again.dump()) != call) std::abort();
  return 0;
}
