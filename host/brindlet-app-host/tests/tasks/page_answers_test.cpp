/*
 * Checks the answers given to a page: what a link's text leads to, which network an address
 * belongs to, whether a clip can be fetched and where reports go. Most link cases start from one
 * gate on which "L1.C1" is open and change a single thing, so each row shows one rule. FakeSources
 * and FakeClips supply names, gate and clips from memory, and the time is a constant, which lets
 * expiry be tested to the millisecond. The last test puts the same pieces together through
 * page_answers and calls the resulting functions.
 */
#include "brindlet_app_host/tasks/page_answers.hpp"

#include "page/page_server_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace brindlet_app_host::tasks;
using brindlet_model::ReachMode;
using brindlet_model::Scope;

constexpr std::int64_t page_answers_now = 1'700'000'000'000;

// The starting gate: computer C1, hosting for everyone, with link L1 valid for another 60 seconds
// and room for 3 admissions.
GateLinkView hosting_gate(ReachMode reach = ReachMode::Anywhere, std::int64_t admissions = 0) {
  return {.computer_id = "C1",
          .scope = Scope::Everyone,
          .link = GateLinkView::ViewLink{.id = "L1", .expires_at = page_answers_now + 60'000, .max = 3, .reach = reach},
          .link_admissions = admissions};
}

struct LinkCase {
  const char* what;
  std::string text;
  std::string from;
  GateLinkView gate;
  LinkState state;
  // Set for open and full only. An out_of_reach answer leaves it empty although the link was
  // recognised.
  std::optional<std::int64_t> max;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.what; }

class LinkDecisions : public ::testing::TestWithParam<LinkCase> {};

// Runs one row through decide_link. The sender's text address is classed first, because the
// decision works on the class and not on the address.
TEST_P(LinkDecisions, FirstRuleThatAppliesDecides) {
  const auto& c = GetParam();
  const auto d = decide_link(c.text, address_class_of(c.from), page_answers_now, c.gate);
  EXPECT_EQ(link_state_word(d.state), link_state_word(c.state));
  EXPECT_EQ(d.max, c.max);
  // These three states are reached only by a text that names the current link, so names_link must
  // be true for them and false for ended and not_hosting.
  const bool valid = c.state == LinkState::open || c.state == LinkState::full || c.state == LinkState::out_of_reach;
  EXPECT_EQ(d.names_link, valid);
}

// Takes the gate by value and returns the changed copy, so a row can alter one field inside its
// initializer.
GateLinkView page_answers_with(GateLinkView gate, auto change) {
  change(gate);
  return gate;
}

// Some rows pin the order of the rules. "only_me" has a wrong link id yet gives not_hosting, so
// hosting is judged before the id. Others pin limits: a link that expires now has ended while one
// that expires a millisecond later is open, and with a maximum of 3 the link is full at 3
// admissions but open at 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkDecisions,
    ::testing::Values(
        LinkCase{"no_dot", "L1C1", "127.0.0.1", hosting_gate(), LinkState::ended, {}},
        LinkCase{"empty", "", "127.0.0.1", hosting_gate(), LinkState::ended, {}},
        LinkCase{"other_computer", "L1.C2", "127.0.0.1", hosting_gate(), LinkState::ended, {}},
        LinkCase{"two_dots", "L1.C1.x", "127.0.0.1", hosting_gate(), LinkState::ended, {}},
        LinkCase{"only_me", "anything.C1", "127.0.0.1",
                 page_answers_with(hosting_gate(), [](auto& g) { g.scope = Scope::OnlyMe; }), LinkState::not_hosting, {}},
        LinkCase{"hosting_off_before_link_check", "L1.C1", "127.0.0.1",
                 page_answers_with(hosting_gate(), [](auto& g) { g.scope = Scope::Off; }), LinkState::not_hosting, {}},
        LinkCase{"no_view_link", "L1.C1", "127.0.0.1", page_answers_with(hosting_gate(), [](auto& g) { g.link.reset(); }),
                 LinkState::ended, {}},
        LinkCase{"other_link_id", "L2.C1", "127.0.0.1", hosting_gate(), LinkState::ended, {}},
        LinkCase{"expired_1ms_ago", "L1.C1", "127.0.0.1",
                 page_answers_with(hosting_gate(), [](auto& g) { g.link->expires_at = page_answers_now - 1; }), LinkState::ended, {}},
        LinkCase{"expires_now", "L1.C1", "127.0.0.1",
                 page_answers_with(hosting_gate(), [](auto& g) { g.link->expires_at = page_answers_now; }), LinkState::ended, {}},
        LinkCase{"expires_next_ms", "L1.C1", "127.0.0.1",
                 page_answers_with(hosting_gate(), [](auto& g) { g.link->expires_at = page_answers_now + 1; }), LinkState::open, 3},
        LinkCase{"full_at_max", "L1.C1", "8.8.8.8", hosting_gate(ReachMode::Anywhere, 3), LinkState::full, 3},
        LinkCase{"open_below_max", "L1.C1", "8.8.8.8", hosting_gate(ReachMode::Anywhere, 2), LinkState::open, 3},
        LinkCase{"this_network_from_lan", "L1.C1", "192.168.1.20", hosting_gate(ReachMode::ThisNetwork),
                 LinkState::open, 3},
        LinkCase{"this_network_from_public", "L1.C1", "203.0.113.5", hosting_gate(ReachMode::ThisNetwork),
                 LinkState::out_of_reach, {}},
        LinkCase{"nowhere_from_v4_loopback", "L1.C1", "127.0.0.1", hosting_gate(ReachMode::Nowhere),
                 LinkState::open, 3},
        LinkCase{"nowhere_from_v6_loopback", "L1.C1", "::1", hosting_gate(ReachMode::Nowhere), LinkState::open, 3},
        LinkCase{"nowhere_from_mapped_loopback", "L1.C1", "::ffff:127.0.0.1", hosting_gate(ReachMode::Nowhere),
                 LinkState::open, 3},
        LinkCase{"nowhere_from_lan", "L1.C1", "192.168.1.20", hosting_gate(ReachMode::Nowhere),
                 LinkState::out_of_reach, {}},
        LinkCase{"not_an_address_counts_as_elsewhere", "L1.C1", "nonsense", hosting_gate(ReachMode::ThisNetwork),
                 LinkState::out_of_reach, {}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(AddressClass, RangesOfThisComputerAndTheLocalNetwork) {
  using enum AddressClass;
  const std::vector<std::pair<std::string, AddressClass>> cases{
      {"127.0.0.1", this_computer},    {"127.9.9.9", this_computer},  {"::1", this_computer},
      {"::ffff:127.0.0.1", this_computer}, {"10.1.2.3", local_network}, {"172.16.0.1", local_network},
      {"172.31.255.255", local_network}, {"172.32.0.1", elsewhere},    {"192.168.1.20", local_network},
      {"169.254.3.4", local_network},  {"100.64.1.2", local_network}, {"100.128.0.1", elsewhere},
      {"fd7a:115c:a1e0::5", local_network}, {"fe80::1", local_network}, {"::ffff:192.168.0.1", local_network},
      {"2001:db8::1", elsewhere},      {"8.8.8.8", elsewhere},        {"", elsewhere}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(address_class_of(text), expected) << text;
}

// The test changes gate and account between calls; each link_status call is expected to answer
// from their current values.
struct FakeSources : PageSources {
  GateLinkView gate = hosting_gate();
  std::optional<std::string> account = "Ada";
  std::string computer_name() override { return "Ada's desk"; }
  GateLinkView gate_view() override { return gate; }
  std::optional<std::string> account_name() override { return account; }
};

TEST(LinkStatus, NamesOnlyForTheValidLinkAndNullOwnerWhenSignedOut) {
  FakeSources sources;
  auto open = link_status(sources, "L1.C1", "8.8.8.8", page_answers_now);
  EXPECT_EQ(open.to_json(),
            nlohmann::json::parse(R"({"computer":"Ada's desk","owner":"Ada","status":"open","max":3})"));
  // The same answer in its second form must carry the same fields as the JSON.
  const auto value = open.to_value();
  EXPECT_EQ(value.if_map()->at("max").as_int(), 3);
  EXPECT_EQ(value.if_map()->at("status").as_text(), "open");

  // A text that guesses this computer's id but not the link learns nothing else.
  EXPECT_EQ(link_status(sources, "guess.C1", "8.8.8.8", page_answers_now).to_json(),
            nlohmann::json::parse(R"({"computer":null,"owner":null,"status":"ended","max":null})"));
  // Even the right link gives no names once the computer is not hosting for others.
  sources.gate.scope = Scope::OnlyMe;
  EXPECT_EQ(link_status(sources, "L1.C1", "8.8.8.8", page_answers_now).to_json(),
            nlohmann::json::parse(R"({"computer":null,"owner":null,"status":"not_hosting","max":null})"));

  sources.gate.scope = Scope::Everyone;
  // Signed out, the link still works and still names the computer; only the owner becomes null.
  sources.account.reset();
  EXPECT_EQ(link_status(sources, "L1.C1", "8.8.8.8", page_answers_now).to_json(),
            nlohmann::json::parse(R"({"computer":"Ada's desk","owner":null,"status":"open","max":3})"));
}

struct FakeClips : ClipStore {
  std::mutex m;
  // "soon" expires exactly now, "later" one millisecond after, and "broken" has not expired but
  // cannot be opened. The transparent std::less<> lets find take a string_view without building a
  // string.
  std::map<std::string, std::int64_t, std::less<>> expiries{{"soon", page_answers_now}, {"later", page_answers_now + 1}, {"broken", page_answers_now + 1}};
  bool held_while_opening = false;
  std::mutex& mutex() override { return m; }
  std::optional<std::int64_t> expiry(std::string_view id) override {
    if (auto it = expiries.find(id); it != expiries.end()) return it->second;
    return std::nullopt;
  }
  brindlet_app_host::page::ClipBytes open(std::string_view id) override {
    held_while_opening = !m.try_lock();
    if (!held_while_opening) m.unlock();
    if (id == "broken") return nullptr;
    return std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  }
};

TEST(ClipLookup, ExpiryAtNowIsGoneAndUnreadableOrMissingClipsAreNone) {
  FakeClips clips;
  // The three null results have different causes: an expiry equal to now, an unknown id, and a
  // clip whose open returned nothing. The caller cannot tell them apart.
  EXPECT_EQ(clip_lookup(clips, "soon", page_answers_now), nullptr);
  EXPECT_EQ(clip_lookup(clips, "missing", page_answers_now), nullptr);
  EXPECT_EQ(clip_lookup(clips, "broken", page_answers_now), nullptr);
  const auto bytes = clip_lookup(clips, "later", page_answers_now);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(clips.held_while_opening);
}

TEST(ReportsAddress, ServiceAddressUnlessReportsAreOff) {
  page_test::TempDir dir;
  // Without a service address there is nowhere to report to, whatever the directory holds.
  EXPECT_EQ(reports_address(std::nullopt, dir.path()), std::nullopt);
  EXPECT_EQ(reports_address("https://s.example", dir.path()), "https://s.example/api/v2/reports");
  // The file's presence alone turns reports off: it is empty, and the same call that gave an
  // address above now gives none.
  std::ofstream(dir.path() / "off") << "";
  EXPECT_EQ(reports_address("https://s.example", dir.path()), std::nullopt);

  // The directory still holds the "off" file, so the assembled answers must give no reports
  // address either. The clock passed in is the fixed time, which is why "L1.C1" is open, "soon" is
  // gone and "later" is still there.
  auto answers = page_answers(std::make_shared<FakeSources>(), std::make_shared<FakeClips>(), "https://s.example",
                              dir.path(), [] { return page_answers_now; });
  EXPECT_EQ(answers.reports_address(), std::nullopt);
  EXPECT_EQ(answers.arrival("L1.C1", {.ip = "::1", .port = 1, .is_v6 = true})["status"], "open");
  EXPECT_EQ(answers.clip_by_link("soon"), nullptr);
  EXPECT_NE(answers.clip_by_link("later"), nullptr);
}

}  // namespace
