// Viewer sessions over the host's model service: the people rows and the view
// link's count follow arrivals and departures, and a remembered clipboard
// switch comes back with a rights change for the program.
#include "brindlet_app_host/session/service_model.hpp"

#include <gtest/gtest.h>

namespace brindlet_app_host::session {
namespace {

namespace bm = brindlet_model;

PersonRow row(std::string id, bm::CameBy came_by, std::string name = "Ada") {
  PersonRow r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.came_by = came_by;
  r.level = bm::Level::Controller;
  r.arrived_at = 1000;
  return r;
}

// The helpers lock the service's mutex themselves, so tests call them, like the model's own
// methods, outside their locked blocks. The service is declared before the model because the model
// is built from it.
struct ServiceModelTest : ::testing::Test {
  std::shared_ptr<HostModelService> service = std::make_shared<HostModelService>();
  ServiceModel model{service, [] { return bm::Scope::Everyone; }};

  std::vector<std::string> ids() {
    std::lock_guard lock(service->mutex());
    std::vector<std::string> out;
    for (const auto& p : service->host().people) out.push_back(p.id);
    return out;
  }
  std::uint32_t viewers() {
    std::lock_guard lock(service->mutex());
    return service->host().view_link.viewers;
  }
};

TEST_F(ServiceModelTest, ArrivalsReplaceTheirRowAndCountLinkViewersWhileALinkExists) {
  {
    // The arrivals below need both: a kept entry for p1 to be dropped, and a link address so that
    // link viewers are counted.
    std::lock_guard lock(service->mutex());
    service->host().kept_sessions["p1"] = bm::SessionEntry{"p1"};
    service->host().view_link.address = "https://example.test/v/1";
  }
  model.arrive(row("p1", bm::CameBy::Friend));
  model.arrive(row("l1", bm::CameBy::Link));
  // The same id arrives again under a new name: the people stay p1, l1 in that order, and the
  // count stays 1 because only l1 came by the link.
  model.arrive(row("p1", bm::CameBy::Friend, "Ada L."));
  EXPECT_EQ(ids(), (std::vector<std::string>{"p1", "l1"}));
  EXPECT_EQ(model.person("p1")->name, "Ada L.");
  EXPECT_EQ(model.person("p1")->level, bm::Level::Controller);
  EXPECT_EQ(viewers(), 1u);
  {
    std::lock_guard lock(service->mutex());
    EXPECT_FALSE(service->host().kept_sessions.contains("p1")) << "an arrival drops the kept session entry";
  }

  model.leave("l1", 2000);
  // An id without a row changes nothing; the unsigned count goes from 1 to 0 through l1 alone and
  // must not wrap below it.
  model.leave("nobody", 2000);
  EXPECT_EQ(ids(), std::vector<std::string>{"p1"});
  EXPECT_EQ(viewers(), 0u);
  EXPECT_FALSE(model.person("l1"));

  // Without a view link nobody is counted.
  {
    std::lock_guard lock(service->mutex());
    service->host().view_link = bm::ViewLink{};
  }
  model.arrive(row("l2", bm::CameBy::Link));
  EXPECT_EQ(viewers(), 0u);
}

TEST_F(ServiceModelTest, ARestoredClipboardSwitchSetsTheRowAndQueuesTheRightsOfAPersonPresent) {
  model.arrive(row("p1", bm::CameBy::Friend));
  model.restore_clipboard_switch("p1", true);
  // Nobody with this id is present, so the single outcome expected below also shows that an absent
  // person queues nothing.
  model.restore_clipboard_switch("gone", true);
  EXPECT_TRUE(model.person("p1")->clipboard);
  // Taken only after the last model call and held to the end, since the outcomes are read by
  // reference.
  std::lock_guard lock(service->mutex());
  // The flush handed the outcome over to the program.
  EXPECT_TRUE(service->host().outcomes.empty());
  const auto& outcomes = service->core()->handed_outcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes.front(), bm::Outcome(bm::outcome::PersonRights{"p1", bm::Level::Controller, false, false}));
}

}  // namespace
}  // namespace brindlet_app_host::session
