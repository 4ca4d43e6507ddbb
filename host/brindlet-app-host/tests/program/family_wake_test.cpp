// The families' event notices wake the pump: a sound pipeline that queues an
// event (its start) brings a pump pass at once, and that pass drains the event,
// with nothing else raising the pump's wake-up.
#include "brindlet_app_host/program/families.hpp"
#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/pump/table_tracks.hpp"
#include "brindlet_app_host/run/pump.hpp"

#include "brindlet_pipeline/gate.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include "support/run_one.hpp"

namespace brindlet_app_host {
namespace {

namespace bp = brindlet_pipeline;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool run_until(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return test_support::run_one_until(io, done, limit);
}

// The pump's core step, as far as this test needs it: drain the table and note
// the sound's events and when they were seen.
class DrainingPass final : public run::PumpPass {
 public:
  explicit DrainingPass(pump::TableTracks& tracks) : tracks_(tracks) {}
  void run_pass() override {
    ++passes;
    for (const auto& event : tracks_.poll_events()) {
      const auto* t = std::get_if<bp::track_event::Track>(&event);
      const auto* p = t ? std::get_if<bp::family_event::Pipeline>(&t->event) : nullptr;
      if (p == nullptr || p->track.text() != "audio") continue;
      if (sound_events++ == 0) first_seen = Clock::now();
    }
  }
  int passes = 0;
  int sound_events = 0;
  Clock::time_point first_seen;

 private:
  pump::TableTracks& tracks_;
};

class QuietAudio final : public bp::AudioSender {
 public:
  std::expected<void, bp::OutletError> send(const bp::RingItem&, std::uint32_t) override { return {}; }
};

TEST(FamilyWake, APipelineEventWakesThePumpPassThatDrainsIt) {
  boost::asio::io_context io;
  auto set = std::make_shared<run::TaskSet>(io.get_executor());
  auto wake = std::make_shared<run::WakeUp>(io.get_executor());
  auto watchdog = std::make_shared<run::WakeUp>(io.get_executor());
  auto progress = std::make_shared<run::PumpProgress>();

  FamilyInputs in;
  in.tiers = std::make_shared<bp::SharedTiers>();
  in.sound = std::make_shared<bp::SharedAudioSettings>(bp::ChainConfig{{}, 96000, false});
  in.cursor = std::make_shared<bp::CursorState>();
  in.model = std::make_shared<HostModelService>();
  in.wake = std::make_shared<FamilyWake>();
  // As the program does once its pump runs.
  in.wake->set_target([wake] { wake->raise(); });
  std::mutex mutex;
  bp::Tracks table(std::make_shared<bp::TrackGate>());
  ASSERT_TRUE(register_families(table, build_families(in)));
  pump::TableTracks tracks(mutex, table);
  auto pass = std::make_shared<DrainingPass>(tracks);
  set->raise_on_abort(wake);
  set->spawn([=] { return run::pump_task(set, wake, watchdog, progress, pass); });

  run_until(io, [] { return false; }, 300ms);
  ASSERT_EQ(pass->passes, 0) << "nothing has woken the pump yet";

  const auto sound = bp::TrackName::parse("audio").value();
  const auto opened_at = Clock::now();
  {
    std::lock_guard lock(mutex);
    auto& family = *table.families().find(std::string("audio"))->second;
    const bp::SessionRights rights{std::nullopt, bp::SessionId{1}, 0x02, bp::Role::viewer};
    ASSERT_TRUE(family.open(rights, sound, bp::Outlet(std::make_unique<QuietAudio>())));
  }
  // Generous for a loaded machine: without the notice no pass would come at all.
  ASSERT_TRUE(run_until(io, [&] { return pass->sound_events > 0; }, 20s))
      << "the sound's start did not wake the pump (" << pass->passes << " passes)";
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(pass->first_seen - opened_at);
  RecordProperty("wake_ms", static_cast<int>(waited.count()));

  in.wake->set_target({});
  {
    std::lock_guard lock(mutex);
    table.families().find(std::string("audio"))->second->close(bp::SessionId{1}, sound);
  }
  set->abort();
  run_until(io, [&] { return set->running() == 0; }, 20s);
}

}  // namespace
}  // namespace brindlet_app_host
