// The ALSA capture against ALSA configurations of the test's own that need no
// sound card: the file plugin over the null device, whose capture reads a
// fixture file (and does so as fast as it is asked, not in real time).
#include "brindlet_audio_mac/alsa_capture.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <brindlet_media/clock.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace brindlet_audio_mac {
namespace {

namespace bp = brindlet_pipeline;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Sets an environment variable for the test's length.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

/// 1 s of stereo at 48 kHz: a 1 kHz tone on the left at half scale, its
/// inverse at a quarter on the right, so a swap or a mix shows.
std::vector<float> tone_frames() {
  std::vector<float> samples;
  for (int i = 0; i < 48000; ++i) {
    const auto v = static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 48000.0));
    samples.push_back(0.5f * v);
    samples.push_back(-0.25f * v);
  }
  return samples;
}

class AlsaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / fmt::format("brindlet-alsa-{}-{}", getpid(), counter_++);
    fs::create_directories(folder_);
    tone_ = tone_frames();
    std::ofstream(folder_ / "tone.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(tone_.data()), static_cast<std::streamsize>(tone_.size() * 4));
    // The same tone as 16-bit samples, and what those read back as.
    std::vector<std::int16_t> s16;
    for (float v : tone_) {
      s16.push_back(static_cast<std::int16_t>(std::lround(v * 32767.0f)));
      tone16_.push_back(static_cast<float>(s16.back()) / 32768.0f);
    }
    std::ofstream(folder_ / "tone.s16", std::ios::binary)
        .write(reinterpret_cast<const char*>(s16.data()), static_cast<std::streamsize>(s16.size() * 2));
    // "s16" offers only integer samples (the linear plugin's side takes no
    // floats) over a file of 16-bit ones.
    std::ofstream(folder_ / "asound.conf") << fmt::format(
        "pcm.!default {{ type file; slave.pcm null; file \"/dev/null\"; infile \"{0}/tone.f32\"; format raw }}\n"
        "pcm.s16file {{ type file; slave.pcm null; file \"/dev/null\"; infile \"{0}/tone.s16\"; format raw }}\n"
        "pcm.s16 {{ type linear; slave {{ pcm s16file; format S16_LE }} }}\n"
        "pcm.null {{ type null }}\n"
        "pcm.silent {{ type pulse; server \"unix:{0}/silent.sock\" }}\n"
        "pcm.refused {{ type pulse; server \"unix:{0}/nobody.sock\" }}\n",
        folder_.string());
    std::ofstream(folder_ / "empty.conf") << "\n";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path folder_;
  std::vector<float> tone_;
  std::vector<float> tone16_;
  static inline int counter_ = 0;
};

/// Waits until the capture filled `ring` (it has dropped a chunk), stops it and
/// takes everything the ring holds.
std::vector<float> drain_full(std::unique_ptr<CaptureHandle> capture, CaptureRing& ring,
                              std::vector<std::uint64_t>* times) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (ring.dropped() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  capture.reset();
  std::vector<float> samples;
  while (auto chunk = ring.front()) {
    samples.insert(samples.end(), chunk->samples.begin(), chunk->samples.end());
    if (times) times->push_back(chunk->time_us);
    ring.pop();
  }
  return samples;
}

TEST_F(AlsaFixture, ADevicesSoundArrivesInTheRingAsFloatsAtItsFormat) {
  ScopedEnv config("ALSA_CONFIG_PATH", (folder_ / "asound.conf").string());
  struct Case {
    const char* device;
    const std::vector<float>* expected;
  };
  for (const Case& c : {Case{"default", &tone_}, Case{"s16", &tone16_}}) {
    std::shared_ptr<CaptureRing> ring;
    std::uint32_t channels = 0, rate = 0;
    const auto begun = brindlet_media::now_us();
    auto capture = AlsaCapture::start(
        [&](std::uint32_t ch, std::uint32_t r) {
          channels = ch;
          rate = r;
          return ring = CaptureRing::create(ch, r);
        },
        {c.device, 5s});
    ASSERT_TRUE(capture) << c.device << ": " << capture.error();
    ASSERT_TRUE(ring) << c.device;
    EXPECT_EQ(channels, 2u) << c.device;
    EXPECT_EQ(rate, 48000u) << c.device;
    std::vector<std::uint64_t> times;
    const auto heard = drain_full(std::move(*capture), *ring, &times);
    // The ring keeps the first chunks the device gave: the file's start, sample
    // for sample, left and right in their places.
    ASSERT_GE(heard.size(), 8u * 480 * 2) << c.device;
    ASSERT_LE(heard.size(), c.expected->size());
    for (std::size_t i = 0; i < heard.size(); ++i) {
      ASSERT_EQ(heard[i], (*c.expected)[i]) << c.device << " at sample " << i;
    }
    // Times are on the media clock, about when the device gave the chunk (this
    // device gives them faster than real time, so they are not in real order).
    const auto end = brindlet_media::now_us();
    for (const auto t : times) {
      EXPECT_GE(t + 500'000, begun) << c.device;
      EXPECT_LE(t, end + 100'000) << c.device;
    }
    EXPECT_FALSE(ring->stopped()) << c.device;
  }
}

TEST_F(AlsaFixture, AnOpenThatNeverAnswersEndsAtTheLimit) {
  // A sound server that takes the connection and never answers: ALSA's pulse
  // plugin would wait for it for ever.
  const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto path = (folder_ / "silent.sock").string();
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  ScopedEnv config("ALSA_CONFIG_PATH", (folder_ / "asound.conf").string());
  const auto make = [](std::uint32_t ch, std::uint32_t r) { return CaptureRing::create(ch, r); };
  {
    // Without the plugin there is nothing to wait on: a server nobody listens
    // at must be refused at once for the case below to mean anything.
    auto refused = AlsaCapture::start(make, {"refused", 5s});
    ASSERT_FALSE(refused);
    if (refused.error() != "ALSA: open refused: Connection refused") {
      ::close(server);
      GTEST_SKIP() << "no ALSA pulse plugin: " << refused.error();
    }
  }
  const auto begun = std::chrono::steady_clock::now();
  auto capture = AlsaCapture::start(make, {"silent", 300ms});
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "ALSA: silent did not open within 300 ms");
  EXPECT_LT(took, 2s);
  // Closing the server ends the late open; its thread closes what it got.
  ::close(server);
}

/// The real choice with no PulseAudio server: the ALSA device is taken, or,
/// without one, both reasons are logged and the run fails as a changed endpoint.
TEST_F(AlsaFixture, WithoutASoundServerTheChoiceTakesTheAlsaDeviceOrLogsBothReasons) {
  ScopedEnv pulse("PULSE_SERVER", "unix:/nonexistent/brindlet/pa.sock");
  struct Case {
    const char* config;
    bool captures;
  };
  for (const Case& c : {Case{"asound.conf", true}, Case{"empty.conf", false}}) {
    ScopedEnv config("ALSA_CONFIG_PATH", (folder_ / c.config).string());
    std::ostringstream log;
    auto logger = std::make_shared<spdlog::logger>("audio", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    spdlog::register_logger(logger);
    auto source = choose_system_source();
    spdlog::drop("audio");
    if (!c.captures) {
      ASSERT_FALSE(source) << c.config;
      EXPECT_TRUE(std::holds_alternative<bp::AudioError::EndpointChanged>(source.error().value));
      EXPECT_NE(log.str().find("PulseAudio: connect: "), std::string::npos) << log.str();
      EXPECT_NE(log.str().find("; ALSA: open default: "), std::string::npos) << log.str();
      continue;
    }
    ASSERT_TRUE(source) << c.config << ": " << bp::audio_error_text(source.error()) << log.str();
    EXPECT_EQ(log.str(), "") << "a capture that starts logs nothing";
    // The first captured block is the file's first 480 frames.
    std::optional<std::vector<float>> first;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!first && std::chrono::steady_clock::now() < until) {
      auto r = (*source)->read(50ms);
      ASSERT_TRUE(r) << bp::audio_error_text(r.error());
      if (*r && !(*r)->filled) first.emplace((*r)->samples.begin(), (*r)->samples.end());
    }
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 960u);
    for (std::size_t i = 0; i < first->size(); ++i) ASSERT_EQ((*first)[i], tone_[i]) << "sample " << i;
  }
}

}  // namespace
}  // namespace brindlet_audio_mac
