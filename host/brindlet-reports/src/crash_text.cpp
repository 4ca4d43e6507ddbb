// The crash text, the frame walk and the stack of a panic report. Everything
// here but `stack_of` and `location_text` runs inside a signal handler: fixed
// sizes, no allocation, no lock, no formatting library.
#include "brindlet_reports/crash.hpp"

#include <cstring>

namespace brindlet_reports::crash {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The modules `frames` use and, per kept frame, its module's place in that list.
// Frames after the first one needing a 33rd module are not kept.
struct Picked {
  std::size_t used[kMaxUsedModules];
  std::size_t used_count = 0;
  std::uint16_t frame_module[kMaxFrames];
  std::uint64_t frame_offset[kMaxFrames];
  std::size_t frame_count = 0;
};

void pick(std::span<const std::uint64_t> frames, std::span<const ModuleEntry> table, Picked& out) {
  for (std::size_t f = 0; f < frames.size() && f < kMaxFrames; ++f) {
    const std::uint64_t address = frames[f];
    std::size_t found = table.size();
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (table[i].holds(address)) {
        found = i;
        break;
      }
    }
    if (found == table.size()) continue;  // in no module: left out
    std::size_t slot = out.used_count;
    for (std::size_t u = 0; u < out.used_count; ++u) {
      if (out.used[u] == found) {
        slot = u;
        break;
      }
    }
    if (slot == out.used_count) {
      if (out.used_count == kMaxUsedModules) return;
      out.used[out.used_count++] = found;
    }
    out.frame_module[out.frame_count] = static_cast<std::uint16_t>(slot);
    out.frame_offset[out.frame_count] = address - table[found].bias;
    ++out.frame_count;
  }
}

}  // namespace

void CrashText::push(std::string_view bytes) {
  const std::size_t n = std::min(bytes.size(), kTextCapacity - used_);
  if (n == 0) return;
  std::memcpy(bytes_ + used_, bytes.data(), n);
  used_ += n;
}

void CrashText::push_decimal(std::uint64_t value) {
  char digits[20];
  std::size_t n = 0;
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  push({digits + sizeof digits - n, n});
}

void CrashText::push_hex(std::uint64_t value) {
  char digits[16];
  std::size_t n = 0;
  do {
    digits[sizeof digits - 1 - n++] = kHex[value & 0xf];
    value >>= 4;
  } while (value != 0);
  push({digits + sizeof digits - n, n});
}

void CrashText::push_hex_bytes(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char pair[2] = {kHex[bytes[i] >> 4], kHex[bytes[i] & 0xf]};
    push({pair, 2});
  }
}

void compose(CrashText& text, std::string_view program, std::uint64_t seconds, int signal,
             std::span<const std::uint64_t> frames, std::span<const ModuleEntry> table) {
  text.push("brindlet-crash 1\np ");
  text.push(program);
  text.push(" 0.3.8 release\nt ");
  text.push_decimal(seconds);
  text.push("\nr signal_");
  text.push_decimal(static_cast<std::uint64_t>(signal < 0 ? 0 : signal));
  text.push("\n");
  Picked picked;
  pick(frames, table, picked);
  for (std::size_t u = 0; u < picked.used_count; ++u) {
    const ModuleEntry& m = table[picked.used[u]];
    text.push("m ");
    text.push({m.name, m.name_length});
    text.push(" ");
    text.push_hex_bytes(m.id, m.id_length);
    text.push("\n");
  }
  for (std::size_t f = 0; f < picked.frame_count; ++f) {
    text.push("f ");
    text.push_decimal(picked.frame_module[f]);
    text.push(" ");
    text.push_hex(picked.frame_offset[f]);
    text.push("\n");
  }
}

// Reads saved frame pointers and return addresses of other frames: words the
// address sanitizer never poisons, but it cannot tell, so it does not look.
__attribute__((no_sanitize("address"))) std::size_t walk_from(std::uint64_t fp, std::uint64_t low,
                                                               std::uint64_t high, std::uint64_t* out,
                                                               std::size_t capacity) {
  std::size_t k = 0;
  while (k < capacity && fp % 8 == 0 && fp >= low && fp + 16 <= high) {
    const auto* record = reinterpret_cast<const std::uint64_t*>(fp);
    const std::uint64_t ret = record[1];
    if (ret == 0) break;
    out[k++] = ret & kAddressMask;
    const std::uint64_t next = record[0];
    if (next <= fp) break;
    fp = next;
  }
  return k;
}

Stack stack_of(std::span<const std::uint64_t> frames, std::span<const ModuleEntry> table,
               std::optional<std::string> at) {
  Picked picked;
  pick(frames, table, picked);
  Stack stack;
  for (std::size_t u = 0; u < picked.used_count; ++u) {
    const ModuleEntry& m = table[picked.used[u]];
    CrashText id;
    id.push_hex_bytes(m.id, m.id_length);
    // Mapped names hold ASCII only, so they are UTF-8 as they stand.
    stack.modules.push_back(Module{std::string(m.name, m.name_length), std::string(id.view())});
  }
  for (std::size_t f = 0; f < picked.frame_count; ++f) {
    stack.frames.push_back(Frame{picked.frame_module[f], picked.frame_offset[f]});
  }
  stack.at = std::move(at);
  return stack;
}

std::optional<std::string> location_text(const PanicLocation& location) {
  std::vector<std::string_view> parts;
  std::string_view rest = location.file;
  while (!rest.empty()) {
    const auto cut = rest.find_first_of("/\\");
    const std::string_view part = rest.substr(0, cut);
    if (!part.empty()) parts.push_back(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string text;
  const std::size_t first = parts.size() > 3 ? parts.size() - 3 : 0;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (!text.empty()) text += '/';
    text += parts[i];
  }
  text += ':';
  text += std::to_string(location.line);
  if (!is_frame_location(text)) return std::nullopt;
  return text;
}

}  // namespace brindlet_reports::crash
