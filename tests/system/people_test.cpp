// People as the owner meets them: three Players come by the owner's view link
// and are three people of their own in the owner's model; one leaves and is let
// go only after the visit's grace; a forged link ticket and a replayed owner's
// proof are refused at the door and never become a session.
#include "support/owner_tool.hpp"
#include "support/program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

namespace brindlet_system_test {
namespace {

using Clock = std::chrono::steady_clock;

// How long the host keeps a visit whose session closed before the person leaves.
constexpr auto kVisitGrace = 60s;

// The link's secret: the part of `<id>.<pin>.<secret>` after the last dot.
std::string secret_of(const std::string& ticket) { return ticket.substr(ticket.rfind('.') + 1); }

TEST(SystemPeople, ThreePlayersByTheLinkAreThreePeopleAndOneLeavesAfterTheGrace) {
  const auto folder = run_folder("people");
  OwnedHost owned(folder, {"--fixture"});
  ASSERT_TRUE(owned.start_owner()) << owned.why();
  EXPECT_EQ(owned.people(), "people 0");

  std::vector<std::unique_ptr<Program>> players;
  for (int i = 1; i <= 3; ++i) {
    const std::string name = "player" + std::to_string(i);
    players.push_back(std::make_unique<Program>(
        owned.player(name, folder, {"--evidence", (folder / (name + "-evidence")).string()})));
  }
  for (auto& player : players) ASSERT_TRUE(player->wait_event("connected", 120s)) << player->printed();

  // Three people, each by a key of their own that the link drew.
  ASSERT_TRUE(owned.owner().wait_text("\npeople 3 ", 60s)) << owned.owner_printed();
  const auto ids = owned.people_ids();
  ASSERT_EQ(ids.size(), 3u) << owned.people();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u) << owned.people();
  for (const auto& id : ids) EXPECT_TRUE(id.starts_with("l:")) << owned.people();
  EXPECT_NE(owned.people().find(ids[0] + ":link"), std::string::npos) << owned.people();

  // A forged ticket: the link's own with its secret's last character changed.
  std::string forged = owned.link().ticket;
  forged.back() = forged.back() == 'x' ? 'y' : 'x';
  {
    Program refused(owned.player("forged", folder, {"--close-after-end-ms", "0"}, forged));
    const auto error = refused.wait_event("error", 120s);
    ASSERT_TRUE(error) << refused.printed();
    EXPECT_EQ(error->value("message", ""), "not_admitted") << refused.printed();
    EXPECT_FALSE(refused.wait_event("connected", 1ms)) << refused.printed();
    EXPECT_TRUE(refused.wait(60s)) << refused.printed();
  }
  // A replayed owner's proof: the link tool run twice with one nonce; the
  // second run presents a proof the gate has seen.
  {
    const std::map<std::string, std::optional<std::string>> same_nonce{
        {"BRINDLET_VIEW_LINK_NONCE", "cmVwbGF5ZWQtbm9uY2UtMQ"}};
    Program first({"first-owner", {BRINDLET_VIEW_LINK_PROGRAM, (owned.data() / "shell.launch").string()},
                   folder.string() + "-owner", same_nonce});
    const auto first_status = first.wait(120s);
    ASSERT_TRUE(first_status) << "the first run did not end";
    ASSERT_EQ(*first_status, 0) << first.err();
    Program replayed({"replayed-owner", {BRINDLET_VIEW_LINK_PROGRAM, (owned.data() / "shell.launch").string()},
                      folder.string() + "-owner", same_nonce});
    const auto status = replayed.wait(120s);
    ASSERT_TRUE(status) << replayed.printed();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(replayed.err().find("the host refused the owner: not_admitted"), std::string::npos)
        << replayed.printed();
    EXPECT_EQ(replayed.out(), "");
  }
  // The host reported the refusal at its door (one report: the same kind and
  // reason again within the hour is not reported twice).
  std::string reports;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().parent_path().filename() != "queue") continue;
    std::ifstream in(entry.path());
    reports.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(reports.find(R"("program":"host")"), std::string::npos) << reports;
  EXPECT_NE(reports.find(R"("kind":"join_failed","reason":"not_admitted","step":"door")"), std::string::npos)
      << reports;
  // Neither reached a session: still the same three, nobody else joined.
  const std::string owner_out = owned.owner().out();
  EXPECT_EQ(owned.people_ids(), ids) << owned.owner_printed();
  std::size_t joined = 0;
  for (auto at = owner_out.find("moment person.joined "); at != std::string::npos;
       at = owner_out.find("moment person.joined ", at + 1)) {
    ++joined;
  }
  EXPECT_EQ(joined, 3u) << owned.owner_printed();

  // The first Player quits; its person is kept for the visit's grace, then leaves.
  const auto quit_at = Clock::now();
  // A loaded machine is slow to end a sanitized Player: a minute before it is killed.
  EXPECT_EQ(players[0]->stop(60s), 0) << players[0]->printed();
  // The grace runs from the quit, not from the end of a Player slow to exit:
  // the person stays until 5 s before it ends, whatever of it that slowness took.
  const auto kept_until = quit_at + kVisitGrace - 5s;
  if (const auto now = Clock::now(); now < kept_until) {
    EXPECT_FALSE(owned.owner().wait_text("moment person.left",
                                         std::chrono::duration_cast<std::chrono::milliseconds>(kept_until - now)))
        << owned.owner_printed();
  }
  ASSERT_TRUE(owned.owner().wait_text("moment person.left", 180s)) << owned.owner_printed();
  const auto after = Clock::now() - quit_at;
  EXPECT_GE(after, kVisitGrace - 1s);
  ASSERT_TRUE(owned.owner().wait_text("\npeople 2 ", 30s)) << owned.owner_printed();
  const std::string out = owned.owner().out();
  const auto left = out.substr(out.find("moment person.left ") + 19);
  const std::string left_id = left.substr(0, left.find('\n'));
  const auto rest = owned.people_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), left_id), ids.end()) << owned.owner_printed();
  EXPECT_EQ(std::find(rest.begin(), rest.end(), left_id), rest.end()) << owned.owner_printed();
  EXPECT_EQ(rest.size(), 2u) << owned.owner_printed();
  // The others kept watching.
  for (std::size_t i = 1; i < players.size(); ++i) {
    const auto seen = players[i]->events().size();
    EXPECT_TRUE(players[i]->wait_events([&](const std::vector<nlohmann::json>& events) { return events.size() > seen; },
                                        30s));
  }

  for (std::size_t i = 1; i < players.size(); ++i) EXPECT_EQ(players[i]->stop(60s), 0) << players[i]->printed();
  owned.owner().close_input();
  EXPECT_EQ(owned.owner().wait(60s), 0) << owned.owner_printed();
  EXPECT_EQ(owned.host().stop(60s), 0) << owned.host().printed();
  EXPECT_EQ(secret_sightings(folder, {secret_of(owned.link().ticket), secret_of(forged)}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace brindlet_system_test
