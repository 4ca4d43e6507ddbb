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

// Built on the first call and kept as a function-local static, so the conformance checks in these
// tests compare against one schema object and the returned reference stays valid while the tests
// run.
const bm::Catalogue& catalogue() {
  static const bm::Catalogue c = bm::schema::catalogue();
  return c;
}

// The host state of a computer the start has just built, before anything is shared.
bm::HostState fresh_state() {
  // The shared fixture parts are changed in four places only, and each shows up in the golden of
  // the fresh tree: reach mode "this_network", send_sound, show_sign_to_watchers and
  // problem_reports. Changing one of them here means changing that golden too.
  HostModelConfig parts = test_support::studio_parts();
  parts.reach = bm::ReachMode::ThisNetwork;
  parts.settings.send_sound = true;
  parts.settings.show_sign_to_watchers = true;
  parts.settings.problem_reports = true;
  // Each call returns a state of its own, so a test case may change it freely without the next
  // case seeing the change.
  return build_model(std::move(parts));
}

// These values are repeated in the share goldens and again in the pump test, which builds the same
// window from platform types and compares the result with this entry's to_value(). Change them
// together.
bm::SourceEntry editor_window() {
  return bm::SourceEntry{bm::SourceKind::Window, "window:7", "notes.txt", bm::SourceApp{"Editor", "app:00ff00ff00ff00ff"},
                         bm::Size{1280, 800}, false, false};
}

// Every key of the root is one of the catalogue's, and every subtree this program
// renders is a value of its type.
void expect_conforms(const bm::Value& root, std::string_view name) {
  // Runs before the loop because get() also gives null for a missing key: a key that is present
  // but holds null would be skipped below as if it were absent.
  EXPECT_FALSE(holds_null(root)) << name;
  // Checking these subtrees one by one puts the failing subtree's name in the message. The root
  // check at the end also takes in the subtrees not listed here, such as clips, people and links.
  const std::pair<const char*, const char*> subtrees[] = {
      {"computer", "Computer"}, {"hosting", "Hosting"}, {"reach", "Reach"}, {"share", "Share"}, {"settings", "Settings"}};
  for (const auto& [key, type] : subtrees) {
    const bm::Value& sub = root.get(key);
    if (sub.is_null()) continue;
    const auto checked = bm::schema::conforms(catalogue(), type, sub);
    // error() is read only on the failing branch, since an expected that holds a value has no
    // error to read.
    EXPECT_TRUE(checked.has_value()) << name << " " << key << ": " << (checked ? "" : checked.error());
  }
  const auto whole = bm::schema::conforms(catalogue(), "HostRoot", root);
  EXPECT_TRUE(whole.has_value()) << name << ": " << (whole ? "" : whole.error());
}

// Only the id, the name and how the person came are set. The rest stays at the PersonRow defaults,
// which the golden for a person without face or account pins: level watch_only, given_by arrival
// and the flags false.
bm::PersonRow guest(std::string id, std::string name) {
  bm::PersonRow p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.came_by = bm::CameBy::Link;
  return p;
}

// The optional fields (by, title, file, goes_at, link) stay unset, so a plain clip renders just
// bytes, cuts_ms, held, id, length_ms and made_at. Cases that need more set it on top of this.
bm::ClipEntry clip_of(std::string id) {
  bm::ClipEntry c;
  c.id = std::move(id);
  c.made_at = 1000;
  c.length_ms = 30000;
  c.cuts = {0, 2000};
  c.bytes = 4096;
  return c;
}

// percent, code and expires_at are left for the case that needs them. The stage decides the shape
// in the tree: Ready renders as the plain text "ready", Uploading with 40 percent as
// {"kind":"uploading","percent":40}.
bm::ClipLinkState link_of(bm::ClipLinkStage stage) {
  bm::ClipLinkState l;
  l.stage = stage;
  l.audience = bm::Audience::Friends;
  l.views = 3;
  return l;
}

// The first size renders as width 1920, height 1080, mb_per_minute 90, not available, 60 fps.
// chosen and kept stay unset, so the keys "size" and "kept" are missing until a case sets them.
bm::RewindRecord rewind_of() {
  bm::RewindRecord r;
  r.offered = {bm::RewindSize{1920, 1080, 90, false, 60}, bm::RewindSize{1280, 720, 40, true, 30}};
  r.length_s = 60;
  r.memory_mb = 40;
  r.state = bm::RewindState::Paused;
  r.held_s = 12;
  return r;
}

// Returns a reference into the given root, so the caller must keep that root in a named variable
// for as long as it uses the result. An empty path gives the root itself, which is the parent of a
// one-key path such as {"rewind"}.
const bm::Value& at_path(const bm::Value& root, const std::vector<std::string>& path) {
  const bm::Value* v = &root;
  for (const auto& key : path) v = &v->get(key);
  return *v;
}

// The golden is one line of JSON cut into adjacent raw strings, with map keys in sorted order and
// each Rows written as "@rows" with [id, value] pairs. A new rendered field therefore has to be
// inserted at its sorted place.
TEST(HostRender, AFreshHostsWholeTree) {
  const bm::HostState state = fresh_state();
  const bm::Value root = render_host(state);
  EXPECT_EQ(
      canonical_json(root),
      R"({"clips":{"default_folder":"","files":{"count":0,"mb":0},"folder":"","held_s":0,"mine":{"@rows":[]},)"
      R"("recording":false,"save_to_disk":false},)"
      R"("computer":{"health":"ready","instance":"7f3a9c","name":"Studio","platform":"linux","update":"none",)"
      R"("version":"0.3.8"},"hosting":{"ended_by_itself":false,"scope":"off"},"links":{"old":{"@rows":[]}},)"
      R"("marks":{"drawing":false,"fade":"4s","keys_taken":false,"show_on_my_screen":false},"people":{"@rows":[]},)"
      R"("permissions":{"items":{"@rows":[]}},"reach":{"mode":"this_network"},"recently_removed":{"@rows":[]},)"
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
  // A fresh tree has no server and no defaults subtree, so of the paths the catalogue strips this
  // is the one to take out by hand before the two values can be equal.
  held.as_map().at("settings").as_map().at("sharing").as_map().erase("apps_guests_never_hear");
  // No refresh has run since fresh_state(), so an equal value here shows that build_model itself
  // put the rendered tree into the domain.
  EXPECT_EQ(*state.model.domain("host")->value, held);
}

TEST(HostRender, ShareGoldens) {
  // A null share text means the loop checks the case for conformance only. The paused and failed
  // cases use this, and their state is compared by itself after the loop.
  struct Case {
    const char* name;
    std::function<void(bm::HostState&)> set;
    const char* share;
  };
  const Case cases[] = {
      {"a shared window with its app and sign",
       [](bm::HostState& s) {
         // Each field set here differs from the fresh state, where nothing is shared, receiving is
         // false and the sign is unattached, "failed" and "always". A field the renderer ignored
         // would therefore show up as a difference from the golden.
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
         // sound.apps holds the ids left out and sound_apps the programs listed. With AllBut the
         // mode turns from the plain text "automatic" into {"apps":["mail"],"kind":"all_but"}, and
         // the rows keep the order given, music before mail, rather than being sorted by id.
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
  // A live state renders as plain text, while a paused one becomes a map because it also carries
  // its reason.
  bm::HostState paused = fresh_state();
  paused.share.state = bm::ShareState::paused(bm::PauseWhy::Minimized);
  EXPECT_EQ(canonical_json(render_host(paused).get("share").get("state")), R"({"kind":"paused","why":"minimized"})");
  // An empty detail still renders as "detail":"". An empty text counts as a value, unlike an unset
  // optional, whose key is left out.
  bm::HostState failed = fresh_state();
  failed.share.state = bm::ShareState::failed("capture_failed", "");
  EXPECT_EQ(canonical_json(render_host(failed).get("share").get("state")),
            R"({"code":"capture_failed","detail":"","kind":"failed"})");
}

TEST(HostRender, ComputerHealthAndUpdateFromTheHostState) {
  bm::HostState state = fresh_state();
  // This kind carries a permission, so health renders as a map with "which" where the fresh state
  // gives the plain text "ready".
  state.computer.health = bm::Health{bm::Health::Kind::NeedsPermission, bm::Permission::Microphone};
  // No time to apply is chosen yet, so the expected map has no "when" key. The state's note
  // appears in the tree as "notes".
  state.update.stage = bm::UpdateStage::Ready;
  state.update.version = "0.4.0";
  state.update.note = "Faster joins";
  const bm::Value computer = render_host(state).get("computer");
  EXPECT_EQ(canonical_json(computer.get("health")), R"({"kind":"needs_permission","which":"microphone"})");
  EXPECT_EQ(canonical_json(computer.get("update")),
            R"({"kind":"ready","notes":"Faster joins","others_need_it":false,"version":"0.4.0"})");
  // Only this field changes before the second rendering, so the "when" key that now appears comes
  // from it alone.
  state.update.when = bm::ApplyWhen::NobodyConnected;
  EXPECT_EQ(render_host(state).get("computer").get("update").get("when"), bm::Value("nobody_connected"));
}

TEST(HostRender, AbsentNotEmpty) {
  // path names the key under test by its last element. After absent runs, that key must be missing
  // from a parent that exists; after present runs, it must hold something.
  struct Case {
    const char* name;
    std::vector<std::string> path;
    std::function<void(bm::HostState&)> absent;
    std::function<void(bm::HostState&)> present;
  };
  // Serves two cases. It is the present side for share.sources and the absent side for
  // windows_unavailable, because a key inside the list can only be judged missing once the list
  // itself is in the tree.
  const auto listed = [](bm::HostState& s) {
    s.share.sources = bm::SourceList{{}, {editor_window()}, std::nullopt};
  };
  // Used in the same two ways as the source list: it makes share.encoder appear, and it is the
  // parent in which encoder.fallback must be missing.
  const auto encoder = [](bm::HostState& s) {
    s.share.encoder = bm::ShareEncoder{"videotoolbox", "h264", "", true, std::nullopt, false};
  };
  // Most entries start with the key missing and add it. The settings entry runs the other way: a
  // fresh state already has the groups, so its absent side resets them and its present side
  // changes nothing.
  const Case cases[] = {
      {"hosting.because without a squad share", {"hosting", "because"},
       [](bm::HostState& s) { s.hosting.scope = bm::Scope::Everyone; },
       [](bm::HostState& s) {
         // Both sides set the same scope, so the squad is the only difference between the tree
         // with the reason and the tree without it.
         s.hosting.scope = bm::Scope::Everyone;
         s.hosting.because = bm::Because{"sq1", "Tuesday squad"};
       }},
      {"reach.verdict before the first check", {"reach", "verdict"}, [](bm::HostState&) {},
       [](bm::HostState& s) { s.reach_verdict = bm::ReachVerdict::RelayLikely; }},
      {"share.sources while nobody holds it", {"share", "sources"}, [](bm::HostState&) {}, listed},
      {"windows_unavailable when windows can be listed", {"share", "sources", "windows_unavailable"}, listed,
       [&](bm::HostState& s) {
         // Starts from the held list, then empties the windows and gives the reason, so the parent
         // {"share","sources"} is there on both sides of the case.
         listed(s);
         s.share.sources->windows.clear();
         s.share.sources->windows_unavailable = bm::WindowsUnavailable::NeedsPermission;
       }},
      {"share.encoder before the program knows it", {"share", "encoder"}, [](bm::HostState&) {}, encoder},
      {"encoder.fallback while the GPU's own encoder runs", {"share", "encoder", "fallback"}, encoder,
       [&](bm::HostState& s) {
         // Fills in the same encoder as the absent side and then changes only the fallback text
         // and the hardware flag.
         encoder(s);
         s.share.encoder->fallback = "h264_videotoolbox: no session";
         s.share.encoder->hardware = false;
       }},
      {"share.source while none is chosen", {"share", "source"}, [](bm::HostState&) {},
       [](bm::HostState& s) { s.share.source = editor_window(); }},
      {"settings without the settings groups", {"settings"}, [](bm::HostState& s) { s.settings.reset(); },
       [](bm::HostState&) {}},
  };
  // Does the same walk as at_path but returns a copy, because a lambda's deduced return type drops
  // the reference. The result may therefore outlive the tree it came from.
  const auto at = [](const bm::Value& root, const std::vector<std::string>& path) {
    const bm::Value* v = &root;
    for (const auto& key : path) v = &v->get(key);
    return *v;
  };
  for (const Case& c : cases) {
    bm::HostState absent = fresh_state();
    c.absent(absent);
    const bm::Value without = render_host(absent);
    // Drops the last key: {"share","sources","windows_unavailable"} becomes {"share","sources"},
    // and {"settings"} becomes the empty path, which is the root.
    std::vector<std::string> parent(c.path.begin(), c.path.end() - 1);
    const bm::Value holder = at(without, parent);
    // Stops the test if the parent is gone, since as_map() on the next line needs a map, and a key
    // that is missing only because its parent is missing proves nothing about the key.
    ASSERT_TRUE(holder.is_map()) << c.name << ": the key's parent is there";
    // Asks the map itself instead of testing get() for null, because get() cannot tell a missing
    // key from one that holds null.
    EXPECT_FALSE(holder.as_map().contains(c.path.back())) << c.name;
    expect_conforms(without, c.name);

    // A second fresh state keeps the absent side's changes out of this half of the case.
    bm::HostState present = fresh_state();
    c.present(present);
    const bm::Value with = render_host(present);
    EXPECT_FALSE(at(with, c.path).is_null()) << c.name << ": present once its state is";
    expect_conforms(with, c.name);
  }
  // The scope is still off here, yet the reason is rendered, so the squad alone decides whether
  // the key appears.
  bm::HostState state = fresh_state();
  state.hosting.because = bm::Because{"sq1", "Tuesday squad"};
  EXPECT_EQ(canonical_json(render_host(state).get("hosting").get("because")),
            R"({"id":"sq1","kind":"squad","name":"Tuesday squad"})");
}

TEST(HostRender, NoSecretOfTheStateReachesTheTree) {
  bm::HostState state = fresh_state();
  // These are fragments of the values placed in the state below, not whole addresses, so a tree
  // that carried just part of an address would still be caught by the search.
  const std::string secrets[] = {"v/Zq8secretLinkToken", "tok-relay-81f2", "bearer-server-77c1", "clip-secret-4d"};
  state.view_link.reach = bm::ReachMode::Anywhere;
  state.view_link.address = "https://brindlet.example/v/Zq8secretLinkToken";
  state.view_link.expires_at = 5000;
  state.hosting.scope = bm::Scope::Everyone;
  // The address is stored under the clip's id, "c1", which is also the id of the clip listed next.
  // The clip and its link state are rendered while the address must stay out.
  state.clip_links.emplace("c1", "https://clips.example/clip-secret-4d");
  state.clips->mine = {clip_of("c1")};
  state.clips->mine[0].link = link_of(bm::ClipLinkStage::Ready);
  // The tokens sit in the social part of the state, which the renderer can reach like the other
  // parts. They must not come through in a value or in a key.
  state.social = bm::Value(bm::Map{{"relay_token", bm::Value("tok-relay-81f2")},
                                   {"server_token", bm::Value("bearer-server-77c1")}});
  state.share.source = editor_window();
  state.update.stage = bm::UpdateStage::Failed;
  state.update.code = "no_connection";

  std::vector<std::string> texts;
  // Held in a std::function so that the lambda can call itself through the captured reference. It
  // gathers map keys and row ids as well as text values, since a secret used as a key would be
  // just as visible.
  std::function<void(const bm::Value&)> walk = [&](const bm::Value& v) {
    // Numbers, flags and nulls match none of the four checks in this walk and add nothing to the
    // list.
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
        // The row's id is stored beside its value, so walking the value alone would not be sure to
        // see it.
        texts.push_back(row.id);
        walk(row.value);
      }
    }
  };
  const bm::Value root = render_host(state);
  // Without this check the test could pass for the wrong reason: if the view link were not
  // rendered at all, its address would be missing from the tree too.
  ASSERT_FALSE(root.get("links").get("view").is_null()) << "the view link is in the tree";
  ASSERT_TRUE(root.get("clips").get("mine").is_rows()) << "the linked clip is in the tree";
  walk(root);
  // A walk that failed to enter maps or rows would gather few texts, and the loop below would pass
  // with little to look at. The lower bound rules that out.
  ASSERT_GT(texts.size(), 40u) << "the walk saw the tree";
  for (const auto& text : texts) {
    // Searches for the fragment inside each text, so a secret embedded in a longer string fails as
    // well as one standing alone.
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// ---- people, links and the subtrees of the program's parts -----------------------------


// Each case renders a fixture state and compares one path of the tree with its golden;
// a null golden means the last key of the path is absent from a parent that is there.
TEST(HostRender, SubtreeGoldens) {
  struct Case {
    const char* name;
    std::function<void(bm::HostState&)> set;
    std::vector<std::string> path;
    const char* golden;
  };
  // Captures the link by value because the returned function runs later, when the argument is
  // gone. The two optional fields stay unset, so a server made here renders just "funnel" and
  // "link".
  const auto server = [](bm::ServerLink link) {
    return [link](bm::HostState& s) { s.server = bm::ServerRecord{link, std::nullopt, std::nullopt, false}; };
  };
  // emplace() puts a new Defaults in place before the one field is set. The ids are passed for
  // each kind, and the "open now" case shows they are dropped there: {"x"} goes in and the plain
  // text "open_now" comes out.
  const auto apps = [](bm::AppsAllowed::Kind kind, std::vector<std::string> ids) {
    return [kind, ids](bm::HostState& s) {
      s.defaults.emplace().apps_guests_may_use = bm::AppsAllowed{kind, ids};
    };
  };
  // Starts from the plain clip, applies the case's change and makes it the only row, so a golden
  // shows exactly what that change adds.
  const auto clip = [](std::function<void(bm::ClipEntry&)> change) {
    return [change](bm::HostState& s) {
      bm::ClipEntry c = clip_of("c1");
      change(c);
      s.clips->mine = {c};
    };
  };
  const Case cases[] = {
      {"nobody connected: empty people, old links with rows",
       [](bm::HostState& s) { s.earlier_links = {bm::EarlierLink{"old1", "Lake trip", true, 1700}}; },
       {"links"},
       R"({"old":{"@rows":[["old1",{"gave_control":true,"id":"old1","made_at":1700,"name":"Lake trip"}]]}})"},
      {"nobody connected, nobody removed", [](bm::HostState&) {}, {"people"}, R"({"@rows":[]})"},
      {"nobody removed", [](bm::HostState&) {}, {"recently_removed"}, R"({"@rows":[]})"},
      {"a person without face or account",
       [](bm::HostState& s) { s.people = {guest("p1", "Ana")}; },
       {"people"},
       R"({"@rows":[["p1",{"came_by":"link","clipboard":false,"controls_off":false,"fixed":false,)"
       R"("given_by":"arrival","id":"p1","level":"watch_only","microphone":false,"name":"Ana",)"
       R"("point_and_draw":false}]]})"},
      {"a friend with every optional field and a reading",
       [](bm::HostState& s) {
         bm::PersonRow p = guest("p2", "Ben");
         p.came_by = bm::CameBy::Friend;
         p.face = "f-77";
         p.account = "1234";
         p.level = bm::Level::Controller;
         p.given_by = bm::GivenBy::FriendDefault;
         p.ask = bm::AskFor::MouseAndKeys;
         p.waiting_until = 9000;
         p.behind_s = 15;
         p.microphone = true;
         s.people = {p};
         // Readings are kept apart from the person and joined by id, so "p2" must match the row
         // above. The result is merged into the person's row as "route":"relay" and
         // "quality":{"delay_ms":85,"slow":true}.
         s.readings["p2"] = bm::PersonReading{bm::Route::Relay, 85, true};
       },
       {"people"},
       R"({"@rows":[["p2",{"account":"1234","ask":"mouse_and_keys","behind_s":15,"came_by":"friend",)"
       R"("clipboard":false,"controls_off":false,"face":"f-77","fixed":false,"given_by":"friend_default",)"
       R"("id":"p2","level":"controller","microphone":true,"name":"Ben","point_and_draw":false,)"
       R"("quality":{"delay_ms":85,"slow":true},"route":"relay","waiting_until":9000}]]})"},
      {"a reading with a route and no delay has no quality",
       [](bm::HostState& s) {
         s.people = {guest("p1", "Ana")};
         // The slow flag is set, but without a delay no quality is rendered. "quality" is a key
         // inside the rows of people, so this case goes through the Rows branch of the check
         // further down.
         s.readings["p1"] = bm::PersonReading{bm::Route::Direct, std::nullopt, true};
       },
       {"people", "quality"},
       nullptr},
      {"a removed person",
       [](bm::HostState& s) {
         bm::RecentlyRemoved r;
         r.id = "p1";
         r.name = "Ana";
         r.removed_at = 1000;
         r.rejoin_at = 121000;
         r.expires_at = 601000;
         // level_back appears in the tree as "level". came_by is not set here, and the "friend" in
         // the golden is the entry's default.
         r.level_back = bm::Level::Controller;
         s.recently_removed = {r};
       },
       {"recently_removed"},
       R"({"@rows":[["p1",{"came_by":"friend","expires_at":601000,"id":"p1","invited":false,)"
       R"("level":"controller","name":"Ana","rejoin_at":121000,"removed_at":1000}]]})"},
      {"a living view link",
       [](bm::HostState& s) {
         // The numbers render as viewers 2, expires_at 9000 and max_viewers 10. The address has no
         // key in the golden, so a change that started to render it would fail here as well as in
         // the test for secrets.
         s.view_link = bm::ViewLink{bm::ReachMode::ThisNetwork, "https://b.example/v/abc", 2, 9000, 10};
       },
       {"links"},
       R"({"old":{"@rows":[]},"view":{"expires_at":9000,"max_viewers":10,"reach":"this_network","viewers":2}})"},
      {"no marks on this computer", [](bm::HostState& s) { s.marks.reset(); }, {"marks"}, nullptr},
      {"marks", [](bm::HostState& s) { s.marks = bm::MarksSettings{true, false, true, bm::Fade::Never}; },
       {"marks"}, R"({"drawing":true,"fade":"never","keys_taken":true,"show_on_my_screen":false})"},
      {"a clip never linked", clip([](bm::ClipEntry&) {}), {"clips", "mine"},
       R"({"@rows":[["c1",{"bytes":4096,"cuts_ms":[0,2000],"held":false,"id":"c1","length_ms":30000,)"
       R"("made_at":1000}]]})"},
      {"a ready link without expiry",
       clip([](bm::ClipEntry& c) {
         // Ready renders as the plain text "ready", and with no expiry set the link has no
         // "expires_at". The goes_at below belongs to the clip and not to the link, and the file
         // path comes out as "saved".
         c.link = link_of(bm::ClipLinkStage::Ready);
         c.by = "Ana";
         c.title = "Editor";
         c.file = "/clips/c1.mp4";
         c.goes_at = 5000;
         c.held = true;
       }),
       {"clips", "mine"},
       R"({"@rows":[["c1",{"by":"Ana","bytes":4096,"cuts_ms":[0,2000],"goes_at":5000,"held":true,"id":"c1",)"
       R"("length_ms":30000,"link":{"audience":"friends","state":"ready","views":3},"made_at":1000,)"
       R"("saved":"/clips/c1.mp4","title":"Editor"}]]})"},
      {"an uploading link with an expiry",
       clip([](bm::ClipEntry& c) {
         c.link = link_of(bm::ClipLinkStage::Uploading);
         c.link->percent = 40;
         // The expiry is rendered beside the state and not inside it: the link gets
         // "expires_at":70000, while the state map holds just the kind and the percent.
         c.link->expires_at = 70000;
       }),
       {"clips", "mine"},
       R"({"@rows":[["c1",{"bytes":4096,"cuts_ms":[0,2000],"held":false,"id":"c1","length_ms":30000,)"
       R"("link":{"audience":"friends","expires_at":70000,"state":{"kind":"uploading","percent":40},"views":3},)"
       R"("made_at":1000}]]})"},
      {"a failed link",
       clip([](bm::ClipEntry& c) {
         c.link = link_of(bm::ClipLinkStage::Failed);
         c.link->code = "too_large";
       }),
       {"clips", "mine"},
       R"({"@rows":[["c1",{"bytes":4096,"cuts_ms":[0,2000],"held":false,"id":"c1","length_ms":30000,)"
       R"("link":{"audience":"friends","state":{"code":"too_large","kind":"failed"},"views":3},)"
       R"("made_at":1000}]]})"},
      {"the clips part",
       [](bm::HostState& s) {
         s.clips->held_s = 25;
         // The size is kept in bytes and rendered in units of 1024 * 1024, so 5 * 1024 * 1024
         // becomes "mb":5.
         s.clips->folder_stats = bm::FolderStats{3, 5 * 1024 * 1024};
       },
       {"clips"},
       R"({"default_folder":"","files":{"count":3,"mb":5},"folder":"","held_s":25,"mine":{"@rows":[]},)"
       R"("recording":false,"save_to_disk":false})"},
      {"rewind with nothing kept and no chosen size", [](bm::HostState& s) { s.rewind = rewind_of(); }, {"rewind"},
       R"({"before_joined":"nobody","clips":true,"held_s":12,"length_s":60,"lowered":false,"memory_mb":40,)"
       R"("never_recorded":[],"on":false,"sizes":[{"available":false,"fps":60,"height":1080,"mb_per_minute":90,)"
       R"("width":1920},{"available":true,"fps":30,"height":720,"mb_per_minute":40,"width":1280}],"state":"paused"})"},
      {"rewind keeping a lowered size",
       [](bm::HostState& s) {
         s.rewind = rewind_of();
         // The size the owner chose renders as "size" and the one in use as "kept". With both set
         // to different values the golden would show it if the two were swapped.
         s.rewind->chosen = bm::Size{1920, 1080};
         s.rewind->kept = bm::Size{1280, 720};
         s.rewind->lowered = true;
         s.rewind->on = true;
         s.rewind->state = bm::RewindState::PrivateApp;
         s.rewind->before_joined = bm::BeforeJoined::Friends;
         s.rewind->never_recorded = {"bank"};
       },
       {"rewind"},
       R"({"before_joined":"friends","clips":true,"held_s":12,"kept":{"height":720,"width":1280},"length_s":60,)"
       R"("lowered":true,"memory_mb":40,"never_recorded":["bank"],"on":true,"size":{"height":1080,"width":1920},)"
       R"("sizes":[{"available":false,"fps":60,"height":1080,"mb_per_minute":90,"width":1920},{"available":true,)"
       R"("fps":30,"height":720,"mb_per_minute":40,"width":1280}],"state":"private_app"})"},
      {"no rewind part", [](bm::HostState& s) { s.rewind.reset(); }, {"rewind"}, nullptr},
      {"every app", apps(bm::AppsAllowed::Kind::Every, {}), {"defaults", "apps_guests_may_use"}, R"("every")"},
      {"apps open now", apps(bm::AppsAllowed::Kind::OpenNow, {"x"}), {"defaults", "apps_guests_may_use"},
       R"("open_now")"},
      {"an empty list of apps", apps(bm::AppsAllowed::Kind::List, {}), {"defaults", "apps_guests_may_use"},
       R"({"apps":[],"kind":"list"})"},
      {"a list of apps", apps(bm::AppsAllowed::Kind::List, {"calc", "notes"}), {"defaults", "apps_guests_may_use"},
       R"({"apps":["calc","notes"],"kind":"list"})"},
      {"the defaults",
       [](bm::HostState& s) {
         // Fields not set here show their defaults in the golden: apps_guests_may_use is "every",
         // and full_colour and owner_input_first are false. kbps is renamed to "bandwidth_kbps" in
         // the tree.
         bm::Defaults d;
         d.one_person_plays = true;
         d.best_picture = bm::Size{1280, 720};
         d.kbps = 8000;
         d.friends = {bm::FriendDefault{"f1", bm::Level::MouseAndKeys, true}};
         d.pause_guests_ms = 30000;
         d.guests_paused = true;
         d.hdr = true;
         s.defaults = d;
       },
       {"defaults"},
       R"({"apps_guests_may_use":"every","bandwidth_kbps":8000,"best_picture":{"height":720,"width":1280},)"
       R"("friends":{"@rows":[["f1",{"id":"f1","level":"mouse_and_keys","point_and_draw":true}]]},)"
       R"("full_colour":false,"guests_paused":true,"hdr":true,"one_person_plays":true,"owner_input_first":false,)"
       R"("pause_guests_ms":30000})"},
      {"no defaults part", [](bm::HostState& s) { s.defaults.reset(); }, {"defaults"}, nullptr},
      {"server stopped", server(bm::ServerLink{bm::ServerLink::Kind::Stopped, "", 0, "banned"}), {"server", "link"},
       R"({"code":"banned","kind":"stopped"})"},
      {"server connected", server(bm::ServerLink{bm::ServerLink::Kind::Connected, "Studio", 0, ""}),
       {"server", "link"}, R"({"kind":"connected","label":"Studio"})"},
      {"server joining", server(bm::ServerLink{bm::ServerLink::Kind::Joining, "", 4242, ""}), {"server", "link"},
       R"({"at":4242,"kind":"joining"})"},
      {"server unreachable", server(bm::ServerLink{bm::ServerLink::Kind::Unreachable}), {"server"},
       R"({"funnel":false,"link":"unreachable"})"},
      {"server with router and overlay network",
       [](bm::HostState& s) {
         // Both optional fields are filled in here, so their keys appear. The previous case, made
         // through the helper, has neither key.
         s.server = bm::ServerRecord{bm::ServerLink{bm::ServerLink::Kind::CodeRefused}, true, "100.64.0.7", true};
       },
       {"server"}, R"({"funnel":true,"link":"code_refused","tailscale":"100.64.0.7","upnp":true})"},
      {"no server configured", [](bm::HostState&) {}, {"server"}, nullptr},
      {"permissions in order",
       [](bm::HostState& s) {
         // The rows keep the order of this vector, with screen_recording before accessibility, so
         // sorting them by id would break the golden. Each row's id is the text of its permission.
         s.permissions = std::vector<bm::PermissionItem>{
             {bm::Permission::ScreenRecording, bm::PermissionState::ReopenNeeded, true},
             {bm::Permission::Accessibility, bm::PermissionState::Denied, true},
             {bm::Permission::SystemAudio, bm::PermissionState::AskedOnUse, false},
             {bm::Permission::Microphone, bm::PermissionState::Grantable, false}};
       },
       {"permissions"},
       R"({"items":{"@rows":[["screen_recording",{"id":"screen_recording","required":true,)"
       R"("state":"reopen_needed"}],["accessibility",{"id":"accessibility","required":true,"state":"denied"}],)"
       R"(["system_audio",{"id":"system_audio","required":false,"state":"asked_on_use"}],)"
       R"(["microphone",{"id":"microphone","required":false,"state":"grantable"}]]}})"},
      {"no permissions part", [](bm::HostState& s) { s.permissions.reset(); }, {"permissions"}, nullptr},
      {"the lists of programs have no source here", [](bm::HostState&) {}, {"apps"}, nullptr},
  };
  for (const Case& c : cases) {
    bm::HostState state = fresh_state();
    c.set(state);
    const bm::Value root = render_host(state);
    EXPECT_FALSE(holds_null(root)) << c.name;
    if (c.golden != nullptr) {
      EXPECT_EQ(canonical_json(at_path(root, c.path)), c.golden) << c.name;
    } else if (!c.path.empty()) {
      // For a one-key path such as {"marks"} the parent path is empty, and at_path then returns
      // the root.
      std::vector<std::string> parent(c.path.begin(), c.path.end() - 1);
      const bm::Value& holder = at_path(root, parent);
      // A path cannot name a single row, so for {"people","quality"} the parent is the whole Rows
      // and the key has to be missing from each row in it.
      if (holder.is_rows()) {
        // A key absent from every row of a Rows.
        for (const auto& row : holder.as_rows()) {
          EXPECT_FALSE(row.value.as_map().contains(c.path.back())) << c.name;
        }
        // The loop above checks nothing when there are no rows, so an empty Rows must fail here
        // instead of passing unnoticed.
        ASSERT_GT(holder.as_rows().size(), 0u) << c.name;
      } else {
        ASSERT_TRUE(holder.is_map()) << c.name;
        EXPECT_FALSE(holder.as_map().contains(c.path.back())) << c.name;
      }
    }
    // The root is a value of the catalogue's type, but for the list of app ids, which
    // the catalogue types as named apps while the program keeps ids.
    if (std::string_view(c.name) != "a list of apps") {
      const auto checked = bm::schema::conforms(catalogue(), "HostRoot", root);
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << (checked ? "" : checked.error());
    }
  }
}

// The owner's removal makes the entry that the tree then shows: back by themselves two
// minutes after the removal, offered to be invited back for ten.
TEST(HostRender, ARemovalRendersItsRecentlyRemovedRow) {
  bm::HostState state = fresh_state();
  state.hosting.scope = bm::Scope::Everyone;
  bm::PersonRow ana = guest("p1", "Ana");
  ana.came_by = bm::CameBy::Friend;
  ana.face = "f-1";
  ana.level = bm::Level::Controller;
  state.people = {ana};
  // The command works on this same state object, as the rendering of `state` after it shows, so
  // the state has to outlive the program.
  HostModelProgram program(state);
  bm::Caller owner;
  owner.person = "owner";
  owner.may_widen = true;
  // A fixed time in milliseconds makes the deadlines exact: rejoin_at must be now + 120000 and
  // expires_at now + 600000.
  constexpr std::int64_t now = 1'700'000'000'000;
  const auto answer = bm::HostState::run_command(program, owner, "person.remove",
                                                 bm::Value(bm::Map{{"id", bm::Value("p1")}}), {now, nullptr});
  // Stops here on a refusal, because the row read below exists only if the command succeeded. The
  // error code is streamed only when the assertion fails, so it is not touched on success.
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  const bm::Value root = render_host(state);
  EXPECT_EQ(canonical_json(root.get("people")), R"({"@rows":[]})");
  const auto& rows = root.get("recently_removed").as_rows();
  ASSERT_EQ(rows.size(), 1u);
  const bm::Value& row = rows.begin()->value;
  EXPECT_EQ(row.get("removed_at"), bm::Value(now));
  EXPECT_EQ(row.get("rejoin_at"), bm::Value(now + 120000));
  EXPECT_EQ(row.get("expires_at"), bm::Value(now + 600000));
  // The face and the level are copied from the person's row at the removal. That row is gone from
  // the people by now, so the entry must hold them itself.
  EXPECT_EQ(row.get("face"), bm::Value("f-1"));
  EXPECT_EQ(row.get("level"), bm::Value("controller"));
  EXPECT_EQ(row.get("invited"), bm::Value(false));
}

// ---- the refresh, against outlets that count what they are sent ----------------------

struct Counted {
  // Held through a shared pointer by both the sender and the test, because the sender itself is
  // moved into an outlet and the test could not read the records from it afterwards.
  std::vector<bm::ModelRecord> records;
  template <typename T>
  std::size_t count() const {
    std::size_t n = 0;
    // get_if gives null for a record of another type, so each matching record adds one and the
    // rest add nothing.
    for (const auto& r : records) n += r.get_if<T>() != nullptr ? 1 : 0;
    return n;
  }
};
class CountingSender final : public bp::RecordsSender {
 public:
  explicit CountingSender(std::shared_ptr<Counted> counted) : counted_(std::move(counted)) {}
  std::expected<void, bp::OutletError> send(const bp::TrackRecord& record) override {
    // Bytes that do not decode as a model record are left out of the list while the send still
    // reports success, so the counts cover decoded records only.
    auto decoded = bm::ModelRecord::decode(record.kind, record.body);
    if (decoded) counted_->records.push_back(std::move(*decoded));
    return {};
  }

 private:
  std::shared_ptr<Counted> counted_;
};

bp::TrackName track(std::string_view text) { return bp::TrackName::parse(text).value(); }

// Each test starts with session 1 holding the host domain open as an owner with full standing and
// with one snapshot already counted. What is added to `counted` after that was sent because of the
// test's own refreshes. The helpers take the service's mutex themselves, so test bodies call them
// outside their own locked blocks.
class HostRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    ba::Admission owner;
    owner.grant.standing = ba::Grant::Standing::full;
    owner.kind = ba::ShellKind{"instance"};
    // The grant is tied to the session id, so the id here must be the one in `who` below; opening
    // the track and asking for the domain both go through that session.
    sessions.set_grant(bp::SessionId{1}, session::ParticipantGrant{"owner", false, true, owner});
    brindlet_host::TrackSession who{bp::SessionId{1}, false, std::nullopt};
    ASSERT_TRUE(core.open(who, track("model.state"), bp::Outlet(std::make_unique<CountingSender>(counted))).has_value());
    // The request is encoded and handed over as a raw record, so it takes the same path as one
    // sent by a participant.
    const auto open = bm::ModelRecord(bm::ModelRecord::Open{"host", {""}, std::nullopt, std::nullopt, false}).encode();
    ASSERT_TRUE(core.accept_records(who, track("model.state"), bp::TrackRecord{open.body, 1, open.kind, 0}).has_value());
    // The snapshot has to be there as soon as the request is accepted, with no refresh or flush
    // between. The tests rely on this as their starting count.
    ASSERT_EQ(counted->count<bm::ModelRecord::Snapshot>(), 1u);
  }

  // One refresh under the service's mutex, as the program runs it, then a flush.
  void refresh(const std::function<void(bm::HostState&)>& change = {}) {
    std::lock_guard lock(service->mutex());
    // The change and the rendering share one hold of the lock, so nothing else can see the state
    // half changed. A call without an argument passes an empty function, which tests false, and
    // the state is rendered as it stands.
    if (change) change(service->host());
    service->refresh_model();
    service->flush();
  }
  std::uint64_t rev() {
    std::lock_guard lock(service->mutex());
    return core.model().domain("host")->rev;
  }
  // Joins the outcomes already handed over with those still waiting in the host state, so a count
  // does not depend on how far the flush has moved them. The copy can be read after the lock is
  // released.
  std::vector<bm::ProgramCommand> outcomes() {
    std::lock_guard lock(service->mutex());
    std::vector<bm::ProgramCommand> out(core.handed_outcomes().begin(), core.handed_outcomes().end());
    for (const auto& o : service->host().outcomes) out.push_back(o);
    return out;
  }
  // Counts the installs in the whole list given, so in the install test the number is a running
  // total that goes 1, 2, 3 and not the count of one refresh.
  static std::size_t installs(const std::vector<bm::ProgramCommand>& list) {
    std::size_t n = 0;
    for (const auto& o : list) n += std::holds_alternative<bm::outcome::ApplyUpdate>(o.variant()) ? 1 : 0;
    return n;
  }

  // Must stay the first member: members are built in the order they are declared, and both `core`,
  // a reference reached through the service, and `sessions` need it to exist.
  std::shared_ptr<HostModelService> service = std::make_shared<HostModelService>(fresh_state());
  brindlet_host::ModelService& core = *service->core();
  session::ServiceModel sessions{service, [] { return bm::Scope::OnlyMe; }};
  std::shared_ptr<Counted> counted = std::make_shared<Counted>();
};

TEST_F(HostRefresh, ASecondRefreshWithNoChangeSendsNothing) {
  // The first refresh settles what may still differ between the built tree and a refreshed one, so
  // the counts taken next are a steady starting point.
  refresh();
  const auto before = counted->records.size();
  const auto revision = rev();
  refresh();
  refresh();
  EXPECT_EQ(counted->records.size(), before) << "no record";
  EXPECT_EQ(rev(), revision) << "no revision";

  // A change the tasks keep beside the host state reaches the tree by the refresh.
  refresh([this](bm::HostState&) { service->status().reach_verdict = tasks::ReachVerdict::direct_possible; });
  // One change must give one revision and one record. The checks below then narrow it to a patch
  // with a single operation on reach.verdict, so a refresh that sent the whole tree again would
  // fail.
  EXPECT_EQ(rev(), revision + 1);
  ASSERT_EQ(counted->records.size(), before + 1);
  const auto* patch = counted->records.back().get_if<bm::ModelRecord::Patch>();
  // get_if gives null if the last record is of another kind, so the test stops before the pointer
  // is used.
  ASSERT_NE(patch, nullptr);
  ASSERT_EQ(patch->ops->size(), 1u);
  EXPECT_EQ(patch->ops.get()[0].path(), bm::Path::pair("reach", "verdict"));
}

// The refresh renders again whenever anything the tree is rendered from changes, and
// restores the tree when something other than the program has set the domain.
TEST_F(HostRefresh, EveryInputOfTheTreeReachesItAndAForeignValueIsReplaced) {
  refresh();
  // The cases run in this order on one state and build on each other: "readings" needs the person
  // "p1" that "people" adds, and "clip link" changes the clip that "clips" pushes. A case moved
  // ahead of the one it depends on would fail.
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
      {"people", [](bm::HostState& s) { s.people.push_back(guest("p1", "Ana")); }},
      // Each person's reading is copied in from what the tasks measure.
      {"readings",
       [this](bm::HostState&) {
         service->status().people["p1"] = tasks::ViewerQuality{tasks::Quality{40, false}, tasks::Route::direct};
       }},
      {"recently removed",
       [](bm::HostState& s) { s.recently_removed.push_back(bm::RecentlyRemoved{.id = "p9", .name = "Cy"}); }},
      {"view link", [](bm::HostState& s) { s.view_link.reach = bm::ReachMode::Anywhere; }},
      {"earlier links", [](bm::HostState& s) { s.earlier_links.push_back(bm::EarlierLink{"old1", "Lake", true, 5}); }},
      {"defaults", [](bm::HostState& s) { s.defaults.emplace().guests_paused = true; }},
      {"rewind", [](bm::HostState& s) { s.rewind = rewind_of(); }},
      {"clips", [](bm::HostState& s) { s.clips->mine.push_back(clip_of("c1")); }},
      {"clip link", [](bm::HostState& s) { s.clips->mine.back().link = link_of(bm::ClipLinkStage::Asked); }},
      {"marks", [](bm::HostState& s) { s.marks->drawing = !s.marks->drawing; }},
      {"permissions",
       [](bm::HostState& s) {
         s.permissions->push_back(bm::PermissionItem{bm::Permission::Microphone, bm::PermissionState::Denied});
       }},
      {"rewind held", [this](bm::HostState&) { service->status().rewind_held_s = 9; }},
      {"clips held", [this](bm::HostState&) { service->status().clips_held_s = 7; }},
  };
  for (const auto& c : cases) {
    // Read before each change because the revisions add up over the cases. No step at all would
    // mean the refresh missed this input, and a step of two that one change was published in
    // pieces.
    const auto before = rev();
    refresh(c.change);
    EXPECT_EQ(rev(), before + 1) << c.what;
    std::lock_guard lock(service->mutex());
    bm::Value rendered = render_host(service->host());
    // The model never holds the paths the catalogue keeps absent, so the fresh rendering has to
    // lose them too before the two can be compared.
    bm::patch::strip_absent(rendered, core.model().domain("host")->absent);
    EXPECT_EQ(canonical_json(*core.model().domain("host")->value), canonical_json(rendered)) << c.what;
  }

  // The server part is copied in from the status the tasks keep beside the state; this
  // build's catalogue keeps it absent, so the change renders but publishes nothing.
  for (const auto& server : {ServerStatus{ServerLinkState::connecting}, ServerStatus{ServerLinkState::connected, "Den"}}) {
    const auto before = rev();
    refresh([&](bm::HostState&) { service->status().server = server; });
    EXPECT_EQ(rev(), before);
    std::lock_guard lock(service->mutex());
    // A link that is only connecting renders as plain text, while a connected one is a map with
    // its label. The empty label of the first status picks which of the two is expected.
    EXPECT_EQ(render_host(service->host()).get("server").get("link"),
              server.label.empty() ? bm::Value("connecting")
                                   : bm::Value(bm::Map{{"kind", bm::Value("connected")}, {"label", bm::Value("Den")}}));
  }

  bm::Value kept;
  {
    std::lock_guard lock(service->mutex());
    // Copied, not referenced, because the next line replaces the domain's value.
    kept = *core.model().domain("host")->value;
    // Sets the domain directly and leaves the host state untouched. A refresh that looked only for
    // changes in the state would find none and leave the empty map in place, so it has to compare
    // with the domain as well.
    core.model().set_value("host", bm::Value(bm::Map{}));
  }
  // Read after the foreign value went in, so the single step expected below belongs to the refresh
  // alone. The block above has ended by then and released the mutex that rev() takes.
  const auto foreign = rev();
  refresh();
  EXPECT_EQ(rev(), foreign + 1);
  std::lock_guard lock(service->mutex());
  EXPECT_EQ(*core.model().domain("host")->value, kept);
}

TEST_F(HostRefresh, TheViewLinkLeavesAtTheRefreshAfterItEndsAndTheLinksStay) {
  // Returns a copy taken under the lock, so the value can be examined after a later refresh has
  // replaced the tree.
  const auto links = [this] {
    std::lock_guard lock(service->mutex());
    return core.model().domain("host")->value->get("links");
  };
  refresh([](bm::HostState& s) {
    s.earlier_links = {bm::EarlierLink{"old1", "Lake trip", true, 1700}};
    s.view_link = bm::ViewLink{bm::ReachMode::Anywhere, "https://b.example/v/abc", 1, 9000, 10};
  });
  EXPECT_FALSE(links().get("view").is_null());
  // A default ViewLink stands for no link. Only the "view" key may leave with it: the links map
  // stays, and so do the rows of earlier links in it.
  refresh([](bm::HostState& s) { s.view_link = bm::ViewLink{}; });
  const bm::Value after = links();
  ASSERT_TRUE(after.is_map());
  EXPECT_FALSE(after.as_map().contains("view"));
  EXPECT_EQ(canonical_json(after.get("old")),
            R"({"@rows":[["old1",{"gave_control":true,"id":"old1","made_at":1700,"name":"Lake trip"}]]})");
}

// The catalogue keeps some paths absent on this build: the rendering holds them, the
// model strips them before anyone sees the domain, in a snapshot or a patch.
TEST_F(HostRefresh, TheAlwaysAbsentPathsAreRenderedButNeverPublished) {
  refresh([this](bm::HostState& s) {
    service->status().server = ServerStatus{ServerLinkState::connected, "Studio"};
    s.defaults.emplace().friends = {bm::FriendDefault{"f1", bm::Level::Controller, false}};
    s.defaults->pause_guests_ms = 30000;
  });
  {
    std::lock_guard lock(service->mutex());
    // Renders straight from the host state, past the model, which is where the stripping happens.
    // This shows that the values were there to be stripped and were not simply missing.
    const bm::Value rendered = render_host(service->host());
    EXPECT_EQ(canonical_json(rendered.get("server").get("link")), R"({"kind":"connected","label":"Studio"})");
    EXPECT_TRUE(rendered.get("defaults").get("friends").is_rows());
    EXPECT_EQ(rendered.get("defaults").get("pause_guests_ms"), bm::Value(30000));
  }
  const auto* patch = counted->records.back().get_if<bm::ModelRecord::Patch>();
  ASSERT_NE(patch, nullptr) << "the defaults reached the participant";
  for (const auto& op : *patch->ops) {
    const std::string path = op.path().to_text();
    // "server" is matched whole or with a following dot, so another key that merely begins with
    // those letters is not caught. The friends prefix also covers operations on single rows below
    // it.
    EXPECT_FALSE(path == "server" || path.starts_with("server.") || path.starts_with("defaults.friends")) << path;
  }

  // A participant that opens the domain now gets a snapshot without them.
  ba::Admission owner;
  owner.grant.standing = ba::Grant::Standing::full;
  owner.kind = ba::ShellKind{"instance"};
  sessions.set_grant(bp::SessionId{2}, session::ParticipantGrant{"owner", false, true, owner});
  // A second session is needed because session 1 got its snapshot in SetUp, before the server and
  // the defaults were set. A snapshot made now has to strip them from the current domain.
  brindlet_host::TrackSession who{bp::SessionId{2}, false, std::nullopt};
  auto second = std::make_shared<Counted>();
  ASSERT_TRUE(core.open(who, track("model.state"), bp::Outlet(std::make_unique<CountingSender>(second))).has_value());
  const auto open = bm::ModelRecord(bm::ModelRecord::Open{"host", {""}, std::nullopt, std::nullopt, false}).encode();
  ASSERT_TRUE(core.accept_records(who, track("model.state"), bp::TrackRecord{open.body, 1, open.kind, 0}).has_value());
  ASSERT_EQ(second->count<bm::ModelRecord::Snapshot>(), 1u);
  const auto& snapshot = *second->records.back().get_if<bm::ModelRecord::Snapshot>();
  const bm::Value& value = *snapshot.value;
  EXPECT_FALSE(value.as_map().contains("server"));
  EXPECT_FALSE(value.as_map().contains("apps"));
  const bm::Map& defaults = value.get("defaults").as_map();
  EXPECT_TRUE(defaults.contains("one_person_plays")) << "the rest of the defaults is there";
  // pause_guests_ms was set to 30000 and seen in the rendering above, yet it must be missing here.
  // The keys are removed one by one, so the rest of the defaults still reaches the participant.
  for (const char* key : {"friends", "apps_guests_may_use", "pause_guests_ms", "guests_paused"}) {
    EXPECT_FALSE(defaults.contains(key)) << key;
  }
}

TEST_F(HostRefresh, UpdateInstallTable) {
  // Replaces the whole update, so the applying stage left by an earlier step is cleared and the
  // next step starts again from an update that is ready. An unset time means that no choice was
  // made.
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
    // The state set above held a note, but once the update is applying the tree shows just its
    // kind and version.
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
  // The person added in the first step is still connected, so the total stays at 1 although the
  // update is ready again.
  EXPECT_EQ(installs(outcomes()), 1u);
  // Nothing about the update changes in this call. The one from the previous step is still
  // waiting, and the last person leaving is what sets it off.
  refresh([](bm::HostState& s) { s.people.clear(); });
  EXPECT_EQ(installs(outcomes()), 2u);

  // No choice: only with the settings groups, update_by_itself on and nobody here.
  refresh(ready(std::nullopt));
  EXPECT_EQ(installs(outcomes()), 2u) << "update_by_itself is off";
  // The setting goes on and a person arrives in the same refresh, so no refresh in between sees
  // the setting on with nobody connected, which would install.
  refresh([&](bm::HostState& s) {
    s.settings->update_by_itself = true;
    person(s);
  });
  EXPECT_EQ(installs(outcomes()), 2u) << "someone is connected";
  // Clears the people as well, so the missing settings groups are the only thing left that can
  // hold the install back.
  refresh([](bm::HostState& s) { s.settings.reset(); s.people.clear(); });
  EXPECT_EQ(installs(outcomes()), 2u) << "no settings groups";
  refresh([](bm::HostState& s) {
    // Brings back the settings groups that the step before had reset. With the setting on and
    // nobody connected the waiting update is installed, which takes the total to 3.
    s.settings.emplace();
    s.settings->update_by_itself = true;
  });
  EXPECT_EQ(installs(outcomes()), 3u);
}

TEST_F(HostRefresh, VoiceFactsReachTheTalkThroughGroupOnlyWhereItExistsAndDiffers) {
  ServiceModelPort port{service, {}, [] { return std::vector<std::uint64_t>{}; }};
  // The talker is given as a person's id and not a name. The name shown in the tree is looked up
  // among the connected people, so this id has to match the person added below.
  const pump::VoiceFacts facts{{"p-1"},
                               std::string("Monitor of brindlet virtual microphone"),
                               std::nullopt,
                               {{"cable", "brindlet virtual microphone", "Monitor of brindlet virtual microphone"}}};
  // Gives a null value when the path is not in the tree, so a missing group fails the comparisons
  // instead of following a null pointer. It takes no lock, because the test body holds the mutex
  // while calling it.
  const auto talk_through = [this] {
    const bm::Value* talk = core.model().domain("host")->value->at_path(bm::Path{"settings", "sharing", "talk_through"});
    return talk != nullptr ? *talk : bm::Value();
  };
  // Held to the end of the test. That is why the revision is read from the model directly further
  // down and not through rev(), which takes the mutex itself.
  std::lock_guard lock(port.mutex());
  auto& host = service->host();
  host.settings->talk_through.reset();
  EXPECT_FALSE(port.talk_through());
  // Without the group the call must report no change. The facts alone do not create it.
  EXPECT_FALSE(port.set_voice_facts(facts)) << "no talk-through group here";

  // The last value is the device the owner chose. It comes back as the port's device and as
  // "plays_into" in the tree, and incoming facts must not overwrite it.
  host.settings->talk_through = bm::TalkThroughSettings{true, {}, std::string("hole")};
  bm::PersonRow person;
  person.id = "p-1";
  person.name = "Robin";
  host.people.push_back(person);
  ASSERT_TRUE(port.talk_through());
  EXPECT_EQ(port.talk_through()->device, "hole");

  // The tree is read right after this call with no refresh between, so setting the facts has to
  // publish them itself.
  EXPECT_TRUE(port.set_voice_facts(facts));
  bm::Value talk = talk_through();
  EXPECT_EQ(talk.get("talking"), bm::Value(bm::List{bm::Value("Robin")})) << "the talker by the name people know";
  EXPECT_EQ(talk.get("heard_on"), bm::Value("Monitor of brindlet virtual microphone"));
  EXPECT_EQ(talk.get("plays_into"), bm::Value("hole")) << "the owner's choice stays";
  const bm::Rows* devices = talk.get("devices").if_rows();
  ASSERT_NE(devices, nullptr);
  EXPECT_NE(devices->find("cable"), nullptr);
  // Taken after the first successful call. Repeating the same facts must then return false and
  // also leave the revision alone, so facts that arrive again without a change send nothing to
  // participants.
  const auto revision = core.model().domain("host")->rev;
  EXPECT_FALSE(port.set_voice_facts(facts)) << "the same facts change nothing";
  EXPECT_EQ(core.model().domain("host")->rev, revision);

  // Only the problem changes: the tree follows.
  pump::VoiceFacts stopped = facts;
  // The other facts stay equal to those already set, so the call returns true only if the
  // comparison includes the problem.
  stopped.problem = "clock_off";
  EXPECT_TRUE(port.set_voice_facts(stopped));
  EXPECT_EQ(talk_through().get("problem"), bm::Value("clock_off"));
}

TEST_F(HostRefresh, ThePumpsFactsReachTheTreeThroughTheHostState) {
  ServiceModelPort port{service, {}, [] { return std::vector<std::uint64_t>{1}; }};
  // The same window as editor_window(), but in the platform's own types, so the comparison below
  // tests the conversion field by field.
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
  // Takes the mutex itself and returns a copy, so it is called only after the locked blocks in
  // this test have ended.
  const auto tree = [this] {
    std::lock_guard lock(service->mutex());
    return *core.model().domain("host")->value;
  };
  {
    std::lock_guard lock(port.mutex());
    // The pump's facts are kept apart from the host state. Nothing written here is in the tree
    // until refresh_model() carries it across, so the facts are set first and the refresh comes
    // last.
    auto& facts = port.facts();
    facts.shared_source = platform::SourceInfo{};
    facts.shared_source->entry = window;
    facts.share_state = pump::ShareState::paused(pump::PauseReason::minimized);
    facts.receiving = true;
    facts.encoder = pump::Encoder{"videotoolbox", "h264", "", true, std::nullopt, false};
    // The platform gives plain numbers where the tree has names: this 1 must come out as
    // "supported", and the 1 in windows_unavailable as "needs_permission".
    facts.kept_out = 1;
    // The platform entry gives just an id and a name here, while the row in the tree also has
    // "playing", which is expected to be true.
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
  // Must be the session that opened the domain in SetUp, since it is that session's hold on the
  // list that the close gives up.
  brindlet_host::TrackSession who{bp::SessionId{1}, false, std::nullopt};
  ASSERT_TRUE(core.accept_records(who, track("model.state"), bp::TrackRecord{close.body, 1, close.kind, 0}).has_value());
  {
    std::lock_guard lock(port.mutex());
    port.refresh_model();
    port.flush();
    // The list has to leave both places. If the port's facts still held it, the next refresh would
    // copy it into the host state and the tree would show it again.
    EXPECT_FALSE(service->host().share.sources.has_value());
    EXPECT_FALSE(port.facts().sources.has_value());
  }
  EXPECT_TRUE(tree().get("share").get("sources").is_null());
}

}  // namespace
}  // namespace brindlet_app_host
