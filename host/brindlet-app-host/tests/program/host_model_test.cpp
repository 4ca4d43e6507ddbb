/*
 * Checks the conversions that carry what a host finds at its start into its model: the epoch seed,
 * the inbox, stored and earlier settings, Rewind sizes measured against memory, and the relay and
 * server links. Most tests call one conversion with hand-made values and read the outcome from the
 * returned value, a HostState or a HostModelService. The service's host_changes counter shows
 * whether a change was announced. The tests that touch files work in scratch folders, and the one
 * for earlier settings also redirects an environment variable and puts it back.
 */
#include "brindlet_app_host/program/host_model.hpp"
#include "brindlet_app_host/program/model_program.hpp"

#include "entry/scratch.hpp"

#include <brindlet_model/host/clip_outcomes.hpp>
#include <brindlet_model/host/program.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace brindlet_app_host {
namespace {

// Only the first 16 digits count. The second row ends in zeros and still gives all ones, and the
// third gives 1 although its second half is not zero. A seed of 1 stands in wherever the digits
// read as 0, hold a non-hex character (the g in sixteenth place) or are missing.
TEST(EpochSeed, IsTheInstancesFirstSixteenHexDigitsOrOne) {
  struct Case {
    std::string instance;
    std::uint64_t seed;
  };
  const std::vector<Case> cases = {
      {"0123456789abcdef0123456789abcdef", 0x0123456789abcdefu},
      {"ffffffffffffffff0000000000000000", 0xffffffffffffffffu},
      {"00000000000000000123456789abcdef", 1},  // reads as 0
      {"0123456789abcdeg0123456789abcdef", 1},  // not hex
      {"", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(epoch_seed(c.instance), c.seed) << c.instance;
}

// SetUp and TearDown run around each test, so an inbox written by one test is gone before the next
// one loads.
class InboxTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = entry_test::make_scratch("brindlet-inbox"); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(InboxTest, LoadingMakesTheFolderAndGivesAFreshStore) {
  // Neither "data" nor "inbox" has been made here, so load_all has to create both levels.
  auto store = inbox::load_all(dir / "data" / "inbox");
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "inbox"));
  // Ids start at 1 for a person without any moments. Taking an id stores nothing, so pending is
  // still empty on the next line.
  EXPECT_EQ((*store)->next_id("owner"), "1");
  EXPECT_TRUE((*store)->pending("owner").empty());
}

TEST_F(InboxTest, AFolderThatCannotBeMadeOrReadIsAnError) {
  // The temporary stream closes at the end of the statement, so the file is on disk before
  // load_all runs. A plain file at that path keeps the folder from being made.
  std::ofstream(dir / "inbox") << "a file where the folder belongs";
  const auto store = inbox::load_all(dir / "inbox");
  ASSERT_FALSE(store);
  // Checks only that the message names the folder that failed and leaves the rest of its wording
  // open.
  EXPECT_NE(store.error().find((dir / "inbox").string()), std::string::npos) << store.error();
}

TEST(HostState, CarriesWhatTheStartFoundOut) {
  HostModelConfig config;
  config.inbox = std::make_unique<brindlet_model::MemoryInboxStore>();
  config.seed = 0x1234;
  config.name = "Studio";
  config.reach = brindlet_model::ReachMode::ThisNetwork;
  config.missing_features = {"marks", "updates"};
  config.default_clips_folder = std::filesystem::path("/home/u/Movies/Brindlet");
  config.clips = start::ClipsCount{2, 3, 3'500'000};
  config.recording = true;
  // Four entries go in and three come out, in the same order, with state and required flag swapped
  // in position. "no_such_permission" stands in the middle, so dropping it must not cut off
  // "microphone" after it.
  config.permissions = {{"screen_recording", true, platform::PermissionState::allowed},
                        {"accessibility", false, platform::PermissionState::reopen_needed},
                        {"no_such_permission", false, platform::PermissionState::allowed},
                        {"microphone", false, platform::PermissionState::denied}};
  const auto state = build_model(std::move(config));
  EXPECT_EQ(state.model.seed(), 0x1234u);
  EXPECT_EQ(state.name, "Studio");
  EXPECT_EQ(state.reach_mode, brindlet_model::ReachMode::ThisNetwork);
  EXPECT_EQ(state.lacking_features, (std::vector<std::string>{"marks", "updates"}));
  ASSERT_TRUE(state.clips.has_value());
  EXPECT_EQ(state.clips->default_folder, "/home/u/Movies/Brindlet");
  EXPECT_EQ(state.clips->folder, "/home/u/Movies/Brindlet") << "no folder of its own: the default";
  // Of the three counts given, 2, 3 and 3'500'000, the folder's stats take the first and the last.
  EXPECT_EQ(state.clips->folder_stats, (brindlet_model::FolderStats{2, 3'500'000}));
  EXPECT_TRUE(state.clips->recording);
  EXPECT_FALSE(state.clips->save_to_disk);
  using bm_p = brindlet_model::Permission;
  using bm_s = brindlet_model::PermissionState;
  EXPECT_EQ(state.permissions, (std::vector<brindlet_model::PermissionItem>{
                                   {bm_p::ScreenRecording, bm_s::Allowed, true},
                                   {bm_p::Accessibility, bm_s::ReopenNeeded, false},
                                   {bm_p::Microphone, bm_s::Denied, false}}))
      << "the platform's state and required flag as reported; unknown names left out";

  // A new config, because the first was moved into build_model. It has both a default and a stored
  // folder, and the stored one wins.
  HostModelConfig own;
  own.default_clips_folder = std::filesystem::path("/home/u/Movies/Brindlet");
  own.stored_clips_folder = "/media/clips";
  EXPECT_EQ(build_model(std::move(own)).clips->folder, "/media/clips");
}

namespace bm = brindlet_model;

// ---- the earlier app's choices ------------------------------------------------------

std::vector<std::string> host_model_names_of(const bm::ImportOffer& offer) {
  // Lists the kinds in the offer's order, so a comparison with it checks order as well as content.
  std::vector<std::string> out;
  for (const auto& s : offer.settings) out.emplace_back(s.kind_name());
  return out;
}

TEST(ModelSetting, EveryEarlierChangeBecomesTheModelSettingOfItsName) {
  using namespace store::change;
  // One value for each alternative of SettingChange. The loop below compares only the kind names;
  // the values are checked after it for the changes whose form differs between store and model.
  const std::vector<store::SettingChange> changes = {
      Name{"Den"},
      SignModeSet{bm::SignMode::WhileWatched},
      SendSound{false},
      Clipboard{true},
      PersonClipboard{"p1", true},
      BestPicture{store::StoredSize{1776, 1000}, 30},
      BandwidthPerPerson{8000},
      OnePersonPlays{true},
      Hdr{true},
      FullColour{true},
      IdleRemoval{true, 15},
      OwnerInputFirst{false},
      Reach{bm::ReachMode::ThisNetwork},
      ShowSignToWatchers{true},
      ThisWindowSet{bm::ThisWindow::Shown},
      TalkThroughOn{false},
      VoicePlaysInto{"USB Headset"},
      ShowPlaying{true},
      UpdateByItself{false},
      ProblemReports{false},
  };
  // A new alternative in SettingChange makes this fail until a row for it is added above.
  ASSERT_EQ(changes.size(), std::variant_size_v<store::SettingChange>) << "one of each kind";
  for (const auto& change : changes) {
    EXPECT_EQ(model_setting(change).kind_name(), store::setting_name(change)) << store::setting_name(change);
  }
  EXPECT_EQ(model_setting(BestPicture{store::StoredSize{1776, 1000}, 30}),
            bm::Setting(bm::setting::BestPicture{bm::Size{1776, 1000}, 30}));
  EXPECT_EQ(model_setting(BestPicture{std::nullopt, 0}), bm::Setting(bm::setting::BestPicture{std::nullopt, 0}));
  // The stored switch and minutes become one optional: {true, 15} gives 15, and {false, 0} gives
  // no value.
  EXPECT_EQ(model_setting(IdleRemoval{true, 15}), bm::Setting(bm::setting::IdleRemoval{15}));
  EXPECT_EQ(model_setting(IdleRemoval{false, 0}), bm::Setting(bm::setting::IdleRemoval{std::nullopt}))
      << "off carries no minutes";
  EXPECT_EQ(model_setting(VoicePlaysInto{"USB Headset"}),
            bm::Setting(bm::setting::VoicePlaysInto{std::string("USB Headset")}));
  EXPECT_EQ(model_setting(PersonClipboard{"p1", true}), bm::Setting(bm::setting::PersonClipboard{"p1", true}));
}

// Goes through an offer's life: kept without a settings group, shown once there is one, left alone
// by an empty list, and at last applied by the owner's command.
TEST(ImportOffer, IsKeptAndShownWhileTheModelHoldsItsSettings) {
  const store::EarlierSettings found{"0.2.7", {store::change::Name{"Den"}, store::change::SendSound{true}}};
  const bm::ImportOffer expected{"0.2.7", {bm::setting::Name{"Den"}, bm::setting::SendSound{true}}};

  // Without a settings group the offer cannot be shown, yet it is kept, the call returns true and
  // host_changes still goes up.
  HostModelService bare;
  const auto before = bare.status().host_changes;
  EXPECT_TRUE(set_import_offer(bare, found));
  EXPECT_EQ(bare.kept_import(), expected);
  EXPECT_FALSE(bare.host().settings.has_value()) << "no settings groups: nothing shown";
  EXPECT_GT(bare.status().host_changes, before);

  HostModelService shown;
  // The settings group has to exist before the offer is set, for the offer to appear in it.
  shown.host().settings.emplace();
  ASSERT_TRUE(set_import_offer(shown, found));
  EXPECT_EQ(shown.host().settings->import, expected);

  // An empty list changes nothing: the earlier offer stays.
  const auto changes = shown.status().host_changes;
  EXPECT_FALSE(set_import_offer(shown, store::EarlierSettings{"0.3", {}}));
  EXPECT_EQ(shown.kept_import(), expected);
  EXPECT_EQ(shown.host().settings->import, expected);
  // An offer that is turned down must not announce a change, so the counter stays exactly where it
  // was.
  EXPECT_EQ(shown.status().host_changes, changes);

  // The model brings the shown offer over with the owner's command.
  shown.host().defaults.emplace();
  // The least Program that run_command can work with. Only host_state does anything, and it hands
  // out the service's own state, so the command's effect can be read from `shown` afterwards.
  struct Over final : bm::Program {
    explicit Over(bm::HostState& s) : state(s) {}
    bm::HostState& host_state() override { return state; }
    bm::Value render_host() override { return bm::Value(bm::Map{}); }
    void end_session(std::string_view, bm::EndReason, bool, std::int64_t) override {}
    void forget_sources() override {}
    bm::HostState& state;
  } program(shown.host());
  bm::Caller owner;
  owner.person = "owner";
  owner.may_widen = true;
  const auto answer = bm::HostState::run_command(program, owner, "settings.import_old", bm::Value(), {});
  ASSERT_TRUE(answer.has_value());
  // "Den" comes from the Name entry of the first offer, so the command applied the settings and
  // did not just clear the offer.
  EXPECT_EQ(shown.host().name, "Den");
}

// A scratch host folder and an earlier app's folder, found through
// BRINDLET_EARLIER_DIR; the variable is put back as it was.
class EarlierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = entry_test::make_scratch("brindlet-earlier");
    std::filesystem::create_directories(dir / "host");
    std::filesystem::create_directories(dir / "earlier");
    // Copied into a string before setenv runs, because the pointer from getenv may not survive the
    // change.
    if (const char* v = std::getenv("BRINDLET_EARLIER_DIR")) saved = v;
    ::setenv("BRINDLET_EARLIER_DIR", (dir / "earlier").c_str(), 1);
  }
  void TearDown() override {
    // An empty `saved` means that the variable was not set at all. It is then removed again, since
    // setting it to an empty string would be a different state.
    if (saved) {
      ::setenv("BRINDLET_EARLIER_DIR", saved->c_str(), 1);
    } else {
      ::unsetenv("BRINDLET_EARLIER_DIR");
    }
    std::filesystem::remove_all(dir);
  }
  void write(const std::filesystem::path& path, std::string_view bytes) {
    // Binary mode writes the bytes as given, including the invalid UTF-8 of one case. The stream
    // closes at the end of the statement, so the file is complete when the reader opens it.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::filesystem::path dir;
  std::optional<std::string> saved;
};

TEST_F(EarlierTest, TheStartOffersWhatTheEarlierFilesHoldOnce) {
  struct Case {
    const char* what;
    std::optional<std::string> conf;
    std::optional<std::string> prefs;
    std::optional<std::string> earlier_json;
    std::optional<std::string> imported_from;
    std::optional<std::string> version;  // none: no offer
    std::vector<std::string> names;
  };
  // The good row draws on three files: ember.conf gives name, send_sound (its trailing "# on" is
  // ignored) and best_picture, prefs.json adds one_person_plays, and earlier.json the version.
  // Malformed files and unreadable values such as "maybe", -5 or 0 are left out without an error,
  // and when nothing remains there is no offer. A version that is not valid becomes "0.2" and the
  // settings are still offered. With imported_from set, even a good file gives no offer.
  const std::vector<Case> cases = {
      {"good", "ember_name = Den\nstream_audio = Enabled # on\nstream_guest_max_height = 1080\n",
       R"({"one_controller": true})", R"({"format": "brindlet.earlier", "v": 1, "version": "0.2.7"})", std::nullopt,
       "0.2.7", {"name", "send_sound", "best_picture", "one_person_plays"}},
      {"missing files", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
      {"malformed files", std::string("ember_name = \xff\xfe\n"), "{one_controller: true", std::nullopt,
       std::nullopt, std::nullopt, {}},
      {"values that do not read", "stream_audio = maybe\nidle_kick_minutes = -5\nwebrtc_bitrate_kbps = 0\n",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
      {"a version that is not valid", "host_priority = yes\n", std::nullopt, R"({"version": "0.2.7 beta"})",
       std::nullopt, "0.2", {"owner_input_first"}},
      {"already brought over", "ember_name = Den\n", std::nullopt, std::nullopt, "0.2.5", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows share one folder, so files of the row before are removed first. Removing one that
    // does not exist is not an error.
    for (const char* name : {"earlier/ember.conf", "earlier/prefs.json", "host/earlier.json"}) {
      std::filesystem::remove(dir / name);
    }
    if (c.conf) write(dir / "earlier" / "ember.conf", *c.conf);
    if (c.prefs) write(dir / "earlier" / "prefs.json", *c.prefs);
    if (c.earlier_json) write(dir / "host" / "earlier.json", *c.earlier_json);
    store::Stored stored;
    stored.imported_from = c.imported_from;

    HostModelService service;
    // With the settings group in place, each row can check both the kept offer and the shown one.
    service.host().settings.emplace();
    const auto offered = offer_earlier_settings(service, stored, dir / "host");
    if (!c.version) {
      EXPECT_FALSE(offered.has_value());
      EXPECT_FALSE(service.kept_import().has_value());
      EXPECT_FALSE(service.host().settings->import.has_value());
      // Rows without an offer end here; the checks below read through kept_import and need one.
      continue;
    }
    ASSERT_TRUE(offered.has_value());
    ASSERT_TRUE(service.kept_import().has_value());
    EXPECT_EQ(service.kept_import()->from, *c.version);
    EXPECT_EQ(host_model_names_of(*service.kept_import()), c.names);
    // The offer that is shown has to be the same as the one kept, not a second reading of the
    // files.
    EXPECT_EQ(service.host().settings->import, service.kept_import());
  }
  // Nothing here is moved or changed: the earlier app's files are not ours.
  EXPECT_TRUE(std::filesystem::exists(dir / "earlier" / "ember.conf"));
}

// ---- the stored Rewind settings -------------------------------------------------

// Memory that holds every size up to an area; 1 MB per 10000 pixels.
class AreaMemory final : public RewindMemory {
 public:
  explicit AreaMemory(std::uint64_t max_area) : max_area_(max_area) {}
  Estimate estimate_rewind(std::uint64_t width, std::uint64_t height) const override {
    // The first value says that the size does not fit. An area equal to the limit still fits, so a
    // limit of 640 * 360 = 230400 holds exactly 640x360, at 230400 / 10000 = 23 MB.
    return Estimate{width * height > max_area_, width * height / 10000};
  }
  std::uint64_t memory_limit() const override { return max_area_; }

 private:
  std::uint64_t max_area_;
};

// Counts the moment ids taken, by person.
class CountingInbox final : public bm::InboxStore {
 public:
  std::string next_id(std::string_view person) override {
    // The map starts an unknown person at 0 and the count goes up first, so the first id is "1".
    // Since append stores nothing, the count is the only trace a moment leaves.
    return std::to_string(++taken[std::string(person)]);
  }
  void append(std::string_view, const bm::ModelRecord::Moment&) override {}
  void ack(std::string_view, std::string_view) override {}
  std::vector<bm::ModelRecord::Moment> pending(std::string_view) const override { return {}; }
  std::map<std::string, int> taken;
};

TEST(RewindRecord, TakesTheStoredSettings) {
  // Length, size, before_joined and never_recorded are given values unlike the defaults checked
  // below, so a field that is not copied shows up. The text "friends" has to turn into the enum
  // value.
  store::StoredRewind stored;
  stored.on = true;
  stored.length_s = 45;
  stored.size = store::StoredSize{1280, 720};
  stored.before_joined = "friends";
  stored.clips = false;
  stored.never_recorded = {"Vault"};
  stored.first_on_told = true;
  const auto record = rewind_record(stored);
  EXPECT_TRUE(record.on);
  EXPECT_EQ(record.length_s, 45);
  EXPECT_EQ(record.chosen, (bm::Size{1280, 720}));
  EXPECT_EQ(record.before_joined, bm::BeforeJoined::Friends);
  EXPECT_FALSE(record.clips);
  EXPECT_EQ(record.never_recorded, std::vector<std::string>{"Vault"});
  EXPECT_TRUE(record.first_on_told);

  // Storage that was never written gives Rewind off, length 30, no chosen size, and four
  // never_recorded entries of its own.
  const auto defaults = rewind_record(store::StoredRewind{});
  EXPECT_FALSE(defaults.on);
  EXPECT_EQ(defaults.length_s, 30);
  EXPECT_EQ(defaults.chosen, std::nullopt);
  EXPECT_EQ(defaults.before_joined, bm::BeforeJoined::Nobody);
  EXPECT_EQ(defaults.never_recorded.size(), 4u);
}

// The sizes run from large to small. The search starts at the first size not larger than the
// choice and goes down to the first that memory holds, or ends at the last size if none fits. A
// choice of 1000x600 passes over 1280x720 and starts at 640x360. `lowered` is set only when memory
// pushes the result below that start, so it stays false for this choice and where nothing was
// chosen.
TEST(ApplyRewind, KeepsWhatMemoryHoldsFromTheChosenSizeDown) {
  const std::vector<RewindEstimate> sizes = {
      {1920, 1080, 60, 150, false}, {1280, 720, 60, 70, false}, {640, 360, 30, 20, false}};
  using Size = std::optional<bm::Size>;
  struct Case {
    const char* what;
    Size chosen;
    std::uint64_t max_area;
    Size kept;
    bool lowered;
    std::vector<bool> available;
  };
  const std::uint64_t all = 1920 * 1080;
  // Used as a limit, this area leaves room for the last size alone; a limit of 0 holds none of
  // them.
  const std::uint64_t smallest = 640 * 360;
  const std::vector<Case> cases = {
      {"no choice, only the smallest fits", std::nullopt, smallest, bm::Size{640, 360}, false, {false, false, true}},
      {"a larger choice than memory holds", bm::Size{1920, 1080}, smallest, bm::Size{640, 360}, true,
       {false, false, true}},
      {"a choice memory holds", bm::Size{1280, 720}, all, bm::Size{1280, 720}, false, {true, true, true}},
      {"a choice between sizes starts below it", bm::Size{1000, 600}, all, bm::Size{640, 360}, false,
       {true, true, true}},
      {"a choice below every size starts at the last", bm::Size{300, 200}, 0, bm::Size{640, 360}, false,
       {false, false, false}},
      {"nothing fits: the last, lowered from a larger choice", bm::Size{1920, 1080}, 0, bm::Size{640, 360}, true,
       {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bm::HostState state;
    bm::RewindRecord record;
    record.chosen = c.chosen;
    apply_rewind(state, record, sizes, AreaMemory(c.max_area), 1000);
    ASSERT_TRUE(state.rewind.has_value());
    EXPECT_EQ(state.rewind->kept, c.kept);
    EXPECT_EQ(state.rewind->lowered, c.lowered);
    EXPECT_EQ(state.rewind->chosen, c.chosen) << "the choice itself is kept";
    // The memory shown is that of the kept size, even when it does not fit: with a limit of 0,
    // 640x360 is kept and 23 MB is reported.
    EXPECT_EQ(state.rewind->memory_mb, c.kept->width * c.kept->height / 10000);
    ASSERT_EQ(state.rewind->offered.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // Whether a size fits depends on memory alone and not on the choice, so sizes above the
      // chosen one can be marked as fitting too.
      EXPECT_EQ(state.rewind->offered[i].fits, c.available[i]) << i;
      EXPECT_EQ(state.rewind->offered[i].mb_per_minute, static_cast<std::int64_t>(sizes[i].mb_per_minute));
    }
  }

  bm::HostState none;
  bm::RewindRecord record;
  // The record arrives with a kept size and memory from earlier. With no sizes to offer, both have
  // to be cleared and not carried along.
  record.chosen = bm::Size{1280, 720};
  record.kept = bm::Size{1280, 720};
  record.memory_mb = 9;
  apply_rewind(none, record, {}, AreaMemory(all), 1000);
  EXPECT_EQ(none.rewind->kept, std::nullopt) << "no sizes: nothing kept";
  EXPECT_FALSE(none.rewind->lowered);
  EXPECT_EQ(none.rewind->memory_mb, 0);
}

TEST(ApplyRewind, TellsTheOwnerOnceThatRewindIsOn) {
  struct Case {
    const char* what;
    bool on;
    bool told;
    int moments;
  };
  const std::vector<Case> cases = {
      {"on, never told", true, false, 1},
      {"on, told before a restart", true, true, 0},
      {"off", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto inbox = std::make_unique<CountingInbox>();
    // The raw pointer is taken before the inbox moves into the model. It stays good as long as
    // `state`, which then owns the inbox, is alive.
    auto* counts = inbox.get();
    bm::HostState state;
    // Set before apply_rewind, because the moment's id is taken from this model's inbox.
    state.model = bm::Model(std::move(inbox), 1);
    bm::RewindRecord record;
    record.on = c.on;
    record.first_on_told = c.told;
    record.length_s = 45;
    apply_rewind(state, record, {}, AreaMemory(0), 1000);
    // False in every row: apply_rewind has just told the owner in the first, the stored flag says
    // it was told in the second, and Rewind is off in the third.
    EXPECT_FALSE(HostModelProgram(state).tell_rewind_first_on(2000)) << "never twice";
    // Indexing the map gives 0 for a person who took no id, so the rows without a moment need no
    // check of their own.
    EXPECT_EQ(counts->taken["owner"], c.moments);
    EXPECT_EQ(state.outcomes.size(), static_cast<std::size_t>(c.moments)) << "one settings save per moment";
    if (c.moments == 1) {
      EXPECT_TRUE(std::holds_alternative<bm::outcome::RewindFirstOnTold>(state.outcomes.front().variant()));
      // The flag is set in the state together with the outcome, and this is what keeps a second
      // call silent.
      EXPECT_TRUE(state.rewind->first_on_told);
    }
  }
}

// ---- the relay and server links -----------------------------------------------------

TEST(ModelLinks, TheRelayDoorConfigurationFollowsTheRelayOptions) {
  // Without relay options there is no door configuration at all, rather than one with empty
  // fields.
  EXPECT_EQ(relay_door_config(std::nullopt), std::nullopt);
  // The two types order their fields differently: the optional values come last here but directly
  // after the port in ExplicitRelayLeg. Distinct texts in every field make a swap visible.
  const RelayOptions given{"relay.example", 4434, "k3", "tok", std::string("ab12"), std::string("wss://r/ws")};
  EXPECT_EQ(relay_door_config(given),
            tasks::RelayDoorConfig(tasks::ExplicitRelayLeg{"relay.example", 4434, "ab12", "wss://r/ws", "k3", "tok"}));
  // Options that were not given become empty strings in the leg.
  const RelayOptions bare{"relay.example", 4434, "k3", "tok", std::nullopt, std::nullopt};
  EXPECT_EQ(relay_door_config(bare),
            tasks::RelayDoorConfig(tasks::ExplicitRelayLeg{"relay.example", 4434, "", "", "k3", "tok"}));
}

TEST(ModelLinks, AServerLinkMakesTheModelShowAServerStatus) {
  // A service without a link shows no server status at all, which is not the same as a status of
  // not_linked.
  HostModelService service;
  EXPECT_EQ(service.status().server, std::nullopt);
  EXPECT_EQ(service.server_link(), std::nullopt);
  const auto before = service.status().host_changes;
  service.set_server_link(ServerLinkConfig{"https://svc.example", "Den"}, ServerLinkState::not_linked);
  EXPECT_EQ(service.server_link(), (ServerLinkConfig{"https://svc.example", "Den"}));
  EXPECT_EQ(service.status().server, ServerStatus{ServerLinkState::not_linked});
  EXPECT_GT(service.status().host_changes, before);
}

// A computer that waits for its day to join the account shows `joining` with
// that day, over its account's link coming and going; a link that ended for
// good shows why.
TEST(ModelLinks, TheServerLinkShowsJoiningWhileTheComputerWaitsAndStoppedWithWhy) {
  HostModelService service;
  service.set_server_link(ServerLinkConfig{"https://svc.example", "Den"}, ServerLinkState::not_linked);
  // Reads the status anew on each call. It needs the link set above, since without one there is no
  // server status to read.
  const auto shown = [&] { return *service.status().server; };
  ServerStatus joining{ServerLinkState::joining};
  joining.at = 1'900'000;

  service.set_server_link_joins_at(1'900'000);
  EXPECT_EQ(shown(), joining);
  // Connecting and connected are both covered by joining, and the account label given with
  // connected does not show either.
  service.set_server_link_state(ServerLinkState::connecting);
  EXPECT_EQ(shown(), joining);
  service.set_server_link_state(ServerLinkState::connected, "acct-7");
  EXPECT_EQ(shown(), joining);
  // Of the states set during the wait, this is the only one that shows through. The day is not
  // forgotten: the next connected brings joining back with the same time.
  service.set_server_link_state(ServerLinkState::unreachable);
  EXPECT_EQ(shown(), ServerStatus{ServerLinkState::unreachable});
  service.set_server_link_state(ServerLinkState::connected, "acct-7");
  EXPECT_EQ(shown(), joining);

  // No more waiting: the link as it stands.
  service.set_server_link_joins_at(std::nullopt);
  ServerStatus connected{ServerLinkState::connected};
  // The label was given while joining covered it, so the service has kept the link's real state
  // underneath all along.
  connected.label = "acct-7";
  EXPECT_EQ(shown(), connected);

  // The text given with a state lands in a different field depending on that state: the label for
  // connected, the code for stopped.
  service.set_server_link_state(ServerLinkState::stopped, "account_deleted");
  ServerStatus stopped{ServerLinkState::stopped};
  stopped.code = "account_deleted";
  EXPECT_EQ(shown(), stopped);
}

}  // namespace
}  // namespace brindlet_app_host
