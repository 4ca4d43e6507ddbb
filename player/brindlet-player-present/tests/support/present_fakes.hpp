// Stand-ins for what the presenter drives: a scripted window surface and its
// textures, a clock that only moves when told, and recorders of what the
// presenter reports and sends to the layer. Only for tests.
#pragma once

#include <brindlet_player_present/glass.hpp>
#include <brindlet_player_present/presenter.hpp>
#include <brindlet_player_present/render_shared.hpp>
#include <brindlet_player_present/surface.hpp>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace brindlet_player_present::testing {

/// A surface offering what the test says; counts configurations.
class FakeSurface final : public Surface {
 public:
  SurfaceCapabilities offered{{SurfaceFormat::Bgra8Unorm, SurfaceFormat::Rgba16Float, SurfaceFormat::Rgb10a2Unorm},
                              {SwapMode::Fifo, SwapMode::Immediate},
                              {}};
  DisplayReport report;
  std::vector<SurfaceConfiguration> configured;

  SurfaceCapabilities capabilities() override { return offered; }
  std::expected<void, std::string> configure(const SurfaceConfiguration& configuration) override {
    configured.push_back(configuration);
    return {};
  }
  DisplayReport display() override { return report; }

  /// An extended-range display whose surface offers PQ in both HDR formats,
  /// half float first.
  void make_hdr() {
    report.edr_potential = 4.0;
    offered.pq_formats = {SurfaceFormat::Bgra8Unorm, SurfaceFormat::Rgba16Float, SurfaceFormat::Rgb10a2Unorm};
  }
};

class FakeHdrSink final : public HdrSink, public HdrMetadataSink {
 public:
  std::vector<bool> switches;
  std::vector<LayerMetadata> metadata;
  void set_layer_hdr(bool on) override { switches.push_back(on); }
  void set_metadata(const LayerMetadata& m) override { metadata.push_back(m); }
};

/// Hands out framebuffers 1, 2, 3…, or the scripted outcomes first; a probe's
/// part too: the pending glass request is taken as a drawable would take it.
class FakeFrames final : public FrameSurface {
 public:
  std::deque<Outcome> script;
  std::vector<unsigned> acquired;
  std::vector<unsigned> presented;
  std::vector<std::optional<GlassRequest>> requests;

  Texture acquire() override {
    requests.push_back(Glass::take_pending());
    Outcome outcome = Outcome::success;
    if (!script.empty()) {
      outcome = script.front();
      script.pop_front();
    }
    const unsigned framebuffer = ++next_;
    if (outcome == Outcome::success || outcome == Outcome::suboptimal) acquired.push_back(framebuffer);
    return {outcome, framebuffer};
  }
  void present(unsigned framebuffer) override { presented.push_back(framebuffer); }

 private:
  unsigned next_ = 0;
};

/// Moves only when told; sleeping moves it to the deadline.
class FakeClock final : public PresentClock {
 public:
  Instant at{std::chrono::seconds(100)};
  std::vector<Instant> sleeps;
  Instant now() override { return at; }
  void sleep_until(Instant deadline) override {
    sleeps.push_back(deadline);
    if (deadline > at) at = deadline;
  }
};

class FakeReporter final : public RunReporter {
 public:
  struct Event {
    std::string code;
    std::string message;
  };
  std::vector<Event> errors;
  struct First {
    std::uint64_t elapsed_ms;
    std::uint64_t unix_us;
    bool offscreen;
  };
  std::vector<First> firsts;
  std::vector<std::string> milestones;
  std::vector<std::string> lines;

  void error_event(std::string_view code, std::string_view message) override {
    errors.push_back({std::string(code), std::string(message)});
  }
  void first_picture(std::uint64_t elapsed_ms, std::uint64_t unix_us, bool offscreen) override {
    firsts.push_back({elapsed_ms, unix_us, offscreen});
  }
  void milestone(std::string_view name) override { milestones.emplace_back(name); }
  void line(std::string_view text) override { lines.emplace_back(text); }
};

/// A probe that can (or cannot) turn the layer; counts how often it did.
class FakeProbe final : public GlassProbe {
 public:
  bool can = true;
  int turned = 0;
  bool make_probe() override {
    if (can && !is_probe_) {
      is_probe_ = true;
      ++turned;
    }
    return can;
  }

 private:
  bool is_probe_ = false;
};

/// What a presenter test drives around the presenter, beside its textures.
struct PresentRig {
  FakeSurface surface;
  FakeHdrSink hdr;
  FakeClock clock;
  FakeReporter reporter;
  FakeProbe probe;
  std::shared_ptr<RenderShared> shared = std::make_shared<RenderShared>();
};

}  // namespace brindlet_player_present::testing
