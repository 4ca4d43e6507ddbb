/*
 * Chooses a display name for this computer: the pretty host name from the machine info file, else
 * the system host name without a ".local" ending, else a fixed word. system_computer_name gathers
 * both sources, each passed through utf8_lossy, and computer_name_from makes the choice.
 */
#include "brindlet_app_host/platform/computer_name.hpp"

#include "brindlet_model/utf8.hpp"

#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>

#include <spdlog/spdlog.h>

namespace brindlet_app_host::platform {

namespace {

// Spelled out so that the result does not depend on the locale and negative char values need no
// cast.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool ends_with_local(std::string_view s) {
  if (s.size() < 6) return false;
  auto tail = s.substr(s.size() - 6);
  static constexpr std::string_view word = ".local";
  for (std::size_t i = 0; i < 6; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // Every byte that does not decode becomes its own U+FFFD.
    std::size_t n = 1;
    if (auto c = brindlet_model::utf8::decode_one(bytes)) {
      n = c->length;
      out.append(bytes.substr(0, n));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(n);
  }
  return out;
}

// A pretty name of blanks alone counts as absent. With none, " Studio.LOCAL\n" gives "Studio".
std::string computer_name_from(std::string_view pretty, std::string_view host_name) {
  if (auto t = trim(pretty); !t.empty()) return std::string(t);
  auto h = trim(host_name);
  // The size test leaves a bare ".local" as it is, since cutting it would leave nothing.
  if (h.size() > 6 && ends_with_local(h)) h.remove_suffix(6);
  if (!h.empty()) return std::string(h);
  return "Brindlet";
}

// The first matching line decides, even if its value is empty; a file that cannot be opened gives
// an empty string.
std::string read_pretty_hostname(const std::string& machine_info) {
  std::ifstream in(machine_info);
  std::string line;
  while (std::getline(in, line)) {
    static constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (!line.starts_with(key)) continue;
    std::string_view v(line);
    v.remove_prefix(key.size());
    // At least two characters are needed, or a lone quote would count as both the opening and the
    // closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v.remove_prefix(1);
      v.remove_suffix(1);
    }
    return utf8_lossy(v);
  }
  return {};
}

std::string system_computer_name() {
  auto pretty = read_pretty_hostname();
  std::array<char, 256> buf{};
  std::string host;
  if (::gethostname(buf.data(), buf.size()) != 0) {
    spdlog::error("failed to get hostname");
  } else {
    // A truncated host name may lack its terminator, so the search for the end is bounded by the
    // buffer.
    host = utf8_lossy(std::string_view(buf.data(), ::strnlen(buf.data(), buf.size())));
  }
  return computer_name_from(pretty, host);
}

}  // namespace brindlet_app_host::platform
