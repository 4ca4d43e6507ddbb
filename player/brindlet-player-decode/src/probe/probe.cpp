// The probe itself: the key, one decode per variant, the stored record.
#include "brindlet_player_decode/probe.hpp"

#include <brindlet_media/clock.hpp>
#include <brindlet_msp_quic/join_trace.hpp>

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace brindlet_player_decode {
namespace {

constexpr std::string_view kProgramVersion = "0.4.3";
constexpr std::string_view kRecordTag = "player-hardware-probe-v1";
// The limit counts the closing NUL, so the longest fact that still gives a key has 255 bytes.
constexpr std::size_t kMaxFact = 256;
constexpr std::size_t kMaxRecord = 4096;

// The first line of a small file, without its line feed; none when unreadable.
std::optional<std::string> first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// Takes the value from the first "model name" line. The name is trimmed before the comparison
// because blanks or tabs may stand before the colon, and the split is at the first colon, so later
// ones stay in the value.
std::optional<std::string> cpu_model_name() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && trim(std::string_view(line).substr(0, colon)) == "model name")
      return trim(std::string_view(line).substr(colon + 1));
  }
  return std::nullopt;
}

// The whole file when it is a plausible record; none otherwise.
std::optional<std::string> read_small(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // One byte more than the limit is asked for, which tells a full record from one too long: a file
  // of 4096 bytes gives n = 4096 and is kept, a longer one gives 4097 and is refused.
  text.resize(kMaxRecord + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A shorter file sets the stream's fail bit at its end, so the byte count is used and not the
  // stream's state.
  const auto n = static_cast<std::size_t>(in.gcount());
  if (n > kMaxRecord) return std::nullopt;
  text.resize(n);
  return text;
}

// Written to a temporary name, flushed, then moved into place; the temporary
// file is removed when any step fails.
void store(const std::filesystem::path& folder, const Cached& record, long pid) {
  // The process id keeps two processes from writing the same temporary file, and the shared folder
  // keeps the rename within one directory, so a reader finds the old record or the new one, not
  // half of one.
  const auto temporary = folder / fmt::format(".decoder-probe-{}.json", pid);
  const auto target = folder / "decoder-probe.json";
  const std::string text = write_cached(record);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    // A write may take only part of the text, so the loop goes on from `done`. An interrupted call
    // is tried again; a return of zero ends the loop as a failure.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // The close stands before `ok` so that it runs even after a failed write or sync.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), target.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace

MachineFacts machine_facts() {
  struct utsname u {};
  const bool named = ::uname(&u) == 0;
  const std::string machine = named ? u.machine : "";
  MachineFacts f;
  // Without a readable product name the machine name from uname stands in, as it does for the CPU
  // below; that is empty if uname failed too.
  f.model = first_line("/sys/class/dmi/id/product_name").value_or(machine);
  f.cpu = cpu_model_name().value_or(machine);
  f.release = named ? u.release : "";
  f.version = named ? u.version : "";
  return f;
}

// SHA-256 over the facts, the program version, the record tag and the test streams, so a change in
// any of them makes a stored record stale. Without a key, probe_decoders neither reads nor writes
// the record.
std::optional<std::string> probe_key(const MachineFacts& facts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  // A failed update leaves `ok` false and turns the later feeds into no-ops, so one check after
  // the final step is enough.
  auto feed = [&](const void* data, std::size_t n) { ok = ok && EVP_DigestUpdate(ctx, data, n) == 1; };
  for (const std::string* fact : {&facts.model, &facts.cpu, &facts.release, &facts.version}) {
    // The fact as the system hands it out: its bytes and a NUL.
    if (fact->size() + 1 > kMaxFact) {
      EVP_MD_CTX_free(ctx);
      return std::nullopt;
    }
    // The NUL keeps neighbouring facts apart: "ab" and "c" hash differently from "a" and "bc".
    feed(fact->c_str(), fact->size() + 1);
  }
  feed(kProgramVersion.data(), kProgramVersion.size());
  feed(kRecordTag.data(), kRecordTag.size());
  for (std::size_t i = 0; i < kVariants.size(); ++i) {
    const auto stream = pattern::test_stream(i);
    feed(stream.data(), stream.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  std::string hex;
  // Two lowercase digits per byte make 64 characters from the 32-byte digest, the form that is_key
  // in the record reader demands.
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The views point into the picture's own buffers, so they hold only while that picture lives and
// is not written again.
std::expected<PlaneViews, std::string> view_planes(const DecodedImage& image, bool yuv444, bool ten_bit,
                                                   std::uint32_t width, std::uint32_t height) {
  if (!image.memory) return std::unexpected(std::string("the picture is not the decoder's own"));
  const MemoryPicture& p = *image.memory;
  const std::uint8_t depth = ten_bit ? 10 : 8;
  if (p.yuv444 != yuv444 || p.bit_depth != depth)
    return std::unexpected(fmt::format("the picture is {} {}-bit, not {} {}-bit", p.yuv444 ? "4:4:4" : "4:2:0",
                                       p.bit_depth, yuv444 ? "4:4:4" : "4:2:0", depth));
  // Halves are rounded up, so an odd width keeps its last chroma column: 5 gives 5 - 2 = 3.
  const std::uint32_t cw = yuv444 ? width : width - width / 2, ch = yuv444 ? height : height - height / 2;
  const std::size_t pw = p.width, ph = p.height;
  const std::size_t pcw = yuv444 ? pw : pw - pw / 2, pch = yuv444 ? ph : ph - ph / 2;
  // The stored picture may be larger than the wanted size but not smaller. For 1920x1080 wanted
  // from 1920x1088 stored, the luma plane must hold 1920 * 1088 samples, and the view covers the
  // first 1080 rows.
  if (width == 0 || height == 0 || pw < width || ph < height || p.y.size() < pw * ph || p.cb.size() < pcw * pch ||
      p.cr.size() < pcw * pch)
    return std::unexpected(fmt::format("a plane is smaller than {}x{}", width, height));
  PlaneViews v;
  v.planes = {{{p.y.data(), pw, width, height}, {p.cb.data(), pcw, cw, ch}, {p.cr.data(), pcw, cw, ch}}};
  v.width = width;
  v.height = height;
  v.yuv444 = yuv444;
  v.depth = depth;
  return v;
}

std::expected<PicturePlanes, std::string> read_back_planes(const DecodedImage& image, bool yuv444, bool ten_bit,
                                                           std::uint32_t width, std::uint32_t height) {
  auto views = view_planes(image, yuv444, ten_bit, width, height);
  if (!views) return std::unexpected(std::move(views.error()));
  PicturePlanes out;
  std::vector<std::uint16_t>* into[] = {&out.luma, &out.cb, &out.cr};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& plane = views->planes[i];
    auto& to = *into[i];
    to.resize(std::size_t{plane.width} * plane.height);
    // Rows are read at the stored stride and written without gaps, so samples beyond the wanted
    // width are dropped and `at = row * width + column` in bars_match finds the right one.
    for (std::size_t r = 0; r < plane.height; ++r)
      std::copy_n(plane.samples + r * plane.stride, plane.width, to.begin() + static_cast<std::ptrdiff_t>(r * plane.width));
  }
  out.width = width;
  out.height = height;
  out.yuv444 = yuv444;
  out.depth = views->depth;
  return out;
}

bool probe_variant(Variant v) {
  // A variant missing from the table gives an index equal to its size, for which test_stream
  // returns an empty span, and the probe then fails.
  const auto index = static_cast<std::size_t>(std::find(kVariants.begin(), kVariants.end(), v) - kVariants.begin());
  const auto stream = pattern::test_stream(index);
  if (stream.empty()) return false;
  // A new decoder for each variant, so no parameter sets or reference pictures carry over from the
  // one before.
  VtDecoder decoder(v.codec);
  DecodeInput input;
  input.data = stream;
  input.received_us = brindlet_media::now_us();
  input.track_color = TrackColor{.range = 0, .primaries = 1, .transfer = 1, .matrix = 1};  // limited BT.709
  input.frame_seq = 0;
  auto decoded = decoder.decode(input);
  // Both an error and a unit that yields no picture count as a failure; the single stream must
  // give its picture at once.
  if (!decoded || !*decoded) return false;
  const DecodedFrame& f = **decoded;
  if (!f.image.memory || f.codec != v.codec || f.yuv444 != v.yuv444 || f.ten_bit != v.ten_bit) return false;
  auto planes = read_back_planes(f.image, f.yuv444, f.ten_bit, f.display_width, f.display_height);
  if (!planes || planes->yuv444 != v.yuv444 || planes->depth != (v.ten_bit ? 10 : 8)) return false;
  // bars_match looks only at a few samples of one row, so the picture's full size has to be
  // checked here.
  if (planes->width != pattern::kWidth || planes->height != pattern::kHeight) return false;
  return pattern::bars_match(planes->luma, planes->width, planes->depth);
}

ProbeWorld ProbeWorld::system() {
  return {brindlet_player_decode::probe_variant, machine_facts, [](std::string_view stage) { brindlet_msp_quic::join_trace(stage); },
          static_cast<long>(::getpid())};
}

// Answers from the stored record when its key equals the current one; otherwise it runs the probes
// and stores what they found.
DecoderCaps probe_decoders(const std::filesystem::path& folder, const ProbeWorld& world) {
  const auto key = probe_key(world.facts());
  if (key) {
    if (auto text = read_small(folder / "decoder-probe.json")) {
      if (auto cached = read_cached(*text); cached && cached->key == *key) {
        world.trace("probe_cache_hit");
        return DecoderCaps::from_results(cached->hardware);
      }
    }
  }
  world.trace("probe_start");
  std::array<bool, 10> hardware{};
  // Per codec: its 8-bit 4:2:0 variant first, the others only when it passed.
  // The others go 4:4:4 8-bit, 4:2:0 10-bit, 4:4:4 10-bit (as variant indexes).
  struct Plan {
    std::size_t first;
    std::vector<std::size_t> then;
  };
  // Numbers are positions in kVariants. If variant 6 fails, 7, 8 and 9 are not tried and stay
  // false.
  const Plan plans[] = {{0, {1}}, {2, {4, 3, 5}}, {6, {8, 7, 9}}};
  for (const Plan& plan : plans) {
    hardware[plan.first] = world.probe_variant(kVariants[plan.first]);
    if (!hardware[plan.first]) continue;
    for (std::size_t i : plan.then) hardware[i] = world.probe_variant(kVariants[i]);
  }
  world.trace("probe_complete");
  // A result with nothing but failures is not stored, so the next call probes again instead of
  // repeating it from the record.
  if (key && std::find(hardware.begin(), hardware.end(), true) != hardware.end())
    store(folder, Cached{*key, hardware}, world.pid);
  return DecoderCaps::from_results(hardware);
}

}  // namespace brindlet_player_decode
