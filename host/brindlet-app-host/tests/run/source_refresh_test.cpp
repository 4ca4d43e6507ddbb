// The shared-source refresh task over scripted platform answers: what reaches
// the pump's pending shape, and when the pump is woken.
#include "brindlet_app_host/run/source_refresh.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace {

using namespace brindlet_app_host;
using namespace std::chrono_literals;

platform::SourceInfo source_refresh_sized(std::uint8_t kind, std::int64_t w, std::int64_t h) {
  platform::SourceInfo info;
  info.entry.id = kind == 1 ? "window:7" : "display:1";
  info.entry.kind = kind;
  info.entry.width = w;
  info.entry.height = h;
  return info;
}

struct SourceRefreshRig {
  boost::asio::io_context io;
  std::shared_ptr<run::TaskSet> set = std::make_shared<run::TaskSet>(io.get_executor());
  std::shared_ptr<run::WakeUp> wake = std::make_shared<run::WakeUp>(io.get_executor());
  pump::ProgramState state;
  std::vector<std::optional<platform::SourceInfo>> answers;
  std::size_t asked = 0;
  int wakes = 0;

  SourceRefreshRig() {
    set->raise_on_abort(wake);
    // Counts the pump's wake-ups as the pump task would take them.
    boost::asio::co_spawn(
        io,
        [this]() -> boost::asio::awaitable<void> {
          for (;;) {
            co_await wake->wait();
            if (set->aborted()) co_return;
            ++wakes;
          }
        },
        boost::asio::detached);
    run::SourceQuery query = [this](const platform::SourceInfo&)
        -> boost::asio::awaitable<std::optional<platform::SourceInfo>> {
      const auto at = asked++;
      if (at < answers.size()) co_return answers[at];
      co_return std::nullopt;
    };
    set->spawn([this, query] { return run::source_refresh_task(set, state, query, wake, 20ms); });
  }
  // Runs until the `ticks` scripted answers were handled: one more query has
  // come (a tick handles its answer before it sleeps, and a wake-up it raised
  // is taken before the next tick's timer fires), or a loaded machine's limit.
  void run_ticks(std::size_t ticks) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (asked <= ticks && std::chrono::steady_clock::now() < limit) io.run_for(10ms);
  }
  void end() {
    set->abort();
    io.run_for(200ms);
  }
};

TEST(SourceRefresh, DisplaysAreFollowedAtOnceAndWindowsOnceTwoTicksAgree) {
  using Answers = std::vector<std::optional<platform::SourceInfo>>;
  struct Case {
    const char* name;
    platform::SourceInfo shared;
    Answers answers;
    std::optional<platform::SourceInfo> pending;
  };
  const Case cases[] = {
      {"a display's new size", source_refresh_sized(0, 1920, 1080), {source_refresh_sized(0, 2560, 1440)}, source_refresh_sized(0, 2560, 1440)},
      {"a display as it was", source_refresh_sized(0, 1920, 1080), {source_refresh_sized(0, 1920, 1080), source_refresh_sized(0, 1920, 1080)}, std::nullopt},
      {"a window being resized", source_refresh_sized(1, 640, 480), {source_refresh_sized(1, 800, 600), source_refresh_sized(1, 810, 600), source_refresh_sized(1, 820, 600)},
       std::nullopt},
      {"a window that held still", source_refresh_sized(1, 640, 480), {source_refresh_sized(1, 800, 600), source_refresh_sized(1, 800, 600)}, source_refresh_sized(1, 800, 600)},
      {"a window back to its size between", source_refresh_sized(1, 640, 480),
       {source_refresh_sized(1, 800, 600), source_refresh_sized(1, 640, 480), source_refresh_sized(1, 800, 600)}, std::nullopt},
      {"no answer", source_refresh_sized(0, 1920, 1080), {std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceRefreshRig rig;
    rig.state.record.shared = c.shared;
    rig.answers = c.answers;
    rig.run_ticks(c.answers.size());
    {
      std::lock_guard lock(rig.state.mutex);
      EXPECT_EQ(rig.state.record.pending_shape, c.pending);
      // The shared source is the pump's to replace.
      EXPECT_EQ(rig.state.record.shared, c.shared);
    }
    EXPECT_EQ(rig.wakes, c.pending ? 1 : 0);
    rig.end();
  }
}

TEST(SourceRefresh, NothingSharedAsksNothingAndTheTaskEndsWithItsSet) {
  SourceRefreshRig rig;
  rig.io.run_for(300ms);
  EXPECT_EQ(rig.asked, 0u);
  rig.end();
  EXPECT_EQ(rig.set->running(), 0u);
  EXPECT_EQ(rig.wakes, 0);
}

}  // namespace
