// Reads arbitrary bytes as the host's own files: shell.launch and restart.json.
// Neither reader may crash, hang or accept a record it cannot render back.
#include "brindlet_app_host/instance.hpp"
#include "brindlet_app_host/restart.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <unistd.h>
#include "scratch_folder.hpp"

namespace {

const std::filesystem::path& scratch() {
  static FuzzScratchFolder dir("brindlet-fuzz-");
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace instance = brindlet_app_host::instance;
  namespace restart = brindlet_app_host::restart;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto launch = instance::parse_launch_file(bytes)) {
    // What was accepted renders and reads back the same.
    auto again = instance::parse_launch_file(instance::render_launch_file(*launch));
    if (!again || !(*again == *launch)) std::abort();
  }

  {
    std::ofstream(scratch() / "restart.json", std::ios::binary | std::ios::trunc) << bytes;
  }
  const restart::Clocks now{1'000'000, 1'700'000'000'000, 500'000};
  auto outcome = restart::take_record(scratch(), now);
  if (std::filesystem::exists(scratch() / "restart.json")) std::abort();  // always consumed
  if (auto* honoured = std::get_if<restart::Honoured>(&outcome)) {
    std::string text = restart::render_record(honoured->scope, honoured->instance, now,
                                              honoured->link);
    std::ofstream(scratch() / "restart.json", std::ios::binary | std::ios::trunc) << text;
    auto back = restart::take_record(scratch(), now);
    auto* again = std::get_if<restart::Honoured>(&back);
    // The rendered record keeps no link secret, and without a vault nothing
    // gives it back: the link returns without a text to copy.
    restart::Honoured expected = *honoured;
    if (expected.link) expected.link->address.clear();
    if (again == nullptr || !(*again == expected)) std::abort();
  }
  return 0;
}
