// A host that stops ends every person's row with host_ended in the real model
// service: each is told, the rows go, and the sessions are queued to end.
#include "brindlet_app_host/run/end_people.hpp"

#include <brindlet_model/host/inbox.hpp>

#include <gtest/gtest.h>

namespace {

using namespace brindlet_app_host;
namespace bm = brindlet_model;

// The model service with `session.ended` kept in the moment store, so that
// what each person was told can be read back.
struct Model {
  HostModelService service;
  bm::MemoryInboxStore* store = nullptr;
  Model() {
    auto kept = std::make_unique<bm::MemoryInboxStore>();
    store = kept.get();
    service.host().model = bm::Model(std::move(kept));
    brindlet_model::DomainSpec spec;
    spec.name = "session";
    spec.moments = {{"session.ended", true}};
    service.host().model.register_domain(std::move(spec));
  }
  void add(std::string id, bm::CameBy came_by) {
    auto& state = service.host();
    service.status().people[id] = {};
    state.people.push_back(bm::PersonRow{.id = std::move(id), .name = "n", .came_by = came_by});
  }
};

TEST(EndPeople, EveryRowEndsWithHostEndedInRowOrder) {
  Model m;
  auto& state = m.service.host();
  state.view_link.address = "https://link";
  state.view_link.viewers = 1;
  m.add("p-b", bm::CameBy::Friend);
  m.add("p-a", bm::CameBy::Link);
  state.kept_sessions.emplace("p-gone", bm::SessionEntry{"p-gone"});  // one whose person has left already stays

  const auto ids = run::end_people_at_stop(m.service, 1'700'000'000'000);

  EXPECT_EQ(ids, (std::vector<std::string>{"p-b", "p-a"}));
  EXPECT_TRUE(state.people.empty());
  EXPECT_EQ(state.kept_sessions.size(), 3u);
  EXPECT_EQ(state.kept_sessions.at("p-gone"), bm::SessionEntry{"p-gone"});
  EXPECT_EQ(state.view_link.viewers, 0u);
  EXPECT_TRUE(m.service.status().people.empty());
  EXPECT_EQ(m.service.status().host_changes, 1u);
  // The flush handed the outcome over to the program.
  EXPECT_TRUE(state.outcomes.empty());
  const auto& handed = m.service.core()->handed_outcomes();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed.front(), bm::Outcome(bm::outcome::EndSessions{{"p-b", "p-a"}, bm::EndReason::HostEnded}));
  bm::Map code;
  code.emplace("code", bm::Value("host_ended"));
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const auto told = m.store->pending(id);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].kind, "session.ended");
    EXPECT_EQ(told[0].at, 1'700'000'000'000);
    EXPECT_EQ(told[0].data, bm::Value(code));
    // Each viewer reads why in its own row until its session closes.
    ASSERT_TRUE(state.kept_sessions.contains(id));
    EXPECT_EQ(state.kept_sessions.at(id).phase, bm::SessionPhase::ended("host_ended"));
    EXPECT_EQ(state.kept_sessions.at(id).phase.to_value(),
              bm::Value(bm::Map{{"code", bm::Value("host_ended")}, {"kind", bm::Value("ended")}}));
  }
  // The mutex is free again for the steps after.
  EXPECT_TRUE(m.service.mutex().try_lock());
  m.service.mutex().unlock();
}

TEST(EndPeople, NobodyConnectedQueuesNothingButStillRefreshes) {
  Model m;
  EXPECT_TRUE(run::end_people_at_stop(m.service, 5).empty());
  EXPECT_TRUE(m.service.host().outcomes.empty());
  EXPECT_TRUE(m.service.core()->handed_outcomes().empty());
  EXPECT_EQ(m.service.status().host_changes, 1u);
}

}  // namespace
