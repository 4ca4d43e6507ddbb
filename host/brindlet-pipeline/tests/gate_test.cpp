/*
 * Checks who may subscribe to which track. The gate first judges a name by its family, its
 * variant, the session's role and its permission bits, then applies the conditions it holds
 * itself: hosting, the voice list with start times, and the rules for going back to kept material.
 * Most tests ask the gate directly. The last one goes through a bench of all families, with fixed
 * and random names, to show that a refused name never reaches a family's open.
 */
#include "brindlet_pipeline/gate.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace std::string_literals;

#include "support/doubles.hpp"

namespace brindlet_pipeline {
namespace {

// The defaults are watch-only permissions and session 1, the session for which the tests below set
// voice entries and past records.
SessionRights as(Role role, Permissions permissions = permission::watch, std::uint64_t session = 1) {
  return SessionRights{std::nullopt, SessionId{session}, permissions, role};
}

// Reduces a check to "allowed" or the refusal code, so that results can be compared with table
// cells. The name must be one that parses.
std::string answer(const TrackGate& gate, const SessionRights& rights, std::string_view name) {
  auto r = gate.check(rights, *TrackName::parse(name));
  return r ? "allowed" : std::string(r.error().code);
}

TEST(TrackGate, RoleByFamilyTable) {
  TrackGate gate;
  // Hosting is on and session 1 is on the voice list, so the table shows roles and permissions
  // alone. Otherwise the owner's video.picture and all of the voice row would be refused for other
  // reasons.
  gate.set_hosting(true);
  gate.set_voice(SessionId{1}, std::nullopt);
  struct Row {
    const char* track;
    const char* owner;
    const char* player;
    const char* viewer;
  };
  // With watch-only permissions (0x02).
  const Row rows[] = {
      {"video", "allowed", "rights", "rights"},
      {"video.main", "allowed", "rights", "rights"},
      {"video.picture", "allowed", "rights", "rights"},
      {"video.guests", "allowed", "allowed", "allowed"},
      {"video.guests_720", "allowed", "allowed", "allowed"},
      {"video.guest", "allowed", "rights", "rights"},
      {"video.xguests", "allowed", "rights", "rights"},
      {"audio", "allowed", "allowed", "allowed"},
      {"model.state", "allowed", "allowed", "allowed"},
      {"facts", "allowed", "allowed", "allowed"},
      {"marks", "allowed", "allowed", "allowed"},
      {"cursor", "allowed", "allowed", "allowed"},
      {"shapes", "allowed", "allowed", "allowed"},
      {"pointers", "allowed", "allowed", "allowed"},
      {"input", "rights", "rights", "rights"},
      {"clipboard", "rights", "rights", "rights"},
      {"voice", "allowed", "allowed", "allowed"},
      {"videos", "rights", "rights", "rights"},
      {"unknown.x", "rights", "rights", "rights"},
  };
  // For guests the variant has to start with "guests": guests_720 passes, guest and xguests do
  // not. "videos" is a family of its own and gets nothing from "video". Input and clipboard are
  // refused even to the owner, because they depend on permission bits that watch-only lacks.
  for (const Row& row : rows) {
    EXPECT_EQ(answer(gate, as(Role::owner), row.track), row.owner) << row.track;
    EXPECT_EQ(answer(gate, as(Role::player), row.track), row.player) << row.track;
    EXPECT_EQ(answer(gate, as(Role::viewer), row.track), row.viewer) << row.track;
  }
  auto refused = gate.check(as(Role::player), *TrackName::parse("video.main"));
  EXPECT_EQ(refused.error().message, "video.main: not with these rights");
}

TEST(TrackGate, PictureNeedsHostingEvenForTheOwner) {
  TrackGate gate;
  auto off = gate.check(as(Role::owner), *TrackName::parse("video.picture"));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().code, "not_hosting");
  EXPECT_EQ(off.error().message, "hosting is off: nothing goes out");
  EXPECT_EQ(answer(gate, as(Role::owner), "video.main"), "allowed");  // only the picture needs hosting
  gate.set_hosting(true);
  EXPECT_EQ(answer(gate, as(Role::owner), "video.picture"), "allowed");
  EXPECT_EQ(answer(gate, as(Role::player), "video.picture"), "rights");
}

TEST(TrackGate, InputAndClipboardFollowThePermissionBits) {
  TrackGate gate;
  struct Case {
    Permissions bits;
    const char* input;
    const char* clipboard;
  };
  // Next to the watch bit 0x02, any one of 0x04, 0x08 and 0x10 opens input, 0x40 opens the
  // clipboard, and 0x20 opens neither. 0x5e is 0x40 + 0x10 + 0x08 + 0x04 + 0x02 and opens both.
  const Case cases[] = {{0x02, "rights", "rights"}, {0x06, "allowed", "rights"}, {0x0a, "allowed", "rights"},
                        {0x12, "allowed", "rights"}, {0x22, "rights", "rights"}, {0x42, "rights", "allowed"},
                        {0x5e, "allowed", "allowed"}};
  for (const Case& c : cases) {
    EXPECT_EQ(answer(gate, as(Role::owner, c.bits), "input"), c.input) << c.bits;
    // Asked as a viewer on purpose: the bit alone decides, so even the lowest role gets the
    // clipboard with it.
    EXPECT_EQ(answer(gate, as(Role::viewer, c.bits), "clipboard"), c.clipboard) << c.bits;
  }
}

TEST(TrackGate, VoiceFromItsStartTimeOn) {
  std::int64_t now = 10'000;
  // The clock reads the local variable by reference, so the test moves time by assigning to it.
  TrackGate gate([&] { return now; });
  EXPECT_FALSE(gate.voice_allowed(SessionId{1}));  // not on the list
  // One unit after the current time, so voice is still refused. The start itself is included, as
  // the check at 10'001 shows.
  gate.set_voice(SessionId{1}, 10'001);
  EXPECT_EQ(answer(gate, as(Role::owner), "voice"), "rights");
  now = 10'001;
  EXPECT_EQ(answer(gate, as(Role::owner), "voice"), "allowed");  // exactly at the start
  // Without a start time, voice is allowed at once.
  gate.set_voice(SessionId{2}, std::nullopt);
  EXPECT_TRUE(gate.voice_allowed(SessionId{2}));
  gate.remove_voice(SessionId{2});
  EXPECT_FALSE(gate.voice_allowed(SessionId{2}));
}

TEST(TrackGate, PastRuleAllowances) {
  struct Case {
    std::uint8_t scope;
    PastRecord record;
    std::optional<std::uint64_t> allowance;
  };
  // In scope 0 the kinds 0, 1 and 255 give the allowance, but kind 2 or a set flag does not. Scope
  // 1 also shuts out kind 0 and kind 3, and scope 2 gives no allowance for any kind listed.
  const Case cases[] = {
      {0, {700, 1, false}, 700}, {0, {700, 0, false}, 700},  {0, {700, 255, false}, 700},
      {0, {700, 1, true}, {}},   {0, {700, 2, false}, {}},   {1, {700, 0, false}, {}},
      {1, {700, 3, false}, {}},  {1, {700, 1, false}, 700},  {1, {700, 255, false}, 700},
      {2, {700, 1, false}, {}},  {2, {700, 255, false}, {}}, {2, {700, 0, false}, {}},
  };
  for (const Case& c : cases) {
    // A new gate for each case, so that no scope or record carries over from the one before.
    TrackGate gate;
    gate.set_keeping(true, c.scope);
    gate.set_past_record(SessionId{1}, c.record);
    auto r = gate.check_past(as(Role::owner), *TrackName::parse("video.main"));
    // The check succeeds in every case. An empty optional means there is no allowance, which is
    // different from a refusal.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.allowance) << int(c.scope) << " kind " << int(c.record.kind);
  }
}

TEST(TrackGate, PastRefusals) {
  TrackGate gate;
  // Keeping is off until it is switched on, so even the owner is refused.
  auto off = gate.check_past(as(Role::owner), *TrackName::parse("audio"));
  EXPECT_EQ(off.error().message, "this computer keeps nothing to go back to");
  EXPECT_EQ(off.error().code, "nothing_kept");
  gate.set_keeping(true, 0);
  // Keeping is on now, but a session without a past record gets the same code.
  EXPECT_EQ(gate.check_past(as(Role::owner), *TrackName::parse("audio")).error().code, "nothing_kept");  // no record
  gate.set_past_record(SessionId{1}, PastRecord{1, 1, false});
  // A valid past record does not replace the role check: a player still cannot reach video.main.
  EXPECT_EQ(gate.check_past(as(Role::player), *TrackName::parse("video.main")).error().code, "rights");
}

// No spelling of a name lets a guest past its role: every text either is no track
// name, or names a family the gate judges by its exact family part.
TEST(TrackGate, GuestCannotReachAFamilyByAnySpelling) {
  testing::Bench b{testing::all_infos()};
  b.admitted(1, Role::player, permission::watch);
  b.admitted(2, Role::viewer, permission::watch);
  const std::string spellings[] = {
      "Video", "VIDEO", "video ", " video", "video\t", std::string("video\0", 6), "video.", "video..main",
      "video.main.", "video/main", "video:main", "video.Main", "vídeo", "video\xc0\xae" "main", "video%2emain",
      "video.guests.x", "video.guest", "video.Guests", "video._guests", "video.main\nvideo.guests",
      "input", "Input", "input.x", "input.", "clipboard", "clipboard.x", "voice", "voice.x", "videos", "video_",
      "video.picture", "video.picture.", "video", "video.main",
  };
  for (std::uint64_t session : {1, 2}) {
    // Several of these are proper names, such as "video.main", "input" and "voice". They must fail
    // because of role, missing permission bits or the voice list, not because of their spelling.
    for (const std::string& name : spellings) {
      auto r = b.tracks.subscribe(SessionId{session}, name);
      EXPECT_FALSE(r) << name;
    }
  }
  // A refusal has to come before the family is called, so no log line may show an open.
  for (const auto& line : *b.log) EXPECT_EQ(line.find(".open"), std::string::npos) << line;

  // Random texts over the name alphabet plus a few others: whatever a guest gets
  // opened is one of the families open to everyone, or a video variant for guests.
  std::mt19937 random(29);
  // Holds every letter of the family names, so that real names can turn up by chance. The s suffix
  // keeps the NUL at the end, which a plain literal would lose when made into a string.
  const std::string alphabet = "videoguestsinputclpbarmkfh._.A \0"s;
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    // Lengths run from 1 to 20.
    const int length = 1 + static_cast<int>(random() % 20);
    for (int j = 0; j < length; ++j) name.push_back(alphabet[random() % alphabet.size()]);
    auto r = b.tracks.subscribe(SessionId{1}, name);
    if (!r) continue;
    const TrackName track = *TrackName::parse(name);
    const std::string_view f = track.family();
    const bool open_to_all = f == "audio" || f == "model" || f == "facts" || f == "marks" || f == "cursor" ||
                             f == "shapes" || f == "pointers";
    // The variant is tested for presence before it is dereferenced, since a plain "video" has
    // none.
    const bool guest_video = f == "video" && track.variant() && track.variant()->starts_with("guests");
    EXPECT_TRUE(open_to_all || guest_video) << name;
    // Closes the track again, so that drawing the same name later is a first subscription once
    // more.
    ASSERT_TRUE(b.tracks.unsubscribe(SessionId{1}, track, "unsubscribed", true));
  }
}

}  // namespace
}  // namespace brindlet_pipeline
