// The crash queue: crash files that ended processes left behind are claimed by
// a rename, read back and filed as reports of kind "crash".
#include "brindlet_reports/crash.hpp"

#include "brindlet_reports/filing.hpp"
#include "brindlet_reports/folder.hpp"
#include "text_util.hpp"

#include <unistd.h>

#include <charconv>
#include <limits>

namespace brindlet_reports::crash {

namespace fs = std::filesystem;

namespace {

// An unsigned number of `base` with at most one leading "+"; nothing for an
// empty word, a lone sign, a bad digit or a value past `max`.
std::optional<std::uint64_t> read_number(std::string_view word, int base, std::uint64_t max) {
  // Just one sign is dropped: "+5" reads as 5, while "++5" and "-5" fail in `from_chars`.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // Parsing must consume the whole word. In base 16 "0x1f" stops after the "0" and is refused, and
  // a value too large for 64 bits sets `ec`.
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (ec != std::errc() || end != word.data() + word.size() || value > max) return std::nullopt;
  return value;
}

// Empty words are kept: "a " gives "a" and "", and an empty text gives one empty word. Callers
// rely on the exact count.
std::vector<std::string_view> split_words(std::string_view rest) {
  std::vector<std::string_view> words;
  for (;;) {
    const auto cut = rest.find(' ');
    words.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) return words;
    rest.remove_prefix(cut + 1);
  }
}

}  // namespace

// Reads the line format that `compose` writes. Unknown keys and lines with an unexpected word
// count are skipped, but a malformed number discards the whole file.
std::optional<CrashFile> parse_crash_file(std::string_view text) {
  if (text.empty()) return std::nullopt;
  CrashFile file;
  bool first = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still parsed, and the text then becomes empty, which ends
    // the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      // The header must match exactly, version number included, before any other line is read.
      if (line != "brindlet-crash 1") return std::nullopt;
      first = false;
      continue;
    }
    const auto space = line.find(' ');
    if (space != 1) continue;  // no space, an empty key or a longer one
    const char key = line[0];
    const std::vector<std::string_view> words = split_words(line.substr(2));
    switch (key) {
      case 'p':
        // Words after the third are ignored; a later "p" line replaces the values of an earlier
        // one.
        if (words.size() >= 3) {
          file.program = words[0];
          file.version = words[1];
          file.channel = words[2];
        }
        break;
      case 't':
        if (words.size() == 1) {
          const auto time = read_number(words[0], 10, std::numeric_limits<std::uint64_t>::max());
          if (!time) return std::nullopt;
          file.time = *time;
        }
        break;
      case 'r':
        if (words.size() == 1) file.reason = words[0];
        break;
      case 'm':
        // The order of "m" lines matters, since "f" lines name a module by its position. An empty
        // id written as "m name " splits into two words, the second empty.
        if (words.size() == 1) file.modules.push_back(Module{std::string(words[0]), {}});
        if (words.size() == 2) file.modules.push_back(Module{std::string(words[0]), std::string(words[1])});
        break;
      case 'f':
        if (words.size() == 2) {
          // The index is decimal and capped at 65535, so the cast below loses nothing; the offset
          // is hexadecimal. "f 0 1a2b" is offset 0x1a2b in the first module.
          const auto index = read_number(words[0], 10, std::numeric_limits<std::uint16_t>::max());
          const auto offset = read_number(words[1], 16, std::numeric_limits<std::uint64_t>::max());
          if (!index || !offset) return std::nullopt;
          file.frames.push_back(Frame{static_cast<std::uint16_t>(*index), *offset});
        }
        break;
      default:
        break;
    }
  }
  if (first || file.program.empty() || file.reason.empty()) return std::nullopt;
  return file;
}

void claim_crash_files() {
  const ReportsSetup* setup = reports_setup();
  if (setup == nullptr || setup->folder.native().find('\0') != std::string::npos || !enabled(setup->folder)) {
    return;  // no setup, a folder the system cannot name, or reports off
  }
  // This process's own crash file belongs to a live process, so process 12 skips names ending in
  // "-12.txt".
  const std::string own_suffix = "-" + std::to_string(::getpid()) + ".txt";
  std::error_code ec;
  fs::directory_iterator it(setup->folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.size() <= 5 || !name.starts_with("crash-") || !name.ends_with(".txt") ||
        name.ends_with(own_suffix)) {
      continue;
    }
    // Only "txt" is cut off, the dot stays: process 99 turns "crash-app-12.txt" into
    // "crash-app-12.claimed-99", which no longer matches the ".txt" filter.
    const fs::path claimed =
        setup->folder / (name.substr(0, name.size() - 3) + "claimed-" + std::to_string(::getpid()));
    std::error_code rename_ec;
    fs::rename(it->path(), claimed, rename_ec);
    if (rename_ec) continue;  // another process was first, or the file is gone
    // A file that cannot be read becomes empty text, which the parser refuses.
    const std::string text = detail::read_text_file(claimed).value_or("");
    std::error_code remove_ec;
    // Removal comes before parsing, so a malformed file is dropped instead of being met again at
    // the next start.
    fs::remove(claimed, remove_ec);
    auto file = parse_crash_file(text);
    if (!file) continue;
    ReportDraft draft;
    draft.kind = "crash";
    draft.reason = clean_word(file->reason);
    draft.stack = Stack{file->frames, file->modules, std::nullopt};
    (void)build_report(file->program, file->version, file->channel, file->time, std::move(draft));
  }
}

}  // namespace brindlet_reports::crash
