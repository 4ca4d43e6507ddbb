// The link status as the page asks it of a real gate, model service and account
// cell through the program's adapter.
#include "brindlet_app_host/program/page_sources.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace brindlet_app_host;
using brindlet_admission::GateConfig;
using brindlet_admission::LinkKind;
using brindlet_admission::SharedGate;
using brindlet_admission::VisitRecord;
using brindlet_model::ReachMode;
using brindlet_model::Scope;

// A fixed clock, passed into the calls, lets the cases place an expiry exactly at the current
// moment or one step after it.
constexpr std::int64_t now = 1'700'000'000'000;

// The sources member is built from the three above it and so has to stay last. A caller supplies
// only the model and the gate; the account cell and the sources come from their default
// initialisers.
struct PageSourcesProgram {
  std::shared_ptr<HostModelService> model;
  std::shared_ptr<SharedGate> gate;
  std::shared_ptr<AccountNameCell> account = std::make_shared<AccountNameCell>();
  ProgramPageSources sources{model, gate, account};
};

std::unique_ptr<PageSourcesProgram> hosting_program() {
  brindlet_model::HostState host;
  host.name = "Studio";
  GateConfig config;
  config.computer_id = "C1";
  config.scope = Scope::Everyone;
  config.reach = ReachMode::Anywhere;
  auto program = std::unique_ptr<PageSourcesProgram>(
      new PageSourcesProgram{std::make_shared<HostModelService>(std::move(host)), std::make_shared<SharedGate>(config)});
  program->account->name = "Ana";
  return program;
}

// Each visit gets its own id and person key, such as L1-visit-0 with l:L10 and L1-visit-1 with
// l:L11, so that they count as different people.
void hold_link_visitors(SharedGate& gate, const std::string& link, int count) {
  for (int i = 0; i < count; ++i) {
    VisitRecord record;
    record.admission.kind = LinkKind{link};
    record.person_key = "l:" + link + std::to_string(i);
    gate.gate.hold_visit(link + "-visit-" + std::to_string(i), record);
  }
}

// One row: arrange changes a fresh program, link_text is the link id and the computer id joined by
// a dot, and from is the address the question comes from.
struct Case {
  const char* what;
  std::function<void(PageSourcesProgram&)> arrange;
  std::string link_text;
  std::string from;
  nlohmann::json expected;
};

const nlohmann::json null = nullptr;

// The maximum is passed as JSON because it can be null even when the names are shown, as in the
// out of reach case.
nlohmann::json named(const char* status, nlohmann::json max) {
  return {{"computer", "Studio"}, {"owner", "Ana"}, {"status", status}, {"max", max}};
}
// The answer for a link that is not valid or a host that is not hosting: it gives the status and
// reveals neither the computer, nor the owner, nor the limit.
nlohmann::json unnamed(const char* status) {
  return {{"computer", null}, {"owner", null}, {"status", status}, {"max", null}};
}

TEST(ProgramPageSources, LinkStatusFollowsTheRealGate) {
  const auto link = [](std::int64_t expires_at, std::int64_t max) {
    // The values are captured by copy because the returned function runs after this call has
    // ended.
    return [=](PageSourcesProgram& p) { p.gate->gate.set_link(brindlet_admission::ViewLink{"L1", {}, expires_at, max, brindlet_admission::ReachMode::Anywhere}); };
  };
  // The expiry moment itself is already too late: a link that expires at now + 1 is open, and one
  // that expires at now has ended.
  const Case cases[] = {
      {"no link", [](PageSourcesProgram&) {}, "L1.C1", "203.0.113.7", unnamed("ended")},
      {"link valid", link(now + 1, 3), "L1.C1", "203.0.113.7", named("open", 3)},
      {"link valid, two of three in",
       [&](PageSourcesProgram& p) {
         link(now + 60'000, 3)(p);
         hold_link_visitors(*p.gate, "L1", 2);
         // Visitors of an earlier link do not count against this one.
         hold_link_visitors(*p.gate, "L0", 2);
       },
       "L1.C1", "203.0.113.7", named("open", 3)},
      {"expired", link(now, 3), "L1.C1", "203.0.113.7", unnamed("ended")},
      {"another link id", link(now + 60'000, 3), "L2.C1", "203.0.113.7", unnamed("ended")},
      {"another computer", link(now + 60'000, 3), "L1.C2", "203.0.113.7", unnamed("ended")},
      {"malformed", link(now + 60'000, 3), "L1", "203.0.113.7", unnamed("ended")},
      {"full",
       [&](PageSourcesProgram& p) {
         link(now + 60'000, 3)(p);
         hold_link_visitors(*p.gate, "L1", 3);
       },
       "L1.C1", "203.0.113.7", named("full", 3)},
      {"not hosting",
       [&](PageSourcesProgram& p) {
         link(now + 60'000, 3)(p);
         // Hosting is closed after the link was set, so a living link is not enough, and asking
         // from the loopback address does not help either.
         p.gate->gate.set_scope(Scope::OnlyMe, now);
       },
       "L1.C1", "127.0.0.1", unnamed("not_hosting")},
      {"out of reach",
       [&](PageSourcesProgram& p) {
         link(now + 60'000, 3)(p);
         // The link itself allows any reach, so it is the gate's narrower reach that turns this
         // outside address away.
         p.gate->gate.set_reach(ReachMode::ThisNetwork);
       },
       "L1.C1", "203.0.113.7", named("out_of_reach", null)},
      {"in reach on the local network",
       [&](PageSourcesProgram& p) {
         link(now + 60'000, 3)(p);
         // The same narrowed gate as in the case before; only the asking address differs, and a
         // private one is let in.
         p.gate->gate.set_reach(ReachMode::ThisNetwork);
       },
       "L1.C1", "192.168.1.20", named("open", 3)},
      {"signed out",
       [&](PageSourcesProgram& p) {
         link(now + 60'000, 3)(p);
         // Without an account name only the owner becomes null, and the link stays open.
         p.account->name.reset();
       },
       "L1.C1", "203.0.113.7",
       {{"computer", "Studio"}, {"owner", null}, {"status", "open"}, {"max", 3}}},
  };
  for (const auto& c : cases) {
    // A new program for each case keeps links, visits and scope changes from leaking into the next
    // one.
    auto program = hosting_program();
    c.arrange(*program);
    const auto status = tasks::link_status(program->sources, c.link_text, c.from, now);
    EXPECT_EQ(status.to_json(), c.expected) << c.what;
  }
}

TEST(ProgramPageSources, EachReadLetsItsLockGo) {
  auto program = hosting_program();
  program->gate->gate.set_link(brindlet_admission::ViewLink{"L1", {}, now + 60'000, 3, brindlet_admission::ReachMode::Anywhere});
  EXPECT_EQ(program->sources.computer_name(), "Studio");
  // try_lock succeeds only if the read before it released the mutex. The lock is given back at
  // once, so the test does not keep it itself.
  EXPECT_TRUE(program->model->mutex().try_lock());
  program->model->mutex().unlock();
  const auto view = program->sources.gate_view();
  ASSERT_TRUE(view.link.has_value());
  EXPECT_EQ(view.link->expires_at, now + 60'000);
  EXPECT_TRUE(program->gate->mutex.try_lock());
  program->gate->mutex.unlock();
  EXPECT_EQ(program->sources.account_name(), std::optional<std::string>("Ana"));
  EXPECT_TRUE(program->account->mutex.try_lock());
  program->account->mutex.unlock();
}

}  // namespace
