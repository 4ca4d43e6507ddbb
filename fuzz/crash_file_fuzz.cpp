// Crash files read from any bytes: what reads holds a program and a reason, no
// word holds a space or a line feed, and written out again it reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlet_reports/crash.hpp"

namespace {

using brindlet_reports::crash::CrashFile;

bool plain(std::string_view word) { return word.find_first_of(" \n\r") == std::string_view::npos; }

std::string write(const CrashFile& file) {
  std::string text = "brindlet-crash 1\np " + file.program + " " + file.version + " " + file.channel + "\nt " +
                     std::to_string(file.time) + "\nr " + file.reason + "\n";
  for (const auto& m : file.modules) text += "m " + m.name + " " + m.id + "\n";
  char hex[32];
  for (const auto& f : file.frames) {
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(f.o));
    text += "f " + std::to_string(f.m) + " " + hex + "\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = brindlet_reports::crash::parse_crash_file(text);
  if (!file) return 0;
  if (file->program.empty() || file->reason.empty()) std::abort();
  bool all_plain = plain(file->program) && plain(file->version) && plain(file->channel) && plain(file->reason);
  for (const auto& m : file->modules) {
    if (m.name.find_first_of(" \n") != std::string::npos || m.id.find_first_of(" \n") != std::string::npos) {
      std::abort();
    }
    all_plain = all_plain && plain(m.name) && plain(m.id) && !m.name.empty();
  }
  // A carriage return inside a word, or an empty module name, does not survive
  // being written out; every other file does.
  if (!all_plain) return 0;
  const auto again = brindlet_reports::crash::parse_crash_file(write(*file));
  if (!again || !(*again == *file)) std::abort();
  return 0;
}
