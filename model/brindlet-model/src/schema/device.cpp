// The `device` domain: this computer seen as a viewer, its own preferences and its
// sign-in. Parts of it concern a page in a browser; in this program they are always
// absent and their commands are not served.
#include "schema/library.hpp"

#include <cstdio>
#include <cstdlib>

namespace brindlet_model::schema {

namespace library {

// Builds the device domain's type list, which device_domain() below ties together. DeviceRoot is
// the state tree, and its fields refer by name to Watching, CanShow, Preferences and SignIn, which
// in turn refer to Theme and Linking. The remaining records are arguments and results that the
// command table names as strings. Because all these links are string literals, renaming a record
// means changing every place that spells its name. Long descriptions are given to doc() in pieces,
// and each continuation carries its own leading space so that the joined text reads correctly.
std::vector<TypeDef> device_defs() {
    std::vector<TypeDef> defs;
    defs.push_back(
        record("DeviceRoot", doc("This device as a viewer, its own preferences, and its sign-in."),
               {
                   field("watching", named("Watching"), doc("The watching choices.")),
                   field("can_show", named("CanShow"),
                         doc("What this device can show; the watching settings offer only these, and a saved choice",
                             " stays listed.")),
                   field("player_installed", t_bool(),
                         doc("The Player program is beside the host program (when false the interface says that the",
                             " Player is missing).")),
                   field("notifications", t_text(),
                         doc("In a browser: the notification permission, default, granted, denied or unsupported.")),
                   field("sound_unlocked", t_bool(), doc("In a browser: whether the page may play sound.")),
                   field("preferences", named("Preferences"), doc("In a browser: the page's own preferences.")),
                   field("manages", opt(t_text()),
                         doc("In a browser: which of my computers (one of social.computers) this page manages;",
                             " absent: none yet.")),
                   field("sign_in", named("SignIn"), doc("This device's sign-in.")),
               }));
    // Apart from bandwidth_kbps every field is required, so a reader always finds a value, and an
    // absent bandwidth is itself a value: Auto. The choices are typed as plain text or integers,
    // so the permitted words are stated only in the descriptions. A new word for codec or
    // system_keys therefore needs its description changed here, and WatchingSetArgs has to keep
    // the same field names.
    defs.push_back(record(
        "Watching",
        doc("The watching choices of this device: what every Player this computer starts is started with, and",
            " what the app's own watching uses where it applies (a squad's bandwidth)."),
        {
            field("resolution", t_text(),
                  doc("auto (the whole picture the computer sends, fitted to the window), or at most 720, 1080,",
                      " 1440 or 2160 lines tall.")),
            field("bandwidth_kbps", opt(t_int()),
                  doc("The most this device takes, kbps (the computer sends a smaller picture to keep within",
                      " it); absent: Auto.")),
            field("other_screen_shapes", t_text(),
                  doc("A picture of another shape than the window: fit (all of it, bars beside) or fill (the",
                      " window, edges cut).")),
            field("codec", t_text(),
                  doc("auto (the best the computer sends that this device decodes), or h264, hevc, av1: that",
                      " codec when the computer sends it, else H.264; one of can_show.codecs.")),
            field("start_full_screen", t_bool(), doc("The Player starts in full screen.")),
            field("show_stats", t_bool(), doc("The Player shows its stream numbers.")),
            field("send_microphone", t_bool(),
                  doc("Send my microphone as soon as my own computer takes it (Talk through this PC).")),
            field("system_keys", t_text(), doc("When system keys go to the host: controlling, full_screen or never.")),
            field("let_go_with", t_text(),
                  doc("The key that lets go of the picture: default, or an explicit right-hand modifier.")),
        }));
    // An empty list means that nothing is known yet, not that the device decodes nothing, so
    // readers must treat it as offering Auto alone.
    defs.push_back(record("CanShow", doc("What this device can show."),
                          {field("codecs", list_of(t_text()),
                                 doc("The codecs its Player decoded when it last started; empty: no Player has",
                                     " started here yet, and only Auto is offered."))}));
    // The root's preferences path is listed as always absent in device_domain(), which takes in
    // this whole record; theme and sounds need no paths of their own.
    defs.push_back(record("Preferences", doc("The app's settings on this device."),
                          {
                              field("theme", named("Theme"), doc("The look of this device's windows.")),
                              field("sounds", t_bool(), doc("Sounds for join requests and invites.")),
                          }));
    // Preferences and PreferencesSetArgs both refer to this enum, so a look added here becomes
    // available to the state and to the command together.
    defs.push_back(plain_enum("Theme", doc("The look of the app's windows."), {"dark", "light"}));
    // All fields are optional, and which of them are present tells the stage. None present is a
    // plain first run; lost without account is a first run that can say why; linking is a code
    // still waiting; account with joins_at is signed in, but with this computer not yet addable.
    defs.push_back(record(
        "SignIn", doc("This device's sign-in. While account is absent the first-run screen covers the window."),
        {
            field("account", opt(t_text()),
                  doc("The account this device is on (its #ID digits); absent: none (first run).")),
            field("lost", opt(t_text()),
                  doc("Why this device has no account any more: device_removed, recovered, account_deleted,",
                      " revoked or expired.")),
            field("lost_account", opt(t_text()), doc("The account it lost, when known (first run names it).")),
            field("suggested_name", opt(t_text()), doc("What first run suggests as the name (the computer's user).")),
            field("linking", opt(named("Linking")), doc("A code entered here that waits to be let in.")),
            field("joins_at", opt(t_int()),
                  doc("Signed in, but this computer is not one of my computers yet: the time from which the",
                      " server lets this device add it; absent once it is one, or while nothing holds it back.")),
        }));
    // The states name no success: a device that was let in shows it through sign_in.account
    // instead.
    defs.push_back(record(
        "Linking",
        doc("A device code entered here, waiting for one of the account's sign-ins to let this", " device in."),
        {
            field("account", t_text(), doc("The account (#ID digits) the code belongs to.")),
            field("words", list_of(t_text()), doc("The two words this device shows; the other device picks them.")),
            field("expires_at", t_int(), doc("When the code expires.")),
            field("state", t_text(), doc("waiting, then denied (the other device refused it) or expired.")),
        }));
    defs.push_back(
        record("MakeAccountArgs", doc("device.make_account: what friends call me."), {field("name", t_text())}));
    // Only the codes are wrapped in caller_only, the account number is not. The codes have no
    // field anywhere under DeviceRoot, so this answer is the one place where the domain's types
    // carry them.
    defs.push_back(record("MadeAccount",
                          doc("device.make_account: the new account and its recovery codes, shown once."),
                          {field("account", t_text()), field("codes", caller_only(list_of(t_text())))}));
    // Here caller_only marks an input, since the recovery code is as secret on its way in as the
    // new codes are on their way out.
    defs.push_back(record("RecoverArgs",
                          doc("device.recover: my #ID and one recovery code, on a device with no account."),
                          {field("account", t_text()), field("code", caller_only(t_text()))}));
    // codes_left is a bare count and holds no code, so it needs no caller_only mark.
    defs.push_back(record("Recovered",
                          doc("device.recover: signed in; every other device was removed (listed by name), and how",
                              " many codes are left."),
                          {field("removed", list_of(t_text())), field("codes_left", t_int())}));
    // Every field is optional because absent means unchanged here, while in Watching an absent
    // bandwidth means Auto. That is why 0 is needed as a separate value: with 20000 saved, sending
    // only codec keeps 20000, and sending bandwidth_kbps 0 returns it to Auto.
    defs.push_back(record("WatchingSetArgs",
                          doc("watching.set: the choices to change; the others stay. A bandwidth of 0 is Auto."),
                          {
                              field("resolution", opt(t_text())),
                              field("bandwidth_kbps", opt(t_int())),
                              field("other_screen_shapes", opt(t_text())),
                              field("codec", opt(t_text())),
                              field("start_full_screen", opt(t_bool())),
                              field("show_stats", opt(t_bool())),
                              field("send_microphone", opt(t_bool())),
                              field("system_keys", opt(t_text())),
                              field("let_go_with", opt(t_text())),
                          }));
    // The optional boolean has three meanings: absent keeps sounds as it is, false turns it off,
    // true turns it on.
    defs.push_back(record("PreferencesSetArgs", doc("preferences.set: the preferences to change; the others stay."),
                          {field("theme", opt(named("Theme"))), field("sounds", opt(t_bool()))}));
    defs.push_back(record("ManageArgs", doc("device.manage: the computer of mine this page manages from now on."),
                          {field("computer", t_text())}));
    return defs;
}

}  // namespace library

DomainSpec device_domain() {
    DomainSpec domain;
    domain.name = "device";
    domain.title = "this device";
    domain.description = doc("Watching preferences, what this device can decode, whether the Player is installed,",
                             " browser permissions and this device's sign-in.");
    // Must be spelled exactly like the first record in device_defs().
    domain.root = "DeviceRoot";
    domain.version = 1;
    // These are the DeviceRoot fields described as browser-only. Three of them are declared
    // without opt, so this list is what tells a reader that they have no value here. Path::parse
    // is given only the text, so a renamed field must be changed here by hand.
    for (std::string_view text : {"notifications", "sound_unlocked", "preferences", "manages"}) {
        std::optional<Path> path = Path::parse(text);
        if (!path) {
            // A string_view carries a length rather than a promised terminator, so the length is
            // passed as the precision, which printf requires to be an int; "manages" prints 7
            // characters.
            std::fprintf(stderr, "schema: the absent path %.*s does not parse\n", static_cast<int>(text.size()),
                         text.data());
            // The texts are literals in this function, so a parse failure is a mistake in the
            // source and not bad input. Stopping here prevents a domain that silently lacks one of
            // its absent paths.
            std::abort();
        }
        domain.always_absent.push_back(std::move(*path));
    }
    // Each entry gives the name, description, argument type, result type and the error codes
    // particular to that command. For example, device.recover takes RecoverArgs, answers Recovered
    // and lists four errors. An empty list means that no such codes are declared for it.
    domain.commands = {
        device_command("watching.set",
                       doc("Changes watching choices; they are kept on this computer and every Player started",
                           " afterwards starts with them; a value outside what this device can show is refused."),
                       "WatchingSetArgs", "Done", {"out_of_range"}),
        device_command("preferences.set", doc("In a browser: changes this device's preferences (theme, sounds)."),
                       "PreferencesSetArgs", "Done", {}),
        device_command("device.ask_notifications",
                       doc("In a browser: asks for permission to notify; notifications shows the answer."), "NoArgs",
                       "Done", {}),
        device_command("device.manage",
                       doc("In a browser: manage another of my computers; the page then connects to that",
                           " computer's host through the server."),
                       "ManageArgs", "Done", {"unknown_computer", "offline"}),
        device_command("device.enter_code",
                       doc("Links this device to an account with a device code or device link, in a flow of its",
                           " own; where the account asks for it, sign_in.linking then shows the two words to pick",
                           " on the other device."),
                       "EnterCodeArgs", "Done", {"no_such_id", "unknown_request", "rate_limited", "no_server"}),
        device_command("device.stop_linking", doc("Takes back a code that waits to be let in, closing that flow."),
                       "NoArgs", "Done", {}),
        device_command("device.make_account",
                       doc("First run: makes an account with this name; its recovery codes are the answer, once."),
                       "MakeAccountArgs", "MadeAccount", {"invalid_name", "rate_limited", "no_server"}),
        device_command(
            "device.recover",
            doc("Signs this device in with my #ID and one recovery code; every other device is", " removed."),
            "RecoverArgs", "Recovered", {"no_such_id", "bad_args", "rate_limited", "no_server"}),
    };
    // What only a page in a browser does is announced but never carried out here.
    for (CommandSpec& command : domain.commands) {
        // The names must match the table above character for character. A browser-only command
        // added there also has to be added to this condition, or it keeps whatever
        // device_command() set.
        if (command.name == "preferences.set" || command.name == "device.ask_notifications" ||
            command.name == "device.manage") {
            // The loop variable is a reference, so this changes the entry inside domain.commands;
            // the loop has to run after the table is filled.
            command.not_served = true;
        }
    }
    return domain;
}

}  // namespace brindlet_model::schema
