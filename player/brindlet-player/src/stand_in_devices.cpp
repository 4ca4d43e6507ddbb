// The start-up devices of this build. The decoder probe is the real one: it
// decodes one test picture per variant (or reads its stored record) and lists
// what passed. The presenter is built elsewhere; until it joins, these stand in:
// - the presenter draws nothing: it names itself "no presenter", reports no
//   HDR output and ignores the refresh rate and the glass;
// - the net thread holds what it was given and returns once the run's finish
//   flag is set, after reporting the session's end as `quit_requested` with
//   status 0; so a run reaches its window and its `connecting` line, never
//   connects, and ends cleanly on a quit, a close of the window, a
//   termination signal or `--close-after-ms`.
// The video and render threads are the real ones; without units they only
// redraw, through the presenter's picture side, which draws nothing.
#include <chrono>
#include <thread>

#include "brindlet_player/stream_run.hpp"
#include "brindlet_player_decode/probe.hpp"

namespace brindlet_player {
namespace {

using namespace std::chrono_literals;

// The probe never fails: a variant that does not decode is simply not listed.
ProbeOutcome hardware_probe(const std::filesystem::path& folder) {
  using brindlet_player_decode::DecoderCaps;
  return DecoderCaps::codec_cap(brindlet_player_decode::probe_decoders(folder));
}

class NoPresenter final : public StartPresenter {
 public:
  std::string adapter() const override { return "no presenter"; }
  std::string backend() const override { return "none"; }
  void set_refresh_rate(float) override {}
  HdrFacts hdr_facts() const override { return {}; }
  DisplayLight light() const override { return {}; }
  void attach_glass(const std::optional<std::filesystem::path>&) override {}
};

// Draws nothing and counts as off-screen, so that no surface is ever asked for.
class NoPictures final : public Presenter {
 public:
  bool offscreen() const override { return true; }
  bool reports_glass_times() const override { return false; }
  bool extended_range() const override { return false; }
  void prepare(StatsCounters&) override {}
  void draw_offscreen() override {}
  std::expected<Surface, PresentError> acquire(bool) override {
    return std::unexpected(PresentError{PresentError::Kind::Other, "no window surface"});
  }
  std::expected<PresentTimes, PresentError> present(Surface, const brindlet_player_decode::DecodedFrame*,
                                                    double) override {
    return std::unexpected(PresentError{PresentError::Kind::Other, "no window surface"});
  }
  void note_outcome(StatsCounters&, const PresentError&) override {}
  void first_picture() override {}
};

void wait_for_finish(const StatsCounters& shared) {
  while (!shared.finish.load()) std::this_thread::sleep_for(10ms);
}

}  // namespace

StartDevices default_start_devices() {
  StartDevices devices;
  devices.probe = hardware_probe;
  devices.presenter = [](SDL_Window*, Size, PresentMode) -> std::expected<std::unique_ptr<StartPresenter>, std::string> {
    return std::make_unique<NoPresenter>();
  };
  // A net thread told to finish reports the session's end, as the real one
  // does after leaving: a finish the Player asked for without a chosen end (a
  // closed window, a termination signal) ends the run only then.
  devices.net = [](NetThreadInputs inputs) {
    wait_for_finish(*inputs.shared);
    inputs.to_loop.send(LoopMessage{loop::Ended{NetEnd{"quit_requested", std::nullopt, std::nullopt, 0}}});
  };
  return devices;
}

std::shared_ptr<Presenter> StartPresenter::picture_presenter() { return std::make_shared<NoPictures>(); }

}  // namespace brindlet_player
