// A file's bytes as a person's inbox file: loaded from a temporary folder, then
// used. Checks: no input fails the load (only an input/output error may), the
// kept moments of a whole file survive a reload after a line is written, ids
// keep growing, and an ack reads back.
#include "brindlet_host/inbox.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>
#include "scratch_folder.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzScratchFolder scratch("brindlet-inbox-fuzz-");
  const fs::path& folder = scratch.path();
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "p.inbox", std::ios::binary).write(reinterpret_cast<const char*>(data),
                                                             static_cast<std::streamsize>(size));
  auto inbox = brindlet_host::Inbox::load_all(folder);
  if (!inbox) std::abort();
  auto& store = **inbox;
  const auto before = store.pending("p");
  const auto seq = store.seq("p");
  const std::string id = store.next_id("p");
  if (id != std::to_string(seq + 1)) std::abort();

  auto again = brindlet_host::Inbox::load_all(folder);
  if (!again) std::abort();
  // A cut-short last line is left out at the first load and, once its line feed
  // is added, read at the next: only a whole file must read back the same.
  const bool whole = size == 0 || data[size - 1] == '\n';
  if (whole && (*again)->pending("p") != before) std::abort();
  if ((*again)->seq("p") < seq + 1) std::abort();
  if (!before.empty()) {
    (*again)->ack("p", before.front().id);
    auto third = brindlet_host::Inbox::load_all(folder);
    if (!third || (*third)->pending("p") != (*again)->pending("p")) std::abort();
  }
  return 0;
}
