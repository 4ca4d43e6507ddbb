// The owner removes a person over the native door, and the removed viewer learns why
// from its own session row: the owner's viewer (the shell's proof) sends
// `person.remove`; the removed viewer (a friend, admitted by a gate double), which
// reads `session` whole, is told `session.removed` and then sees its row turn
// `removed`, before its session closes as the program's executor closes it; once its
// model tracks have closed, the kept row is gone.
#include "e2e/native_host.hpp"

#include "brindlet_app_host/program/executor_parts.hpp"
#include "brindlet_app_host/session/admission_gate.hpp"

#include <brindlet_model/patch.hpp>
#include <brindlet_model/record.hpp>
#include <brindlet_model/schema.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace brindlet_app_host::test_support {
namespace {

namespace bm = brindlet_model;

constexpr auto kNativeSessionRowsLimit = std::chrono::seconds(60);

// Every model record a viewer was sent, in order.
struct NativeSessionRowsHeard {
  std::vector<bm::ModelRecord> records;
  void take(ViewClient& v) {
    while (auto r = v.take_record()) {
      if (auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body)) records.push_back(*decoded);
    }
  }
  // The index of the first record that `match` accepts, or -1.
  template <typename T>
  int first(const std::function<bool(const T&)>& match) const {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (const auto* r = records[i].get_if<T>(); r != nullptr && match(*r)) return static_cast<int>(i);
    }
    return -1;
  }
  // The index of the record after which the `session` view shows `person`'s row
  // removed, following every Snapshot and Patch; -1 when it never does.
  int removed_at(std::string_view person) const {
    bm::Value view;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (const auto* s = records[i].get_if<bm::ModelRecord::Snapshot>(); s && s->domain == "session") {
        view = s->value.get();
      } else if (const auto* p = records[i].get_if<bm::ModelRecord::Patch>(); p && p->domain == "session") {
        if (!bm::patch::apply(view, p->ops.get())) return -1;
      } else {
        continue;
      }
      const bm::Rows* rows = view.get("sessions").if_rows();
      const bm::Value* row = rows == nullptr ? nullptr : rows->find(person);
      if (row != nullptr && row->get("phase") == bm::Value("removed")) return static_cast<int>(i);
    }
    return -1;
  }
};

// The real gate for the shell's proof; a friend "pb" for a pass (the real gate
// admits a friend only with the account's social facts, which this host has none of).
class FriendGate final : public session::AdmissionGate {
 public:
  session::GateAnswer admit(const brindlet_msp::Auth& auth, const brindlet_admission::PeerFacts& peer,
                            std::int64_t now_ms) override {
    namespace ba = brindlet_admission;
    if (std::holds_alternative<brindlet_msp::AuthShell>(auth.value)) return real->admit(auth, peer, now_ms);
    ba::Admission a;
    a.grant = {ba::Grant::Standing::guest, 0};
    a.level = ba::Level::Controller;
    a.person = ba::AdmissionPerson{"pb", "Person pb", std::nullopt};
    a.kind = ba::PassKind{"pass-1", "svc-1", now_ms};
    a.came_by = ba::CameBy::Friend;
    return ba::AdmissionResult{a, "visit-pb", "secret-pb", "f:pb", false};
  }
  void forget_visit(const std::string& visit_id) override { real->forget_visit(visit_id); }

  /// The host's own gate, set once the host is up.
  std::shared_ptr<session::AdmissionGate> real;
};

// A native host with the model service and tracks whose gate admits the friend "pb".
struct FriendHost {
  std::shared_ptr<session::SessionTables> tables = std::make_shared<session::SessionTables>();
  std::shared_ptr<FriendGate> gate = std::make_shared<FriendGate>();
  NativeHost host{options()};

  FriendHost() { gate->real = session::program_gate(host.gate()); }

  NativeHostOptions options() const {
    NativeHostOptions o;
    o.passes = true;
    o.model_service = true;
    o.model_tracks = true;
    o.tables = tables;
    o.gate = gate;
    // A visit that drops is kept this long for its return before the person leaves.
    o.visit_grace = std::chrono::milliseconds(200);
    return o;
  }

  // A viewer of the model tracks only, with `auth`.
  template <typename Auth>
  auto viewer(Auth auth, std::vector<std::string> records) {
    auto options = host.view_options();
    options.auth = std::move(auth);
    options.track.clear();
    options.records = std::move(records);
    return options;
  }

  // The model as the start builds it (every domain of the catalogue), with hosting
  // open to everyone.
  HostModelService& build_model() {
    auto& service = *host.model_service();
    std::lock_guard lock(service.mutex());
    for (bm::DomainSpec& spec : bm::schema::domain_specs(bm::schema::catalogue(), {})) {
      service.host().model.register_domain(std::move(spec));
    }
    service.host().name = "Studio";
    service.host().hosting.scope = bm::Scope::Everyone;
    service.refresh_model();
    return service;
  }
};

TEST(NativeSessionRows, ARemovedViewerIsToldAndSeesItsRemovedRowBeforeItsSessionCloses) {
  FriendHost fh;
  NativeHost& host = fh.host;
  const auto& tables = fh.tables;
  boost::asio::io_context io;
  ViewClient owner(io, fh.viewer(host.shell_auth(1), {"model.state", "model.commands"}));
  ViewClient guest(io, fh.viewer(host.device_pass("pb", "dev-b", "friend"), {"model.state", "model.commands"}));
  NativeSessionRowsHeard heard;
  const std::vector<ViewClient*> both{&owner, &guest};
  auto& service = fh.build_model();
  const auto has_row = [&] {
    std::lock_guard lock(service.mutex());
    return service.host().find_person("pb") != nullptr;
  };
  const auto kept = [&] {
    std::lock_guard lock(service.mutex());
    return service.host().kept_sessions.contains("pb");
  };
  const auto configured = [](const ViewClient& v) {
    return v.records_configs().contains("model.state") && v.records_configs().contains("model.commands");
  };
  ASSERT_TRUE(turn_until(&host, io, both, [&] { return configured(owner) && configured(guest) && has_row(); }, kNativeSessionRowsLimit))
      << ::testing::PrintToString(guest.seen());

  // The guest reads its own row: playing.
  ASSERT_TRUE(guest.send_model("model.state", bm::ModelRecord::Open{"session", {""}, {}, {}, false}));
  const auto playing = [](const bm::ModelRecord::Snapshot& s) {
    const bm::Rows* rows = s.value.get().get("sessions").if_rows();
    return s.domain == "session" && rows != nullptr && rows->size() == 1 && rows->find("pb") != nullptr &&
           rows->find("pb")->get("phase") == bm::Value("playing");
  };
  ASSERT_TRUE(turn_until(&host, io, both, [&] {
    heard.take(guest);
    return heard.first<bm::ModelRecord::Snapshot>(playing) >= 0;
  }, kNativeSessionRowsLimit)) << heard.records.size();

  // The owner removes the person.
  bm::Map args;
  args.emplace("id", bm::Value("pb"));
  ASSERT_TRUE(owner.send_model("model.commands", bm::ModelRecord::Command{1, "person.remove", bm::Value(args), {}}));
  const auto told = [](const bm::ModelRecord::Moment& m) { return m.kind == "session.removed"; };
  ASSERT_TRUE(turn_until(&host, io, both, [&] {
    heard.take(guest);
    return heard.removed_at("pb") >= 0;
  }, kNativeSessionRowsLimit)) << heard.records.size();
  EXPECT_FALSE(guest.closed());
  const int moment_at = heard.first<bm::ModelRecord::Moment>(told);
  ASSERT_GE(moment_at, 0);
  EXPECT_LT(moment_at, heard.removed_at("pb")) << "told first, then the row";
  EXPECT_TRUE(kept());
  {
    std::lock_guard lock(service.mutex());
    const auto& entry = service.host().kept_sessions.at("pb");
    ASSERT_TRUE(entry.removal.has_value());
    EXPECT_TRUE(entry.removal->scope_allows) << "hosting is everyone";
  }

  // As the executor carries out the ending the removal queued.
  const auto ending = [&] {
    std::lock_guard lock(service.mutex());
    for (const auto& outcome : service.core()->handed_outcomes()) {
      if (const auto* end = outcome.get_if<bm::outcome::EndSessions>()) {
        return end->ids == std::vector<std::string>{"pb"} && end->reason == bm::EndReason::Removed;
      }
    }
    return false;
  };
  ASSERT_TRUE(turn_until(&host, io, both, ending, kNativeSessionRowsLimit));
  ProgramSessions sessions(tables, nullptr, nullptr, host.io.get_executor());
  sessions.close_person("pb", brindlet_pipeline::EndReason::Kicked);
  ASSERT_TRUE(turn_until(&host, io, both, [&] { return guest.closed().has_value() && !kept(); }, kNativeSessionRowsLimit))
      << "closed " << guest.closed().has_value() << ", kept " << kept();
  EXPECT_FALSE(owner.closed());
}

// The owner reads `host` whole: the friend's people row appears while the friend is
// connected, with the name its pass gave, and goes when the friend leaves.
TEST(NativeSessionRows, EachViewerHasAPeopleRowWhileConnected) {
  FriendHost fh;
  NativeHost& host = fh.host;
  boost::asio::io_context io;
  ViewClient owner(io, fh.viewer(host.shell_auth(1), {"model.state", "model.commands"}));
  fh.build_model();
  ASSERT_TRUE(turn_until(&host, io, {&owner}, [&] { return owner.records_configs().contains("model.state"); }, kNativeSessionRowsLimit));
  ASSERT_TRUE(owner.send_model("model.state", bm::ModelRecord::Open{"host", {""}, {}, {}, false}));

  // The owner's view of `host`, following every Snapshot and Patch.
  NativeSessionRowsHeard heard;
  bm::Value view;
  std::size_t applied = 0;
  const auto people = [&]() -> const bm::Rows* {
    heard.take(owner);
    for (; applied < heard.records.size(); ++applied) {
      if (const auto* s = heard.records[applied].get_if<bm::ModelRecord::Snapshot>(); s && s->domain == "host") {
        view = s->value.get();
      } else if (const auto* p = heard.records[applied].get_if<bm::ModelRecord::Patch>(); p && p->domain == "host") {
        EXPECT_TRUE(bm::patch::apply(view, p->ops.get()));
      }
    }
    return view.get("people").if_rows();
  };
  ASSERT_TRUE(turn_until(&host, io, {&owner}, [&] { return people() != nullptr; }, kNativeSessionRowsLimit));
  EXPECT_EQ(people()->size(), 0u) << "nobody connected yet";

  auto guest = std::make_unique<ViewClient>(io, fh.viewer(host.device_pass("pb", "dev-b", "friend"), {"model.state"}));
  ASSERT_TRUE(turn_until(&host, io, {&owner, guest.get()}, [&] {
    const bm::Rows* rows = people();
    return rows != nullptr && rows->find("pb") != nullptr;
  }, kNativeSessionRowsLimit));
  const bm::Value& row = *people()->find("pb");
  EXPECT_EQ(row.get("id"), bm::Value("pb"));
  EXPECT_EQ(row.get("name"), bm::Value("Person pb"));
  EXPECT_EQ(row.get("came_by"), bm::Value("friend"));

  guest->close(0);
  ASSERT_TRUE(turn_until(&host, io, {&owner, guest.get()}, [&] {
    const bm::Rows* rows = people();
    return rows != nullptr && rows->size() == 0;
  }, kNativeSessionRowsLimit)) << "the row goes when the viewer leaves";
  EXPECT_FALSE(owner.closed());
}

}  // namespace
}  // namespace brindlet_app_host::test_support
