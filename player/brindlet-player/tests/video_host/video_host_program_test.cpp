// The picture road end to end, as a person runs it: the built host
// (`brindlet --local --fixture`) on loopback, a view link made the way the
// owner's shell makes one (`brindlet-view-link`), and the built Player joining
// with it without a display, so that it presents off-screen with its evidence
// and latency log on. What the test reads is what the programs leave: the
// decoded evidence pictures (the fixture pattern's frame code in their top
// rows), their frames.jsonl, the latency log and the Player's stream trace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brindlet_player/latency.hpp"
#include "support/child.hpp"
#include "support/programs.hpp"
#include "support/frame_codes.hpp"
#include "support/view_client.hpp"

namespace brindlet_player {
namespace {

namespace fs = std::filesystem;
namespace ts = brindlet_app_host::test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPictures = 120;

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Read in one call: the decoded pictures are megabytes of raw planes, which a
// character-at-a-time iterator walks for tens of CPU-seconds in a sanitized build.
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

using brindlet_player::testing::quoted;

/// One picture of the evidence: its frames.jsonl line and the frame code of
/// its luma plane.
struct EvidencePicture {
  std::uint32_t unit = 0;
  bool key = false;
  std::optional<std::uint32_t> code;
};

std::vector<EvidencePicture> read_evidence(const fs::path& decoded) {
  std::vector<EvidencePicture> pictures;
  for (const auto& line : lines_of(decoded / "frames.jsonl")) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) break;
    EvidencePicture p;
    p.unit = j.value("frame", 0u);
    p.key = j.value("keyframe", false);
    ts::DecodedPicture picture;
    picture.width = j.value("width", 0);
    picture.height = j.value("height", 0);
    const auto bytes = text_of(decoded / j.value("file", std::string()));
    const auto luma = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
    if (j.value("depth", 0) == 8 && luma > 0 && bytes.size() >= luma) {
      picture.luma.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(luma));
      p.code = ts::pattern_code(picture);
    }
    pictures.push_back(p);
  }
  return pictures;
}

/// The host and a Player joined to it through a view link, in a folder of
/// their own that is kept when a test fails.
class VideoHostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("brindlet-video-host-{}-{}", ::getpid(), ++runs_);
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "data");
    // Sanitized programs: the system libraries' own start-up buffers are not
    // ours to free.
    std::ofstream(root_ / "lsan.supp") << "leak:libdbus-1.so\nleak:libX11.so\nleak:libSDL2-2.0.so\n"
                                          "leak:libGLX_mesa.so\nleak:libEGL_mesa.so\nleak:swrast_dri.so\nleak:libLLVM\n";
  }
  void TearDown() override {
    player_.reset();
    host_.reset();
    std::error_code ignored;
    if (!HasFailure()) fs::remove_all(root_, ignored);
  }

  /// Starts the host with `extra` arguments and a Player joined through a
  /// view link, its evidence keeping `kPictures` pictures.
  void start(const std::vector<std::string>& extra) {
    std::vector<std::string> host_args = {"env",
                                          "HOME=" + (root_ / "home").string(),
                                          BRINDLET_HOST_PROGRAM,
                                          "--local",
                                          "--fixture",
                                          "--no-netcheck",
                                          "--native-port",
                                          "0",
                                          "--wt-port",
                                          "0",
                                          "--data",
                                          (root_ / "data").string()};
    host_args.insert(host_args.end(), extra.begin(), extra.end());
    host_ = testing::Child::start(host_args);
    ASSERT_TRUE(host_);
    const auto first = host_->read_line(150s);  // a sanitized host beside other builds is slow to start
    ASSERT_TRUE(first) << "the host wrote no first line";
    ASSERT_EQ(nlohmann::json::parse(*first, nullptr, false).value("event", ""), "listening") << *first;

    // The link tool prints "<port> <certificate hash> <ticket>".
    const auto link = brindlet_player::testing::view_link(BRINDLET_VIEW_LINK_PROGRAM, root_ / "data" / "shell.launch");
    ASSERT_TRUE(link) << "brindlet-view-link failed or printed no view link";
    const auto& [port, pin, ticket] = *link;

    // No display: the Player presents off-screen. The ticket travels in the
    // environment only, as the shell hands it over.
    ::setenv("BRINDLET_TICKET", ticket.c_str(), 1);
    player_ = testing::Child::start(
        {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "SDL_AUDIODRIVER=dummy", "BRINDLET_STREAM_TRACE=1",
         "HOME=" + (root_ / "home").string(), "LSAN_OPTIONS=suppressions=" + (root_ / "lsan.supp").string(), "sh",
         "-c", "exec \"$@\" 2>" + quoted((root_ / "player.err").string()), "sh", BRINDLET_PLAYER_PROGRAM, "stream",
         "--host", "127.0.0.1", "--msp-port", port, "--cert-sha256", pin, "--identity-dir",
         (root_ / "player-identity").string(), "--computer", "this computer", "--mute", "--evidence",
         evidence().string(), "--evidence-frames", std::to_string(kPictures), "--latency-log",
         latency_log().string()});
    ::unsetenv("BRINDLET_TICKET");
    ASSERT_TRUE(player_);
  }

  /// Reads the Player's event lines until `done` holds or `limit` passes.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (done()) return true;
      for (int i = 0; i < 64; ++i) {
        auto line = player_->read_line(100ms);
        if (!line) break;
        events_.push_back(*line);
      }
    }
    return done();
  }

  /// Stops the Player (SIGTERM, as the shell does) and waits for it, so that
  /// its latency log is written out; then the host.
  void stop() {
    for (int i = 0; i < 256; ++i) {
      auto line = player_->read_line(50ms);
      if (!line) break;
      events_.push_back(*line);
    }
    player_.reset();
    host_.reset();
  }

  std::size_t evidence_count() const { return lines_of(evidence() / "decoded" / "frames.jsonl").size(); }
  std::string trail() const {
    std::string out = "\nplayer events:\n";
    for (const auto& e : events_) out += e + "\n";
    const auto err = text_of(root_ / "player.err");
    out += "player stderr (end):\n" + err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
    return out;
  }

  fs::path evidence() const { return root_ / "evidence"; }
  fs::path latency_log() const { return root_ / "latency.csv"; }

  static inline int runs_ = 0;
  fs::path root_;
  std::optional<testing::Child> host_;
  std::optional<testing::Child> player_;
  std::vector<std::string> events_;
};

/// The stream trace lines of the Player (`stream_trace unix_us=… {text}`),
/// their texts in order.
std::vector<std::string> trace_texts(const std::string& err) {
  std::vector<std::string> texts;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("stream_trace unix_us=")) continue;
    const auto space = line.find(' ', 13);
    if (space != std::string::npos) texts.push_back(line.substr(space + 1));
  }
  return texts;
}

std::optional<std::uint32_t> decoded_unit(const std::string& text) {
  if (!text.starts_with("decoded frame=")) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(text.substr(14)));
}

/// The unit numbers of the stream trace lines that begin with `what`
/// ("decoded frame=", "retained frame=").
std::vector<std::uint32_t> traced_units(const std::string& err, std::string_view what) {
  std::vector<std::uint32_t> units;
  for (const auto& text : trace_texts(err)) {
    if (text.starts_with(what)) units.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(what.size()))));
  }
  return units;
}

TEST_F(VideoHostProgram, PicturesDecodeWithRisingFrameCodesAndOneLatencyLineEach) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_TRUE(run_until([&] { return evidence_count() >= kPictures && lines_of(latency_log()).size() > kPictures; },
                        150s))
      << evidence_count() << " evidence pictures, " << lines_of(latency_log()).size() << " log lines" << trail();
  stop();

  const auto pictures = read_evidence(evidence() / "decoded");
  ASSERT_EQ(pictures.size(), kPictures) << trail();
  EXPECT_TRUE(pictures.front().key) << "decoding starts at a key frame";
  // The frame code rises strictly from picture to picture, and with it the
  // unit number; both may start again only where the host rebuilt its capture
  // chain (a stalled worker on a loaded machine), at a key frame. On a loaded
  // machine the host's stream degrades (its rate falls, its worker stalls) and
  // a few pictures come without a readable code (blurred blocks, or a uniform
  // grey picture): those are let pass unread, up to a tenth of them.
  std::vector<std::uint32_t> codes, units;
  std::vector<bool> from_key, unit_from_key;
  std::size_t unread = 0;
  for (const auto& p : pictures) {
    units.push_back(p.unit);
    unit_from_key.push_back(p.key);
    if (!p.code) {
      ++unread;
      continue;
    }
    codes.push_back(*p.code);
    from_key.push_back(p.key);
  }
  EXPECT_LE(unread, std::size_t{kPictures} / 10);
  const auto restarts = ts::pattern_restarts(codes, from_key);
  ASSERT_TRUE(restarts) << restarts.error();
  EXPECT_LE(*restarts, 2u);
  const auto unit_restarts = ts::pattern_restarts(units, unit_from_key);
  ASSERT_TRUE(unit_restarts) << "unit numbers: " << unit_restarts.error();
  ::testing::Test::RecordProperty("unread_codes", static_cast<int>(unread));
  ::testing::Test::RecordProperty("restarts", static_cast<int>(*restarts));

  // The latency log: its header, then one line per presented picture once the
  // host's clock is known (before that no picture has a capture time here).
  // Off screen a line is written as the picture is presented. The stream
  // trace names every picture decoded and every one presented ("retained"):
  // a picture that a newer one replaced in the mailbox before the render
  // thread woke is decoded but never presented.
  const auto lines = lines_of(latency_log());
  ASSERT_GT(lines.size(), std::size_t{kPictures});
  EXPECT_EQ(lines.front(), latency::header);
  std::vector<std::uint32_t> logged;
  for (std::size_t n = 1; n < lines.size(); ++n) {
    SCOPED_TRACE(lines[n]);
    std::vector<std::string> fields;
    std::istringstream row(lines[n]);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 11u);
    const auto total = std::stoll(fields[9]);
    EXPECT_GE(total, 1);
    EXPECT_LE(total, 10'000'000);
    // The decode call's own time lies within the decode column's, which also
    // holds the wait before the call.
    const auto decoder = std::stoll(fields[10]);
    EXPECT_GE(decoder, 0);
    EXPECT_LE(decoder, std::stoll(fields[5]));
    EXPECT_EQ(fields[8], "-1") << "off-screen pictures have no glass time";
    logged.push_back(static_cast<std::uint32_t>(std::stoul(fields[0])));
  }
  const auto err = text_of(root_ / "player.err");
  const auto presented = traced_units(err, "retained frame=");
  const auto decoded = traced_units(err, "decoded frame=");
  // The lines are the presented pictures from the first one with a line on,
  // in order (the last picture presented may have lost its line to the stop).
  const auto first = std::find(presented.begin(), presented.end(), logged.front());
  ASSERT_NE(first, presented.end()) << "the first line's picture was never presented";
  const std::vector<std::uint32_t> since(first, presented.end());
  ASSERT_GE(since.size(), logged.size());
  EXPECT_LE(since.size() - logged.size(), 1u) << "presented pictures without a line";
  EXPECT_TRUE(std::equal(logged.begin(), logged.end(), since.begin())) << "one line per presented picture";
  // Pictures decoded after that first line's picture, and how many of them a
  // newer one replaced: the off-screen presenter still draws each picture
  // (with llvmpipe), which on a loaded machine takes longer than a frame.
  std::size_t decoded_after = 0;
  bool counting = false;
  for (const auto& text : trace_texts(err)) {
    if (!counting) {
      counting = text.starts_with(fmt::format("retained frame={} ", logged.front()));
    } else if (text.starts_with("decoded frame=")) {
      ++decoded_after;
    }
  }
  ::testing::Test::RecordProperty("latency_lines", static_cast<int>(logged.size()));
  ::testing::Test::RecordProperty("decoded_after_first_line", static_cast<int>(decoded_after));
  ::testing::Test::RecordProperty("replaced_before_presenting",
                                  static_cast<int>(decoded_after + 1 > since.size() ? decoded_after + 1 - since.size() : 0));
  EXPECT_GE(decoded_after + 1, since.size()) << "no picture is presented twice";
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << trail();
}

// Under loss the video thread asks for recovery: for the lost units to be
// invalidated (the host then encodes a recovery frame that leaves them out) or,
// when that does not come in time or a decode fails, for a key frame. With the
// host's parity most losses are repaired and requests come seldom: tens of
// seconds apart is usual.
TEST_F(VideoHostProgram, UnderLossTheThreadAsksForRecoveryAndDecodingResumes) {
  ASSERT_NO_FATAL_FAILURE(start({"--impair", "loss=5%"}));
  // A request made after pictures were decoded (a loss in the stream, not the
  // start), and a picture decoded after what the request gave up.
  struct Seen {
    std::optional<std::string> request;
    std::optional<std::uint32_t> given_up;  ///< the last unit the request gives up
    std::optional<std::uint32_t> resumed;   ///< a unit decoded after it
  };
  const auto seen = [&] {
    Seen s;
    std::optional<std::uint32_t> last_decoded;
    for (const auto& text : trace_texts(text_of(root_ / "player.err"))) {
      if (const auto unit = decoded_unit(text)) {
        if (s.given_up && *unit > *s.given_up && !s.resumed) s.resumed = unit;
        last_decoded = unit;
        continue;
      }
      if (s.request || !last_decoded || !text.starts_with("recovery ")) continue;
      if (text.find("request=Keyframe") != std::string::npos) {
        s.request = text;
        s.given_up = last_decoded;
      } else if (const auto last = text.find("last: "); text.find("request=Invalidate") != std::string::npos &&
                                                        last != std::string::npos) {
        s.request = text;
        s.given_up = static_cast<std::uint32_t>(std::stoul(text.substr(last + 6)));
      }
    }
    return s;
  };
  ASSERT_TRUE(run_until([&] { return seen().resumed.has_value(); }, 120s)) << trail();
  stop();
  const auto s = seen();
  ASSERT_TRUE(s.request.has_value());
  ASSERT_TRUE(s.resumed.has_value());
  EXPECT_GT(*s.resumed, *s.given_up) << *s.request;
  ::testing::Test::RecordProperty("request", *s.request);

  // Whatever was decoded under loss is the pattern, in order.
  const auto pictures = read_evidence(evidence() / "decoded");
  ASSERT_GE(pictures.size(), 2u);
  std::vector<std::uint32_t> codes;
  std::vector<bool> from_key;
  for (const auto& p : pictures) {
    ASSERT_TRUE(p.code.has_value()) << "unit " << p.unit;
    codes.push_back(*p.code);
    from_key.push_back(p.key);
  }
  const auto restarts = ts::pattern_restarts(codes, from_key);
  EXPECT_TRUE(restarts) << restarts.error();
  EXPECT_EQ(text_of(root_ / "player.err").find("AddressSanitizer"), std::string::npos) << trail();
}

}  // namespace
}  // namespace brindlet_player
