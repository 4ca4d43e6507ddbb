/*
 * Runs build_start_parts against a scripted fixture platform and a scratch data folder, then reads
 * the result back through the returned parts: reach, encoder plan, sound, gate, track gate and
 * model service. Stored state such as settings.json or encoders.json is written into the folder
 * before the call, since the start reads it during the call. Gate and model state is read under
 * its owner's mutex, and where a test needs both, the gate's lock is released before the model's
 * is taken. Later tests pass in a restart outcome or an earlier app's config, and one goes through
 * start_program to cover the path from a restart record on disk to the running program's state.
 */
#include "brindlet_app_host/program/start_parts.hpp"
#include "brindlet_app_host/program/encoder_plan.hpp"
#include "brindlet_app_host/program/host_model.hpp"

#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/shell.hpp"
#include "brindlet_app_host/account/vault_stores.hpp"
#include "brindlet_app_host/platform/fixture_platform.hpp"
#include "brindlet_app_host/program.hpp"
#include "brindlet_app_host/restart.hpp"
#include "entry/scratch.hpp"

#include <gtest/gtest.h>

#include <brindlet_model/host/clip_outcomes.hpp>

#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>

namespace brindlet_app_host {
namespace {

using namespace platform;

std::shared_ptr<FixturePlatform> fixture() {
  auto script = load_fixture_script(std::filesystem::path(BRINDLET_TEST_DATA_DIR) / "platform" / "basic.json");
  // EXPECT and not ASSERT: a failing ASSERT returns void, which does not compile in a function
  // that returns a value.
  EXPECT_TRUE(script) << script.error();
  return std::make_shared<FixturePlatform>(*script, nullptr, false);
}

// GoogleTest makes a new fixture object per test, so the scratch folder is set up before the test
// body and removed with all its contents afterwards. Files written in one loop round of a test do
// stay for the next round, which is why the table tests overwrite or remove them.
class StartPartsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = entry_test::make_scratch("brindlet-start"); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The smallest set of options the tests start from. Binding to loopback means no address for
  // links and, without a relay, no reach; tests that need more change fields on the returned copy.
  HostOptions options() const {
    HostOptions o;
    o.data_folder = dir;
    o.bind_address = boost::asio::ip::make_address_v4("127.0.0.1");
    return o;
  }
  // Doubles as the data folder given to the start, so a file written here before build_start_parts
  // is what the start finds stored.
  std::filesystem::path dir;
};

TEST_F(StartPartsTest, LocalHostWithoutRelayReachesNowhere) {
  auto platform = fixture();
  // The third argument is the instance id of this run. It has to begin with hex digits, because
  // the model's seed is taken from its first 16 characters.
  auto parts = build_start_parts(options(), *platform, std::string(32, 'a'), std::chrono::steady_clock::now());
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_EQ(parts->reach.mode, brindlet_model::ReachMode::Nowhere);
  // The bind address is loopback, which another computer could not open, so there is no address to
  // put in a link.
  EXPECT_EQ(parts->reach.links_address, std::nullopt);
  // The fixture has a marks overlay but lists no sound apps, cannot tell the
  // owner's input and has no voice output; no updates are configured.
  EXPECT_EQ(parts->missing_features,
            (std::vector<std::string>{"sound_apps", "owner_input_first", "reach_anywhere", "reach_network",
                                      "talk_through", "microphone", "updates"}));
  EXPECT_TRUE(parts->plan->plan.probe_pending) << "encoders are probed once serving";
  // No rate is stored and the encoders are still unprobed, and in that state the offer is 60.
  EXPECT_EQ(parts->offered_fps, 60u);
  // The budget depends on the memory of the machine running the test, so its exact value is
  // checked in the tests of memory_budget instead.
  EXPECT_GT(parts->memory_budget, 0u);
  EXPECT_NE(parts->budget, nullptr);
  EXPECT_EQ(parts->idle_limit, std::nullopt) << "idling removes nobody by default";
}

TEST_F(StartPartsTest, ARelayReachesAnywhere) {
  auto platform = fixture();
  auto o = options();
  // The presence of a relay is what lifts the reach here; the bind address is still loopback, as
  // in the test above.
  o.relay = RelayOptions{"relay.example", 443, "slug", "token", std::nullopt, std::nullopt};
  auto parts = build_start_parts(o, *platform, std::string(32, 'a'), std::chrono::steady_clock::now());
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_EQ(parts->reach.mode, brindlet_model::ReachMode::Anywhere);
  // Reaching anywhere covers the local network too, so the network is not reported as missing even
  // though nothing but loopback is bound.
  EXPECT_EQ(std::find(parts->missing_features.begin(), parts->missing_features.end(), "reach_network"),
            parts->missing_features.end());
}

TEST_F(StartPartsTest, SettingsOfAnotherVersionArePutAside) {
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before the start reads it. Only the version differs from a file the start
  // would accept.
  std::ofstream(dir / "settings.json") << R"({"format": "brindlet.host-settings", "v": 2, "best_picture_fps": 30})";
  auto platform = fixture();
  auto parts = build_start_parts(options(), *platform, std::string(32, 'a'), std::chrono::steady_clock::now());
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.json.unreadable"));
  // The 30 in the file must not leak through: a file of a wrong version is dropped as a whole, not
  // read field by field.
  EXPECT_EQ(parts->settings.stored.best_picture_fps, std::nullopt) << "defaults";

  // A second start in the same folder with the right version shows that the file put aside earlier
  // does not get in the way of a new one.
  std::ofstream(dir / "settings.json") << R"({"format": "brindlet.host-settings", "v": 1, "best_picture_fps": 29})";
  auto again = build_start_parts(options(), *platform, std::string(32, 'a'), std::chrono::steady_clock::now());
  ASSERT_TRUE(again) << again.error();
  // The stored 29 is no rate that is offered, so it goes up to 30, the lowest rate the owner may
  // choose.
  EXPECT_EQ(again->offered_fps, 30u);
}

TEST_F(StartPartsTest, TheSoundTargetFollowsTheStoredSoundSettings) {
  using Plan = brindlet_pipeline::SoundPlan::Kind;
  struct Case {
    // It begins with a comma because it is spliced in straight after the version number; an empty
    // string leaves a settings file with just the format and version.
    const char* settings;  ///< the fields after format and v
    bool fixture_audio;
    SoundTarget::Kind expected;
    Plan plan;  ///< the sound chain's
  };
  // Cases with the same settings but different fixture_audio expect the same target and plan: the
  // flag changes where the sound comes from, not whether any is sent. Sound is silenced either by
  // send_sound being false or by the mode "none".
  const std::vector<Case> cases = {
      {"", false, SoundTarget::Kind::whole_system, Plan::System},
      {"", true, SoundTarget::Kind::whole_system, Plan::System},
      {R"(, "send_sound": false)", false, SoundTarget::Kind::nothing, Plan::Silence},
      {R"(, "send_sound": false)", true, SoundTarget::Kind::nothing, Plan::Silence},
      {R"(, "sound": {"mode": "none", "apps": []})", false, SoundTarget::Kind::nothing, Plan::Silence},
      {R"(, "sound": {"mode": "all", "apps": []}, "talk_through": true)", false, SoundTarget::Kind::whole_system,
       Plan::System},
  };
  auto platform = fixture();
  for (const auto& c : cases) {
    // Opening the stream truncates the file, so the settings of the round before are gone.
    std::ofstream(dir / "settings.json") << R"({"format": "brindlet.host-settings", "v": 1)" << c.settings << "}";
    auto o = options();
    o.fixture_audio = c.fixture_audio;
    auto parts = build_start_parts(o, *platform, std::string(32, 'a'), std::chrono::steady_clock::now());
    ASSERT_TRUE(parts) << parts.error();
    // Without this check a case could pass for the wrong reason: if its settings were put aside as
    // unreadable, the defaults would yield whole_system, which half of the cases expect.
    ASSERT_FALSE(std::filesystem::exists(dir / "settings.json.unreadable")) << c.settings;
    ASSERT_NE(parts->sound_target, nullptr);
    EXPECT_EQ(parts->sound_target->target().kind, c.expected) << c.settings;
    // No bitrate is stored in any case, so this is the default, and the sound chain's config below
    // has to carry the same number.
    EXPECT_EQ(parts->sound_target->bitrate(), 128000u);
    ASSERT_NE(parts->sound, nullptr);
    // The target and the chain's config are two separate parts built from the same settings, so
    // both are checked; a change that updates one alone fails here.
    const auto config = parts->sound->snapshot();
    EXPECT_EQ(config.plan.kind, c.plan) << c.settings;
    EXPECT_EQ(config.bitrate_bps, 128000u);
    EXPECT_EQ(config.fixture_audio, c.fixture_audio) << c.settings;
  }
}

TEST_F(StartPartsTest, TheModelServiceServesTheHostModelOfThisRun) {
  std::ofstream(dir / "settings.json") << R"({"format": "brindlet.host-settings", "v": 1, "name": "Studio"})";
  auto platform = fixture();
  // The seed is read from the first 16 hex digits, here 00000000000000a1, which gives 0xa1. The 16
  // f's after them would change the seed if more of the id were used.
  auto parts = build_start_parts(options(), *platform, "00000000000000a1" + std::string(16, 'f'),
                                 std::chrono::steady_clock::now());
  ASSERT_TRUE(parts) << parts.error();
  // The test did not create this folder, so the start must have.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "inbox"));
  // host() and picture_limits() hand out references into the service's state, so the lock stays
  // held for the rest of the test.
  std::lock_guard lock(parts->model_service->mutex());
  auto& host = parts->model_service->host();
  EXPECT_EQ(host.name, "Studio");
  EXPECT_EQ(host.model.seed(), 0xa1u);
  // The model repeats the reach and the missing features worked out earlier in the same start;
  // comparing with the parts, not with literals, checks that both sides agree.
  EXPECT_EQ(host.reach_mode, parts->reach.mode);
  EXPECT_EQ(host.lacking_features, parts->missing_features);
  const auto& limits = parts->model_service->picture_limits();
  ASSERT_FALSE(limits.sizes.empty()) << "the picture sizes are published";
  // The published rate is the plan's allowed rate for its own source frequency, not the raw
  // frequency of the screen.
  EXPECT_EQ(limits.fps, parts->plan->plan.allowed_rate(parts->plan->plan.source_hz));
}

TEST_F(StartPartsTest, TheStartBuildsTheModelFromTheCatalogueAndWhatThisComputerLacks) {
  // Each of these three values differs from what the start would use by itself or is checked below
  // in its model form, so the test shows that the stored values arrive.
  std::ofstream(dir / "settings.json")
      << R"({"format": "brindlet.host-settings", "v": 1, "marks_fade": "8s", "marks_show": false, "send_sound": false})";
  auto platform = fixture();
  auto parts = build_start_parts(options(), *platform, std::string(32, 'a'), std::chrono::steady_clock::now());
  ASSERT_TRUE(parts) << parts.error();
  std::lock_guard lock(parts->model_service->mutex());
  auto& host = parts->model_service->host();
  for (const char* name : {"host", "session", "social", "device"}) {
    // domain() returns a pointer that is null for an unknown name, so this also guards the
    // dereferences of "host" and "session" below.
    EXPECT_NE(host.model.domain(name), nullptr) << name;
  }
  // The fixture has no voice output: no talk-through, and no microphone either.
  const auto& absent = host.model.domain("host")->absent;
  // A missing feature shows up in two ways: here as a settings path marked absent in the "host"
  // domain, and for the microphone as an absent name in the "session" domain.
  EXPECT_NE(std::ranges::find(absent, brindlet_model::Path{"settings", "sharing", "talk_through"}), absent.end());
  EXPECT_EQ(host.model.domain("session")->absent_names, std::vector<std::string>{"microphone"});
  // It has a marks overlay: the marks state is the stored one.
  ASSERT_TRUE(host.marks.has_value());
  // The stored word "8s" has become the enum value.
  EXPECT_EQ(host.marks->fade, brindlet_model::Fade::Seconds8);
  EXPECT_FALSE(host.marks->show_on_my_screen);
  ASSERT_TRUE(host.settings.has_value());
  // A setting this computer cannot offer has no value at all, whereas send_sound is available and
  // holds a plain false. Code that shows settings has to keep "off" and "not available" apart.
  EXPECT_FALSE(host.settings->talk_through.has_value());
  EXPECT_FALSE(host.settings->send_sound);
  // The most frames a second the owner may choose is the rate the picture allows.
  EXPECT_EQ(host.settings->limits.fps, (brindlet_model::Range{30, 60}));
  EXPECT_EQ(host.settings->limits.kbps, (brindlet_model::Range{500, 500000}));
  // The upper end, 1440 minutes, is a full day.
  EXPECT_EQ(host.settings->limits.idle_minutes, (brindlet_model::Range{1, 1440}));
  EXPECT_FALSE(host.settings->limits.sizes.empty()) << "the picture refresh after the build offers the plan's sizes";
}

TEST_F(StartPartsTest, AnInboxFolderThatCannotBeReadEndsTheStart) {
  // A plain file occupies the path where the start needs a folder, so the folder can neither be
  // created nor listed.
  std::ofstream(dir / "inbox") << "not a folder";
  auto platform = fixture();
  auto parts = build_start_parts(options(), *platform, std::string(32, 'a'), std::chrono::steady_clock::now());
  // The failure comes back as an error value that names the folder; the start does not go on
  // without an inbox.
  ASSERT_FALSE(parts);
  EXPECT_NE(parts.error().find("inbox"), std::string::npos) << parts.error();
}

TEST_F(StartPartsTest, HostingIsOnUnlessTheScopeIsOff) {
  // The pair holds a settings fragment and whether hosting is expected. A missing scope and
  // "only_me" both count as hosting, since the flag tells whether the host serves at all, not whom
  // it admits.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true}, {R"(, "scope": "only_me")", true}, {R"(, "scope": "everyone")", true}, {R"(, "scope": "off")", false}};
  auto platform = fixture();
  for (const auto& [settings, hosting] : cases) {
    std::ofstream(dir / "settings.json") << R"({"format": "brindlet.host-settings", "v": 1)" << settings << "}";
    auto parts = build_start_parts(options(), *platform, std::string(32, 'a'), std::chrono::steady_clock::now());
    ASSERT_TRUE(parts) << parts.error();
    EXPECT_EQ(parts->track_gate->hosting(), hosting) << settings;
    // The model publishes the scope the gate admits by.
    brindlet_model::Scope gate_scope{};
    {
      // The scope is copied out and the gate's lock dropped at the end of this block, so the
      // gate's and the model's mutexes are not held together. Keep it so: nesting them would set a
      // lock order that other threads would have to follow too.
      std::lock_guard lock(parts->gate->mutex);
      gate_scope = parts->gate->gate.scope();
    }
    std::lock_guard lock(parts->model_service->mutex());
    // The scope lives in both the gate and the model. If the two differed, the owner would be
    // shown a setting that is not the one being enforced.
    EXPECT_EQ(parts->model_service->host().hosting.scope, gate_scope) << settings;
  }
}

TEST_F(StartPartsTest, TheGateAdmitsAShellThatReadTheLaunchSecret) {
  auto platform = fixture();
  // The same id goes into the start and into the shell's message below; the gate belongs to this
  // instance, and the tag is computed over its id.
  const std::string instance(32, 'c');
  auto parts = build_start_parts(options(), *platform, instance, std::chrono::steady_clock::now());
  ASSERT_TRUE(parts) << parts.error();
  std::lock_guard lock(parts->gate->mutex);
  auto& gate = parts->gate->gate;
  // Sixteen bytes of the value 7, encoded. A fixed nonce is enough here, as the gate is new and
  // has seen none before.
  const std::string nonce = brindlet_admission::base64url_encode(std::vector<std::uint8_t>(16, 7));
  // The tag is computed with the gate's key over the instance and the nonce, and both are also
  // sent in the clear. The gate can then compute the same tag and compare, so the key itself does
  // not travel in the message.
  const brindlet_msp::Auth auth{brindlet_msp::AuthShell{
      instance, nonce,
      brindlet_admission::base64url_encode(brindlet_admission::shell::tag(gate.gate_key(), instance, nonce, ""))}};
  // The facts about the connection describe a page on this same computer: a loopback address, the
  // matching address class and a loopback origin.
  brindlet_admission::PeerFacts peer;
  peer.address = "127.0.0.1:1";
  peer.address_class = brindlet_admission::AddressClass::this_computer;
  peer.origin = "http://127.0.0.1:48300";
  const auto out = gate.admit(auth, peer, 1000);
  ASSERT_TRUE(out) << out.error().code;
  // A shell that proves it knows the key is admitted as the owner, with no account or link
  // involved.
  EXPECT_EQ(out->person_key, "owner");
}

// Link expiries are in milliseconds of wall time, because they have to mean the same in the
// process after a restart. A steady clock's starting point is unspecified, so its readings could
// not be compared with them.
std::int64_t wall_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A link as the gate makes it: the hash is the SHA-256 of the secret after the "#".
restart::KeptLink kept_link(std::int64_t expires_at) {
  // All fields but the expiry are fixed, so two calls with the same expiry give equal links. The
  // restart tests rely on this when they build the expected link a second time.
  const std::string secret(32, 's');
  restart::KeptLink link;
  link.id = "AAAAAAAAAAA";
  // SHA256 writes 32 bytes to its last argument, so secret_hash must be at least that long.
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), link.secret_hash.data());
  link.expires_at = expires_at;
  link.max_viewers = 4;
  link.reach = restart::ReachMode::ThisNetwork;
  // The plain secret appears in the address alone; the record otherwise keeps just its hash. The
  // path also contains the id, so both must be changed together.
  link.address = "http://192.168.1.20:48300/v/AAAAAAAAAAA.0123456789abcdef#" + secret;
  return link;
}

// The sign starts as the settings say, and their default shows it only while
// someone watches: a host that nobody watches shows no sign.
TEST_F(StartPartsTest, TheSignModeComesFromTheSettings) {
  using brindlet_model::SignMode;
  struct Case {
    const char* name;
    std::optional<std::string> settings;  ///< settings.json; none: no file
    SignMode mode;
  };
  // Completes a settings file around one extra member; the member brings its own leading comma.
  const auto with = [](std::string_view member) {
    return R"({"format": "brindlet.host-settings", "v": 1)" + std::string(member) + "}";
  };
  // An unknown word falls back to the same mode as no word at all, so a misspelt setting does not
  // stop the start.
  const std::vector<Case> cases = {
      {"no settings file", std::nullopt, SignMode::WhileWatched},
      {"no sign_mode", with(""), SignMode::WhileWatched},
      {"always", with(R"(, "sign_mode": "always")"), SignMode::Always},
      {"while_watched", with(R"(, "sign_mode": "while_watched")"), SignMode::WhileWatched},
      {"a word it does not know", with(R"(, "sign_mode": "sometimes")"), SignMode::WhileWatched},
  };
  auto platform = fixture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the round before must go, or a case without settings would read it. Removing a
    // file that does not exist is not an error.
    std::filesystem::remove(dir / "settings.json");
    if (c.settings) std::ofstream(dir / "settings.json") << *c.settings;
    auto parts = build_start_parts(options(), *platform, std::string(32, 'a'), std::chrono::steady_clock::now());
    ASSERT_TRUE(parts) << parts.error();
    std::lock_guard lock(parts->model_service->mutex());
    EXPECT_EQ(parts->model_service->host().sign_mode, c.mode);
  }
}

// What a restart hands on reaches the gate, the model, the hosting flag and the
// program's view-link state; the settings here say "off", so whatever the
// start serves in besides came from the restart.
TEST_F(StartPartsTest, ARestartHandsOnItsScopeAndALinkThatHasNotExpired) {
  using brindlet_model::Scope;
  // Read once, so that the links in the table and the expected link built in the loop get the same
  // expiry and compare equal.
  const std::int64_t now = wall_ms_now();
  struct Case {
    const char* name;
    // One of three things: an honoured record with scope, instance and optional link; a rejection;
    // or std::monostate when there was no record.
    restart::TakeOutcome outcome;
    Scope scope;        ///< the gate's and the model's
    bool link;          ///< the kept link is handed on
  };
  // The link is handed on when the scope is Everyone and the expiry lies ahead. With Scope::OnlyMe
  // even a lasting link is dropped. A rejected record and no record act alike: the stored scope
  // "off" stands. An hour, 3'600'000 ms, is far longer than the test takes, so the link cannot run
  // out midway.
  const std::vector<Case> cases = {
      {"everyone, link lasting an hour", restart::Honoured{Scope::Everyone, "i", kept_link(now + 3'600'000)},
       Scope::Everyone, true},
      {"everyone, link expired", restart::Honoured{Scope::Everyone, "i", kept_link(now - 1)}, Scope::Everyone, false},
      {"everyone, no link", restart::Honoured{Scope::Everyone, "i", std::nullopt}, Scope::Everyone, false},
      {"only me, link lasting an hour", restart::Honoured{Scope::OnlyMe, "i", kept_link(now + 3'600'000)},
       Scope::OnlyMe, false},
      {"a record not honoured", restart::Rejection{restart::Rejection::Kind::too_old, 61'000, 61'000}, Scope::Off,
       false},
      {"no restart record", std::monostate{}, Scope::Off, false},
  };
  auto platform = fixture();
  for (const auto& c : cases) {
    // Stored as "off" in every round, so that any other scope seen below can only have come from
    // the outcome passed in.
    std::ofstream(dir / "settings.json") << R"({"format": "brindlet.host-settings", "v": 1, "scope": "off"})";
    auto parts =
        build_start_parts(options(), *platform, std::string(32, 'a'), std::chrono::steady_clock::now(), c.outcome);
    ASSERT_TRUE(parts) << c.name << ": " << parts.error();
    // This equals the link of the cases that hand one on, since the helper is given the same time.
    const auto link = kept_link(now + 3'600'000);
    {
      std::lock_guard lock(parts->gate->mutex);
      EXPECT_EQ(parts->gate->gate.scope(), c.scope) << c.name;
      // The gate adopts the whole record, so the link's secret still admits.
      const brindlet_admission::ViewLink record{link.id, link.secret_hash, link.expires_at, link.max_viewers,
                                                link.reach};
      // The gate's record has the hash but no address, so the gate can check a secret without
      // knowing its text. Comparing whole records also catches a dropped expiry or viewer limit.
      EXPECT_EQ(parts->gate->gate.link(), c.link ? std::optional(record) : std::nullopt) << c.name;
    }
    // Unlike the gate's record, this copy has the full address, which the model and the next
    // restart record need.
    EXPECT_EQ(parts->kept_link, c.link ? std::optional(link) : std::nullopt) << c.name;
    // The hosting flag follows the scope handed on, not the stored "off"; otherwise a restarted
    // host would admit people and serve them nothing.
    EXPECT_EQ(parts->track_gate->hosting(), c.scope != Scope::Off) << c.name;
    std::lock_guard lock(parts->model_service->mutex());
    const auto& host = parts->model_service->host();
    EXPECT_EQ(host.hosting.scope, c.scope) << c.name;
    // A link that was refused must be gone from the model as well, or the owner would be offered
    // an address that admits nobody.
    EXPECT_EQ(host.view_link.exists(), c.link) << c.name;
    if (c.link) {
      EXPECT_EQ(host.view_link.address, link.address) << c.name;
      EXPECT_EQ(host.view_link.expires_at, link.expires_at) << c.name;
      EXPECT_EQ(host.view_link.max_viewers, 4u) << c.name;
      EXPECT_EQ(host.view_link.reach, brindlet_model::ReachMode::ThisNetwork) << c.name;
      // The count begins anew: viewers of the run before have to connect again.
      EXPECT_EQ(host.view_link.viewers, 0u) << c.name;
    }
  }
}

// A link whose secret did not cross the restart still admits by its hash, but
// the model has no text to copy for it: copying the link makes a new one.
TEST_F(StartPartsTest, ALinkWithoutItsSecretAdmitsButIsNotCopiedAgain) {
  using brindlet_model::Scope;
  auto link = kept_link(wall_ms_now() + 3'600'000);
  // The hash stays in place, which is the state of a link whose secret could not be brought back.
  link.address.clear();
  std::ofstream(dir / "settings.json") << R"({"format": "brindlet.host-settings", "v": 1, "scope": "off"})";
  auto platform = fixture();
  auto parts = build_start_parts(options(), *platform, std::string(32, 'a'), std::chrono::steady_clock::now(),
                                 restart::Honoured{Scope::Everyone, "i", link});
  ASSERT_TRUE(parts) << parts.error();
  {
    std::lock_guard lock(parts->gate->mutex);
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(parts->gate->gate.link());
    EXPECT_EQ(parts->gate->gate.link()->secret_hash, link.secret_hash);
  }
  std::lock_guard lock(parts->model_service->mutex());
  const auto& host = parts->model_service->host();
  EXPECT_EQ(host.view_link.reach, brindlet_model::ReachMode::ThisNetwork);
  // The empty string has turned into no value, so that code testing for an address does not take
  // an empty one for something to copy.
  EXPECT_EQ(host.view_link.address, std::nullopt);
}

// The gate takes a kept link only while its scope is Everyone and the link lasts.
TEST_F(StartPartsTest, TheGateTakesAKeptLinkOnlyBeforeItsExpiry) {
  using brindlet_model::Scope;
  // The current time is passed in as a plain number, so the boundary can be tested to the
  // millisecond without a real clock.
  const std::int64_t expiry = 1'000'000;
  struct Case {
    std::int64_t now;
    bool taken;
  };
  // The expiry itself already counts as expired: a link that ends at 1'000'000 is taken at 999'999
  // and refused at 1'000'000.
  for (const auto& c : std::vector<Case>{{expiry - 1, true}, {expiry, false}, {expiry + 1, false}}) {
    brindlet_admission::GateConfig config;
    // The gate starts with another scope than the one handed on, so finding Everyone afterwards
    // proves that it was set.
    config.scope = Scope::OnlyMe;
    brindlet_admission::SharedGate gate(config);
    // The return value is the link the gate took, or nothing. Callers keep that result and not the
    // link they passed in, so that they agree with the gate.
    const auto taken = hand_on_to_gate(gate, start::Returning{Scope::Everyone, kept_link(expiry)}, c.now);
    EXPECT_EQ(taken.has_value(), c.taken) << c.now;
    std::lock_guard lock(gate.mutex);
    // An expired link does not hold back the scope; the two are handed on separately.
    EXPECT_EQ(gate.gate.scope(), Scope::Everyone) << c.now;
    EXPECT_EQ(gate.gate.link().has_value(), c.taken) << c.now;
  }
}

// The whole start: a fresh restart record in the data folder is read, and the
// program's view-link state, which the next restart record is written from,
// carries the scope and the link on.
// The record is written as a restarting host writes it, the link's secret
// going through the host's vault.
TEST_F(StartPartsTest, TheProgramsViewLinkStateStartsWithWhatTheRestartHandedOn) {
  // The restart code's own clock reading is used, so the record and the link's expiry are measured
  // by the same wall time.
  const auto clocks = restart::clocks_now();
  ASSERT_TRUE(clocks);
  const auto link = kept_link(clocks->wall_ms + 3'600'000);
  auto o = options();
  // One vault, kept in memory, is shared by the writer of the record and the program started from
  // it. The reader needs the secret that the writer put there, so two separate vaults would lose
  // the link's address.
  o.vault = std::make_shared<vault::Vault>("app.brindlet.test", std::make_shared<vault::MemoryStore>());
  {
    auto earlier = std::make_shared<restart::RestartState>();
    earlier->scope = restart::Scope::Everyone;
    earlier->link = link;
    // The instance is named "earlier" to stand for the run before this one; the record lands in
    // the data folder that start_program is given.
    restart::write_record(restart::RestartSource{dir, "earlier", earlier, o.vault});
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "restart.json"));
  auto program = start_program(o, fixture());
  ASSERT_TRUE(program) << program.error();
  // The start consumes the record. If it stayed, a later start could take up the same scope and
  // link again.
  EXPECT_FALSE(std::filesystem::exists(dir / "restart.json"));
  auto state = (*program)->restart_state();
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->scope, restart::Scope::Everyone);
  // Whole links are compared, address included, so this also shows that the secret came back
  // through the vault.
  EXPECT_EQ(state->link, link);
}

}  // namespace
}  // namespace brindlet_app_host

namespace brindlet_app_host {
namespace {

namespace bm = brindlet_model;

TEST_F(StartPartsTest, TheEarlierAppsChoicesAreOfferedUntilBroughtOver) {
  // The environment belongs to the whole process, so the value found here is put back at the end
  // of the test. It is copied into a string because the pointer from getenv may become invalid
  // once setenv runs.
  std::optional<std::string> saved;
  if (const char* v = std::getenv("BRINDLET_EARLIER_DIR")) saved = v;
  const auto earlier = dir / "earlier";
  std::filesystem::create_directories(earlier);
  ::setenv("BRINDLET_EARLIER_DIR", earlier.c_str(), 1);
  struct Case {
    const char* what;
    // No value means that the file is not written at all, which differs from an empty file.
    std::optional<std::string> conf;
    std::string settings;  // settings.json, empty for none
    bool offered;
  };
  // What decides is a readable config and no sign of an earlier import. Two MiB of "#" after a
  // good line exceed the size limit, and the byte 0xff cannot occur in UTF-8 text. In the last
  // case imported_from stands in a file of a wrong version, which is put aside first, so the mark
  // does not count and the offer is made.
  const std::vector<Case> cases = {
      {"good", "ember_name = Den\nhost_priority = off\n", "", true},
      {"missing", std::nullopt, "", false},
      {"too large to be a settings file", "ember_name = Den\n" + std::string(2 * 1024 * 1024, '#'), "", false},
      {"not text", std::string("ember_name = D\xffn\n"), "", false},
      {"brought over before", "ember_name = Den\n",
       R"({"format": "brindlet.host-settings", "v": 1, "imported_from": "0.2.5"})", false},
      {"settings of a wrong version are put aside first", "ember_name = Den\nhost_priority = off\n",
       R"({"format": "brindlet.host-settings", "v": 2, "imported_from": "0.2.5"})", true},
  };
  auto platform = fixture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rounds share one folder, so both inputs and the file put aside are cleared; a leftover
    // config would turn "missing" into "good".
    std::filesystem::remove(earlier / "ember.conf");
    std::filesystem::remove(dir / "settings.json");
    std::filesystem::remove(dir / "settings.json.unreadable");
    if (c.conf) std::ofstream(earlier / "ember.conf") << *c.conf;
    if (!c.settings.empty()) std::ofstream(dir / "settings.json") << c.settings;
    auto parts = build_start_parts(options(), *platform, std::string(32, 'a'), std::chrono::steady_clock::now());
    ASSERT_TRUE(parts) << parts.error();
    std::lock_guard lock(parts->model_service->mutex());
    const auto& kept = parts->model_service->kept_import();
    ASSERT_EQ(kept.has_value(), c.offered);
    // Without an offer there is no value to look into, so the checks below are skipped.
    if (!c.offered) continue;
    EXPECT_EQ(kept->from, "0.2");
    // The list is compared in order and in full: ember_name becomes the name, and host_priority
    // "off" becomes OwnerInputFirst{false}. An extra or reordered setting fails the test.
    EXPECT_EQ(kept->settings, (std::vector<bm::Setting>{bm::setting::Name{"Den"}, bm::setting::OwnerInputFirst{false}}));
    EXPECT_NE(parts->model_service->host().name, "Den") << "nothing is applied before the owner brings it over";
  }
  // A variable that was unset before has to be unset again, not set to an empty string, as getenv
  // tells the two apart.
  if (saved) {
    ::setenv("BRINDLET_EARLIER_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("BRINDLET_EARLIER_DIR");
  }
}

TEST_F(StartPartsTest, TheStoredRewindSettingsReachTheModel) {
  struct Case {
    const char* what;
    std::string settings;  // settings.json, empty for none
    bool on;
    std::int64_t length_s;
    // The size the owner picked; no value when none is stored. The size really kept can be
    // smaller.
    std::optional<bm::Size> chosen;
    // Whether this start itself produces the notice about the first time rewind is on.
    bool first_on_told_now;
  };
  // It stops right before the version number, so a case picks its version and adds its members in
  // one string.
  const std::string head = R"({"format": "brindlet.host-settings", "v": )";
  // The defaults are off and 30 seconds. A wrong type, such as "yes" for a boolean, leads to them
  // just as a wrong version does. The notice is due in the one case where rewind is on and
  // first_on_told is not stored.
  const std::vector<Case> cases = {
      {"none stored: the defaults", "", false, 30, std::nullopt, false},
      {"on, never told", head + R"(1, "rewind": {"on": true, "length_s": 45, "size": {"width": 1280, "height": 720}}})",
       true, 45, bm::Size{1280, 720}, true},
      {"on, told before", head + R"(1, "rewind": {"on": true, "length_s": 20, "first_on_told": true}})", true, 20,
       std::nullopt, false},
      {"malformed", head + R"(1, "rewind": {"on": "yes"}})", false, 30, std::nullopt, false},
      {"wrong version", head + R"(2, "rewind": {"on": true, "length_s": 45}})", false, 30, std::nullopt, false},
  };
  auto platform = fixture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir / "settings.json");
    std::filesystem::remove(dir / "settings.json.unreadable");
    if (!c.settings.empty()) std::ofstream(dir / "settings.json") << c.settings;
    auto parts = build_start_parts(options(), *platform, std::string(32, 'a'), std::chrono::steady_clock::now());
    ASSERT_TRUE(parts) << parts.error();
    std::lock_guard lock(parts->model_service->mutex());
    auto& host = parts->model_service->host();
    ASSERT_TRUE(host.rewind.has_value());
    EXPECT_EQ(host.rewind->on, c.on);
    EXPECT_EQ(host.rewind->length_s, c.length_s);
    EXPECT_EQ(host.rewind->chosen, c.chosen);
    // Offers, kept size and memory use are filled in even while rewind is off, so the owner can
    // see the cost before turning it on.
    ASSERT_FALSE(host.rewind->offered.empty()) << "the plan's sizes with their cost";
    ASSERT_TRUE(host.rewind->kept.has_value()) << "memory holds a size of the planned picture";
    EXPECT_GT(host.rewind->memory_mb, 0);
    // The chosen size is an upper bound, not a promise, so the check is "no larger than" in both
    // directions and not equality.
    if (c.chosen) {
      EXPECT_LE(host.rewind->kept->width, c.chosen->width);
      EXPECT_LE(host.rewind->kept->height, c.chosen->height);
    }
    // Whether a flush has handed them to the program yet or not.
    const auto& handed = parts->model_service->core()->handed_outcomes();
    const auto first_on = [](const auto& o) {
      return std::holds_alternative<bm::outcome::RewindFirstOnTold>(o.variant());
    };
    // An outcome is either still waiting in the model or already handed over, depending on timing.
    // Adding up both places makes the result independent of that, and comparing with 1 also
    // catches a notice given twice.
    const auto told = std::count_if(host.outcomes.begin(), host.outcomes.end(), first_on) +
                      std::count_if(handed.begin(), handed.end(), first_on);
    EXPECT_EQ(told, c.first_on_told_now ? 1 : 0);
    // Once the start is done, rewind being on means the owner has been told, either earlier or
    // just now. While it is off the mark stays false, so the notice is still due the first time it
    // is turned on.
    EXPECT_EQ(host.rewind->first_on_told, c.on);
  }
}

TEST_F(StartPartsTest, TheModelServiceIsHandedItsRelayAndServerLinks) {
  std::ofstream(dir / "settings.json") << R"({"format": "brindlet.host-settings", "v": 1, "name": "Studio"})";
  struct Case {
    const char* what;
    std::optional<RelayOptions> relay;
    // The address of the server, which reaches the start through the sign-in state and not through
    // an option of its own.
    std::optional<std::string> service;
  };
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt},
      {"a relay", RelayOptions{"relay.example", 4434, "k3", "tok", std::string("ab12"), std::nullopt}, std::nullopt},
      {"a service", std::nullopt, "https://svc.example"},
  };
  auto platform = fixture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = options();
    o.relay = c.relay;
    if (c.service) {
      // The state is created just for the case with a service; in the others sign_in stays as
      // options() left it.
      o.sign_in = std::make_shared<SignInState>();
      o.sign_in->server = c.service;
    }
    auto parts = build_start_parts(o, *platform, std::string(32, 'a'), std::chrono::steady_clock::now());
    ASSERT_TRUE(parts) << parts.error();
    std::lock_guard lock(parts->model_service->mutex());
    const auto& service = *parts->model_service;
    // The three relay links exist even without a relay, so their readers need no null check of
    // their own for that case.
    ASSERT_NE(service.links().relay_config, nullptr);
    ASSERT_NE(service.links().relay_status, nullptr);
    ASSERT_NE(service.links().relay_attached, nullptr);
    // The expected value comes from the same conversion the program uses, also for no relay, so
    // the test does not depend on its fields.
    EXPECT_EQ(service.links().relay_config->read().value, relay_door_config(c.relay));
    // A configured relay is not yet an attached one: building the parts does not make the
    // connection.
    EXPECT_FALSE(service.links().relay_attached->read().value);
    if (c.service) {
      // The link config joins the service's address with the host name from the settings, hence
      // the "Studio" written above.
      EXPECT_EQ(service.server_link(), (ServerLinkConfig{*c.service, "Studio"}));
      // A known server without a link reports not_linked, while no server at all reports no value.
      // The two states must stay distinct.
      EXPECT_EQ(parts->model_service->status().server, ServerStatus{ServerLinkState::not_linked});
    } else {
      EXPECT_EQ(service.server_link(), std::nullopt);
      EXPECT_EQ(parts->model_service->status().server, std::nullopt);
    }
  }
}

TEST_F(StartPartsTest, StoredEncoderResultsOfThisMachineChooseTheEncoder) {
  namespace enc = brindlet_enc_vt::encoders;
  // Stored results are tied to a machine by this key, since another machine's encoders may differ.
  // Where no key can be had the test has nothing to check, so it is skipped.
  const auto key = enc::machine_key();
  if (!key) GTEST_SKIP() << "this machine has no machine key";
  enc::EncoderReport report;
  // The single entry makes the choice certain, and its 8192 by 4320 is meant to be large enough
  // for the fixture's picture.
  enc::CodecEntry hevc;
  hevc.codec = brindlet_pipeline::TierCodec::hevc;
  hevc.w = 8192;
  hevc.h = 4320;
  report.codecs = {hevc};
  // Written with the encoder code's own function, so the test follows the file format if that
  // changes.
  std::ofstream(dir / "encoders.json") << enc::file_text(report, *key);
  auto platform = fixture();
  auto parts = build_start_parts(options(), *platform, std::string(32, 'a'), std::chrono::steady_clock::now());
  ASSERT_TRUE(parts) << parts.error();
  // Known results spare the probe. In the first test, with no encoders.json in the folder, the
  // same flag is true.
  EXPECT_FALSE(parts->plan->plan.probe_pending);
  EXPECT_EQ(parts->plan->plan.tiers.default_codec, brindlet_pipeline::TierCodec::hevc);
}

}  // namespace
}  // namespace brindlet_app_host
