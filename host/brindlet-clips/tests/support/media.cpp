/*
 * Builds the media that clip tests feed in and the helpers they use to inspect what comes out.
 * Video starts as an ffmpeg run that writes a raw H.264 file, which is read back and cut into
 * access units; sound is sine tones encoded in process with libopus. make_clip then puts both on
 * one microsecond timeline. The box helpers walk MP4-style boxes through ClipReader, while
 * find_type scans raw bytes without it. Failures come back as empty or short results, not
 * exceptions, so callers need to check sizes.
 */
#include "support/media.hpp"

#include <brindlet_clips/clip_reader.hpp>

#include <opus.h>
#include <opus_multistream.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <sys/wait.h>
#include <unistd.h>

namespace brindlet_clips::test {

// Only standard output is captured; standard error goes wherever the test's own does. The status
// is -1 both when the pipe cannot be opened and when the command did not exit normally, for
// example when a signal ended it.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // pclose waits for the command and returns a wait status, not the exit code: exit code 1 arrives
  // as 256 on Linux, so it has to be unpacked.
  const int rc = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool have_ffmpeg() {
  return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0 &&
         std::system("ffprobe -hide_banner -version >/dev/null 2>&1") == 0;
}

TempDir::TempDir() {
  // mkdtemp overwrites the X characters in place, so this must be a writable array. If it fails,
  // path_ stays empty and the destructor removes nothing.
  char tmpl[] = "/tmp/brindlet-clips-XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  // Stream-buffer iterators copy raw bytes without skipping whitespace. A file that cannot be
  // opened yields an empty vector.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

// The NAL units of an Annex B stream, start codes removed.
std::vector<std::span<const std::uint8_t>> split_nals(std::span<const std::uint8_t> s) {
  // The spans point into s, so its bytes must outlive them. For 00 00 00 01 09 F0 00 00 00 01 67,
  // the start codes match at 1 and 7; the first unit is cut back from 7 to 6, giving 09 F0, and
  // the rest gives 67.
  std::vector<std::span<const std::uint8_t>> nals;
  std::size_t i = 0, start = std::string::npos;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        std::size_t end = i;
        while (end > start && s[end - 1] == 0) --end;  // the zero of a 4-byte start code
        nals.push_back(s.subspan(start, end - start));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  // The last unit has no start code after it, so it runs to the end of the data, with any trailing
  // zeros kept.
  if (start != std::string::npos && start < s.size()) nals.push_back(s.subspan(start));
  return nals;
}

}  // namespace

H264Units encode_h264(const std::filesystem::path& dir, int width, int height, int fps, int frames, int gop) {
  H264Units out;
  // The name is fixed and -y overwrites, so a second call in the same folder replaces the file.
  // The result stays valid because the stream is copied into memory.
  const auto file = dir / "video.h264";
  const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
                              std::to_string(width) + "x" + std::to_string(height) + ":rate=" + std::to_string(fps) +
                              " -frames:v " + std::to_string(frames) +
                              " -pix_fmt yuv420p -c:v libx264 -profile:v high -preset veryfast -threads 2 -g " +
                              std::to_string(gop) + " -x264-params bframes=0:aud=1:scenecut=0 -f h264 '" +
                              file.native() + "'";
  if (std::system(command.c_str()) != 0) return out;
  const std::vector<std::uint8_t> stream = read_file(file);

  ClipSample unit;
  bool open = false;
  for (auto nal : split_nals(stream)) {
    if (nal.empty()) continue;
    // The low five bits of the first byte hold the NAL type: 0x67 gives 7 (SPS), 0x68 gives 8
    // (PPS), 0x65 gives 5 (IDR slice).
    const int type = nal[0] & 0x1F;
    if (type == 9) {  // an access unit delimiter opens the next unit
      if (open) out.units.push_back(std::move(unit));
      // Resetting here also discards data gathered before the first delimiter, since open was
      // still false then.
      unit = ClipSample{};
      open = true;
      continue;
    }
    if (type == 7) {
      if (out.sps.empty()) out.sps.assign(nal.begin(), nal.end());
      continue;
    }
    if (type == 8) {
      std::vector<std::uint8_t> pps(nal.begin(), nal.end());
      // Repeats of a PPS are dropped by content, so each distinct one is kept once, in order of
      // first appearance.
      if (std::find(out.pps.begin(), out.pps.end(), pps) == out.pps.end()) out.pps.push_back(std::move(pps));
      continue;
    }
    if (type == 5) unit.key = true;
    const auto n = static_cast<std::uint32_t>(nal.size());
    // Writes the length as four big-endian bytes: 300 becomes 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) unit.data.push_back(static_cast<std::uint8_t>(n >> shift));
    unit.data.insert(unit.data.end(), nal.begin(), nal.end());
  }
  // No delimiter follows the last unit, so it is closed here.
  if (open) out.units.push_back(std::move(unit));
  return out;
}

std::vector<std::vector<std::uint8_t>> encode_annexb(const std::filesystem::path& dir, int width, int height, int fps,
                                                     int frames, int gop) {
  std::vector<std::vector<std::uint8_t>> out;
  const auto file = dir / "annexb.h264";
  const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
                              std::to_string(width) + "x" + std::to_string(height) + ":rate=" + std::to_string(fps) +
                              " -frames:v " + std::to_string(frames) +
                              " -pix_fmt yuv420p -c:v libx264 -profile:v high -preset veryfast -threads 2 -g " +
                              std::to_string(gop) +
                              " -x264-params bframes=0:aud=1:scenecut=0:repeat-headers=1 -f h264 '" + file.native() + "'";
  if (std::system(command.c_str()) != 0) return out;
  const std::vector<std::uint8_t> stream = read_file(file);
  // Each access unit begins at the start code of its delimiter (00 00 00 01 09).
  std::vector<std::size_t> starts;
  // Start codes stay in the output, unlike in encode_h264. Looking for 00 00 00 01 is sufficient
  // because H.264 escaping keeps that pattern out of NAL contents.
  for (std::size_t i = 0; i + 4 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
        (stream[i + 4] & 0x1F) == 9) {
      starts.push_back(i);
    }
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                     stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

const H264Units& shared_h264(int width, int height, int fps, int frames, int gop) {
  static TempDir dir;
  // Map nodes do not move on insertion, so references returned earlier stay valid as entries are
  // added. An empty result from a failed encode is cached too and not retried.
  static std::map<std::array<int, 5>, H264Units> encoded;
  const std::array<int, 5> key = {width, height, fps, frames, gop};
  auto it = encoded.find(key);
  if (it == encoded.end()) it = encoded.emplace(key, encode_h264(dir.path(), width, height, fps, frames, gop)).first;
  return it->second;
}

std::vector<std::vector<std::uint8_t>> encode_opus(int channels, int count) {
  constexpr int kFrame = 960;
  // Streams plus coupled streams equals the channel count, which the identity mapping below relies
  // on: 6 channels give 3 and 3, 5 give 3 and 2, mono gives 1 and 0.
  const int streams = channels <= 2 ? 1 : channels - channels / 2;
  const int coupled = channels <= 2 ? channels - 1 : channels / 2;
  std::vector<unsigned char> mapping(static_cast<std::size_t>(channels));
  for (int c = 0; c < channels; ++c) mapping[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c);
  int err = 0;
  OpusMSEncoder* enc =
      opus_multistream_encoder_create(48000, channels, streams, coupled, mapping.data(), OPUS_APPLICATION_AUDIO, &err);
  std::vector<std::vector<std::uint8_t>> packets;
  if (enc == nullptr || err != OPUS_OK) return packets;
  std::vector<float> pcm(static_cast<std::size_t>(kFrame * channels));
  std::vector<unsigned char> buf(4000);
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < kFrame; ++i) {
      // Time counts from the first packet, so each tone continues unbroken across packet borders.
      const double t = static_cast<double>(p * kFrame + i) / 48000.0;
      for (int c = 0; c < channels; ++c)
        pcm[static_cast<std::size_t>(i * channels + c)] =
            static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (220.0 + 110.0 * c) * t));
    }
    const int n = opus_multistream_encode_float(enc, pcm.data(), kFrame, buf.data(), static_cast<int>(buf.size()));
    // An encoding error ends the loop, so fewer than count packets may be returned.
    if (n < 0) break;
    packets.emplace_back(buf.begin(), buf.begin() + n);
  }
  opus_multistream_encoder_destroy(enc);
  return packets;
}

ClipMedia make_clip(const H264Units& video, int fps, std::uint64_t first_us, std::uint32_t width,
                    std::uint32_t height, const std::vector<std::vector<std::uint8_t>>& opus, int channels,
                    std::uint64_t sound_from_us) {
  ClipMedia clip;
  clip.sps = video.sps;
  clip.pps = video.pps;
  clip.width = width;
  clip.height = height;
  for (std::size_t i = 0; i < video.units.size(); ++i) {
    ClipSample s = video.units[i];
    // Multiplying before dividing keeps rounding from adding up: at 60 fps frame 1 is at 16666 and
    // frame 60 at exactly 1000000, where summing 16666 steps would give 999960. fps must not be 0.
    s.time_us = first_us + i * 1'000'000 / static_cast<std::uint64_t>(fps);
    clip.video.push_back(std::move(s));
  }
  clip.end_us = first_us + video.units.size() * 1'000'000 / static_cast<std::uint64_t>(fps);
  if (!opus.empty()) {
    // Without packets, audio stays unset instead of becoming an empty track.
    clip.audio.emplace();
    for (std::size_t i = 0; i < opus.size(); ++i)
      clip.audio->push_back(ClipSample{opus[i], sound_from_us + i * 20'000, false});
    clip.channels = static_cast<std::uint8_t>(channels);
  }
  return clip;
}

namespace {
std::uint32_t type_word(std::string_view type) {
  std::uint32_t v = 0;
  // Packs characters big-endian, so "moov" becomes 0x6D6F6F76. The cast stops a negative char from
  // sign-extending over the earlier bytes.
  for (char c : type) v = v << 8 | static_cast<std::uint8_t>(c);
  return v;
}
}  // namespace

std::vector<std::span<const std::uint8_t>> children(std::span<const std::uint8_t> range, std::string_view type) {
  std::vector<std::span<const std::uint8_t>> out;
  for (const BoxRef& box : ClipReader::boxes(range))
    if (box.kind == type_word(type)) out.push_back(box.payload);
  return out;
}

std::optional<std::span<const std::uint8_t>> descend(std::span<const std::uint8_t> range,
                                                     std::initializer_list<std::string_view> path) {
  std::optional<std::span<const std::uint8_t>> at = range;
  for (std::string_view type : path) {
    at = ClipReader::child(*at, type_word(type));
    // Stopping at the first missing box keeps the next round from dereferencing an empty optional.
    // An empty path returns range itself.
    if (!at) break;
  }
  return at;
}

// No bounds check: at + 4 must not exceed b.size(), and be64 needs eight bytes.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t{be32(b, at)} << 32 | be32(b, at + 4);
}

std::vector<std::size_t> find_type(std::span<const std::uint8_t> bytes, std::string_view type) {
  std::vector<std::size_t> at;
  // Starts at 4 to leave room for a size field, so a box would begin at i - 4. Matches inside
  // payloads count too, and type must not be longer than four characters.
  for (std::size_t i = 4; i + 4 <= bytes.size(); ++i)
    if (std::equal(type.begin(), type.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i))) at.push_back(i);
  return at;
}

}  // namespace brindlet_clips::test
