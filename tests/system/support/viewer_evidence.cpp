#include "support/viewer_evidence.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "brindlet_pipeline/pattern.hpp"
#include "support/view_client.hpp"

namespace brindlet_system_test {

std::optional<ViewLink> make_view_link(const std::string& tool, const fs::path& launch_file, const fs::path& folder,
                                       const std::string& name) {
  Program run({name, {tool, launch_file.string()}, folder, {}});
  if (run.wait(120s) != 0) return std::nullopt;
  std::istringstream words(run.out());
  ViewLink link;
  unsigned port = 0;
  if (!(words >> port >> link.cert_sha256 >> link.ticket) || port == 0 || port > 65535) return std::nullopt;
  link.port = static_cast<std::uint16_t>(port);
  // The ticket is a secret: the tool's output file must not keep it.
  std::ofstream(folder / (name + ".out"), std::ios::trunc) << port << " " << link.cert_sha256 << " (ticket)\n";
  return link;
}

ProgramStart evidence_player(const std::string& player, const std::string& name, const fs::path& folder, const ViewLink& link,
                             std::vector<std::string> extra) {
  const fs::path own = folder / name;
  fs::create_directories(own / "evidence");
  std::vector<std::string> args{player,
                                "stream",
                                "--host",
                                "127.0.0.1",
                                "--msp-port",
                                std::to_string(link.port),
                                "--cert-sha256",
                                link.cert_sha256,
                                "--identity-dir",
                                (own / "identity").string(),
                                "--name",
                                name,
                                "--evidence",
                                (own / "evidence").string(),
                                "--mute",
                                "--control-stdin"};
  args.insert(args.end(), extra.begin(), extra.end());
  // The Player's sound goes through SDL to PulseAudio, whose client library
  // now and then keeps one small allocation past the end (88 bytes, seen in
  // the lossy-path runs). It is not ours to free: the leak checker leaves it
  // out, as it does for the Player's own tests.
  const fs::path suppressions = own / "lsan.supp";
  std::ofstream(suppressions) << "leak:libpulse.so\n";
  return ProgramStart{name,
                      std::move(args),
                      own,
                      {{"BRINDLET_TICKET", link.ticket}, {"LSAN_OPTIONS", "suppressions=" + suppressions.string()}}};
}

std::vector<fs::path> evidence_pictures(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("frame-") && name.ends_with(".png")) found.push_back(entry.path());
  }
  // `frame-<n>` is zero-padded: the names sort in the order of writing.
  std::sort(found.begin(), found.end());
  return found;
}

brindlet_pipeline::Nv12Picture fixture_pattern(std::uint32_t code, std::uint32_t width, std::uint32_t height) {
  brindlet_pipeline::Nv12Picture pattern;
  pattern.width = width;
  pattern.height = height;
  pattern.luma.resize(std::size_t{width} * height);
  pattern.chroma.resize(std::size_t{width} * height / 2);
  std::uint64_t noise = 0;
  brindlet_pipeline::draw_pattern(pattern, code, false, noise);
  return pattern;
}

namespace {

// The picture as libpng's own luma; none when it cannot be read.
std::optional<brindlet_app_host::test_support::DecodedPicture> read_gray(const fs::path& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, png.c_str()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_GRAY;
  std::vector<std::uint8_t> gray(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, gray.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  brindlet_app_host::test_support::DecodedPicture picture;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.luma.assign(gray.begin(), gray.end());
  return picture;
}

// The code and the source width of a picture read as gray.
struct Shown {
  std::uint32_t code = 0;
  int source_width = 0;
};

// The share of the picture's pixels whose luma departs by more than 48 levels
// from the pattern's picture `shown.code`, drawn at the source size and
// sampled at each pixel's centre, below its top fifth, where the Player's
// toolbar shows over the picture for its first seconds (the code row there is
// read on its own). The pattern's luma is limited range; the Player shows it
// full range. Edges the scaling blurs (a stripe's wrap, the bar's sides) are
// a row or a column each: well under one per cent.
double departure(const brindlet_app_host::test_support::DecodedPicture& picture, const Shown& shown) {
  const auto sw = static_cast<std::uint32_t>(shown.source_width);
  auto sh = static_cast<std::uint32_t>(std::lround(static_cast<double>(sw) * picture.height / picture.width));
  sh += sh % 2;
  const brindlet_pipeline::Nv12Picture pattern = fixture_pattern(shown.code, sw, sh);
  std::size_t off = 0;
  const int from = picture.height / 5;
  for (int y = from; y < picture.height; ++y) {
    const auto py = static_cast<std::size_t>((y + 0.5) * sh / picture.height);
    for (int x = 0; x < picture.width; ++x) {
      const auto px = static_cast<std::size_t>((x + 0.5) * sw / picture.width);
      const double limited = pattern.luma[py * sw + px];
      const double full = std::clamp((limited - 16.0) * 255.0 / 219.0, 0.0, 255.0);
      const double got = picture.luma[static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) +
                                      static_cast<std::size_t>(x)];
      off += std::fabs(got - full) > 48.0 ? 1 : 0;
    }
  }
  return static_cast<double>(off) / (static_cast<double>(picture.width) * (picture.height - from));
}

// What a picture read as gray shows: its code and source width, and how far it
// departs from that pattern.
struct Reading {
  Shown shown;
  double departure = 0;
};

// Under a clean picture this departs well under 1 %: no other width is tried.
constexpr double kCleanShare = 0.01;

// The pattern `picture` shows, of the `source_widths`. The code's first block
// is always dark (the code never reaches 2^31) and flat: the rows at the left
// edge as dark as the first are the code row, scaled, and its height tells the
// width the pattern was drawn at. The stripe beneath starts dark at some
// times, and those rows count too, so the widths are tried nearest first and
// the one whose pattern the picture departs least from is taken.
std::optional<Reading> read_pattern(const brindlet_app_host::test_support::DecodedPicture& picture,
                                    const std::vector<int>& source_widths) {
  if (source_widths.empty()) return std::nullopt;
  const auto w = static_cast<std::size_t>(picture.width);
  const auto at = [&](int y) { return static_cast<int>(picture.luma[static_cast<std::size_t>(y) * w + 1]); };
  if (picture.height < 2 || picture.width < 2 || at(0) >= 90) return std::nullopt;
  int band = 0;
  while (band < picture.height && std::abs(at(band) - at(0)) <= 6) ++band;
  const double drawn_at = 16.0 * picture.width / band;
  std::vector<int> widths(source_widths);
  std::stable_sort(widths.begin(), widths.end(), [&](int a, int b) {
    return std::fabs(std::log(a / drawn_at)) < std::fabs(std::log(b / drawn_at));
  });
  std::optional<Reading> best;
  for (int sw : widths) {
    const auto code = brindlet_app_host::test_support::pattern_code(picture, sw);
    if (!code) continue;
    const Shown shown{*code, sw};
    const double off = departure(picture, shown);
    if (!best || off < best->departure) best = Reading{shown, off};
    if (off < kCleanShare) break;
  }
  return best;
}

}  // namespace

std::optional<std::uint32_t> presented_code(const fs::path& png, const std::vector<int>& source_widths) {
  const auto picture = read_gray(png);
  if (!picture) return std::nullopt;
  const auto reading = read_pattern(*picture, source_widths);
  if (!reading) return std::nullopt;
  return reading->shown.code;
}

std::optional<double> pattern_departure(const fs::path& png, const std::vector<int>& source_widths) {
  const auto picture = read_gray(png);
  if (!picture) return std::nullopt;
  const auto reading = read_pattern(*picture, source_widths);
  if (!reading) return std::nullopt;
  return reading->departure;
}

std::vector<int> announced_widths(const std::vector<nlohmann::json>& events) {
  std::vector<int> widths;
  for (const auto& e : events) {
    if (e.value("event", "") != "connected" || !e.contains("width") || !e["width"].is_number_integer()) continue;
    const int w = e["width"].get<int>();
    if (w > 0 && std::find(widths.begin(), widths.end(), w) == widths.end()) widths.push_back(w);
  }
  return widths;
}

PresentedCodes presented_codes(const fs::path& folder, const std::vector<int>& source_widths,
                               std::optional<fs::file_time_type> since) {
  PresentedCodes out;
  for (const auto& png : evidence_pictures(folder)) {
    std::error_code ec;
    if (since && fs::last_write_time(png, ec) < *since) continue;
    const auto picture = read_gray(png);
    const auto reading = picture ? read_pattern(*picture, source_widths) : std::nullopt;
    if (!reading) {
      ++out.unreadable;
      continue;
    }
    out.codes.push_back(reading->shown.code);
    const double off = reading->departure;
    out.worst_departure = std::max(out.worst_departure, off);
    if (off > kDamagedShare) out.damaged.push_back(png.filename().string());
  }
  return out;
}

std::optional<Sound> read_sound(const fs::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
  };
  const auto u32 = [&](std::size_t at) { return std::uint32_t{u16(at)} | (std::uint32_t{u16(at + 2)} << 16); };
  if (u16(20) != 3 || u16(34) != 32) return std::nullopt;  // 32-bit float only
  Sound sound;
  sound.channels = u16(22);
  sound.rate = u32(24);
  if (sound.channels == 0 || sound.rate == 0) return std::nullopt;
  // A file still being written says 0 bytes of data: take what is there.
  const std::size_t count = (bytes.size() - 44) / sizeof(float);
  sound.samples.resize(count);
  std::memcpy(sound.samples.data(), bytes.data() + 44, count * sizeof(float));
  return sound;
}

std::size_t sound_frames(const fs::path& wav) {
  const auto sound = read_sound(wav);
  return sound ? sound->samples.size() / sound->channels : 0;
}

double longest_gap_ms(const Sound& sound, float floor) {
  const std::size_t frames = sound.samples.size() / sound.channels;
  const auto loud = [&](std::size_t f) {
    for (std::size_t c = 0; c < sound.channels; ++c) {
      if (std::fabs(sound.samples[f * sound.channels + c]) >= floor) return true;
    }
    return false;
  };
  std::size_t first = 0;
  while (first < frames && !loud(first)) ++first;
  std::size_t last = frames;
  while (last > first && !loud(last - 1)) --last;
  std::size_t longest = 0, run = 0;
  for (std::size_t f = first; f < last; ++f) {
    run = loud(f) ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return 1000.0 * static_cast<double>(longest) / sound.rate;
}

std::size_t latency_column(const std::vector<std::string>& header, const std::string& name) {
  const auto it = std::find(header.begin(), header.end(), name);
  return static_cast<std::size_t>(it - header.begin());
}

std::vector<std::vector<std::int64_t>> latency_rows(const fs::path& csv, std::vector<std::string>* header) {
  std::ifstream in(csv);
  std::string line;
  std::vector<std::vector<std::int64_t>> rows;
  if (!std::getline(in, line)) return rows;
  if (header) {
    header->clear();
    std::istringstream names(line);
    for (std::string name; std::getline(names, name, ',');) header->push_back(name);
  }
  while (std::getline(in, line)) {
    std::vector<std::int64_t> row;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) {
      try {
        row.push_back(std::stoll(cell));
      } catch (const std::exception&) {
        row.push_back(0);
      }
    }
    if (!row.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::optional<double> longest_gap_ms_since(const fs::path& wav, std::size_t from_frames) {
  auto sound = read_sound(wav);
  if (!sound) return std::nullopt;
  sound->samples.erase(sound->samples.begin(),
                       sound->samples.begin() + static_cast<std::ptrdiff_t>(
                                                    std::min(sound->samples.size(), from_frames * sound->channels)));
  return longest_gap_ms(*sound);
}

double mean_decoded_fps(const std::vector<nlohmann::json>& events, std::size_t from) {
  double decoded = 0;
  std::size_t lines = 0;
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].value("event", "") != "stats") continue;
    decoded += events[i].value("decoded_fps", 0.0);
    ++lines;
  }
  return lines ? decoded / static_cast<double>(lines) : 0;
}

}  // namespace brindlet_system_test
