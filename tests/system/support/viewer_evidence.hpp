// What a Player in evidence mode leaves behind, read back as a person would
// judge it: the frame code of each picture it presented (the test pattern's
// code row in `frame-<n>.png`), the sound it played (`audio.wav`, before any
// muting) and its per-picture latency rows. Also the two ways a test admits a
// Player: a view link from the owner's side and the Player started with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_pipeline/pattern.hpp"
#include "support/program.hpp"

namespace brindlet_system_test {

/// The view link the owner's side makes for the host whose launch file is
/// `launch_file`: its native port, certificate hash and ticket.
struct ViewLink {
  std::uint16_t port = 0;
  std::string cert_sha256;
  std::string ticket;
};

/// Runs the view-link tool (`tool`) on `launch_file`, its output in
/// `folder`; none when it failed.
std::optional<ViewLink> make_view_link(const std::string& tool, const fs::path& launch_file, const fs::path& folder,
                                       const std::string& name);

/// How a test starts a Player that watches off-screen and leaves evidence in
/// `<folder>/<name>/`. The ticket goes through the environment only.
ProgramStart evidence_player(const std::string& player, const std::string& name, const fs::path& folder, const ViewLink& link,
                             std::vector<std::string> extra = {});

/// The evidence pictures in `folder`, in the order they were written.
std::vector<fs::path> evidence_pictures(const fs::path& folder);

/// The frame code the pattern shows in `png`. The stream's size changes with
/// the rate controller's rungs, and the pattern is drawn at the stream's size:
/// of `source_widths` (the widths the Player announced), those whose code row
/// (16 source pixels tall) comes nearest the dark band at the picture's
/// top-left corner are tried first, and the one whose pattern the picture
/// departs least from is taken (the stripe beneath the code row starts dark at
/// some times, which makes the band look taller). None when unreadable.
std::optional<std::uint32_t> presented_code(const fs::path& png, const std::vector<int>& source_widths);

/// The fixture host's pattern picture `code` (without drag) at `width` x `height`.
brindlet_pipeline::Nv12Picture fixture_pattern(std::uint32_t code, std::uint32_t width, std::uint32_t height);

/// The share of `png`'s pixels whose luma departs from the pattern picture it
/// shows (its code read as `presented_code` reads it, the pattern drawn at that
/// source size) by more than 48 levels; none when its code cannot be read. A
/// picture decoded without its references, or grey where the pattern is not,
/// departs over a large share; scaling blurs only the pattern's edges.
std::optional<double> pattern_departure(const fs::path& png, const std::vector<int>& source_widths);

/// Past this share of departing pixels a readable picture counts as damaged.
/// Clean pictures of lossy runs depart under 1 %, the blurred first pictures
/// of a stream that starts above its path's rate up to 8 %; a picture grey
/// below its middle departs over a third.
inline constexpr double kDamagedShare = 0.2;

/// The codes of every readable picture in `folder`, in order, how many could
/// not be read, and the readable ones damaged (by `pattern_departure`).
struct PresentedCodes {
  std::vector<std::uint32_t> codes;
  std::size_t unreadable = 0;
  std::vector<std::string> damaged;  ///< file names
  double worst_departure = 0;
};
/// Only pictures written at or after `since`, when given.
PresentedCodes presented_codes(const fs::path& folder, const std::vector<int>& source_widths,
                               std::optional<fs::file_time_type> since = std::nullopt);

/// The picture widths a Player announced (its `connected` events), each once.
std::vector<int> announced_widths(const std::vector<nlohmann::json>& events);

/// A float WAV as the Player's audio tap writes it.
struct Sound {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;  ///< interleaved
};
std::optional<Sound> read_sound(const fs::path& wav);
/// How many frames (samples of every channel) `wav` holds so far.
std::size_t sound_frames(const fs::path& wav);

/// The longest run of silence (every channel below `floor`) between the first
/// and the last sound, in milliseconds.
double longest_gap_ms(const Sound& sound, float floor = 1e-4f);
/// The longest silence in what `wav` holds after its first `from_frames`
/// frames; nothing when it cannot be read.
std::optional<double> longest_gap_ms_since(const fs::path& wav, std::size_t from_frames);

/// The mean of the `decoded_fps` of the Player's "stats" events from `from` on;
/// 0 without any.
double mean_decoded_fps(const std::vector<nlohmann::json>& events, std::size_t from);

/// The rows of a `--latency-log` CSV, column name to value per row.
std::vector<std::vector<std::int64_t>> latency_rows(const fs::path& csv, std::vector<std::string>* header = nullptr);

/// The index of the column `name` in a latency log's `header`; the header's
/// size when it has none.
std::size_t latency_column(const std::vector<std::string>& header, const std::string& name);

/// The p-th percentile (0–100) of `values` (nearest rank); 0 when empty.
double percentile(std::vector<double> values, double p);

}  // namespace brindlet_system_test
