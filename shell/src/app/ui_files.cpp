/*
 * Answers requests for the interface's own files and decides which addresses its pages may open.
 * ui_answer takes a URI through uri_path_of and ui_relative_path to a path below the interface
 * folder, reads the file whole and picks its content type by extension. The path is decoded once
 * and checked part by part before the disk is touched. The functions keep no state, so each call
 * stands alone.
 */
#include "brindlet_shell/app/ui_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace brindlet_shell::app {

namespace fs = std::filesystem;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `n` is the number of continuation bytes the lead byte promises and `cp` the code point built
// from them, six bits per byte.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence is cut off when its last byte, at i + n, would lie past the end.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::array<std::uint32_t, 4> least{0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The type is checked on the open descriptor, so the check and the read concern the same file. An
// empty file gives an empty string; nothing means it could not be read or is not a regular file.
std::optional<std::string> read_whole(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const auto n = ::read(fd, chunk, sizeof chunk);
    // A signal interrupted the read before it gave data; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

// The character after the origin must end the host part; otherwise a longer host that merely
// begins with the same text would pass.
bool is_page_origin(std::string_view url) {
  if (!url.starts_with(kPageOrigin)) return false;
  if (url.size() == kPageOrigin.size()) return true;
  const char next = url[kPageOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string page_url(std::string_view page_path) {
  while (page_path.starts_with('/')) page_path.remove_prefix(1);
  std::string url(kPageOrigin);
  url += '/';
  url += page_path;
  return url;
}

std::string_view uri_path_of(std::string_view uri) {
  if (auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
    uri.remove_prefix(scheme_end + 3);
    const auto path_start = uri.find_first_of("/?#");
    uri.remove_prefix(path_start == std::string_view::npos ? uri.size() : path_start);
  }
  if (auto end = uri.find_first_of("?#"); end != std::string_view::npos) uri = uri.substr(0, end);
  return uri;
}

// Decoding comes before splitting, so "%2F" separates parts and "%2e%2e" is refused like "..". It
// happens once only: "%252e" stays the literal text "%2e".
std::optional<fs::path> ui_relative_path(std::string_view uri_path) {
  if (auto end = uri_path.find_first_of("?#"); end != std::string_view::npos) uri_path = uri_path.substr(0, end);
  std::string decoded;
  decoded.reserve(uri_path.size());
  for (std::size_t i = 0; i < uri_path.size(); ++i) {
    if (uri_path[i] != '%') {
      decoded += uri_path[i];
      continue;
    }
    if (i + 2 >= uri_path.size()) return std::nullopt;
    const int hi = hex_digit(uri_path[i + 1]);
    const int lo = hex_digit(uri_path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter A.
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!valid_utf8(decoded)) return std::nullopt;
  // A zero byte is valid UTF-8 but would cut the path short when it is passed to open() as a C
  // string.
  if (decoded.find('\\') != std::string::npos || decoded.find('\0') != std::string::npos) return std::nullopt;
  std::string_view rest(decoded);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // "/" and an empty path both mean the start page.
  if (rest.empty()) rest = kStartPage;
  fs::path relative;
  bool first = true;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    // Doubled slashes collapse: "a//b" becomes "a/b".
    if (part.empty()) continue;
    if (part == "..") return std::nullopt;
    if (part == ".") {
      // An inner "." is dropped as a path reader drops it; a leading one is refused.
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    relative /= fs::path(std::string(part));
  }
  if (relative.empty()) return std::nullopt;
  return relative;
}

// "Logo.PNG" is looked up as "png". Only ASCII letters are lowered, so the locale plays no part; a
// missing or unknown extension falls through to plain bytes.
std::string_view content_type_for(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry table[] = {
      {"html", "text/html; charset=utf-8"},  {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},          {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},              {"png", "image/png"},
      {"jpg", "image/jpeg"},                 {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},                {"ico", "image/x-icon"},
      {"woff", "font/woff"},                 {"woff2", "font/woff2"},
      {"mp4", "video/mp4"},
  };
  for (const auto& entry : table) {
    if (entry.ext == ext) return entry.type;
  }
  return "application/octet-stream";
}

// A refused path gives 403 without a look at the disk; 404 covers a missing file, an unreadable
// one and a folder alike.
UiAnswer ui_answer(const fs::path& folder, std::string_view uri) {
  const auto relative = ui_relative_path(uri_path_of(uri));
  if (!relative) return {403, "text/plain", {}};
  const fs::path file = folder / *relative;
  auto bytes = read_whole(file);
  if (!bytes) return {404, "text/plain", {}};
  return {200, std::string(content_type_for(file)), std::move(*bytes)};
}

// The comparison is case-sensitive, and five characters is the shortest start accepted here
// ("blob:" or "data:").
bool allow_navigation(std::string_view url) {
  if (url.size() < 5) return false;
  return is_page_origin(url) || url == "about:blank" || url.starts_with("blob:") || url.starts_with("data:");
}

}  // namespace brindlet_shell::app
