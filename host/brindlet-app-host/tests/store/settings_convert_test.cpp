/*
 * Checks the conversions between the stored settings record, whose fields are mostly optional
 * words, flags and numbers, and the typed values the host works with. The tests fill a fresh
 * Stored, pass it to readers such as sharing_settings or stored_sound, and compare the typed
 * result, default values included. Changes go the other way: apply_setting and the record_
 * functions write into the record, and readers are then run on it to show that both directions
 * agree. The SettingsWords tests cover a separate path, from a Value to a typed choice, which
 * reports an error where the record readers fall back to a default.
 */
#include "brindlet_app_host/store/settings_convert.hpp"

#include <gtest/gtest.h>

namespace store = brindlet_app_host::store;
using brindlet_model::Map;
using brindlet_model::Value;

namespace {

// Builds a record in which scope is the one field set, so hosting_scope has nothing else to go by.
// An empty optional stands for a record without the key, which is a different input from an empty
// word.
store::Stored with_scope(std::optional<std::string> word) {
  store::Stored s;
  s.scope = std::move(word);
  return s;
}

}  // namespace

// The reader neither trims nor folds case: " only_me", "only_me " and "Only_me" are unknown words.
// Unknown, empty and absent words all end as Off, so a damaged value does not open hosting to
// anyone.
TEST(SettingsConvert, WordsMatchOnlyExactly) {
  struct Case {
    std::optional<std::string> word;
    store::Scope expected;
  };
  const std::vector<Case> cases = {
      {"only_me", store::Scope::OnlyMe}, {"everyone", store::Scope::Everyone},
      {"off", store::Scope::Off},         {" only_me", store::Scope::Off},
      {"only_me ", store::Scope::Off},    {"Only_me", store::Scope::Off},
      {"", store::Scope::Off},            {std::nullopt, store::Scope::Off},
  };
  // Printing <absent> for a missing word keeps that row apart from the empty-string row when a
  // check fails.
  for (const Case& c : cases)
    EXPECT_EQ(store::hosting_scope(with_scope(c.word)), c.expected) << c.word.value_or("<absent>");
}

// Each stored word has one fallback. Anything but "always" counts as while watched, so "Always"
// and "" both give true. An unknown window word such as "hidden" gives Shown, an unknown fade such
// as "5s" gives four seconds, and a missing marks_show gives true. The first member of
// MarksSettings is false in each row, whatever these four fields hold.
TEST(SettingsConvert, SignThisWindowAndMarksTakeTheirDefaults) {
  struct Case {
    std::optional<std::string> sign_mode, this_window, marks_fade;
    std::optional<bool> marks_show;
    bool while_watched;
    store::ThisWindow window;
    store::MarksSettings marks;
  };
  using TW = store::ThisWindow;
  using F = store::Fade;
  const std::vector<Case> cases = {
      {"always", "blank", "2s", false, false, TW::Blank, {false, false, F::Seconds2}},
      {"while_watched", "shown", "8s", true, true, TW::Shown, {false, true, F::Seconds8}},
      {"Always", "Blank", "4S", std::nullopt, true, TW::Shown, {false, true, F::Seconds4}},
      {std::nullopt, "hidden", "never", std::nullopt, true, TW::Shown, {false, true, F::Never}},
      {"", std::nullopt, "5s", true, true, TW::Shown, {false, true, F::Seconds4}},
  };
  for (const Case& c : cases) {
    store::Stored s;
    s.sign_mode = c.sign_mode;
    s.this_window = c.this_window;
    s.marks_fade = c.marks_fade;
    s.marks_show = c.marks_show;
    EXPECT_EQ(store::always_or_while_watched(s), c.while_watched) << c.sign_mode.value_or("-");
    EXPECT_EQ(store::sharing_settings(s).this_window, c.window) << c.this_window.value_or("-");
    EXPECT_EQ(store::marks_settings(s), c.marks) << c.marks_fade.value_or("-");
  }
}

// The stored form has one list for two uses. For "app" the first entry is the app and the others
// are ignored, so {"a", "b"} gives "a"; with no entry there is no app to name and the result is
// Automatic. For "all_but" the list is the apps left out, and an empty list is still AllBut. "all"
// drops whatever the list holds.
TEST(SettingsConvert, SoundFromTheRecord) {
  using K = store::SoundMode::Kind;
  struct Case {
    std::optional<store::StoredSound> stored;
    store::SoundMode expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {K::Automatic, {}, {}}},
      {store::StoredSound{"app", {}}, {K::Automatic, {}, {}}},
      {store::StoredSound{"app", {"a", "b"}}, {K::App, {}, "a"}},
      {store::StoredSound{"all_but", {}}, {K::AllBut, {}, {}}},
      {store::StoredSound{"all_but", {"x"}}, {K::AllBut, {"x"}, {}}},
      {store::StoredSound{"All_but", {"x"}}, {K::Automatic, {}, {}}},
      {store::StoredSound{"all", {"x"}}, {K::All, {}, {}}},
      {store::StoredSound{"none", {}}, {K::None, {}, {}}},
      {store::StoredSound{"", {}}, {K::Automatic, {}, {}}},
      {store::StoredSound{"loud", {}}, {K::Automatic, {}, {}}},
  };
  for (const Case& c : cases) {
    store::Stored s;
    s.sound = c.stored;
    EXPECT_EQ(store::stored_sound(s), c.expected) << (c.stored ? c.stored->mode : "<absent>");
  }
}

TEST(SettingsConvert, NoRewindGivesItsDefaults) {
  // The record has no rewind part here, so rewind_settings has to supply a complete one.
  // before_joined stays a word inside it, which is why turning it into a typed value takes a
  // second call.
  store::StoredRewind r = store::rewind_settings(store::Stored{});
  EXPECT_FALSE(r.on);
  EXPECT_EQ(r.length_s, 30);
  EXPECT_FALSE(r.size.has_value());
  EXPECT_EQ(store::before_joined(r), store::BeforeJoined::Nobody);
  EXPECT_TRUE(r.clips);
  EXPECT_EQ(r.never_recorded,
            (std::vector<std::string>{"1Password", "Bitwarden", "KeePassXC", "Keychain Access"}));
  EXPECT_FALSE(r.recording);
  EXPECT_FALSE(r.first_on_told);
  EXPECT_FALSE(r.save_to_disk);
  EXPECT_EQ(r.folder, "");

  store::Stored s;
  // Once a rewind part is present its own values are used, so a length of 120 replaces the default
  // 30. The word rules are as strict here as elsewhere: "friends" is known, while "Friends" falls
  // back to Nobody.
  s.rewind = store::StoredRewind{};
  s.rewind->length_s = 120;
  s.rewind->before_joined = "friends";
  EXPECT_EQ(store::rewind_settings(s).length_s, 120);
  EXPECT_EQ(store::before_joined(store::rewind_settings(s)), store::BeforeJoined::Friends);
  s.rewind->before_joined = "Friends";
  EXPECT_EQ(store::before_joined(*s.rewind), store::BeforeJoined::Nobody);
}

// Settings with a default come back as plain values. Name, reach and source have none, so their
// readers return nothing and the caller can tell that no choice was stored.
TEST(SettingsConvert, RecordFromNoFileGivesEveryDefault) {
  const store::Stored s;
  EXPECT_FALSE(store::stored_name(s).has_value());
  EXPECT_EQ(store::hosting_scope(s), store::Scope::Off);
  EXPECT_TRUE(store::always_or_while_watched(s));
  EXPECT_EQ(store::sharing_settings(s),
            (store::SharingSettings{true, true, false, store::ThisWindow::Shown, {true, std::nullopt}}));
  EXPECT_EQ(store::app_settings(s), (store::AppSettings{false, true, true}));
  EXPECT_EQ(store::marks_settings(s), (store::MarksSettings{false, true, store::Fade::Seconds4}));
  store::GuestDefaults d = store::guest_defaults(s);
  // The four numeric limits are absent rather than zero. Of the four flags after them only the
  // last, owner_input_first, starts as true.
  EXPECT_EQ(d, (store::GuestDefaults{std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
                                     false, false, true}));
  EXPECT_FALSE(store::stored_reach(s).has_value());
  EXPECT_FALSE(store::stored_source(s).has_value());
}

// Each flag is set to the opposite of its default, so a reader that ignored its field would return
// the default and fail here. this_window is left unset and must still come out as Shown beside the
// changed values.
TEST(SettingsConvert, StoredValuesReachTheGroups) {
  store::Stored s;
  s.name = "Den";
  s.send_sound = false;
  s.clipboard = false;
  s.show_sign_to_watchers = true;
  s.talk_through = false;
  s.voice_plays_into = "USB Headset";
  s.show_playing = true;
  s.update_by_itself = false;
  s.problem_reports = false;
  s.best_picture = store::StoredSize{1280, 720};
  s.best_picture_fps = 30;
  s.bandwidth_kbps = -1;  // ranges are checked where a setting changes, not here
  s.idle_minutes = 15;
  s.one_person_plays = true;
  s.hdr = true;
  s.full_colour = true;
  s.owner_input_first = false;
  s.reach = "this_network";
  s.source = store::StoredSource{"window", "w:7"};
  EXPECT_EQ(store::stored_name(s), "Den");
  EXPECT_EQ(store::sharing_settings(s),
            (store::SharingSettings{false, false, true, store::ThisWindow::Shown,
                                    {false, std::string("USB Headset")}}));
  EXPECT_EQ(store::app_settings(s), (store::AppSettings{true, false, false}));
  EXPECT_EQ(store::guest_defaults(s),
            (store::GuestDefaults{store::StoredSize{1280, 720}, 30, -1, 15, true, true, true, false}));
  EXPECT_EQ(store::stored_reach(s), store::ReachMode::ThisNetwork);
  EXPECT_EQ(store::stored_source(s), (store::RememberedSource{store::SourceKind::Window, "w:7"}));
  // An unknown reach or source kind gives nothing instead of a default. For the source the id
  // "t:1" is dropped along with the unknown kind.
  s.reach = "Anywhere";
  s.source = store::StoredSource{"tab", "t:1"};
  EXPECT_FALSE(store::stored_reach(s).has_value());
  EXPECT_FALSE(store::stored_source(s).has_value());
}

// An empty stored name is treated like an absent one, so code that shows a name never receives an
// empty text from this reader.
TEST(SettingsConvert, EmptyStoredNameIsTheComputersOwn) {
  store::Stored s;
  s.name = "";
  EXPECT_FALSE(store::stored_name(s).has_value());
}

TEST(SettingsConvert, ChangesLandInTheirStoredForm) {
  using namespace store::change;
  store::Stored s;
  // The name is trimmed before it is stored. The bytes C2 A0 are the UTF-8 form of a no-break
  // space, so trimming has to recognise more than ASCII blanks and must remove both bytes
  // together.
  store::apply_setting(s, Name{" \t Den\xC2\xA0\n"});
  EXPECT_EQ(s.name, "Den");
  store::apply_setting(s, SignModeSet{store::SignMode::Always});
  EXPECT_EQ(s.sign_mode, "always");
  store::apply_setting(s, Reach{store::ReachMode::ThisNetwork});
  EXPECT_EQ(s.reach, "this_network");
  store::apply_setting(s, ThisWindowSet{store::ThisWindow::Blank});
  EXPECT_EQ(s.this_window, "blank");
  // The second change for the same person replaces the first, which leaves one entry holding true.
  store::apply_setting(s, PersonClipboard{"p1", false});
  store::apply_setting(s, PersonClipboard{"p1", true});
  EXPECT_EQ(s.person_clipboard, (std::map<std::string, bool>{{"p1", true}}));
  // One BestPicture change covers two stored fields, the size and the frame rate. An empty change
  // therefore clears both, and a frame rate from an earlier choice does not linger.
  store::apply_setting(s, BestPicture{store::StoredSize{1920, 1080}, 60});
  EXPECT_EQ(s.best_picture, (store::StoredSize{1920, 1080}));
  EXPECT_EQ(s.best_picture_fps, 60);
  store::apply_setting(s, BestPicture{});
  EXPECT_FALSE(s.best_picture.has_value());
  EXPECT_FALSE(s.best_picture_fps.has_value());
  store::apply_setting(s, IdleRemoval{true, 20});
  EXPECT_EQ(s.idle_minutes, 20);
  // Removal switched off is stored as an absent idle_minutes, not as 0, so the earlier 20 has to
  // be cleared.
  store::apply_setting(s, IdleRemoval{false, 0});
  EXPECT_FALSE(s.idle_minutes.has_value());
  store::apply_setting(s, BandwidthPerPerson{8000});
  EXPECT_EQ(s.bandwidth_kbps, 8000);
  store::apply_setting(s, VoicePlaysInto{"Speakers"});
  // An empty device clears the stored "Speakers" instead of leaving it in place.
  store::apply_setting(s, VoicePlaysInto{std::nullopt});
  EXPECT_FALSE(s.voice_plays_into.has_value());
  store::apply_setting(s, Hdr{true});
  store::apply_setting(s, ProblemReports{false});
  EXPECT_EQ(s.hdr, true);
  EXPECT_EQ(s.problem_reports, false);

  // What was stored reads back as what was set.
  EXPECT_EQ(store::stored_name(s), "Den");
  EXPECT_FALSE(store::always_or_while_watched(s));
  EXPECT_EQ(store::stored_reach(s), store::ReachMode::ThisNetwork);
  EXPECT_EQ(store::sharing_settings(s).this_window, store::ThisWindow::Blank);
}

// The name depends on which kind of change is passed. It cannot be worked out mechanically from
// the type: TalkThroughOn is named "talk_through", without the "on".
TEST(SettingsConvert, SettingNamesAreTheCommandsNames) {
  EXPECT_EQ(store::setting_name(store::change::BandwidthPerPerson{}), "bandwidth_per_person");
  EXPECT_EQ(store::setting_name(store::change::IdleRemoval{false, 0}), "idle_removal");
  EXPECT_EQ(store::setting_name(store::change::TalkThroughOn{true}), "talk_through");
  EXPECT_EQ(store::setting_name(store::change::ProblemReports{true}), "problem_reports");
}

TEST(SettingsConvert, OtherChangesRoundTrip) {
  using K = store::SoundMode::Kind;
  // AllBut appears with and without apps because both are valid and must stay distinct from All.
  // App always carries an id here, since a stored "app" without one reads back as Automatic.
  const std::vector<store::SoundMode> sounds = {
      {K::Automatic, {}, {}}, {K::All, {}, {}}, {K::None, {}, {}},
      {K::AllBut, {"a", "b"}, {}}, {K::AllBut, {}, {}}, {K::App, {}, "com.game"}};
  for (const store::SoundMode& sound : sounds) {
    store::Stored s;
    store::record_sound(s, sound);
    EXPECT_EQ(store::stored_sound(s), sound) << s.sound->mode;
  }
  store::Stored s;
  // The app id goes into the same list that AllBut uses, as its single entry, which is where
  // stored_sound looks for it.
  store::record_sound(s, {K::App, {}, "com.game"});
  EXPECT_EQ(s.sound, (store::StoredSound{"app", {"com.game"}}));
  store::record_scope(s, store::Scope::OnlyMe);
  EXPECT_EQ(s.scope, "only_me");
  store::record_marks(s, false, store::Fade::Seconds8);
  EXPECT_EQ(s.marks_show, false);
  EXPECT_EQ(s.marks_fade, "8s");
  store::record_source(s, store::SourceKind::Screen, "s:1");
  EXPECT_EQ(s.source, (store::StoredSource{"screen", "s:1"}));
  store::record_imported_from(s, "0.2");
  EXPECT_EQ(s.imported_from, "0.2");
}

// A choice can arrive as a bare word or as a map whose "kind" holds the word. The errors tell
// three failures apart: an unknown word, a map without "kind", and a value that is neither word
// nor map. An empty word is looked up like any other, so its message ends after the space.
TEST(SettingsWords, ReadersTakeAWordOrAMapWithKind) {
  Map four;
  four["kind"] = Value("4s");
  Map no_kind;
  no_kind["mode"] = Value("4s");
  EXPECT_EQ(store::deserialize<store::Fade>(Value(four)), store::Fade::Seconds4);
  EXPECT_EQ(store::deserialize<store::Fade>(Value("never")), store::Fade::Never);
  EXPECT_EQ(store::deserialize<store::Fade>(Value("4S")).error().to_text(), "unknown variant 4S");
  EXPECT_EQ(store::deserialize<store::Fade>(Value("")).error().to_text(), "unknown variant ");
  EXPECT_EQ(store::deserialize<store::Fade>(Value(no_kind)).error().to_text(), "bad field kind");
  EXPECT_EQ(store::deserialize<store::Fade>(Value(4)).error().to_text(), "expected enum");
  EXPECT_EQ(store::deserialize<store::BeforeJoined>(Value("everyone")),
            store::BeforeJoined::Everyone);
  EXPECT_EQ(store::deserialize<store::Scope>(Value("only_me")), store::Scope::OnlyMe);
}

// A bare word has no room for data, so "app" and "all_but" are refused in that form while "all" is
// complete as it is. As a map, "all_but" may leave out "apps", which then counts as empty. One
// entry that is not text refuses the whole value; it is not skipped.
TEST(SettingsWords, SoundModeNeedsItsDataFromAMap) {
  using K = store::SoundMode::Kind;
  EXPECT_EQ(store::sound_mode_from_value(Value("all")), (store::SoundMode{K::All, {}, {}}));
  EXPECT_FALSE(store::sound_mode_from_value(Value("app")).has_value());
  EXPECT_FALSE(store::sound_mode_from_value(Value("all_but")).has_value());
  Map app;
  app["kind"] = Value("app");
  app["id"] = Value("com.game");
  EXPECT_EQ(store::sound_mode_from_value(Value(app)), (store::SoundMode{K::App, {}, "com.game"}));
  Map all_but;
  all_but["kind"] = Value("all_but");
  EXPECT_EQ(store::sound_mode_from_value(Value(all_but)), (store::SoundMode{K::AllBut, {}, {}}));
  all_but["apps"] = Value(brindlet_model::List{Value("x"), Value(1)});
  EXPECT_FALSE(store::sound_mode_from_value(Value(all_but)).has_value());
}
