// One user setting as `settings.set` takes it, with the small enums the settings and
// the host value use; the share (what the people connected see and hear, and the
// screens and windows to pick from); and the sharing settings that apply at once.
#include "schema/library.hpp"

namespace brindlet_model::schema::library {

namespace {

// The payload of the on/off settings. It has no text of its own because the variant around it says
// what is being switched, and each call returns a separate FieldDef.
FieldDef on_field() { return field("on", t_bool()); }

// Appends Setting, the input side of the settings, and then the small enums. Several of these are
// used again by the types that describe the current state, so SignMode, ThisWindow, ScreenMode and
// GameController mean the same whether a value is being set or shown.
void setting(std::vector<TypeDef>& defs) {
    // The variant names are also the words in which an earlier install's choices are
    // offered and reported when they are brought over, so they never change.
    defs.push_back(enumeration(
        "Setting",
        doc("One setting and its new value, as the computer page and the sharing settings offer it; each",
            " applies at once, to the running stream and sessions, and is kept for the next start."),
        {
            variant("name", doc("The computer's name, what friends see."), {field("value", t_text())}),
            variant("sign_mode", doc("When the on-screen sign shows."), {field("mode", named("SignMode"))}),
            variant("send_sound", doc("Send sound."), {on_field()}),
            variant("clipboard", doc("The clipboard."), {on_field()}),
            variant("person_clipboard",
                    doc("One person's stored clipboard choice; never a grant of a level."),
                    {field("id", t_text()), on_field()}),
            variant("best_picture",
                    doc("The picture for guests: a size from settings.limits.best_picture_sizes (any size is taken",
                        " as at most this, 16 to 8192 a side) and a frame rate within",
                        " settings.limits.best_picture_fps; absent means full size and the picture's own rate."),
                    {field("size", opt(named("Size"))), field("fps", opt(t_int()))}),
            variant("bandwidth_per_person", doc("Bandwidth per person in kbit/s; absent: no limit."),
                    {field("kbps", opt(t_int()))}),
            variant("one_person_plays", doc("One person plays at a time."), {on_field()}),
            variant("hdr", doc("HDR; out_of_range where settings.limits.hdr is not possible."), {on_field()}),
            variant("full_colour",
                    doc("Full colour (4:4:4); out_of_range where settings.limits.full_colour is not possible."),
                    {on_field()}),
            variant("idle_removal", doc("Remove idle players after this many minutes; absent: off."),
                    {field("minutes", opt(t_int()))}),
            variant("owner_input_first",
                    doc("The owner's mouse and keys come first (absent where this computer cannot)."), {on_field()}),
            variant("reach",
                    doc("Where links work. Anywhere is absent where links cannot reach past this network, This",
                        " network where this computer answers only itself; Nowhere is shown when it is so but",
                        " never chosen."),
                    {field("mode", named("ReachMode"))}),
            variant("show_sign_to_watchers", doc("The on-screen sign is in the picture for people watching."),
                    {on_field()}),
            variant("this_window",
                    doc("What people watching see of this program's own windows; each surface applies it to its",
                        " own windows."),
                    {field("mode", named("ThisWindow"))}),
            variant("apps_guests_may_use", doc("The ids of the apps guests may use; empty: every app."),
                    {field("apps", list_of(t_text()))}),
            variant("pause_guests", doc("How long guests stay paused, milliseconds."), {field("ms", t_int())}),
            variant("apps_guests_never_hear", doc("The ids of the apps guests never hear."),
                    {field("apps", list_of(t_text()))}),
            variant("sound_device", doc("The sound device's id; absent: the system default."),
                    {field("id", opt(t_text()))}),
            variant("screen_for_devices", doc("The screen for the owner's own devices."),
                    {field("mode", named("ScreenMode"))}),
            variant("talk_through", doc("Talk through this computer."), {on_field()}),
            variant("voice_plays_into", doc("The device a voice plays into, by name; absent: automatic."),
                    {field("device", opt(t_text()))}),
            variant("controller_games_see", doc("The controller that games see."),
                    {field("controller", named("GameController"))}),
            variant("keys_as_controller",
                    doc("The keys used as a controller, as the settings sheet writes them; absent: the usual",
                        " keys."),
                    {field("keys", opt(t_text()))}),
            variant("show_playing", doc("Show what I am playing."), {on_field()}),
            variant("update_by_itself", doc("Update by itself."), {on_field()}),
            variant("problem_reports", doc("Send problem reports."), {on_field()}),
            variant("upnp", doc("Ask the router to open ports (UPnP)."), {on_field()}),
        }));
    // Used by the sign_mode setting and by mode of Sign, so a word added here becomes both
    // something to choose and something to display.
    defs.push_back(plain_enum("SignMode", doc("When the on-screen sign is shown."), {"always", "while_watched"}));
    // Both words describe what watchers see, not what the owner sees. blank leaves a panel in the
    // picture in place of the window.
    defs.push_back(enumeration("ThisWindow",
                               doc("Whether this program's window is shown to people watching."),
                               {
                                   variant("blank", doc("They see a blank panel instead.")),
                                   variant("shown", doc("They see the window.")),
                               }));
    // The last three add a screen under different conditions: when_none_is_on only if no screen is
    // on, at_their_size at the size of the device, and only_theirs with the other screens turned
    // off as well. own_screen adds none.
    defs.push_back(enumeration("ScreenMode", doc("What an own device gets to show on."),
                               {
                                   variant("own_screen", doc("This computer's own screen.")),
                                   variant("when_none_is_on", doc("Add a screen when none is on.")),
                                   variant("at_their_size", doc("Add one at the device's size.")),
                                   variant("only_theirs", doc("Add one and turn the others off.")),
                               }));
    // automatic is not a controller but a rule, so code that needs an actual controller kind has
    // to settle it from the guest's own controller first.
    defs.push_back(plain_enum("GameController", doc("The controller games see; automatic follows the guest."),
                              {"automatic", "xbox_360", "xbox_one", "xbox_series", "dualshock_4", "dualsense",
                               "switch_pro", "generic"}));
    // all_but and app are opposites with different payloads: all_but lists the apps to leave out,
    // app names the single one to let through. For two apps called a and b, all_but with the list
    // a still sends b, while app with the id a sends nothing from b.
    defs.push_back(enumeration("SoundMode", doc("What guests hear, in one word."),
                               {
                                   variant("automatic", doc("Automatic.")),
                                   variant("all", doc("All sound.")),
                                   variant("all_but", doc("All but some apps: the ids of the apps left out."),
                                           {field("apps", list_of(t_text()))}),
                                   variant("none", doc("No sound.")),
                                   variant("app", doc("One app's sound, by its id."), {field("id", t_text())}),
                               }));
    // The kind of a Source row. A reader uses it to know whether an app can be expected, since a
    // screen has none.
    defs.push_back(plain_enum("SourceKind", doc("A shared source is a screen or one window."), {"screen", "window"}));
    // The type of because in Hosting. The squad is given by id and by name, so an interface can
    // show the name without a lookup. The reason ends with the share that caused it.
    defs.push_back(enumeration(
        "Because", doc("Why hosting is at Everyone when it was turned on for something."),
        {variant("squad", doc("For sharing in a squad; on while the share lasts."),
                 {field("id", t_text()), field("name", t_text())})}));
}

// Appends Share and the types below it. They describe the current state of the stream; the
// settings that shape it are defined in the other two helpers.
void share(std::vector<TypeDef>& defs) {
    // source, state and receiving answer different questions. A window can be shared (source
    // present) while state is paused because it is minimised, and a live picture can have
    // receiving false because nobody is getting it. An absent encoder means that the probe has not
    // run yet, not that the computer has no encoder; that case is state failed with the code
    // no_encoder.
    defs.push_back(record(
        "Share", doc("The share: what the people connected see and hear."),
        {
            field("source", opt(named("Source")), doc("The source shared now; absent when nothing is shared.")),
            field("state", named("ShareState"), doc("The state of the picture people get.")),
            field("receiving", t_bool(), doc("Somebody receives the stream now.")),
            field("sound", named("Sound"), doc("What people hear.")),
            field("sources", while_open(named("Sources")),
                  doc("The screens and windows to pick from; filled only while some participant has the path",
                      " open.")),
            field("sign", named("Sign"), doc("The live sign.")),
            field("encoder", opt(named("Encoder")),
                  doc("What encodes the picture; absent until the host knows (its encoder probe has run).")),
        }));
    // Three states can leave people without a picture for different reasons: protected is a shared
    // window that its app keeps out of captures, black is a share whose first capture has not
    // arrived, and none is no share at all. In failed, code is meant for choosing a sentence and
    // detail is log text, so an interface should decide by code and not by the wording of detail.
    defs.push_back(enumeration(
        "ShareState", doc("The state of the picture people get."),
        {
            variant("live", doc("The picture is live.")),
            variant("paused", doc("The picture is paused; why says why."), {field("why", named("PauseReason"))}),
            variant("protected", doc("A protected window is shared: people get black, and the sign says so.")),
            variant("black", doc("Nothing has been captured yet.")),
            variant("none", doc("Not sharing.")),
            variant("failed",
                    doc("Making the picture failed. code selects the interface's sentence: no_encoder (no encoder",
                        " on this computer opened) or capture_failed; detail is what failed, in the log's words.",
                        " Who can connect is not affected; share.retry tries again."),
                    {field("code", t_text()), field("detail", t_text())}),
        }));
    // Carried by paused of ShareState. With minimized the window still exists and can come back,
    // whereas with app_closed the app behind it is gone.
    defs.push_back(enumeration("PauseReason", doc("Why the share is paused."),
                               {
                                   variant("app_closed", doc("The shared app closed.")),
                                   variant("minimized", doc("The shared window is minimised.")),
                                   variant("not_capturable", doc("The shared window cannot be captured now.")),
                               }));
    // mode is what was chosen and apps is what there is to hear, so the list can have rows even
    // when mode is none.
    defs.push_back(record("Sound", doc("What people hear."),
                          {
                              field("mode", named("SoundMode"), doc("The sound mode.")),
                              field("apps", rows_of("SoundApp"), doc("The apps that play sound.")),
                          }));
    // playing separates the apps sounding at this moment from the others in the list, so a row may
    // stay while its app is silent. The id is what the SoundMode payloads refer to.
    defs.push_back(record("SoundApp", doc("An app that plays sound, marked while it plays."),
                          {
                              field("id", t_text()),
                              field("name", t_text()),
                              field("playing", t_bool(), doc("The app plays sound now.")),
                          }));
    // Empty lists can mean that nobody has the picker open, so a reader must not take them to mean
    // that there is nothing to share. windows_unavailable removes the doubt for windows: when it
    // is present, windows is empty for the stated reason, and screens can still be offered.
    defs.push_back(record(
        "Sources",
        doc("The screens and windows to pick from. The host lists them only while some participant has this",
            " path open."),
        {
            field("screens", rows_of("Source")),
            field("windows", rows_of("Source")),
            field("windows_unavailable", opt(named("WindowsUnavailable")),
                  doc("Present when windows cannot be listed, with the reason.")),
        }));
    // Rows are told apart by id and not by name, because a title can be empty and two windows can
    // have the same one. Screens and windows share this type: a screen row has kind screen and no
    // app, and a window row has its title in name and its program in app. protected is known
    // before anything is chosen, so an interface can warn the owner that people would see black.
    defs.push_back(record(
        "Source",
        doc("Something that can be shared: a screen or one window. Its small picture is not part of the value:",
            " it goes out as the source.picture fact while the list is open."),
        {
            field("id", t_text(), doc("The row key.")),
            field("kind", named("SourceKind"), doc("Screen or window.")),
            field("name", t_text(),
                  doc("For a screen the display's name, for a window its title (possibly empty). Private text:",
                      " only the owner's surfaces get it.")),
            field("app", opt(named("SourceApp")), doc("A window's app; absent for a screen.")),
            field("size", named("Size"), doc("Its size in pixels.")),
            field("main", t_bool(), doc("The main screen.")),
            field("protected", t_bool(),
                  doc("Its app keeps it out of every capture: listed so that the owner sees it is there, never",
                      " pictured; shared, it is black for people.")),
        }));
    // All windows of one app give the same icon key, so a surface can keep a picture under that
    // key and use it for every such row. With three windows of one program, one source.icon fact
    // serves all three. When icon is absent there is no picture to wait for.
    defs.push_back(record(
        "SourceApp",
        doc("The app a window belongs to, named as the operating system names it to people; never a process",
            " name when the system has a better one."),
        {
            field("name", t_text(), doc("The app's name.")),
            field("icon", opt(t_text()),
                  doc("The key of the app's icon, the same for every window of the app; the picture goes out",
                      " once per open list as the source.icon fact. Absent when the system gives no icon.")),
        }));
    // The two cases call for different answers: needs_permission can be put right by granting the
    // permission named in computer.health, whereas unsupported cannot be changed by the user
    // there.
    defs.push_back(enumeration("WindowsUnavailable", doc("Why windows cannot be shared on this computer now."),
                               {
                                   variant("unsupported", doc("The operating system has no window capture here.")),
                                   variant("needs_permission", doc("A permission is missing (see computer.health).")),
                               }));
    // attached decides who draws. When someone is connected and attached is false, the host shows
    // the sign itself; once a surface with the sign connects, the host leaves it to that surface,
    // so there are not two signs. mode is the owner's choice and does not tell whether a sign is
    // visible now.
    defs.push_back(record(
        "Sign",
        doc("The live sign with its stop control. It is always shown while everyone can connect; the host draws",
            " it itself when someone is connected and no surface that shows the sign is attached."),
        {
            field("mode", named("SignMode"), doc("When the sign is shown.")),
            field("kept_out_of_picture", named("KeptOut"),
                  doc("Whether the sign stays out of the picture people get.")),
            field("attached", t_bool(), doc("A surface showing the sign (pill or window) is connected.")),
        }));
    // Three outcomes and not a yes or no: supported is weaker than confirmed, so an interface that
    // promises the owner a sign-free picture should keep them apart.
    defs.push_back(plain_enum("KeptOut",
                              doc("Whether the sign (and the app's own windows) stay out of the picture people get."),
                              {"confirmed", "supported", "failed"}));
    // fallback is the field that tells a normal case from a substitute one: absent means that the
    // GPU's own encoder is in use, present means that it failed, with its error. While checking is
    // true the values describe a temporary software H.264 encoder, so they should not be shown as
    // the final result. gpu is left empty rather than absent, so a reader tests for empty text.
    defs.push_back(record(
        "Encoder",
        doc("What encodes the picture on this computer: the encoder native to the GPU that drives the shared",
            " display when it works; a safety net only when it did not, and then fallback says why."),
        {
            field("backend", t_text(),
                  doc("The encoder family: nvenc, amf, mf_hardware, mf_software or videotoolbox.")),
            field("codec", t_text(), doc("The main picture's codec: av1, hevc or h264.")),
            field("gpu", t_text(), doc("The GPU's name; empty where the platform has one encoder.")),
            field("hardware", t_bool(), doc("The encoder is hardware.")),
            field("fallback", opt(t_text()),
                  doc("Why the GPU's own encoder is not the one in use (its error); absent when it is.")),
            field("checking", t_bool(),
                  doc("The GPU's encoders are being tried (a few seconds); meanwhile the picture comes from the",
                      " software H.264 encoder. Who can connect is not affected.")),
        }));
}

// Appends SharingSettings and its parts, the readable counterpart to many variants of Setting. A
// part here often holds more than the setting that changes it, such as the devices to choose from.
void sharing_settings(std::vector<TypeDef>& defs) {
    // Setting takes apps as bare ids, while the value gives id and name together. To change a
    // list, an interface shows the names but sends back the ids.
    defs.push_back(record("NamedApp", doc("A program: this computer's id for it and the name people know it by."),
                          {
                              field("id", t_text(), doc("This computer's id for the program.")),
                              field("name", t_text(), doc("The name people know it by.")),
                          }));
    // Absence for what this computer cannot do applies to the opt fields: sound_device,
    // screen_for_devices, talk_through, controller_games_see and keys_as_controller. The others
    // are always there, so false or an empty list is a real setting. An interface should hide the
    // row of an absent entry instead of showing it as switched off.
    defs.push_back(record(
        "SharingSettings",
        doc("The sharing settings that are not part of defaults; each applies at once, and an entry is absent",
            " when this computer cannot do it."),
        {
            field("send_sound", t_bool(), doc("Sound is sent to people.")),
            field("clipboard", t_bool(),
                  doc("The clipboard setting; the clipboard is available only to own devices and to people with",
                      " mouse and keys whom the owner enabled.")),
            field("apps_guests_never_hear", rows_of("NamedApp"), doc("Apps whose sound guests never hear.")),
            field("sound_device", opt(named("SoundDevice")), doc("The sound device guests hear.")),
            field("show_sign_to_watchers", t_bool(), doc("The sign is shown to the people watching.")),
            field("this_window", named("ThisWindow"),
                  doc("Whether the interface's own window is shown to people watching.")),
            field("screen_for_devices", opt(named("ScreenForDevices")),
                  doc("The virtual screen added for the owner's devices; when on, at a width, height and",
                      " refresh.")),
            field("talk_through", opt(named("TalkThrough")),
                  doc("Talking through this computer and the device the voice plays into.")),
            field("controller_games_see", opt(named("GameController")), doc("The controller that games see.")),
            field("keys_as_controller", opt(named("KeysAsController")), doc("The keys that act as a controller.")),
        }));
    // Absence has two levels. Without the whole record there is nothing to choose on this
    // computer; with the record but no chosen, the system default is used. chosen need not match a
    // row of devices: after a headset is unplugged its id stays in chosen and chosen_name still
    // gives a name to show. When every_device is true the choice does not limit what is heard.
    defs.push_back(record(
        "SoundDevice", doc("The device guests hear, on a computer that hears one device."),
        {
            field("chosen", opt(t_text()),
                  doc("The device chosen: an id of devices, or a device that is away; absent for the system",
                      " default.")),
            field("chosen_name", opt(t_text()), doc("The chosen device's name, kept for when the device is away.")),
            field("devices", rows_of("SoundOutput"), doc("The devices to choose from.")),
            field("every_device", t_bool(), doc("This computer hears every device whatever is chosen.")),
        }));
    // default marks the device the system uses by itself, the one that applies while chosen of
    // SoundDevice is absent. It does not say that the owner picked it.
    defs.push_back(record("SoundOutput", doc("A sound device of this computer that guests can hear."),
                          {
                              field("id", t_text()),
                              field("name", t_text()),
                              field("default", t_bool(), doc("The system's default device.")),
                          }));
    // mode is the standing choice and now is its present effect, so now can be absent while mode
    // asks for a screen, for instance when no device is connected. problem concerns the last
    // attempt only, and driver tells whether a virtual display driver was found.
    defs.push_back(record("ScreenForDevices", doc("The virtual screen for the owner's devices and how it is now."),
                          {
                              field("mode", named("ScreenMode"), doc("What an own device gets to show on.")),
                              field("now", opt(named("AddedScreen")),
                                    doc("The screen added now, with its size and refresh.")),
                              field("driver", t_bool(), doc("A virtual display driver is on this computer.")),
                              field("problem", opt(t_text()), doc("Adding the last screen failed: failed or busy.")),
                          }));
    // width and height are the size of the screen, and the refresh rate is kept as a whole number
    // so that fractional rates need no floating point. To get hertz, divide by 1000: 60000 is 60
    // Hz and 144000 is 144 Hz.
    defs.push_back(record("AddedScreen", doc("A screen added for an own device, now."),
                          {
                              field("width", t_int()),
                              field("height", t_int()),
                              field("refresh_mhz", t_int(),
                                    doc("The refresh rate in thousandths of a hertz (59.94 Hz is 59940).")),
                          }));
    // on is the switch and talking is what is happening, so on can be true while talking is empty.
    // A virtual cable has two sides: the voice is played into plays_into, and apps pick heard_on
    // as their microphone, so the two names can differ for one device. plays_into may be just part
    // of a name and should not be compared for equality with the names in devices. The settings
    // talk_through and voice_plays_into change on and plays_into separately.
    defs.push_back(record(
        "TalkThrough",
        doc("Talking through this computer: the owner's voice from one of their own devices, played into a",
            " device that the apps here use as their microphone."),
        {
            field("on", t_bool(), doc("Talking through is on.")),
            field("talking", list_of(t_text()), doc("Whose microphone plays now, by name.")),
            field("heard_on", opt(t_text()),
                  doc("The name apps pick to hear the voice: the recording side of the virtual cable, else the",
                      " device.")),
            field("problem", opt(t_text()),
                  doc("Why the voice is not heard: no_device, device_gone, would_loop, clock_off, rates_differ",
                      " or failed.")),
            field("plays_into", opt(t_text()),
                  doc("The device the voice plays into: a device's name or part of it; absent for automatic",
                      " (the first cable).")),
            field("devices", rows_of("VoiceDevice"), doc("The devices to choose from, known virtual cables first.")),
        }));
    // A device without heard_as is still a valid choice; it is just not recognised as a virtual
    // cable, so no recording side can be named for it.
    defs.push_back(record(
        "VoiceDevice", doc("A device the voice can play into."),
        {
            field("id", t_text()),
            field("name", t_text(), doc("The name of the device's playback side.")),
            field("heard_as", opt(t_text()),
                  doc("The recording side that apps pick as their microphone, when the device is a known",
                      " virtual cable; absent for any other device.")),
        }));
    // Absence again has two levels: a missing record means that this computer cannot do it, and a
    // record without keys means that the usual keys apply. keys is one text in the notation of the
    // keys sheet, so it has to be written in that form.
    defs.push_back(record("KeysAsController", doc("The keys that act as a controller."),
                          {field("keys", opt(t_text()),
                                 doc("The keys, written as the keys sheet writes them; absent for the usual",
                                     " keys."))}));
}

}  // namespace

// Builds a new list on each call, like host_root_defs, and the order of the three calls fixes the
// order of the definitions. The types refer to one another across the helpers by name: Share uses
// SourceKind through Source, and Because serves Hosting in the root's definitions, so moving or
// renaming one affects more than its own helper.
std::vector<TypeDef> host_share_defs() {
    std::vector<TypeDef> defs;
    setting(defs);
    share(defs);
    sharing_settings(defs);
    return defs;
}

}  // namespace brindlet_model::schema::library
