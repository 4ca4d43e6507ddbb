#include "brindlet_app_host/platform/desktop_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include <brindlet_model/utf8.hpp>

namespace brindlet_app_host::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A string value with the format's escapes turned into what they stand for; the
// ones that stand for line breaks and tabs become spaces, as a name is one line.
std::string unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char next = v[++i];
    switch (next) {
      case 's':
      case 'n':
      case 't':
      case 'r': out += ' '; break;
      case '\\': out += '\\'; break;
      default:
        out += '\\';
        out += next;
    }
  }
  return out;
}

// Whether the entry's command starts a game of the Steam client: the client's
// own entries run `steam steam://rungameid/<n>`.
bool starts_steam_game(std::string_view exec) { return exec.find("steam://rungameid/") != std::string_view::npos; }

// The whole file when it is a regular file of at most the bound; none otherwise.
// The file is opened without blocking (a pipe does not wait for a writer) and
// checked on the open descriptor, so nothing swapped in between is read.
std::optional<std::string> read_bounded(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<std::uint64_t>(st.st_size) <= kDesktopEntryMaxBytes) {
    std::string text(kDesktopEntryMaxBytes + 1, '\0');
    std::size_t have = 0;
    bool failed = false;
    while (have < text.size()) {
      const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    // A file that grew past the bound since `fstat` is passed over too.
    if (!failed && have <= kDesktopEntryMaxBytes) {
      text.resize(have);
      out = std::move(text);
    }
  }
  ::close(fd);
  return out;
}

// The folder list of a variable: its absolute entries, in order.
void append_folders(std::vector<fs::path>& out, std::string_view list) {
  while (!list.empty()) {
    const auto colon = list.find(':');
    const std::string_view item = list.substr(0, colon);
    if (!item.empty() && item.front() == '/') out.push_back(fs::path(item) / "applications");
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
}

// The desktop file id of `path` under `folder`: "kde/foo.desktop" is "kde-foo".
std::optional<std::string> desktop_id(const fs::path& folder, const fs::path& path) {
  const fs::path relative = path.lexically_relative(folder);
  if (relative.empty()) return std::nullopt;
  std::string id = relative.generic_string();
  constexpr std::string_view suffix = ".desktop";
  if (id.size() <= suffix.size() || !id.ends_with(suffix)) return std::nullopt;
  id.resize(id.size() - suffix.size());
  std::replace(id.begin(), id.end(), '/', '-');
  if (!brindlet_model::utf8::valid(id)) return std::nullopt;
  return id;
}

}  // namespace

std::string clean_program_name(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kProgramNameMaxBytes));
  while (!text.empty()) {
    std::string_view piece;
    const auto c = brindlet_model::utf8::decode_one(text);
    const std::size_t n = c ? c->length : std::max<std::size_t>(c.error(), 1);
    if (c) {
      if (!is_control(c->code_point)) piece = text.substr(0, n);
    } else {
      piece = kReplacement;
    }
    text.remove_prefix(n);
    if (piece.empty()) continue;
    if (out.size() + piece.size() > kProgramNameMaxBytes) break;
    out += piece;
  }
  // Spaces at either end say nothing.
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  out.erase(0, first);
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

std::vector<fs::path> xdg_application_folders() {
  std::vector<fs::path> out;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && *data_home != '\0') {
    append_folders(out, data_home);
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    out.push_back(fs::path(home) / ".local" / "share" / "applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  append_folders(out, data_dirs != nullptr && *data_dirs != '\0' ? data_dirs : "/usr/local/share:/usr/share");
  return out;
}

DesktopEntry parse_desktop_entry(std::string_view text) {
  DesktopEntry out;
  bool in_main = false;
  bool seen_main = false;
  bool application = false;
  bool no_display = false;
  std::optional<std::string> name;
  std::string exec;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim_ascii(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only the first "Desktop Entry" group counts; actions and other groups
      // carry names of their own.
      in_main = line == "[Desktop Entry]" && !seen_main;
      seen_main = seen_main || in_main;
      continue;
    }
    if (!in_main) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_ascii(line.substr(0, eq));
    const std::string_view value = trim_ascii(line.substr(eq + 1));
    // Keys are unique within a group; the first one stands.
    if (key == "Type") {
      application = value == "Application";
    } else if (key == "Name") {
      if (!name) name = clean_program_name(unescape(value));
    } else if (key == "NoDisplay") {
      no_display = value == "true";
    } else if (key == "Hidden") {
      out.hidden = value == "true";
    } else if (key == "Exec") {
      if (exec.empty()) exec = std::string(value);
    }
  }
  if (name) out.name = std::move(*name);
  if (starts_steam_game(exec)) out.store = "steam";
  out.listed = seen_main && application && !no_display && !out.hidden && !out.name.empty();
  return out;
}

std::vector<ProgramEntry> installed_programs(const std::vector<fs::path>& folders) {
  // The first folder holding an id decides it, also when it hides the entry.
  std::map<std::string, std::optional<ProgramEntry>, std::less<>> by_id;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    std::size_t looked = 0;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (++looked > kDesktopFilesPerFolderMax) break;
      // Menus nest programs a few folders deep at most.
      if (it.depth() >= 3) it.disable_recursion_pending();
      const fs::directory_entry& entry = *it;
      std::error_code status_ec;
      if (!entry.is_regular_file(status_ec) || status_ec) continue;
      const auto id = desktop_id(folder, entry.path());
      if (!id || by_id.contains(*id)) continue;
      const auto text = read_bounded(entry.path());
      if (!text) continue;
      // An entry read here overrides the same id further down, also when it is
      // not to be listed (Hidden=true is how a user takes a program off the menus).
      const DesktopEntry parsed = parse_desktop_entry(*text);
      if (parsed.listed) {
        by_id.emplace(*id, ProgramEntry{*id, parsed.name, parsed.store});
      } else {
        by_id.emplace(*id, std::nullopt);
      }
    }
  }
  std::vector<ProgramEntry> out;
  for (auto& [id, entry] : by_id) {
    if (entry) out.push_back(std::move(*entry));
  }
  std::sort(out.begin(), out.end(), [](const ProgramEntry& a, const ProgramEntry& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  if (out.size() > kInstalledMax) out.resize(kInstalledMax);
  return out;
}

}  // namespace brindlet_app_host::platform
