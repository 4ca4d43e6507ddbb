// Conversions between the settings record and the running host's settings.
//
// From the record: forgiving. An absent value and a word the enumeration does not
// know both give the default, so a hand-edited or older file never stops the
// host; nothing is logged. Every reader here takes the record and changes nothing.
//
// Back to the record: `apply_setting` stores one changed setting in the form the
// file keeps, and the `record_*` functions store the other changes the program
// makes (who can connect, what guests hear, marks, Rewind, the shared source, an
// earlier install brought over). The caller writes the file after
// (`Stored::write`).
#pragma once

#include "brindlet_app_host/store/settings.hpp"
#include "brindlet_app_host/store/settings_words.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brindlet_app_host::store {

// ---------------------------------------------------------------------------
// Settings groups built from the record

/// "Talk through this PC" and the device the voices play into (absent: Automatic).
struct TalkThrough {
  bool on = true;
  std::optional<std::string> plays_into;
  bool operator==(const TalkThrough&) const = default;
};

/// Settings › Sharing, the members the settings file keeps. The group's other
/// members (apps guests never hear, sound device, screen for devices, controller
/// games see, keys as a controller) are not kept in the file and start empty.
struct SharingSettings {
  bool send_sound = true;
  bool clipboard = true;
  bool show_sign_to_watchers = false;
  ThisWindow this_window = ThisWindow::Shown;
  TalkThrough talk_through;
  bool operator==(const SharingSettings&) const = default;
};

/// Settings › App.
struct AppSettings {
  bool show_playing = false;
  bool update_by_itself = true;
  bool problem_reports = true;
  bool operator==(const AppSettings&) const = default;
};

/// The marks settings as `marks.set` names them: Draw (not kept; starts off),
/// Show on my screen, Drawings fade after.
struct MarksSettings {
  bool draw = false;
  bool show = true;
  Fade fade = Fade::Seconds4;
  bool operator==(const MarksSettings&) const = default;
};

/// The guests' defaults. Optional numbers are handed on unchanged (ranges are
/// checked where a setting is changed): no `best_picture` is Full (the source's own
/// size), no frame rate the picture's own rate, no bandwidth no limit, no idle
/// minutes idle removal off.
struct GuestDefaults {
  std::optional<StoredSize> best_picture;
  std::optional<std::int64_t> best_picture_fps;
  std::optional<std::int64_t> bandwidth_kbps;
  std::optional<std::int64_t> idle_minutes;
  bool one_person_plays = false;
  bool hdr = false;
  bool full_colour = false;
  bool owner_input_first = true;
  bool operator==(const GuestDefaults&) const = default;
};

/// A remembered shared source, for the platform layer's source lookup.
struct RememberedSource {
  SourceKind kind;
  std::string id;
  bool operator==(const RememberedSource&) const = default;
};

/// The computer's name friends see; an empty text counts as absent, and then the
/// program's start takes the platform's computer name.
std::optional<std::string> stored_name(const Stored& stored);
/// Who can connect; "off" unless `scope` is exactly one of the three words.
Scope hosting_scope(const Stored& stored);
/// True when the on-screen sign shows only while someone watches: every
/// `sign_mode` but "always".
bool always_or_while_watched(const Stored& stored);
/// Draw off, show from `marks_show` (on), fade from `marks_fade` ("4s").
MarksSettings marks_settings(const Stored& stored);
/// The sharing group; called at the start and whenever the program rebuilds it.
SharingSettings sharing_settings(const Stored& stored);
/// Show playing (off), update by itself (on), problem reports (on).
AppSettings app_settings(const Stored& stored);
/// The guests' defaults (see `GuestDefaults`).
GuestDefaults guest_defaults(const Stored& stored);
/// A copy of `rewind`, or the Rewind defaults when it is absent. An empty
/// `folder` means the program's default clips folder.
StoredRewind rewind_settings(const Stored& stored);
/// Who may go back to before they joined, from a Rewind record ("nobody" unless
/// the word matches).
BeforeJoined before_joined(const StoredRewind& rewind);
/// Where links work, or nothing when absent or not a word: the program's start
/// decides then.
std::optional<ReachMode> stored_reach(const Stored& stored);
/// What guests hear: absent → automatic; "all_but" → all but `apps` (perhaps
/// nobody); "app" → the first app of `apps`, automatic when there is none; other
/// modes through the reader, automatic when it refuses them.
SoundMode stored_sound(const Stored& stored);
/// The remembered source, when its kind is a word; the platform may still not
/// know it any more.
std::optional<RememberedSource> stored_source(const Stored& stored);

// ---------------------------------------------------------------------------
// Changed settings back to the record

/// One setting of `settings.set` that the file keeps, named and shaped as that
/// command names it, or as an earlier install's import found it.
namespace change {
struct Name { std::string value; bool operator==(const Name&) const = default; };
struct SignModeSet { SignMode mode; bool operator==(const SignModeSet&) const = default; };
struct SendSound { bool on; bool operator==(const SendSound&) const = default; };
struct Clipboard { bool on; bool operator==(const Clipboard&) const = default; };
struct PersonClipboard {
  std::string id;
  bool on;
  bool operator==(const PersonClipboard&) const = default;
};
/// A size, a frame rate, both or neither (Full at the picture's own rate).
struct BestPicture {
  std::optional<StoredSize> size;
  std::optional<std::int64_t> fps;
  bool operator==(const BestPicture&) const = default;
};
/// Kilobits per second per person; none is no limit.
struct BandwidthPerPerson {
  std::optional<std::int64_t> kbps;
  bool operator==(const BandwidthPerPerson&) const = default;
};
struct OnePersonPlays { bool on; bool operator==(const OnePersonPlays&) const = default; };
struct Hdr { bool on; bool operator==(const Hdr&) const = default; };
struct FullColour { bool on; bool operator==(const FullColour&) const = default; };
/// Remove idle players: on after `minutes`, or off.
struct IdleRemoval {
  bool on;
  std::int64_t minutes;
  bool operator==(const IdleRemoval&) const = default;
};
struct OwnerInputFirst { bool on; bool operator==(const OwnerInputFirst&) const = default; };
struct Reach { ReachMode mode; bool operator==(const Reach&) const = default; };
struct ShowSignToWatchers {
  bool on;
  bool operator==(const ShowSignToWatchers&) const = default;
};
struct ThisWindowSet { ThisWindow mode; bool operator==(const ThisWindowSet&) const = default; };
struct TalkThroughOn { bool on; bool operator==(const TalkThroughOn&) const = default; };
/// The output device's name; none is Automatic.
struct VoicePlaysInto {
  std::optional<std::string> device;
  bool operator==(const VoicePlaysInto&) const = default;
};
struct ShowPlaying { bool on; bool operator==(const ShowPlaying&) const = default; };
struct UpdateByItself { bool on; bool operator==(const UpdateByItself&) const = default; };
struct ProblemReports { bool on; bool operator==(const ProblemReports&) const = default; };
}  // namespace change

using SettingChange =
    std::variant<change::Name, change::SignModeSet, change::SendSound, change::Clipboard,
                 change::PersonClipboard, change::BestPicture, change::BandwidthPerPerson,
                 change::OnePersonPlays, change::Hdr, change::FullColour, change::IdleRemoval,
                 change::OwnerInputFirst, change::Reach, change::ShowSignToWatchers,
                 change::ThisWindowSet, change::TalkThroughOn, change::VoicePlaysInto,
                 change::ShowPlaying, change::UpdateByItself, change::ProblemReports>;

/// The `settings.set` name of a change ("name", "send_sound", "best_picture",
/// "bandwidth_per_person", "idle_removal", …).
std::string_view setting_name(const SettingChange& change);

/// Stores one changed setting in the form the file keeps: the name with white
/// space removed at both ends; words for sign mode, reach and this window; flags
/// as they are; a person's clipboard choice under their id; the best picture's
/// size and frame rate (null for Full and the picture's own rate); kbps, idle
/// minutes (null when off) and the voice device (null for Automatic).
void apply_setting(Stored& stored, const SettingChange& change);

/// Who can connect.
void record_scope(Stored& stored, Scope scope);
/// What guests hear: mode "automatic", "all" or "none" with no apps, "all_but"
/// with the apps left out, "app" with the one app's id.
void record_sound(Stored& stored, const SoundMode& sound);
/// The marks settings kept in the file: show and fade (draw is not kept).
void record_marks(Stored& stored, bool show, Fade fade);
/// The whole Rewind and clips record after a change.
void record_rewind(Stored& stored, const StoredRewind& rewind);
/// The shared screen or window.
void record_source(Stored& stored, SourceKind kind, std::string id);
/// An earlier install's choices were brought over, from that version.
void record_imported_from(Stored& stored, std::string version);

}  // namespace brindlet_app_host::store
