// The user's videos folder and the clips folder inside it, one rule for host
// and Player: both save clips where the desktop's file manager shows videos.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace brindlet_media {

/// The videos folder named by the `XDG_VIDEOS_DIR` line of a `user-dirs.dirs`
/// text, or nothing when it has no usable line. A value is "$HOME" followed by
/// nothing or "/" and a path (joined to `home`), or an absolute path; quotes
/// are required and a backslash takes the next character as it stands. A
/// value of any other form, or "$HOME" without a home, is no folder. The last
/// usable line wins, as when the shell reads the file.
std::optional<std::filesystem::path> videos_dir_setting(std::string_view user_dirs,
                                                        const std::optional<std::filesystem::path>& home);

/// The user's videos folder: the setting of `user-dirs.dirs` in `config_home`
/// (else in `home`/.config) when it has one, else `home`/Videos. Without a
/// home and without a setting: the relative path Videos.
std::filesystem::path videos_folder(const std::optional<std::filesystem::path>& home,
                                    const std::optional<std::filesystem::path>& config_home);

/// `videos_folder` with `config_home` taken from `XDG_CONFIG_HOME` (an empty or
/// relative value counts as absent).
std::filesystem::path videos_folder(const std::optional<std::filesystem::path>& home);

/// The folder clips are saved in when nothing else is chosen: the videos
/// folder's `brindlet`.
inline std::filesystem::path clips_folder(const std::optional<std::filesystem::path>& home) {
  return videos_folder(home) / "brindlet";
}

}  // namespace brindlet_media
