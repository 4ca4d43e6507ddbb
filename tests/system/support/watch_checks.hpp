// What a person watching sees and hears, read back for the whole-product
// tests: a window of an X display grabbed from the server and the frame code
// of the test pattern it shows, a Player process found by what its command
// line holds, and the level of a tone in recorded sound.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_system_test {

/// The path of `name` in a folder of PATH; `name` itself when none has it.
std::string program_on_path(const std::string& name);

/// The processes whose command line holds `mark`, this user's or not.
std::vector<pid_t> processes_holding(const std::string& mark);

/// At its end, whatever the test's outcome, kills every process whose command
/// line holds `mark` and collects those that are this process's children: for
/// programs started in sessions of their own (the host the shell starts),
/// which no process group of the test holds.
class EndsWithTest {
 public:
  explicit EndsWithTest(std::string mark) : mark_(std::move(mark)) {}
  EndsWithTest(const EndsWithTest&) = delete;
  EndsWithTest& operator=(const EndsWithTest&) = delete;
  ~EndsWithTest();

 private:
  std::string mark_;
};

/// A window's place on its screen.
struct WindowPlace {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};

/// The visible window of process `pid` on `display` (":N"), as xdotool finds
/// it by the window manager's process property; none while it has none.
std::optional<WindowPlace> window_of(const std::string& display, pid_t pid);

/// A picture in 8-bit RGB rows.
struct Rgb {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

/// The screen area `place` covers, read from the X server (XGetImage of the root window).
std::optional<Rgb> grab(const std::string& display, const WindowPlace& place);

/// Writes `shot` as a binary PPM file (to look at when a check fails).
void write_ppm(const std::filesystem::path& file, const Rgb& shot);

/// The test pattern's frame code in a Player window's picture: the area of the
/// pixels that are not the window's clear colour, read as the pattern drawn
/// `stream_width` pixels wide. None when no code reads.
std::optional<std::uint32_t> window_code(const Rgb& shot, int stream_width);

/// Interleaved float samples of `channels` channels.
struct Sound {
  unsigned rate = 48000;
  unsigned channels = 2;
  std::vector<float> samples;
  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

/// Raw interleaved little-endian 32-bit floats from `file` (a recorder's output).
Sound read_raw_float(const std::filesystem::path& file, unsigned rate, unsigned channels);

/// The amplitude of `hz` in `channel` over `frames` frames from `first`
/// (Goertzel's filter, scaled so that a full-scale sine gives 1).
double tone_level(const Sound& sound, unsigned channel, std::size_t first, std::size_t frames, double hz);

/// The strongest whole frequency from `low` to `high` Hz in `channel` over one
/// second from `first`, with its level.
std::pair<double, double> strongest_tone(const Sound& sound, unsigned channel, std::size_t first, double low, double high);

}  // namespace brindlet_system_test
