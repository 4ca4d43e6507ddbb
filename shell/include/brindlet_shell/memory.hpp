// Remembered window frames: where the main window, the squad windows and the
// pill were last left, kept in `windows.json` in the shell's folder so that
// windows come back there. Reading never fails (a bad file is no memory);
// writing goes through a temporary beside the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_shell::memory {

/// One placement: the outer top-left corner and the content size; physical
/// pixels for `main` and `squad`, points for `pill`.
struct Frame {
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;

  bool operator==(const Frame&) const = default;
};

/// Frames by window key: `main`, `squad` (shared by every squad window) and `pill`.
using Frames = std::map<std::string, Frame>;

struct Memory {
  std::filesystem::path path;  ///< `windows.json`
  Frames frames;
};

inline constexpr std::string_view kFileName = "windows.json";
inline constexpr std::string_view kTempName = "windows.json.tmp";

/// Reads the file's text: an object whose `frames` member is an object of
/// frames, each either {x, y, w, h} (all four, other members skipped) or
/// [x, y, w, h]; `x`, `y` signed and `w`, `h` unsigned 32-bit integers. A key
/// given twice anywhere, or anything else, gives none.
[[nodiscard]] std::optional<Frames> read_frames(std::string_view text);

/// The file's text: two-space indentation, the keys of `frames` in byte
/// order, each frame's members as x, y, w, h, no line feed at the end.
[[nodiscard]] std::string render(const Frames& frames);

/// The memory of `shell_folder`: empty frames when the file is missing or unusable.
[[nodiscard]] Memory load(const std::filesystem::path& shell_folder);

/// Writes the file (the folder made first) through its temporary; the error's
/// text, the previous file then left as it was.
std::expected<void, std::string> save(const Memory& memory);

/// A display's rectangle in physical pixels.
struct Rect {
  std::int64_t x = 0, y = 0, w = 0, h = 0;
};

/// The least overlap with one display for a frame to be used.
inline constexpr std::int64_t kMinOverlapW = 64, kMinOverlapH = 32;

/// Whether `frame` overlaps one of `displays` by at least 64 pixels across and
/// 32 down.
[[nodiscard]] bool on_a_display(const Frame& frame, const std::vector<Rect>& displays);

}  // namespace brindlet_shell::memory
