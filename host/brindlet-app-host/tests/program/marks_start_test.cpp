#include "brindlet_app_host/program/marks_start.hpp"

#include "brindlet_app_host/platform/excluded_windows.hpp"
#include "brindlet_app_host/program/rewind_keeper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlet_app_host {
namespace {

class NullHub final : public MarksHub {
 public:
  void set_person(std::string_view, std::string_view, std::string_view) override {}
  std::optional<std::uint8_t> slot_for(std::string_view, std::string_view) override { return std::nullopt; }
  void clear_person(std::uint64_t, std::uint8_t, std::uint64_t) override {}
  void send_all() override {}
  void replay_rewind(std::uint64_t, std::uint64_t, std::uint64_t) override {}
  void back_to_live() override {}
};

class FakeOverlayService final : public MarksOverlayService {
 public:
  std::shared_ptr<MarksHub> make_hub(std::shared_ptr<brindlet_marks::MarksRecordSink> records,
                                     std::function<void()> wake) override {
    calls.push_back("hub");
    hub_records = std::move(records);
    hub_wake = std::move(wake);
    hub = std::make_shared<NullHub>();
    return hub;
  }
  void start(platform::MarksOverlay& overlay, std::shared_ptr<MarksHub> given, std::uint32_t width,
             std::uint32_t height, std::shared_ptr<OverlaySink<MarkMessage>> inbox) override {
    calls.push_back("start " + std::to_string(width) + "x" + std::to_string(height));
    started_on = &overlay;
    started_hub = std::move(given);
    started_inbox = std::move(inbox);
  }
  std::expected<void, std::string> register_draw_keys() override {
    calls.push_back("keys");
    if (keys_fail) return std::unexpected(std::string("no hot keys here"));
    return {};
  }

  std::vector<std::string> calls;
  bool keys_fail = false;
  std::shared_ptr<MarksHub> hub;
  std::shared_ptr<brindlet_marks::MarksRecordSink> hub_records;
  std::function<void()> hub_wake;
  platform::MarksOverlay* started_on = nullptr;
  std::shared_ptr<MarksHub> started_hub;
  std::shared_ptr<OverlaySink<MarkMessage>> started_inbox;
};

TEST(StartMarks, NothingWithoutAnOverlayOrItsService) {
  platform::ExcludedWindows excluded;
  platform::MainLoop loop;
  platform::MarksOverlayRecorder overlay(loop, excluded, false, nullptr);
  FakeOverlayService service;
  EXPECT_FALSE(start_marks(nullptr, &service, nullptr, [] {}, 1920, 1080));
  EXPECT_FALSE(start_marks(&overlay, nullptr, nullptr, [] {}, 1920, 1080));
  EXPECT_TRUE(service.calls.empty());
}

TEST(StartMarks, MakesTheHubStartsTheOverlayAndGoesOnWithoutItsDrawKeys) {
  for (const bool keys_fail : {false, true}) {
    platform::ExcludedWindows excluded;
    platform::MainLoop loop;
    platform::MarksOverlayRecorder overlay(loop, excluded, false, nullptr);
    FakeOverlayService service;
    service.keys_fail = keys_fail;
    std::shared_ptr<brindlet_marks::MarksRecordSink> records =
        std::make_shared<KeeperMarksRecords>(std::make_shared<brindlet_rewind::Rewind>(0));
    int wakes = 0;
    const auto parts = start_marks(&overlay, &service, records, [&] { ++wakes; }, 2560, 1440);
    ASSERT_TRUE(parts) << keys_fail;
    EXPECT_EQ(service.calls, (std::vector<std::string>{"hub", "start 2560x1440", "keys"})) << keys_fail;
    EXPECT_EQ(service.hub_records, records) << "the hub replays the kept records";
    EXPECT_EQ(parts->hub, service.hub);
    EXPECT_EQ(service.started_hub, service.hub);
    EXPECT_EQ(service.started_on, &overlay);
    ASSERT_EQ(service.started_inbox, parts->inbox);
    // What the overlay hands in wakes the program's side and is there to take.
    service.started_inbox->mark_message(MarkMessage{{1, 2}});
    service.hub_wake();
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(parts->inbox->take().messages, (std::vector<MarkMessage>{MarkMessage{{1, 2}}}));
  }
}

}  // namespace
}  // namespace brindlet_app_host
