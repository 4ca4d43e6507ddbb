// What pages may ask of the desktop: the clipboard, opening a web address in
// the user's browser, saving a file, showing a file in the file manager and
// choosing a folder. In a journey run each action writes its evidence line and
// works inside the journey's folder instead of touching the desktop. Nothing
// here goes through a shell. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brindlet_shell::app {

/// The longest address `open` passes on.
inline constexpr std::size_t kMaxOpenBytes = 4096;
/// The most characters a saved file's name keeps.
inline constexpr std::size_t kMaxSaveNameChars = 200;

/// Whether `url` may go to the browser: at most 4096 bytes, beginning with
/// "https://" or "http://" exactly, valid UTF-8 without any blank or control
/// character.
[[nodiscard]] bool openable_url(std::string_view url);

/// Opens `url` in the user's browser: none, or "not_openable" or "open". In a
/// journey run an accepted address is only written as evidence.
[[nodiscard]] std::optional<std::string> open_url(std::string_view url);

/// A suggested file name with "/", ":", "\" and NUL removed, then cut to its
/// first 200 characters.
[[nodiscard]] std::string clean_save_name(std::string_view name);

/// Standard base64 with padding, strictly: none for any other text.
[[nodiscard]] std::optional<std::string> decode_base64(std::string_view text);

/// A path as text for a page: bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string path_value(const std::filesystem::path& path);

struct Cancelled {};
/// The saved file's path, a cancelled panel, or the error word "write".
using SaveOutcome = std::variant<std::filesystem::path, Cancelled, std::string>;

/// Saves `content` under the cleaned `name`: in a journey run as
/// `saved/<name>` in its folder, otherwise where the user picks in a save dialog.
[[nodiscard]] SaveOutcome save_file(std::string_view name, std::string_view content);

/// Shows `path` selected in the file manager (its folder opened when the file
/// manager cannot be asked): none, or "not_found" when nothing is there.
[[nodiscard]] std::optional<std::string> reveal_file(const std::filesystem::path& path);

/// Lets the user choose a folder: in a journey run `folders/<pid>` of its
/// folder, made when missing. None when cancelled or it cannot be made.
[[nodiscard]] std::optional<std::filesystem::path> choose_folder(const std::optional<std::string>& current,
                                                                 const std::optional<std::string>& title);

}  // namespace brindlet_shell::app
