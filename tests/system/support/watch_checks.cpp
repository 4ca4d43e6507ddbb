/*
 * Reads back what a running player shows and plays, so that a test can judge it from outside. For
 * pictures, a process found by its command line leads to its window's place, that place is grabbed
 * from the root window as packed RGB, and the grab is cropped to the drawn picture and turned into
 * luma for the pattern reader. For sound, raw floats are loaded and single frequencies are
 * measured in them. Lookups and grabs that find nothing give an empty result instead of throwing,
 * so a caller can ask again.
 */
#include "support/watch_checks.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <sstream>
#include <thread>

#include "support/program.hpp"
#include "support/view_client.hpp"

// Last: Xlib defines macros with common names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace brindlet_system_test {

namespace fs = std::filesystem;

std::string program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;
}

std::vector<pid_t> processes_holding(const std::string& mark) {
  std::vector<pid_t> found;
  std::error_code ec;
  // With the error code, a /proc that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = slurp(entry.path() / "cmdline");
    // The kernel separates arguments with NUL bytes; as spaces, they let a mark span an option and
    // its value.
    for (auto& c : line) {
      if (c == '\0') c = ' ';
    }
    if (line.find(mark) != std::string::npos) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

EndsWithTest::~EndsWithTest() {
  for (const pid_t pid : processes_holding(mark_)) {
    // The test's own command line may hold the mark too, and it must not kill itself.
    if (pid == ::getpid()) continue;
    ::kill(pid, SIGKILL);
    // A child is collected; another's process is waited for until it is gone.
    for (int tries = 0; tries < 100; ++tries) {
      // A killed child stays a zombie that signal 0 still finds, so it has to be reaped by
      // waitpid; for a process that is no child waitpid fails, and signal 0 tells when it is gone.
      // The wait ends after about 5 s (100 times 50 ms) per process.
      if (::waitpid(pid, nullptr, WNOHANG) == pid || ::kill(pid, 0) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

std::optional<WindowPlace> window_of(const std::string& display, pid_t pid) {
  const std::string x = "DISPLAY=" + display + " ";
  std::istringstream ids(output_of(x + "xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
  std::string id;
  // When several windows match, the first one listed is taken.
  if (!std::getline(ids, id) || id.empty()) return std::nullopt;
  std::map<std::string, int> geometry;
  std::istringstream shell(output_of(x + "xdotool getwindowgeometry --shell " + id + " 2>/dev/null"));
  for (std::string line; std::getline(shell, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) geometry[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  // Indexing the map yields 0 for a missing key, so a window that vanished between the two
  // commands ends here as none.
  if (geometry["WIDTH"] <= 0 || geometry["HEIGHT"] <= 0) return std::nullopt;
  return WindowPlace{id, geometry["X"], geometry["Y"], geometry["WIDTH"], geometry["HEIGHT"]};
}

std::optional<Rgb> grab(const std::string& display, const WindowPlace& place) {
  Display* x = ::XOpenDisplay(display.c_str());
  if (x == nullptr) return std::nullopt;
  std::optional<Rgb> shot;
  // Reading the root window gives what is on the screen, including anything that covers the
  // window. The area must lie wholly inside the root window, or the server answers with a BadMatch
  // error.
  XImage* image = ::XGetImage(x, DefaultRootWindow(x), place.x, place.y, static_cast<unsigned>(place.width),
                              static_cast<unsigned>(place.height), AllPlanes, ZPixmap);
  if (image != nullptr) {
    Rgb rgb{place.width, place.height, {}};
    rgb.pixels.resize(static_cast<std::size_t>(place.width) * place.height * 3);
    // The masks say where each colour sits in a pixel's value.
    const auto channel = [](unsigned long value, unsigned long mask) {
      if (mask == 0) return std::uint8_t{0};
      while ((mask & 1) == 0) {
        mask >>= 1;
        value >>= 1;
      }
      // Scales a field of any width to 0–255: with mask 0xFF0000, pixel 0x123456 gives 0x12, and a
      // 5-bit field holding 16 gives 16 * 255 / 31 = 131.
      return static_cast<std::uint8_t>((value & mask) * 255 / mask);
    };
    for (int row = 0; row < place.height; ++row) {
      for (int column = 0; column < place.width; ++column) {
        // 32-bit pixels (a 24-bit screen) are read in place; others through Xlib.
        const unsigned long pixel =
            image->bits_per_pixel == 32 && image->byte_order == LSBFirst
                ? static_cast<unsigned long>(
                      reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::ptrdiff_t>(row) *
                                                                               image->bytes_per_line)[column])
                : XGetPixel(image, column, row);
        const std::size_t i = (static_cast<std::size_t>(row) * place.width + column) * 3;
        rgb.pixels[i] = channel(pixel, image->red_mask);
        rgb.pixels[i + 1] = channel(pixel, image->green_mask);
        rgb.pixels[i + 2] = channel(pixel, image->blue_mask);
      }
    }
    XDestroyImage(image);
    shot = std::move(rgb);
  }
  ::XCloseDisplay(x);
  return shot;
}

void write_ppm(const fs::path& file, const Rgb& shot) {
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << shot.width << " " << shot.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(shot.pixels.data()), static_cast<std::streamsize>(shot.pixels.size()));
}

std::optional<std::uint32_t> window_code(const Rgb& shot, int stream_width) {
  // The Player clears its window to #050308 around the picture.
  const auto ground = [&](int x, int y) {
    // A tolerance of 2 per channel lets slightly altered colours still count as ground.
    const std::size_t i = (static_cast<std::size_t>(y) * shot.width + x) * 3;
    return std::abs(shot.pixels[i] - 5) <= 2 && std::abs(shot.pixels[i + 1] - 3) <= 2 &&
           std::abs(shot.pixels[i + 2] - 8) <= 2;
  };
  if (shot.width <= 0 || shot.height <= 0) return std::nullopt;
  // The top is sought down the middle column and the sides along the middle row, where the picture
  // is expected to reach. The bottom is not sought, so ground beneath the picture stays in its
  // height.
  int top = 0;
  while (top < shot.height && ground(shot.width / 2, top)) ++top;
  int left = 0;
  while (left < shot.width && ground(left, shot.height / 2)) ++left;
  int right = shot.width;
  while (right > left && ground(right - 1, shot.height / 2)) --right;
  // A window showing nothing but ground ends here, as does a strip under 64 pixels wide.
  if (right - left < 64 || top >= shot.height) return std::nullopt;
  brindlet_app_host::test_support::DecodedPicture picture;
  picture.width = right - left;
  picture.height = shot.height - top;
  picture.luma.resize(static_cast<std::size_t>(picture.width) * picture.height);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y + top) * shot.width + x + left) * 3;
      // The Rec. 709 weights add up to 1, so white stays 255 and the result fits a byte without
      // clamping.
      const double luma = 0.2126 * shot.pixels[i] + 0.7152 * shot.pixels[i + 1] + 0.0722 * shot.pixels[i + 2];
      picture.luma[static_cast<std::size_t>(y) * picture.width + x] = static_cast<std::uint8_t>(std::lround(luma));
    }
  }
  return brindlet_app_host::test_support::pattern_code(picture, stream_width);
}

Sound read_raw_float(const fs::path& file, unsigned rate, unsigned channels) {
  const std::string bytes = slurp(file);
  Sound sound{rate, channels, {}};
  // Dividing before multiplying drops an incomplete last frame: 22 bytes in 2 channels are 5
  // floats, of which 4 are kept. `channels` must not be 0.
  sound.samples.resize(bytes.size() / sizeof(float) / channels * channels);
  std::memcpy(sound.samples.data(), bytes.data(), sound.samples.size() * sizeof(float));
  return sound;
}

double tone_level(const Sound& sound, unsigned channel, std::size_t first, std::size_t frames, double hz) {
  // A stretch that runs past the end counts as silence, not as a shorter measurement.
  if (frames == 0 || first + frames > sound.frames()) return 0;
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / sound.rate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double s = sound.samples[(first + i) * sound.channels + channel] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // Rounding can push the power slightly below zero, which would make the root NaN, hence the
  // maximum. A sine of amplitude A over whole cycles sums to A * frames / 2, so the factor 2 /
  // frames gives A back.
  return 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - coefficient * s1 * s2, 0.0)) / static_cast<double>(frames);
}

std::pair<double, double> strongest_tone(const Sound& sound, unsigned channel, std::size_t first, double low,
                                         double high) {
  double peak_hz = 0, peak = 0;
  // One second of sound resolves 1 Hz, which matches the step. Equal levels keep the lower
  // frequency, and silence or less than a second of sound gives {0, 0}.
  for (double hz = low; hz <= high; hz += 1) {
    const double level = tone_level(sound, channel, first, sound.rate, hz);
    if (level > peak) {
      peak = level;
      peak_hz = hz;
    }
  }
  return {peak_hz, peak};
}

}  // namespace brindlet_system_test
