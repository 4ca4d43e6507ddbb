// The module table: the loaded objects, their build ids and executable ranges,
// gathered ahead of time so that a signal handler needs no lookup of its own.
#include "brindlet_reports/crash.hpp"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace brindlet_reports::crash {

namespace {

// Entries below the count are complete and never change again.
ModuleEntry g_table[kModuleCapacity];
std::atomic<std::uint64_t> g_count{0};
// Appends come from install, the panic hook and the thread "reports": one at a time.
std::mutex g_refresh_mutex;
unsigned long long g_seen_adds = 0;
bool g_listed = false;

// The GNU build id among the notes of one PT_NOTE segment.
void read_build_id(const unsigned char* notes, std::size_t size, ModuleEntry& entry) {
  std::size_t at = 0;
  while (at + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) head;
    std::memcpy(&head, notes + at, sizeof head);
    const std::size_t name_at = at + sizeof head;
    const std::size_t desc_at = name_at + ((head.n_namesz + 3) & ~std::size_t{3});
    const std::size_t next = desc_at + ((head.n_descsz + 3) & ~std::size_t{3});
    if (next > size || next <= at) return;
    if (head.n_type == NT_GNU_BUILD_ID && head.n_namesz == 4 &&
        std::memcmp(notes + name_at, "GNU", 4) == 0 && head.n_descsz > 0) {
      entry.id_length = static_cast<std::uint8_t>(std::min<std::size_t>(head.n_descsz, kIdBytes));
      std::memcpy(entry.id, notes + desc_at, entry.id_length);
      return;
    }
    at = next;
  }
}

std::string own_program_file() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

int add_object(dl_phdr_info* info, std::size_t, void*) {
  ModuleEntry entry;
  entry.bias = info->dlpi_addr;
  bool any = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
      const std::uint64_t lo = info->dlpi_addr + ph.p_vaddr;
      const std::uint64_t hi = lo + ph.p_memsz;
      entry.low = any ? std::min(entry.low, lo) : lo;
      entry.high = any ? std::max(entry.high, hi) : hi;
      any = true;
    } else if (ph.p_type == PT_NOTE && entry.id_length == 0) {
      read_build_id(reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz, entry);
    }
  }
  if (!any) return 0;
  // The program itself is listed without a name; its file is what /proc names.
  std::string file = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (file.empty()) file = own_program_file();
  const auto slash = file.rfind('/');
  const std::string_view base = slash == std::string::npos ? std::string_view(file)
                                                            : std::string_view(file).substr(slash + 1);
  if (base.empty()) return 0;
  entry.name_length = static_cast<std::uint8_t>(map_name(base, entry.name));

  const std::uint64_t count = g_count.load(std::memory_order_acquire);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (g_table[i].bias == entry.bias && g_table[i].low == entry.low) return 0;  // listed before
  }
  if (count >= kModuleCapacity) return 0;
  g_table[count] = entry;
  g_count.store(count + 1, std::memory_order_seq_cst);
  return 0;
}

int read_adds(dl_phdr_info* info, std::size_t size, void* data) {
  auto* adds = static_cast<unsigned long long*>(data);
  if (size >= offsetof(dl_phdr_info, dlpi_adds) + sizeof info->dlpi_adds) *adds = info->dlpi_adds;
  return 1;  // the count is the same in every entry: one look is enough
}

}  // namespace

std::size_t map_name(std::string_view file_name, char (&out)[kNameBytes]) {
  const std::size_t n = std::min(file_name.size(), kNameBytes);
  for (std::size_t i = 0; i < n; ++i) {
    const char c = file_name[i];
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '-' || c == '.';
    out[i] = keep ? c : '_';
  }
  return n;
}

std::span<const ModuleEntry> modules() {
  return {g_table, static_cast<std::size_t>(g_count.load(std::memory_order_acquire))};
}

void refresh_modules() {
  std::lock_guard lock(g_refresh_mutex);
  unsigned long long adds = 0;
  ::dl_iterate_phdr(read_adds, &adds);
  if (g_listed && adds == g_seen_adds) return;
  ::dl_iterate_phdr(add_object, nullptr);
  g_seen_adds = adds;
  g_listed = true;
}

}  // namespace brindlet_reports::crash
