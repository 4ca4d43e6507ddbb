// The start-up devices of this build. The decoder probe is the real one: it
// decodes one test picture per variant (or reads its stored record) and lists
// what passed. The net thread is the real one (net/net_thread.hpp). The
// presenter is the GL one (gl_presenter.hpp).

#include "brindlet_player/gl_presenter.hpp"
#include "brindlet_player/net/net_thread.hpp"
#include "brindlet_player/stream_run.hpp"
#include "brindlet_player_decode/probe.hpp"

namespace brindlet_player {
namespace {

// The probe never fails: a variant that does not decode is simply not listed.
ProbeOutcome hardware_probe(const std::filesystem::path& folder) {
  return brindlet_player_decode::probe_decoders(folder);
}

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

InterfaceMaker& default_interface() {
  static InterfaceMaker maker;
  return maker;
}

}  // namespace

void set_default_interface(InterfaceMaker maker) { default_interface() = std::move(maker); }

StartDevices default_start_devices() {
  StartDevices devices;
  devices.probe = hardware_probe;
  devices.presenter = [](SDL_Window* window, Size pixels,
                         PresentMode mode) -> std::expected<std::unique_ptr<StartPresenter>, std::string> {
    return make_gl_presenter(window, pixels, mode);
  };
  devices.net = [](NetThreadInputs inputs) { net::run_net_thread(std::move(inputs)); };
  devices.interface = default_interface();
  return devices;
}

std::shared_ptr<Presenter> StartPresenter::picture_presenter() { return std::make_shared<NoPictures>(); }

}  // namespace brindlet_player
