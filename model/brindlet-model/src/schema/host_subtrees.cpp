// The optional subtrees of the host's value: the defaults for the people who connect,
// the kept last moments and the clips, the owner's marks, the settings groups with
// their limits, the operating system's permissions, the server link and the apps.
#include "schema/library.hpp"

namespace brindlet_model::schema::library {

namespace {

// Appends the definitions for the connecting people's defaults to the vector it is handed, as the
// other four helpers below do for their areas. None of them reads or clears what is already there,
// so host_subtree_defs can run them one after another on the same vector. Definitions refer to
// each other by plain name: Defaults mentions FriendDefault and AppsAllowed before those are
// appended, while Size, Level and NamedApp come from other functions of this library. The C++
// compiler does not check these names, so renaming a record means changing each string that refers
// to it.
void defaults(std::vector<TypeDef>& defs) {
    // An absent number means off or no limit, so a reader must test for presence and not for zero.
    // best_picture holds the choice across a change of source, and best_picture_here holds its
    // effect. For example, 2560x1440 chosen on a 3840x2160 source is not offered on a 1920x1080
    // one, whose sizes are 1920x1080 and 1280x720; best_picture_here then gives 1920x1080, the
    // largest size within the choice.
    defs.push_back(record(
        "Defaults", doc("Defaults and limits for the people who connect."),
        {
            field("friends", rows_of("FriendDefault"), doc("Friends' default rights, one row per friend.")),
            field("one_person_plays", t_bool(), doc("One person plays at a time.")),
            field("best_picture", opt(named("Size")),
                  doc("The largest picture guests get, as chosen: one of settings.limits.best_picture_sizes on",
                      " the source it was chosen on; absent for full size.")),
            field("best_picture_here", opt(named("Size")),
                  doc("What best_picture gives on the source shared now when the choice is not one of the sizes",
                      " offered for it: the largest offered size within it.")),
            field("best_picture_fps", opt(t_int()),
                  doc("Frames per second of the guests' picture; absent for the picture's own rate.")),
            field("bandwidth_kbps", opt(t_int()), doc("Bandwidth per person in kbit/s; absent for no limit.")),
            field("idle_minutes", opt(t_int()),
                  doc("Idle players are removed after this many minutes; absent for off.")),
            field("apps_guests_may_use", named("AppsAllowed"), doc("The apps guests may use.")),
            field("owner_input_first", t_bool(), doc("The owner's mouse and keys come first.")),
            field("pause_guests_ms", t_int(),
                  doc("How long guests stay paused, in ms, within this computer's minimum and maximum.")),
            field("guests_paused", t_bool(), doc("Guests are paused now.")),
            field("hdr", t_bool(),
                  doc("Viewers whose screen shows HDR get the picture in HDR while the shared screen shows HDR",
                      " and the encoder makes 10-bit (settings.limits.hdr says whether it can).")),
            field("full_colour", t_bool(),
                  doc("Viewers whose decoder takes 4:4:4 get it where this computer's encoder makes it: sharper",
                      " text and lines, more bandwidth.")),
        }));
    // The record has an id but no name to show, so an interface has to look the friend up by id.
    // Drawing is a right of its own beside the level: changing one field leaves the other as it
    // was.
    defs.push_back(record("FriendDefault", doc("A friend's default rights."),
                          {
                              field("id", t_text(), doc("The friend's id (the row key).")),
                              field("level", named("Level"), doc("The friend's default level.")),
                              field("point_and_draw", t_bool(), doc("The friend may point and draw.")),
                          }));
    // Only list carries data, so the chosen apps have a place in the value only in that case; a
    // switch to every or open_now leaves no field that could remember them.
    defs.push_back(enumeration("AppsAllowed", doc("The apps guests may use."),
                               {
                                   variant("every", doc("Every app.")),
                                   variant("list", doc("The listed apps."),
                                           {field("apps", list_of(named("NamedApp")))}),
                                   variant("open_now", doc("Whatever is open now.")),
                               }));
}

// Describes two separate holders of last moments: Rewind for the people watching, and
// Clips.recording for the owner's own clips. Each has its own held_s, and one must not be read for
// the other.
void rewind_and_clips(std::vector<TypeDef>& defs) {
    // Here size is the wish, sizes the offer and kept the outcome; lowered says that memory made
    // the outcome smaller. With 2160 lines chosen on a 2160-line source and memory for no more
    // than 1440, size still says 2160, kept says 1440 and lowered is true. Since length_s survives
    // while keeping is off, turning it on again continues with the earlier length.
    defs.push_back(record(
        "Rewind", doc("The last moments kept, so that people watching can go back and clip."),
        {
            field("on", t_bool(), doc("Keeping is on.")),
            field("length_s", t_int(), doc("How far back, in seconds: 30, 60 or 120; kept while keeping is off.")),
            field("memory_mb", t_int(),
                  doc("The memory in MB that this choice reserves (the kept picture and sound at this length).")),
            field("size", opt(named("Size")),
                  doc("The size chosen (at most this): one of sizes on the source it was chosen on; absent for",
                      " the largest that memory holds.")),
            field("sizes", list_of(named("RewindSize")),
                  doc("The sizes this computer can keep from the source shared now, largest first: full size,",
                      " then 2160, 1440, 1080 and 720 lines on the short side, those below it.")),
            field("kept", opt(named("Size")),
                  doc("The size kept now: the choice as it fits this source, smaller when memory cannot hold it",
                      " (then lowered). Absent when nothing can be kept (no H.264 on this computer).")),
            field("lowered", t_bool(), doc("Memory does not hold the chosen size, so kept is smaller.")),
            field("before_joined", named("BeforeJoined"), doc("Who may go back to before they joined.")),
            field("clips", t_bool(), doc("People watching may clip; otherwise they may only go back.")),
            field("never_recorded", list_of(t_text()),
                  doc("Apps that are never kept (private apps); the host's own windows are never kept either.")),
            field("state", named("Keeping"), doc("What is being kept now.")),
            field("held_s", t_int(), doc("How many seconds are held now.")),
        }));
    // Whether a size is available depends on the chosen length too, so the flag has to be worked
    // out again when length_s changes. A size kept at 90 MB per minute needs 45 MB for 30 seconds
    // and 180 MB for 120 seconds, so it may fit at the short length and not at the long one.
    defs.push_back(record(
        "RewindSize",
        doc("A size the kept moments can have: the shared picture's own shape in H.264, the codec clips are",
            " written in."),
        {
            field("width", t_int()),
            field("height", t_int()),
            field("fps", t_int()),
            field("mb_per_minute", t_int(), doc("MB per minute: the bitrate it is kept at.")),
            field("available", t_bool(), doc("Memory holds it at the chosen length.")),
        }));
    // The middle case takes in squad watchers as well, so code that tests for friendship alone
    // would wrongly shut them out.
    defs.push_back(enumeration("BeforeJoined", doc("Who may go back to moments before they joined."),
                               {
                                   variant("nobody", doc("Nobody.")),
                                   variant("friends", doc("Friends and squad watchers.")),
                                   variant("everyone", doc("Everyone.")),
                               }));
    // One case at a time tells why nothing is kept. private_app and paused are passing conditions
    // that end when the app leaves or the source returns, whereas off is the owner's switch, so an
    // interface must not show the first two as keeping turned off.
    defs.push_back(enumeration(
        "Keeping", doc("What is being kept right now."),
        {
            variant("keeping", doc("The last moments are kept.")),
            variant("private_app", doc("A never-recorded app is in front: nothing is kept until it leaves.")),
            variant("paused", doc("Nothing is shared now (no source, or the source is paused).")),
            variant("off", doc("Keeping is off.")),
        }));
    // The count in files and the rows in mine need not agree: files describes the folder, while
    // mine also covers clips that are in memory only. Comparing folder with default_folder shows
    // whether the folder was changed.
    defs.push_back(record(
        "Clips", doc("Clips: where they are saved, the owner's own keeping, and the clips of this computer's screen."),
        {
            field("save_to_disk", t_bool(),
                  doc("Clips are saved on this computer as video files; otherwise they stay in memory only.")),
            field("folder", t_text(), doc("The folder clips are saved to.")),
            field("default_folder", t_text(), doc("The default clips folder.")),
            field("files", named("ClipFiles"), doc("What the clips folder holds.")),
            field("recording", t_bool(), doc("The last moments are kept for the owner's own clips.")),
            field("held_s", t_int(),
                  doc("How many seconds are held for a clip (a clip is offered only while something is held).")),
            field("mine", rows_of("Clip"), doc("The clips of this computer's screen, one row per clip.")),
        }));
    // The total is in MB while Clip.bytes is in bytes, so one has to be converted before the two
    // are compared.
    defs.push_back(record("ClipFiles", doc("The clips folder's contents."),
                          {
                              field("count", t_int(), doc("How many clip files.")),
                              field("mb", t_int(), doc("Their total size in MB.")),
                          }));
    // The fields saved, goes_at and held together tell how long a clip lasts. Without saved it
    // lives in memory and goes_at says when it goes; saving it or holding it in the editor stops
    // that. A trim can start only at a keyframe: with cuts_ms of 0, 2000 and 4000, a start wanted
    // at 3000 has to move to 2000 or 4000. The lengths here are in ms, unlike the seconds of
    // Rewind.length_s.
    defs.push_back(record(
        "Clip", doc("A clip of this computer's screen."),
        {
            field("id", t_text(), doc("The row key.")),
            field("made_at", t_int(), doc("When it was made (wall-clock ms).")),
            field("by", opt(t_text()), doc("Who made it; absent when the owner did.")),
            field("title", opt(t_text()),
                  doc("What was shared when it was made: a window's title (else its app's name); on a screen the",
                      " app in front, else the screen's name. Absent when nothing named was shared.")),
            field("length_ms", t_int(), doc("Its length in ms.")),
            field("cuts_ms", list_of(t_int()),
                  doc("Where a trim's start may land, in ms from the clip's start (its keyframes).")),
            field("bytes", t_int(), doc("Its size in bytes.")),
            field("saved", opt(t_text()), doc("The saved file; absent while the clip is in memory only.")),
            field("goes_at", opt(t_int()),
                  doc("For a clip in memory only: when it goes (wall-clock ms), unless it is saved or held.")),
            field("held", t_bool(), doc("The clip is open in the editor and stays while held.")),
            field("link", opt(named("ClipLink")), doc("The clip's link on the server.")),
        }));
    // A reader of the clip's row can show the link's progress, audience and views but cannot copy
    // the link from it; for the address it has to use a command and take the answer. An absent
    // expires_at means that no expiry time is given.
    defs.push_back(record(
        "ClipLink", doc("A clip's link on the server. Its address is only ever a command's answer, never part of the value."),
        {
            field("state", named("LinkState"), doc("How far the link has come.")),
            field("audience", named("Audience"), doc("Who can watch the link.")),
            field("views", t_int()),
            field("expires_at", opt(t_int()), doc("When the link expires (wall-clock ms).")),
        }));
    // A link goes from asked through uploading to ready, or ends in failed. percent exists only
    // during uploading and code only after a failure, so a reader has to look at the variant
    // before it reads either field.
    defs.push_back(enumeration("LinkState", doc("A clip link on its way."),
                               {
                                   variant("asked", doc("The link was asked for.")),
                                   variant("uploading", doc("The clip is uploading; percent done."),
                                           {field("percent", t_int())}),
                                   variant("ready", doc("The link is ready.")),
                                   variant("failed", doc("It failed; code says why."), {field("code", t_text())}),
                               }));
}

// Covers marks on the owner's side only. Whether a friend may draw is
// FriendDefault.point_and_draw, and whether a viewer may draw in a session is
// Session.point_and_draw.
void marks(std::vector<TypeDef>& defs) {
    // While drawing is on, the overlay has the pointer and the programs beneath do not get it;
    // since it is off at every start, a restart cannot leave the pointer captured. keys_taken
    // speaks of the hot key alone and says nothing about whether drawing is on.
    defs.push_back(record(
        "Marks",
        doc("Pointing and drawing on this computer: the owner's own drawing and what the owner's screen shows."),
        {
            field("drawing", t_bool(),
                  doc("The owner draws on their own screen (the overlay takes the pointer); off at every start.")),
            field("show_on_my_screen", t_bool(),
                  doc("Everyone's marks are drawn over the shared screen or window here.")),
            field("fade", named("Fade"), doc("When drawings fade.")),
            field("keys_taken", t_bool(),
                  doc("The drawing hot key is held by another program, so pressing it does nothing here.")),
        }));
    // These names are data and not C++ identifiers, which is why they can begin with a digit. The
    // times are fixed cases: 4s can be chosen, but there is no number that could be set to 5.
    defs.push_back(enumeration("Fade", doc("When drawings fade."),
                               {
                                   variant("2s", doc("After 2 seconds.")),
                                   variant("4s", doc("After 4 seconds.")),
                                   variant("8s", doc("After 8 seconds.")),
                                   variant("never", doc("Never.")),
                               }));
}

// Settings comes first and names its groups; the groups and the types they use follow, except
// SharingSettings, which this function does not define.
void settings_groups(std::vector<TypeDef>& defs) {
    // limits is a required field, so a reader can check a number against it before sending
    // settings.set. import is optional and goes away once the choices were brought over, so its
    // absence is an ordinary state and not an error.
    defs.push_back(record(
        "Settings",
        doc("The typed settings groups. An absent entry is what this computer cannot do; limits gives the values",
            " this computer accepts for the numbered settings (settings.set answers out_of_range outside them)."),
        {
            field("sharing", named("SharingSettings"), doc("The sharing settings.")),
            field("app", named("AppSettings"), doc("The program's own settings.")),
            field("limits", named("SettingLimits"), doc("The accepted values of the numbered settings.")),
            field("import", opt(named("ImportOffer")),
                  doc("The offer to bring over an earlier install's settings; present only while its choices",
                      " are on this computer and were not brought over yet.")),
        }));
    // An update waits until nobody is connected, so it can stay downloaded but not installed for
    // as long as visitors remain. Turning problem_reports off deletes the waiting reports, so
    // turning it on again does not bring them back.
    defs.push_back(record(
        "AppSettings",
        doc("The program's settings: what this computer tells friends, how it updates, and whether it reports",
            " problems."),
        {
            field("show_playing", t_bool(), doc("Friends see the name of the game being played.")),
            field("update_by_itself", t_bool(),
                  doc("A downloaded update is installed as soon as nobody is connected; on by default.")),
            field("problem_reports", t_bool(),
                  doc("When something fails a small report with no screen, sound or personal details goes to the",
                      " maker; off deletes the reports that wait; on by default.")),
        }));
    // The ranges for best_picture_fps, bandwidth_kbps and idle_minutes bound the Defaults fields
    // of the same names, and only when a value is present; absence keeps its meaning of off, no
    // limit or the picture's own rate. The sizes follow the shared source and change with it. For
    // the encode cap, a picture at 60 frames per second has about 16.7 ms per frame; keeping 40 %
    // free leaves about 10 ms for encoding.
    defs.push_back(record(
        "SettingLimits",
        doc("The values this computer accepts for the numbered settings, in the unit that each name carries."),
        {
            field("best_picture_sizes", list_of(named("Size")),
                  doc("The sizes guests can get from the source shared now, largest first, in its own shape:",
                      " full size, then 2160, 1440, 1080 and 720 lines on the short side, those below it.")),
            field("best_picture_encode_cap", opt(named("Size")),
                  doc("Present when the measured 95th-percentile encode time caps the picture, to keep 40 % of",
                      " the frame time free.")),
            field("best_picture_fps", named("Range"),
                  doc("Frames per second of the guests' picture; the maximum is the rate the picture is sent",
                      " at.")),
            field("bandwidth_kbps", named("Range"), doc("Bandwidth per person in kbit/s.")),
            field("idle_minutes", named("Range"), doc("Minutes after which idle players are removed.")),
            field("hdr", named("PictureAbility"), doc("Whether this computer can send HDR, else why not.")),
            field("full_colour", named("PictureAbility"),
                  doc("Whether this computer can send full colour (4:4:4), else why not.")),
            field("screen_hdr", t_bool(),
                  doc("The shared screen shows HDR now (when it does not, an HDR switch that is on stays on and",
                      " the interface says so).")),
        }));
    // With min 5 and max 60, both 5 and 60 are accepted while 4 and 61 are not, so checks against
    // a range must use inclusive comparisons.
    defs.push_back(record("Range", doc("A range of whole numbers, both ends included."),
                          {
                              field("min", t_int(), doc("The smallest value accepted.")),
                              field("max", t_int(), doc("The largest value accepted.")),
                          }));
    // The reason travels with the answer, which a plain boolean could not do. no_encoder is judged
    // at the picture's size, so the answer can change when that size changes.
    defs.push_back(enumeration(
        "PictureAbility",
        doc("Whether this computer can send a picture feature (HDR, full colour) and, when not, why; the",
            " interface then disables the switch with the reason."),
        {
            variant("possible", doc("It can.")),
            variant("no_encoder",
                    doc("No encoder on this computer makes it (10-bit for HDR, 4:4:4 for full colour) at the",
                        " picture's size.")),
            variant("no_capture", doc("This computer cannot capture it.")),
        }));
    // settings lists names without values: the offer can say which settings would come over, but
    // not what each would become. The names have to be those of settings.set, since they are
    // described as the same vocabulary.
    defs.push_back(record(
        "ImportOffer",
        doc("An earlier install's choices that this computer can bring over once: only choices that have a place",
            " in the settings, never who can connect, people's rights, pairings, links or keys."),
        {
            field("from", t_text(), doc("The earlier version found.")),
            field("settings", list_of(t_text()),
                  doc("What would be brought over, by the names that settings.set uses.")),
        }));
}

// Appends three independent areas in turn: the permissions, the server link and the apps. They
// share no types with each other, so one can be changed without touching the other two.
void permissions_server_apps(std::vector<TypeDef>& defs) {
    // The permissions are rows and not fixed fields, so one more permission is one more row and
    // leaves this type unchanged.
    defs.push_back(record("Permissions", doc("The permissions the operating system must grant."),
                          {field("items", rows_of("OsPermission"), doc("One row per permission."))}));
    // id is plain text, so its four words are written down only in the doc text, which has to be
    // kept in step with the ids in use. Read state together with required: a denied permission
    // that is not required need not be treated as something that blocks the host.
    defs.push_back(record(
        "OsPermission", doc("One permission the operating system must grant, and its state."),
        {
            field("id", t_text(),
                  doc("The permission: screen_recording, accessibility, system_audio or microphone.")),
            field("state", named("PermissionState"), doc("Its state.")),
            field("required", t_bool(), doc("The permission is required.")),
        }));
    // The cases differ in what the person has to do next: nothing yet for asked_on_use, allow it
    // for grantable, open the system's settings for denied, restart the host for reopen_needed.
    // The last must not be counted as allowed, because the running process does not have the
    // permission yet.
    defs.push_back(enumeration(
        "PermissionState", doc("The state of one operating-system permission."),
        {
            variant("allowed", doc("Granted.")),
            variant("asked_on_use", doc("The system asks the first time it is used.")),
            variant("grantable", doc("Can be granted by allowing it.")),
            variant("denied", doc("Asked once; only the system's settings can grant it now.")),
            variant("reopen_needed",
                    doc("Granted in the system's settings, but applied only to a new process: the host must be",
                        " quit and opened again.")),
        }));
    // upnp has three states, absent, false and true, so its presence has to be tested before its
    // value. funnel is a field of its own because a Tailscale address can be there while Funnel is
    // off.
    defs.push_back(record(
        "Server", doc("The link to the server and the network, for fixing connection problems."),
        {
            field("link", named("ServerLink"), doc("The state of the link to the server.")),
            field("upnp", opt(t_bool())),
            field("tailscale", opt(t_text()),
                  doc("The Tailscale address, when there is one; funnel says whether Funnel is on.")),
            field("funnel", t_bool(), doc("Tailscale Funnel is on.")),
        }));
    // label, at and code each belong to particular cases, so a reader has to match the variant
    // first. Both label and code are text: label names the account to a person, while code gives
    // the reason that the link stopped.
    defs.push_back(enumeration(
        "ServerLink", doc("The link to the maker's service."),
        {
            variant("connected", doc("Connected, as the account named by label."), {field("label", t_text())}),
            variant("connecting", doc("Connecting.")),
            variant("unreachable", doc("The server cannot be reached; trying again.")),
            variant("joining", doc("This computer is joining the account; at is when."), {field("at", t_int())}),
            variant("not_linked", doc("This computer is not linked to an account.")),
            variant("code_refused", doc("The code was refused.")),
            variant("stopped", doc("The link stopped; code says why."), {field("code", t_text())}),
        }));
    // Because the programs are enumerated only while someone looks, empty rows at other times do
    // not show that nothing is open or installed. One program can be in both lists, as open in one
    // and as installed in the other.
    defs.push_back(record(
        "Apps", doc("The programs on this computer, for the menus that pick one; enumerated only while someone looks."),
        {
            field("open", rows_of("NamedApp"), doc("Programs with a window open now.")),
            field("installed", rows_of("InstalledApp"), doc("Programs found installed.")),
        }));
    // Rows are told apart by id, so two programs with the same name remain two rows. An absent
    // store is a valid result and not a failed lookup.
    defs.push_back(record(
        "InstalledApp", doc("A program found installed on this computer."),
        {
            field("id", t_text(), doc("The row key.")),
            field("name", t_text(), doc("Its name.")),
            field("store", opt(t_text()),
                  doc("Where it was found (steam, epic); absent for a program only found installed.")),
        }));
}

}  // namespace

// The only way into the helpers above, which sit in an unnamed namespace and cannot be called from
// other source files. Each call builds the whole list anew and keeps nothing between calls, so a
// caller may change its copy freely.
std::vector<TypeDef> host_subtree_defs() {
    std::vector<TypeDef> defs;
    // The order of these five calls sets the order of the result, which starts with Defaults and
    // ends with InstalledApp. A new helper has to be called here too, or its types will not be
    // part of the result.
    defaults(defs);
    rewind_and_clips(defs);
    marks(defs);
    settings_groups(defs);
    permissions_server_apps(defs);
    return defs;
}

}  // namespace brindlet_model::schema::library
