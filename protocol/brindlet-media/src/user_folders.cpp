/*
 * Picks the folder for the user's videos from the XDG user directory settings, with a fixed name
 * as the fallback. The one-argument videos_folder takes the config folder from the environment and
 * passes it to the two-argument one. That one loads the settings text through read_capped and
 * gives it to videos_dir_setting, which lets line_setting parse it line by line. No failure is
 * reported: an unreadable file or an unusable line leads on to the next choice, and the folder
 * returned is not checked for existence.
 */
#include "brindlet_media/user_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace brindlet_media {

namespace {

constexpr std::string_view key = "XDG_VIDEOS_DIR";
// The settings file is a few hundred bytes; a larger one is not read past this.
constexpr std::size_t user_dirs_cap = 64 * 1024;

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The folder one line names, or nothing.
std::optional<std::filesystem::path> line_setting(std::string_view line,
                                                  const std::optional<std::filesystem::path>& home) {
  line = trim_left(line);
  if (!line.starts_with(key)) return std::nullopt;
  line = trim_left(line.substr(key.size()));
  // A longer name that merely begins with the key, such as XDG_VIDEOS_DIR2, drops out here.
  if (!line.starts_with('=')) return std::nullopt;
  line = trim_left(line.substr(1));
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A backslash keeps the next character literally, so an escaped quote does not end the value.
    if (line[i] == '\\' && i + 1 < line.size()) {
      value.push_back(line[++i]);
    } else if (line[i] == '"') {
      closed = true;
      break;
    } else {
      value.push_back(line[i]);
    }
  }
  if (!closed) return std::nullopt;
  constexpr std::string_view home_word = "$HOME";
  if (value.starts_with(home_word)) {
    const std::string_view rest = std::string_view(value).substr(home_word.size());
    if (!home || (!rest.empty() && !rest.starts_with('/'))) return std::nullopt;
    // The slash goes because joining an absolute path would discard home: "$HOME/Films" under
    // /home/u gives /home/u/Films.
    const std::string_view relative = rest.empty() ? rest : rest.substr(1);
    return relative.empty() ? *home : *home / relative;
  }
  if (!value.starts_with('/')) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::string> read_capped(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(user_dirs_cap, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the cap sets the stream's fail bit, so the count decides how much text is
  // kept.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

std::optional<std::filesystem::path> videos_dir_setting(std::string_view user_dirs,
                                                        const std::optional<std::filesystem::path>& home) {
  std::optional<std::filesystem::path> found;
  while (!user_dirs.empty()) {
    const auto end = user_dirs.find('\n');
    const std::string_view line = user_dirs.substr(0, end);
    // The last usable line wins; an unusable one after it leaves the earlier result in place.
    if (auto folder = line_setting(line, home)) found = std::move(folder);
    if (end == std::string_view::npos) break;
    user_dirs.remove_prefix(end + 1);
  }
  return found;
}

std::filesystem::path videos_folder(const std::optional<std::filesystem::path>& home,
                                    const std::optional<std::filesystem::path>& config_home) {
  std::optional<std::filesystem::path> config = config_home;
  if (!config && home) config = *home / ".config";
  if (config) {
    if (auto text = read_capped(*config / "user-dirs.dirs")) {
      if (auto folder = videos_dir_setting(*text, home)) return *folder;
    }
  }
  return home ? *home / "Videos" : std::filesystem::path("Videos");
}

std::filesystem::path videos_folder(const std::optional<std::filesystem::path>& home) {
  std::optional<std::filesystem::path> config_home;
  if (const char* value = std::getenv("XDG_CONFIG_HOME"); value != nullptr) {
    std::filesystem::path p(value);
    // An empty or relative value counts as unset, which leads to .config under home.
    if (p.is_absolute()) config_home = std::move(p);
  }
  return videos_folder(home, config_home);
}

}  // namespace brindlet_media
