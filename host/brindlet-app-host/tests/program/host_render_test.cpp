// The `host` domain as the program renders it from its state after every change:
// golden trees of fixture states, subtrees that are absent rather than empty, the
// refresh against outlets that count what they are sent, the pump's facts written into
// the host state, and no secret of the state in any rendered text.
#include "brindlet_app_host/program/host_model.hpp"
#include "brindlet_app_host/program/model_program.hpp"
#include "brindlet_app_host/program/pump_ports.hpp"
#include "brindlet_app_host/program/render_host.hpp"
#include "brindlet_app_host/session/service_model.hpp"

#include <brindlet_model/host/inbox.hpp>
#include <brindlet_model/patch.hpp>
#include <brindlet_model/schema.hpp>

#include "support/canonical_json.hpp"
#include "support/studio_parts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brindlet_app_host {
namespace {

namespace bm = brindlet_model;
namespace bp = brindlet_pipeline;
namespace ba = brindlet_admission;
using bm::testing::canonical_json;
using bm::testing::holds_null;

const bm::Catalogue& catalogue() {
  static const bm::Catalogue c = bm::schema::catalogue();
  return c;
}

// The host state of a computer the start has just built, before anything is shared.
bm::HostState fresh_state() {
  HostModelConfig parts = test_support::studio_parts();
  parts.reach = bm::ReachMode::ThisNetwork;
  parts.settings.send_sound = true;
  parts.settings.show_sign_to_watchers = true;
  parts.settings.problem_reports = true;
  return build_model(std::move(parts));
}

bm::SourceEntry editor_window() {
  return bm::SourceEntry{bm::SourceKind::Window, "window:7", "notes.txt", bm::SourceApp{"Editor", "app:00ff00ff00ff00ff"},
                         bm::Size{1280, 800}, false, false};
}

// Every key of the root is one of the catalogue's, and every subtree this program
// renders is a value of its type.
void expect_conforms(const bm::Value& root, std::string_view name) {
  EXPECT_FALSE(holds_null(root)) << name;
  const std::pair<const char*, const char*> subtrees[] = {
      {"computer", "Computer"}, {"hosting", "Hosting"}, {"reach", "Reach"}, {"share", "Share"}, {"settings", "Settings"}};
  for (const auto& [key, type] : subtrees) {
    const bm::Value& sub = root.get(key);
    if (sub.is_null()) continue;
    const auto checked = bm::schema::conforms(catalogue(), type, sub);
    EXPECT_TRUE(checked.has_value()) << name << " " << key << ": " << (checked ? "" : checked.error());
  }
}

TEST(HostRender, AFreshHostsWholeTree) {
  const bm::HostState state = fresh_state();
  const bm::Value root = render_host(state);
  EXPECT_EQ(
      canonical_json(root),
      R"({"computer":{"health":"ready","instance":"7f3a9c","name":"Studio","platform":"linux","update":"none",)"
      R"("version":"0.3.8"},"hosting":{"ended_by_itself":false,"scope":"off"},"reach":{"mode":"this_network"},)"
      R"("settings":{"app":{"problem_reports":true,"show_playing":false,"update_by_itself":false},)"
      R"("limits":{"bandwidth_kbps":{"max":500000,"min":500},"best_picture_fps":{"max":240,"min":30},)"
      R"("best_picture_sizes":[],"full_colour":"no_encoder","hdr":"no_encoder","idle_minutes":{"max":1440,"min":1},)"
      R"("screen_hdr":false},"sharing":{"apps_guests_never_hear":{"@rows":[]},"clipboard":false,"send_sound":true,)"
      R"("show_sign_to_watchers":true,"this_window":"blank"}},)"
      R"("share":{"receiving":false,"sign":{"attached":false,"kept_out_of_picture":"failed","mode":"always"},)"
      R"("sound":{"apps":{"@rows":[]},"mode":"automatic"},"state":"none"}})");
  expect_conforms(root, "fresh");
  // The model holds what the build rendered, less the paths this build's catalogue
  // keeps absent.
  bm::Value held = root;
  held.as_map().at("settings").as_map().at("sharing").as_map().erase("apps_guests_never_hear");
  EXPECT_EQ(*state.model.domain("host")->value, held);
}

TEST(HostRender, ShareGoldens) {
  struct Case {
    const char* name;
    std::function<void(bm::HostState&)> set;
    const char* share;
  };
  const Case cases[] = {
      {"a shared window with its app and sign",
       [](bm::HostState& s) {
         s.share.source = editor_window();
         s.share.state = bm::ShareState::live();
         s.share.receiving = true;
         s.sign.attached = true;
         s.sign.kept_out_of_picture = bm::KeptOutOfPicture::Supported;
         s.sign_mode = bm::SignMode::WhileWatched;
       },
       R"({"receiving":true,"sign":{"attached":true,"kept_out_of_picture":"supported","mode":"while_watched"},)"
       R"("sound":{"apps":{"@rows":[]},"mode":"automatic"},"source":{"app":{"icon":"app:00ff00ff00ff00ff",)"
       R"("name":"Editor"},"id":"window:7","kind":"window","main":false,"name":"notes.txt","protected":false,)"
       R"("size":{"height":800,"width":1280}},"state":"live"})"},
      {"paused while minimised",
       [](bm::HostState& s) {
         s.share.source = editor_window();
         s.share.state = bm::ShareState::paused(bm::PauseWhy::Minimized);
       },
       nullptr},
      {"failed with an empty detail",
       [](bm::HostState& s) { s.share.state = bm::ShareState::failed("capture_failed", ""); }, nullptr},
      {"all sound but some apps",
       [](bm::HostState& s) {
         s.share.sound.kind = bm::SoundMode::Kind::AllBut;
         s.share.sound.apps = {"mail"};
         s.share.sound_apps = {bm::SoundApp{"music", "Music", true}, bm::SoundApp{"mail", "Mail", false}};
       },
       R"({"receiving":false,"sign":{"attached":false,"kept_out_of_picture":"failed","mode":"always"},)"
       R"("sound":{"apps":{"@rows":[["music",{"id":"music","name":"Music","playing":true}],)"
       R"(["mail",{"id":"mail","name":"Mail","playing":false}]]},"mode":{"apps":["mail"],"kind":"all_but"}},)"
       R"("state":"none"})"},
  };
  for (const Case& c : cases) {
    bm::HostState state = fresh_state();
    c.set(state);
    const bm::Value root = render_host(state);
    expect_conforms(root, c.name);
    if (c.share != nullptr) {
      EXPECT_EQ(canonical_json(root.get("share")), c.share) << c.name;
    }
  }
  bm::HostState paused = fresh_state();
  paused.share.state = bm::ShareState::paused(bm::PauseWhy::Minimized);
  EXPECT_EQ(canonical_json(render_host(paused).get("share").get("state")), R"({"kind":"paused","why":"minimized"})");
  bm::HostState failed = fresh_state();
  failed.share.state = bm::ShareState::failed("capture_failed", "");
  EXPECT_EQ(canonical_json(render_host(failed).get("share").get("state")),
            R"({"code":"capture_failed","detail":"","kind":"failed"})");
}

TEST(HostRender, ComputerHealthAndUpdateFromTheHostState) {
  bm::HostState state = fresh_state();
  state.computer.health = bm::Health{bm::Health::Kind::NeedsPermission, bm::Permission::Microphone};
  state.update.stage = bm::UpdateStage::Ready;
  state.update.version = "0.4.0";
  state.update.note = "Faster joins";
  const bm::Value computer = render_host(state).get("computer");
  EXPECT_EQ(canonical_json(computer.get("health")), R"({"kind":"needs_permission","which":"microphone"})");
  EXPECT_EQ(canonical_json(computer.get("update")),
            R"({"kind":"ready","notes":"Faster joins","others_need_it":false,"version":"0.4.0"})");
  state.update.when = bm::ApplyWhen::NobodyConnected;
  EXPECT_EQ(render_host(state).get("computer").get("update").get("when"), bm::Value("nobody_connected"));
}

TEST(HostRender, AbsentNotEmpty) {
  struct Case {
    const char* name;
    std::vector<std::string> path;
    std::function<void(bm::HostState&)> absent;
    std::function<void(bm::HostState&)> present;
  };
  const auto listed = [](bm::HostState& s) {
    s.share.sources = bm::SourceList{{}, {editor_window()}, std::nullopt};
  };
  const auto encoder = [](bm::HostState& s) {
    s.share.encoder = bm::ShareEncoder{"videotoolbox", "h264", "", true, std::nullopt, false};
  };
  const Case cases[] = {
      {"hosting.because without a squad share", {"hosting", "because"},
       [](bm::HostState& s) { s.hosting.scope = bm::Scope::Everyone; },
       [](bm::HostState& s) {
         s.hosting.scope = bm::Scope::Everyone;
         s.hosting.because = bm::Because{"sq1", "Tuesday squad"};
       }},
      {"reach.verdict before the first check", {"reach", "verdict"}, [](bm::HostState&) {},
       [](bm::HostState& s) { s.reach_verdict = bm::ReachVerdict::RelayLikely; }},
      {"share.sources while nobody holds it", {"share", "sources"}, [](bm::HostState&) {}, listed},
      {"windows_unavailable when windows can be listed", {"share", "sources", "windows_unavailable"}, listed,
       [&](bm::HostState& s) {
         listed(s);
         s.share.sources->windows.clear();
         s.share.sources->windows_unavailable = bm::WindowsUnavailable::NeedsPermission;
       }},
      {"share.encoder before the program knows it", {"share", "encoder"}, [](bm::HostState&) {}, encoder},
      {"encoder.fallback while the GPU's own encoder runs", {"share", "encoder", "fallback"}, encoder,
       [&](bm::HostState& s) {
         encoder(s);
         s.share.encoder->fallback = "h264_videotoolbox: no session";
         s.share.encoder->hardware = false;
       }},
      {"share.source while none is chosen", {"share", "source"}, [](bm::HostState&) {},
       [](bm::HostState& s) { s.share.source = editor_window(); }},
      {"settings without the settings groups", {"settings"}, [](bm::HostState& s) { s.settings.reset(); },
       [](bm::HostState&) {}},
  };
  const auto at = [](const bm::Value& root, const std::vector<std::string>& path) {
    const bm::Value* v = &root;
    for (const auto& key : path) v = &v->get(key);
    return *v;
  };
  for (const Case& c : cases) {
    bm::HostState absent = fresh_state();
    c.absent(absent);
    const bm::Value without = render_host(absent);
    std::vector<std::string> parent(c.path.begin(), c.path.end() - 1);
    const bm::Value holder = at(without, parent);
    ASSERT_TRUE(holder.is_map()) << c.name << ": the key's parent is there";
    EXPECT_FALSE(holder.as_map().contains(c.path.back())) << c.name;
    expect_conforms(without, c.name);

    bm::HostState present = fresh_state();
    c.present(present);
    const bm::Value with = render_host(present);
    EXPECT_FALSE(at(with, c.path).is_null()) << c.name << ": present once its state is";
    expect_conforms(with, c.name);
  }
  bm::HostState state = fresh_state();
  state.hosting.because = bm::Because{"sq1", "Tuesday squad"};
  EXPECT_EQ(canonical_json(render_host(state).get("hosting").get("because")),
            R"({"id":"sq1","kind":"squad","name":"Tuesday squad"})");
}

TEST(HostRender, NoSecretOfTheStateReachesTheTree) {
  bm::HostState state = fresh_state();
  const std::string secrets[] = {"v/Zq8secretLinkToken", "tok-relay-81f2", "bearer-server-77c1", "clip-secret-4d"};
  state.view_link.reach = bm::ReachMode::Anywhere;
  state.view_link.address = "https://brindlet.example/v/Zq8secretLinkToken";
  state.view_link.expires_at = 5000;
  state.hosting.scope = bm::Scope::Everyone;
  state.clip_links.emplace("c1", "https://clips.example/clip-secret-4d");
  state.social = bm::Value(bm::Map{{"relay_token", bm::Value("tok-relay-81f2")},
                                   {"server_token", bm::Value("bearer-server-77c1")}});
  state.share.source = editor_window();
  state.update.stage = bm::UpdateStage::Failed;
  state.update.code = "no_connection";

  std::vector<std::string> texts;
  std::function<void(const bm::Value&)> walk = [&](const bm::Value& v) {
    if (const auto* t = v.if_text()) texts.push_back(*t);
    if (const auto* m = v.if_map()) {
      for (const auto& [key, item] : *m) {
        texts.push_back(key);
        walk(item);
      }
    }
    if (const auto* l = v.if_list()) {
      for (const auto& item : *l) walk(item);
    }
    if (const auto* r = v.if_rows()) {
      for (const auto& row : *r) {
        texts.push_back(row.id);
        walk(row.value);
      }
    }
  };
  walk(render_host(state));
  ASSERT_GT(texts.size(), 40u) << "the walk saw the tree";
  for (const auto& text : texts) {
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// ---- the refresh, against outlets that count what they are sent ----------------------

struct Counted {
  std::vector<bm::ModelRecord> records;
  template <typename T>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& r : records) n += r.get_if<T>() != nullptr ? 1 : 0;
    return n;
  }
};
class CountingSender final : public bp::RecordsSender {
 public:
  explicit CountingSender(std::shared_ptr<Counted> counted) : counted_(std::move(counted)) {}
  std::expected<void, bp::OutletError> send(const bp::TrackRecord& record) override {
    auto decoded = bm::ModelRecord::decode(record.kind, record.body);
    if (decoded) counted_->records.push_back(std::move(*decoded));
    return {};
  }

 private:
  std::shared_ptr<Counted> counted_;
};

bp::TrackName track(std::string_view text) { return bp::TrackName::parse(text).value(); }

class HostRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    ba::Admission owner;
    owner.grant.standing = ba::Grant::Standing::full;
    owner.kind = ba::ShellKind{"instance"};
    sessions.set_grant(bp::SessionId{1}, session::ParticipantGrant{"owner", false, true, owner});
    brindlet_host::TrackSession who{bp::SessionId{1}, false, std::nullopt};
    ASSERT_TRUE(core.open(who, track("model.state"), bp::Outlet(std::make_unique<CountingSender>(counted))).has_value());
    const auto open = bm::ModelRecord(bm::ModelRecord::Open{"host", {""}, std::nullopt, std::nullopt, false}).encode();
    ASSERT_TRUE(core.accept_records(who, track("model.state"), bp::TrackRecord{open.body, 1, open.kind, 0}).has_value());
    ASSERT_EQ(counted->count<bm::ModelRecord::Snapshot>(), 1u);
  }

  // One refresh under the service's mutex, as the program runs it, then a flush.
  void refresh(const std::function<void(bm::HostState&)>& change = {}) {
    std::lock_guard lock(service->mutex());
    if (change) change(service->host());
    service->refresh_model();
    service->flush();
  }
  std::uint64_t rev() {
    std::lock_guard lock(service->mutex());
    return core.model().domain("host")->rev;
  }
  std::vector<bm::ProgramCommand> outcomes() {
    std::lock_guard lock(service->mutex());
    std::vector<bm::ProgramCommand> out(core.handed_outcomes().begin(), core.handed_outcomes().end());
    for (const auto& o : service->host().outcomes) out.push_back(o);
    return out;
  }
  static std::size_t installs(const std::vector<bm::ProgramCommand>& list) {
    std::size_t n = 0;
    for (const auto& o : list) n += std::holds_alternative<bm::outcome::ApplyUpdate>(o.variant()) ? 1 : 0;
    return n;
  }

  std::shared_ptr<HostModelService> service = std::make_shared<HostModelService>(fresh_state());
  brindlet_host::ModelService& core = *service->core();
  session::ServiceModel sessions{service, [] { return bm::Scope::OnlyMe; }};
  std::shared_ptr<Counted> counted = std::make_shared<Counted>();
};

TEST_F(HostRefresh, ASecondRefreshWithNoChangeSendsNothing) {
  refresh();
  const auto before = counted->records.size();
  const auto revision = rev();
  refresh();
  refresh();
  EXPECT_EQ(counted->records.size(), before) << "no record";
  EXPECT_EQ(rev(), revision) << "no revision";

  // A change the tasks keep beside the host state reaches the tree by the refresh.
  refresh([this](bm::HostState&) { service->status().reach_verdict = tasks::ReachVerdict::direct_possible; });
  EXPECT_EQ(rev(), revision + 1);
  ASSERT_EQ(counted->records.size(), before + 1);
  const auto* patch = counted->records.back().get_if<bm::ModelRecord::Patch>();
  ASSERT_NE(patch, nullptr);
  ASSERT_EQ(patch->ops->size(), 1u);
  EXPECT_EQ(patch->ops.get()[0].path(), bm::Path::pair("reach", "verdict"));
}

// The refresh renders again whenever anything the tree is rendered from changes, and
// restores the tree when something other than the program has set the domain.
TEST_F(HostRefresh, EveryInputOfTheTreeReachesItAndAForeignValueIsReplaced) {
  refresh();
  const struct {
    const char* what;
    std::function<void(bm::HostState&)> change;
  } cases[] = {
      {"name", [](bm::HostState& s) { s.name = "Den"; }},
      {"computer", [](bm::HostState& s) { s.computer.version = "0.3.9"; }},
      {"update", [](bm::HostState& s) { s.update.version = "0.4.0"; s.update.stage = bm::UpdateStage::Ready; }},
      {"hosting", [](bm::HostState& s) { s.hosting.scope = bm::Scope::Everyone; }},
      {"reach mode", [](bm::HostState& s) { s.reach_mode = bm::ReachMode::Anywhere; }},
      {"share", [](bm::HostState& s) { s.share.receiving = !s.share.receiving; }},
      {"sources", [](bm::HostState& s) { s.share.sources.emplace().windows.push_back(editor_window()); }},
      {"sound apps", [](bm::HostState& s) { s.share.sound_apps.push_back(bm::SoundApp{"music", "Music", true}); }},
      {"sign mode", [](bm::HostState& s) { s.sign_mode = bm::SignMode::WhileWatched; }},
      {"sign", [](bm::HostState& s) { s.sign.attached = !s.sign.attached; }},
      {"settings", [](bm::HostState& s) { s.settings->clipboard = !s.settings->clipboard; }},
  };
  for (const auto& c : cases) {
    const auto before = rev();
    refresh(c.change);
    EXPECT_EQ(rev(), before + 1) << c.what;
    std::lock_guard lock(service->mutex());
    bm::Value rendered = render_host(service->host());
    bm::patch::strip_absent(rendered, core.model().domain("host")->absent);
    EXPECT_EQ(canonical_json(*core.model().domain("host")->value), canonical_json(rendered)) << c.what;
  }

  bm::Value kept;
  {
    std::lock_guard lock(service->mutex());
    kept = *core.model().domain("host")->value;
    core.model().set_value("host", bm::Value(bm::Map{}));
  }
  const auto foreign = rev();
  refresh();
  EXPECT_EQ(rev(), foreign + 1);
  std::lock_guard lock(service->mutex());
  EXPECT_EQ(*core.model().domain("host")->value, kept);
}

TEST_F(HostRefresh, UpdateInstallTable) {
  const auto ready = [](std::optional<bm::ApplyWhen> when) {
    return [when](bm::HostState& s) {
      s.update = bm::Update{bm::UpdateStage::Ready, when, "0.4.0", "Faster joins"};
    };
  };
  const auto person = [](bm::HostState& s) { s.people.push_back(bm::PersonRow{.id = "p1", .name = "Ada"}); };

  // "now" installs even with a person connected: the next tree shows applying.
  refresh([&](bm::HostState& s) {
    person(s);
    ready(bm::ApplyWhen::Now)(s);
  });
  EXPECT_EQ(installs(outcomes()), 1u);
  {
    std::lock_guard lock(service->mutex());
    EXPECT_EQ(canonical_json(core.model().domain("host")->value->get("computer").get("update")),
              R"({"kind":"applying","version":"0.4.0"})");
  }
  const auto revision = rev();
  refresh();
  refresh();
  EXPECT_EQ(installs(outcomes()), 1u) << "applying never changes and never queues a second install";
  EXPECT_EQ(rev(), revision);

  // "nobody_connected" waits for the refresh after the last person left.
  refresh(ready(bm::ApplyWhen::NobodyConnected));
  EXPECT_EQ(installs(outcomes()), 1u);
  refresh([](bm::HostState& s) { s.people.clear(); });
  EXPECT_EQ(installs(outcomes()), 2u);

  // No choice: only with the settings groups, update_by_itself on and nobody here.
  refresh(ready(std::nullopt));
  EXPECT_EQ(installs(outcomes()), 2u) << "update_by_itself is off";
  refresh([&](bm::HostState& s) {
    s.settings->update_by_itself = true;
    person(s);
  });
  EXPECT_EQ(installs(outcomes()), 2u) << "someone is connected";
  refresh([](bm::HostState& s) { s.settings.reset(); s.people.clear(); });
  EXPECT_EQ(installs(outcomes()), 2u) << "no settings groups";
  refresh([](bm::HostState& s) {
    s.settings.emplace();
    s.settings->update_by_itself = true;
  });
  EXPECT_EQ(installs(outcomes()), 3u);
}

TEST_F(HostRefresh, ThePumpsFactsReachTheTreeThroughTheHostState) {
  ServiceModelPort port{service, {}, [] { return std::vector<std::uint64_t>{1}; }};
  platform::SourceEntry window;
  window.id = "window:7";
  window.name = "notes.txt";
  window.app = platform::SourceApp{"Editor", std::string("app:00ff00ff00ff00ff")};
  window.width = 1280;
  window.height = 800;
  window.kind = 1;
  platform::SourceEntry screen;
  screen.id = "display:1";
  screen.name = "Main";
  screen.width = 2560;
  screen.height = 1440;
  screen.main = true;
  const auto tree = [this] {
    std::lock_guard lock(service->mutex());
    return *core.model().domain("host")->value;
  };
  {
    std::lock_guard lock(port.mutex());
    auto& facts = port.facts();
    facts.shared_source = platform::SourceInfo{};
    facts.shared_source->entry = window;
    facts.share_state = pump::ShareState::paused(pump::PauseReason::minimized);
    facts.receiving = true;
    facts.encoder = pump::Encoder{"videotoolbox", "h264", "", true, std::nullopt, false};
    facts.kept_out = 1;
    facts.sound_apps = {platform::SoundApp{"music", "Music"}};
    facts.sources = platform::SourceListing{{screen}, {}, 1};
    facts.windows_unavailable = 1;
    port.refresh_model();
    port.flush();
  }
  const bm::Value share = tree().get("share");
  EXPECT_EQ(canonical_json(share.get("source")), canonical_json(editor_window().to_value()));
  EXPECT_EQ(canonical_json(share.get("state")), R"({"kind":"paused","why":"minimized"})");
  EXPECT_EQ(share.get("receiving"), bm::Value(true));
  EXPECT_FALSE(share.get("encoder").as_map().contains("fallback"));
  EXPECT_EQ(share.get("sign").get("kept_out_of_picture"), bm::Value("supported"));
  EXPECT_EQ(canonical_json(share.get("sound").get("apps")),
            R"({"@rows":[["music",{"id":"music","name":"Music","playing":true}]]})");
  EXPECT_EQ(canonical_json(share.get("sources")),
            R"({"screens":{"@rows":[["display:1",{"id":"display:1","kind":"screen","main":true,"name":"Main",)"
            R"("protected":false,"size":{"height":1440,"width":2560}}]]},"windows":{"@rows":[]},)"
            R"("windows_unavailable":"needs_permission"})");

  // Once nobody holds the list open it leaves the tree, and a later pump refresh
  // does not bring it back.
  const auto close = bm::ModelRecord(bm::ModelRecord::Close{"host", {""}}).encode();
  brindlet_host::TrackSession who{bp::SessionId{1}, false, std::nullopt};
  ASSERT_TRUE(core.accept_records(who, track("model.state"), bp::TrackRecord{close.body, 1, close.kind, 0}).has_value());
  {
    std::lock_guard lock(port.mutex());
    port.refresh_model();
    port.flush();
    EXPECT_FALSE(service->host().share.sources.has_value());
    EXPECT_FALSE(port.facts().sources.has_value());
  }
  EXPECT_TRUE(tree().get("share").get("sources").is_null());
}

}  // namespace
}  // namespace brindlet_app_host
