// The machine key: this machine's id and the facts whose change makes stored
// timings stale (architecture, memory, processors, kernel build).
#include "brindlet_enc_vt/encoders.hpp"
#include "encoders/trimmed.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <sys/utsname.h>

namespace brindlet_enc_vt::encoders {

namespace {

// None when the file can't be opened or the stream goes bad; an empty file gives an empty string.
// Reading to the end of the stream does not rely on the file size, which /proc reports as 0.
std::optional<std::string> read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// A negative result marks a character that is not a hex digit; machine_key_from then refuses the
// whole id.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the first "<name> : <value>" line of /proc/cpuinfo or
// /proc/meminfo, trimmed.
std::optional<std::string> field(std::string_view text, std::string_view name) {
  std::size_t at = 0;
  while (at < text.size()) {
    // The last line may lack its newline: find then gives npos, and the minimum turns that into
    // the end of the text.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    const std::size_t colon = line.find(':');
    // The whole trimmed name must match, so "model" does not find "model name". The split is at
    // the first colon, so a value may hold further colons.
    if (colon != std::string_view::npos && trimmed(line.substr(0, colon)) == name) {
      return std::string(trimmed(line.substr(colon + 1)));
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Needs exactly 32 hex digits after trimming and writes them as 16 lower-case bytes: an id
// starting "0A1b" starts the list as "[0a, 1b". Ids that differ just in letter case therefore give
// the same key.
std::optional<std::string> machine_key_from(std::string_view machine_id, std::string_view facts) {
  machine_id = trimmed(machine_id);
  if (machine_id.size() != 32) return std::nullopt;
  std::string list = "[";
  for (std::size_t i = 0; i < 32; i += 2) {
    const int hi = hex_digit(machine_id[i]), lo = hex_digit(machine_id[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    if (i > 0) list += ", ";
    list += fmt::format("{:02x}", hi * 16 + lo);
  }
  list += "]";
  return fmt::format("vt-timing-v1:{}:{}", list, trimmed(facts));
}

std::optional<std::string> machine_key() {
  const auto id = read_all("/etc/machine-id");
  const auto cpuinfo = read_all("/proc/cpuinfo");
  const auto meminfo = read_all("/proc/meminfo");
  const auto release = read_all("/proc/sys/kernel/osrelease");
  const auto version = read_all("/proc/sys/kernel/version");
  // One unreadable source means no key at all, not a key with a gap. Without a key, probe neither
  // reads nor writes the stored report.
  if (!id || !cpuinfo || !meminfo || !release || !version) return std::nullopt;
  utsname names{};
  if (::uname(&names) != 0) return std::nullopt;
  const auto mem_kb = field(*meminfo, "MemTotal");  // "16318260 kB"
  if (!mem_kb) return std::nullopt;
  unsigned long long kb = 0;
  // Scanning stops at the blank before the unit, so "16318260 kB" gives 16318260. The facts hold
  // it in bytes, 16709898240.
  if (std::sscanf(mem_kb->c_str(), "%llu", &kb) != 1) return std::nullopt;
  std::size_t processors = 0;
  // Counts the word at the start of a line, so that a mention inside a value adds nothing. The
  // step of 9 is the length of "processor".
  for (std::size_t at = 0; (at = cpuinfo->find("processor", at)) != std::string::npos; at += 9) {
    if (at == 0 || (*cpuinfo)[at - 1] == '\n') ++processors;
  }
  // Unlike the memory size, a missing model name is no failure; the fact is then left empty.
  const std::string brand = field(*cpuinfo, "model name").value_or("");
  // The text and order of these facts are part of the key. Changing the format makes stored
  // reports fail the key comparison in read_text, and the probe runs again.
  const std::string facts = fmt::format("{}\n{}\n{}\n{}\n{} {}", names.machine, kb * 1024, processors, brand,
                                        trimmed(*release), trimmed(*version));
  return machine_key_from(*id, facts);
}

}  // namespace brindlet_enc_vt::encoders
