// The start-up devices of this build. The decoder probe is the real one: it
// decodes one test picture per variant (or reads its stored record) and lists
// what passed. The presenter is built elsewhere; until it joins, these stand in:
// - the presenter draws nothing: it names itself "no presenter", reports no
//   HDR output and ignores the refresh rate and the glass;
// - the net, video and render threads hold what they were given and return
//   once the run's finish flag is set, the net thread after reporting the
//   session's end as `quit_requested` with status 0; so a run reaches its
//   window and its `connecting` line, never connects, and ends cleanly on a
//   quit, a close of the window, a termination signal or `--close-after-ms`.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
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

void wait_for_finish(const StatsCounters& shared) {
  while (!shared.finish.load()) std::this_thread::sleep_for(10ms);
}

class EmptyLatencyLog final : public LatencyLog {
 public:
  void finish() override {}
};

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
  devices.video = [](std::shared_ptr<StatsCounters> shared) { wait_for_finish(*shared); };
  devices.render = [](std::shared_ptr<StatsCounters> shared) { wait_for_finish(*shared); };
  return devices;
}

std::expected<std::unique_ptr<LatencyLog>, std::string> open_latency_log(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  ::close(fd);
  return std::make_unique<EmptyLatencyLog>();
}

}  // namespace brindlet_player
