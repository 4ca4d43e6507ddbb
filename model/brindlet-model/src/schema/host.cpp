// The `host` domain's header: this computer as its owner and the people it lets in
// see it. The paths it never fills, its 41 commands, 9 moments, 5 facts and the 9
// abilities a computer may lack, with what goes absent without each.
#include "schema/library.hpp"

namespace brindlet_model::schema {

namespace {

// Builds the table of commands the domain takes. An entry gives the name, the text, the argument
// type, the answer type, the errors it may answer with and, as an optional last argument, the
// ability it needs. Types, errors and abilities are plain strings, so a misspelt one still
// compiles and shows up only when something looks it up. The entries that name `rewind`, `marks`
// or `updates` are the same ones host_abilities() lists under those abilities, so a new command of
// that kind belongs in both places.
std::vector<CommandSpec> host_commands() {
    std::vector<CommandSpec> commands = {
        command("hosting.set",
                doc("Sets who can connect; the only way to Everyone. Off cuts everyone at once, Only me all but",
                    " the owner's own devices; the answer lists who was cut. The caller sends if_rev from the",
                    " revision its confirmation was built from; a device in its waiting period may only lower."),
                "HostingSetArgs", "HostingChanged", {"device_too_new"}),
        command("hosting.step_down",
                doc("Stop: one level down (Everyone to Only me to Off); usable from the pill and the tray with",
                    " no window open."),
                "NoArgs", "HostingChanged", {}),
        command("share.set_source",
                doc("Shares a screen or one window from share.sources (the caller opens that list first)."),
                "SetSourceArgs", "Done", {"unknown_source"}),
        // Listed under the ability `sound`, yet without `needs`: on a computer without
        // sound it is not announced, but a command that names it is still carried out.
        command("share.set_sound", doc("Sets what viewers hear."), "SetSoundArgs", "Done", {"unknown_app"}),
        command("share.retry", doc("Builds the picture again on the same source after it failed."), "NoArgs", "Done",
                {"not_ready"}),
        command("person.set_level",
                doc("Sets a person's level. Lowering always applies; a link guest reaches Mouse and keys only",
                    " with per_visit; own devices and squad watchers have fixed levels; a device in its waiting",
                    " period may only lower."),
                "SetLevelArgs", "Done", {"unknown_person", "fixed_level", "per_visit_needed", "device_too_new"}),
        command("person.set_point_and_draw", doc("Turns Point and draw on or off for one person."),
                "SetPointAndDrawArgs", "Done", {"unknown_person", "fixed_level", "device_too_new"}, "marks"),
        command("person.set_clipboard",
                doc("Turns the clipboard on or off for one person; it takes effect only while the computer's",
                    " clipboard setting is on, and only for an own device or a person with Mouse and keys."),
                "SetClipboardArgs", "Done", {"unknown_person", "device_too_new"}),
        command("person.remove",
                doc("Removes this person for two minutes; keeps the shared link alive and offers Invite back for",
                    " ten minutes."),
                "PersonArgs", "PersonRemoved", {"unknown_person"}),
        command("person.invite_back", doc("Admits a recently removed person again without raising their rights."),
                "PersonArgs", "Done", {"unknown_person", "needs_everyone", "device_too_new"}),
        command("person.answer",
                doc("Answers a person's ask; Give is an explicit grant (per visit for a link guest's Mouse and",
                    " keys)."),
                "AnswerArgs", "Done", {"unknown_person", "no_ask", "device_too_new"}),
        command("person.ask",
                doc("A connected person asks the owner for a controller, for mouse and keys, or to draw."),
                "AskArgs", "Done", {"cannot_ask"}),
        command("link.copy",
                doc("Returns the view link's address for the caller's clipboard only: the living link is reused,",
                    " a new one made when none lives. Needs hosting at Everyone."),
                "NoArgs", "LinkCopied", {"needs_everyone", "no_address"}),
        command("link.remove",
                doc("Removes a link: view retires the living view link, any other id names an old link. The",
                    " people who joined with it are disconnected and listed in cut."),
                "LinkRemoveArgs", "LinkRemoved", {"unknown_link"}),
        command("rewind.set",
                doc("Sets Rewind: on or off, how far back, the clip size, what people see from before they",
                    " joined, whether people watching may clip, and the apps never recorded. Letting more",
                    " people see more of the past counts as a widening."),
                "RewindSetArgs", "Done", {"absent", "out_of_range", "no_memory", "device_too_new"}, "rewind"),
        command("rewind.clear",
                doc("Clears what Rewind kept: every ring zeroed, everyone back to Live, clips that live only in",
                    " memory gone."),
                "NoArgs", "Done", {"absent"}, "rewind"),
        command("clip.record",
                doc("Keeps the last moments for the owner's own clips; Rewind counts as on while rewind.on or",
                    " clips.recording is on, and turning Rewind off turns both off."),
                "RecordArgs", "Done", {"absent"}, "rewind"),
        command("clips.set", doc("Sets where clips go: save clips to this computer, and the clips folder."),
                "ClipsSetArgs", "Done", {"absent"}, "rewind"),
        command("clip.make",
                doc("Clips the last seconds (30 when not given; 5 to 120) of this computer's screen, cut at a",
                    " keyframe, as an MP4. Someone other than the owner gets an address of the file, good for 5",
                    " minutes, and the owner is told first."),
                "ClipMakeArgs", "ClipMade", {"absent", "out_of_range", "nothing_kept", "clips_off"}, "rewind"),
        command("clip.trim",
                doc("Makes a new clip from part of one; from_ms lands on the cut point at or before it; the",
                    " result is at least 5 s long."),
                "ClipTrimArgs", "ClipMade", {"unknown_clip", "too_short", "out_of_range"}, "rewind"),
        command("clip.save", doc("Saves a clip to the clips folder."), "ClipArgs", "ClipSaved",
                {"unknown_clip", "clip_file"}, "rewind"),
        command("clip.delete", doc("Deletes a clip: its memory zeroed, its saved file removed, its link gone."),
                "ClipArgs", "Done", {"unknown_clip"}, "rewind"),
        command("clip.remove_my_view",
                doc("Removes the owner's view from a clip someone made of this screen: the clip is gone from",
                    " this computer and its link with it."),
                "ClipArgs", "Done", {"unknown_clip"}, "rewind"),
        command("clip.hold", doc("Keeps a clip while it is open in the editor (otherwise it goes at its goes_at)."),
                "ClipHoldArgs", "Done", {"unknown_clip"}, "rewind"),
        command("clip.file", doc("Returns an address of a clip's MP4 for the caller to play, good for 5 minutes."),
                "ClipArgs", "ClipFile", {"unknown_clip"}, "rewind"),
        command("clip.share",
                doc("Makes or changes the clip's link, for 30 days, to anyone with it, friends or private; the",
                    " clip is uploaded once."),
                "ClipShareArgs", "Done", {"unknown_clip"}, "rewind"),
        command("clip.copy_link",
                doc("Returns the clip link's address for the caller's clipboard only, once the link is ready."),
                "ClipArgs", "ClipLinkCopied", {"unknown_clip", "not_ready"}, "rewind"),
        command("marks.set",
                doc("Sets Point and draw on this computer: Draw, Show on my screen, and Drawings fade after;",
                    " what the arguments leave out stays."),
                "MarksSetArgs", "Done", {"absent"}, "marks"),
        command("marks.clear", doc("Clears the marks: every mark goes, for everyone."), "NoArgs", "Done", {},
                "marks"),
        command("settings.set",
                doc("Changes one setting: shown at once, applied to the running stream and sessions, and kept",
                    " for the next start. A setting this computer does not have answers absent."),
                "SettingsSetArgs", "Done", {"absent", "out_of_range"}),
        command("share.attach_sign",
                doc("The calling surface shows the live sign with Stop while this participant stays connected;",
                    " while someone is connected and no surface shows it, the host draws a minimal sign itself."),
                "AttachSignArgs", "Done", {}),
        command("share.detach_sign", doc("The calling surface no longer shows the sign."), "NoArgs", "Done", {}),
        command("permissions.allow", doc("Asks the operating system for one permission (Allow)."), "AllowArgs",
                "Done", {"absent"}),
        command("settings.import_old",
                doc("Brings over the earlier install's choices offered in settings.import, exactly as",
                    " settings.set would; those this computer cannot take are named in skipped. Once only, never",
                    " run by itself."),
                "NoArgs", "Imported", {"absent"}),
        command("server.enter_code",
                doc("Links this computer to the account with the code that the account shows; server.link then",
                    " says how it went."),
                "ServerCodeArgs", "Done", {"rate_limited", "no_server"}),
        command("computer.check",
                doc("Checks whether people reach this computer without a relay; the result is shown in",
                    " reach.verdict."),
                "NoArgs", "Done", {}),
        command("computer.diagnostics",
                doc("Copy diagnostics: what support needs, typed so that no link, address, code or token can be",
                    " in it."),
                "NoArgs", "Diagnostics", {}),
        // The model service takes this one itself: it talks to the server.
        command("computer.report",
                doc("Reports a problem: the person's short note goes to the service at once with this",
                    " computer's version, system and graphics and nothing else, whether problem reports are on",
                    " or not; done when the server kept it."),
                "ReportArgs", "Done", {"out_of_range", "no_server", "rate_limited"}),
        command("computer.restart",
                doc("Restarts the host program: everyone connected is disconnected for a few seconds; done when",
                    " a new computer.instance answers."),
                "NoArgs", "Done", {}),
        command("computer.update_check",
                doc("Asks the server for updates now; computer.update shows checking, then what was found. A",
                    " found update downloads by itself."),
                "NoArgs", "Done", {"absent"}, "updates"),
        command("computer.update_apply",
                doc("Installs the downloaded update now or when the last person leaves; installing restarts the",
                    " host program with the same scope and link."),
                "UpdateApplyArgs", "Done", {"not_ready"}, "updates"),
    };
    // Described so that clients know them, but carried out by no part of this program.
    for (CommandSpec& spec : commands) {
        // The match is on the exact full name. Renaming one of these in the table above but not
        // here leaves its entry in the list without the mark, and the compiler says nothing.
        // computer.report is not tested for, because the model service carries it out.
        if (spec.name == "server.enter_code" || spec.name == "computer.check" ||
            spec.name == "computer.diagnostics") {
            // The entry keeps its place, text, types and errors; this mark is the one thing that
            // changes. Entries the test does not match keep what command() gave them, as nothing
            // here writes false.
            spec.not_served = true;
        }
    }
    // The table is a named local, not a braced return as in the functions below, because the loop
    // above has to write into its entries before they leave. Returning it by name moves the vector
    // at most, so the entries are not copied again.
    return commands;
}

// Builds the moments, the things the host tells without being asked, so an entry has a data type
// but no argument type, answer or errors. The data types, from PersonJoined to Updated, are
// records built in host_commands.cpp and are tied to these entries by name alone: rename one and
// both files have to change.
std::vector<MomentSpec> host_moments() {
    // The closing flag is true for person.asked, hosting.ended_by_itself, clip.made_of_my_screen,
    // rewind.first_on and computer.updated, and false for the other four. The three moments whose
    // text says they are told once are all among the true ones. It is a bare bool at the end of
    // the call, so check it when copying an entry: a wrong value compiles just as well.
    return {
        moment_flagged("person.joined", doc("Someone connected."), "PersonJoined", false),
        moment_flagged("person.left", doc("Someone left."), "PersonLeft", false),
        moment_flagged("person.asked", doc("A person asks for more (a control request, open for 30 s)."),
                       "PersonAsked", true),
        moment_flagged("person.control_moved",
                       doc("One person plays at a time: control moved and the others now watch only (Undo sets",
                           " their level back)."),
                       "ControlMoved", false),
        moment_flagged("hosting.ended_by_itself", doc("Everyone ended by itself."), "EndedByItself", true),
        moment_flagged("computer.restarted", doc("A new process of the host program answers."), "Restarted", false),
        moment_flagged("clip.made_of_my_screen",
                       doc("Someone clipped this screen: who, how long, and who can watch; told once for each clip,",
                           " also for clips made while no window was open."),
                       "ClipMadeOfMyScreen", true),
        moment_flagged("rewind.first_on", doc("Rewind was found on for the first time (told once)."),
                       "RewindFirstOn", true),
        moment_flagged("computer.updated",
                       doc("The host program was updated on this computer: from which version, to which, and what",
                           " is new (told once)."),
                       "Updated", true),
    };
}

// Pairs each fact's dotted name with the record its data takes, for example source.picture with
// SourcePicture. The five records come from control_and_facts() in host_commands.cpp. Facts travel
// on a lossy track, so a reader has to cope with a missed one; that is why the picture and the
// icon, which may need several facts, number their parts.
std::vector<FactSpec> host_facts() {
    // The name and the data type come in as views, since the callers pass literals. The text is
    // taken by value because doc() makes a fresh string for it, which can then be moved into the
    // entry without a copy.
    const auto fact = [](std::string_view name, std::string text, std::string_view data) {
        // A string does not convert from a view by itself, so the name is converted explicitly.
        // The three values are given by position and have to stay in the order FactSpec expects.
        // The data type is a reference by name, so the record need not be known here.
        return FactSpec{std::string(name), std::move(text), TypeRef::named(data)};
    };
    // activity, stats and buffer are about people and rings, while the two source facts depend on
    // a surface holding share.sources open. For activity the limit is 2 s: with the last input at
    // 10.0 s, the person counts as active until 12.0 s and as idle after that.
    return {
        fact("activity", doc("A person's input is in use (input within the last 2 s) or idle again."), "Activity"),
        fact("stats", doc("Per-person stream numbers."), "Stats"),
        fact("buffer", doc("How much of the last moments every ring holds, while it moves."), "Buffer"),
        fact("source.picture",
             doc("Part of the small picture of a listed screen or window, while the list is open; sent only to",
                 " surfaces that hold share.sources open."),
             "SourcePicture"),
        fact("source.icon",
             doc("Part of the app icon of a listed window, once per open list; sent only to surfaces that hold",
                 " share.sources open."),
             "SourceIcon"),
    };
}

// Ties each ability to what a computer without it does not have: the paths that go absent and the
// commands that are not announced. Without `marks`, for example, the `marks` branch is absent and
// person.set_point_and_draw, marks.set and marks.clear are not offered. Listing a command here
// does not by itself make it refuse; the ability named in the command's own entry does that, and
// share.set_sound shows the difference.
std::vector<AbilitySpec> host_abilities() {
    // Both lists are typed as initializer lists so that the calls below can pass plain braces,
    // including an empty pair. With `auto` parameters the compiler could not work out a type from
    // the braces.
    const auto ability = [](std::string_view name, std::string text, std::initializer_list<std::string_view> paths,
                            std::initializer_list<std::string_view> commands) {
        // The vector is built from a range because that form constructs each string explicitly
        // from its view; the views would not convert implicitly. It also makes the entry own its
        // command names, and an empty list simply gives an empty vector.
        return AbilitySpec{std::string(name), std::move(text), library::fixed_paths(paths),
                           std::vector<std::string>(commands.begin(), commands.end())};
    };
    // An ability may take away paths, commands, both or neither. reach_anywhere and reach_network
    // have two empty lists, so their presence is the whole message. share.sound.apps lies below
    // share.sound: a computer that sends sound but cannot pick apps lacks `sound_apps` and loses
    // the inner path, while one without `sound` loses the outer path. owner_input_first and
    // talk_through have a path but no command of their own.
    return {
        ability("updates",
                doc("This build updates itself: it trusts a signing key and knows where updates are served."),
                {"computer.update", "settings.app.update_by_itself"},
                {"computer.update_check", "computer.update_apply"}),
        ability("sound", doc("This computer can send its sound."), {"share.sound", "settings.sharing.send_sound"},
                {"share.set_sound"}),
        ability("sound_apps",
                doc("This computer can pick the sound of apps (one app, or all but some) and say which apps play."),
                {"share.sound.apps"}, {}),
        ability("owner_input_first",
                doc("This computer can tell its own mouse and keys from the guests' and pause the guests while",
                    " they are used."),
                {"defaults.owner_input_first"}, {}),
        ability("reach_anywhere", doc("Links to this computer can work from the internet too."), {}, {}),
        ability("reach_network", doc("This computer answers on its network, so links can work there."), {}, {}),
        ability("marks", doc("This computer can show marks (Point and draw)."), {"marks"},
                {"person.set_point_and_draw", "marks.set", "marks.clear"}),
        ability("rewind", doc("This computer can keep the last moments and make clips."), {"rewind", "clips"},
                {"rewind.set", "rewind.clear", "clip.record", "clips.set", "clip.make", "clip.trim", "clip.save",
                 "clip.delete", "clip.remove_my_view", "clip.hold", "clip.file", "clip.share", "clip.copy_link"}),
        ability("talk_through",
                doc("This computer can play the owner's voice from their own devices into a device that its apps",
                    " use as a microphone; lacking where it has no way to."),
                {"settings.sharing.talk_through"}, {}),
    };
}

}  // namespace

// Puts the domain together from the four tables above and the fields written here. The table
// functions take nothing, share no state and return fresh vectors, so the order of the calls does
// not matter and a second call gives an equal, separate description.
DomainSpec host_domain() {
    DomainSpec domain;
    // The domain's name is not a prefix of what it holds: commands and paths are written
    // hosting.set or settings.app.update_by_itself, without a leading `host`.
    domain.name = "host";
    domain.title = "this computer";
    // doc() takes a long sentence in pieces, and a piece that continues one starts with its own
    // space. Leave that space out and two words run together in the text.
    domain.description =
        doc("What this computer shows about itself, who can connect, where links work, what people see and",
            " hear, who is connected with what rights, and the links.");
    // The type is given by name, like the arguments and answers of the commands, so a rename of
    // that type has to be repeated here by hand.
    domain.root = "HostRoot";
    // These paths are absent on every computer this program runs on, whatever its abilities; a
    // path that depends on the computer belongs in host_abilities() instead. `server` is named as
    // a whole branch. Those under `defaults` and `settings.sharing` are named one by one, because
    // siblings such as defaults.owner_input_first and settings.sharing.send_sound do get filled
    // where the ability is there.
    domain.always_absent = library::fixed_paths({
        "server",
        "defaults.friends",
        "defaults.apps_guests_may_use",
        "defaults.pause_guests_ms",
        "defaults.guests_paused",
        "settings.sharing.apps_guests_never_hear",
        "settings.sharing.sound_device",
        "settings.sharing.screen_for_devices",
        "settings.sharing.controller_games_see",
        "settings.sharing.keys_as_controller",
    });
    // The marks for commands that no part of this program carries out are already set when the
    // table arrives, so nothing has to be done to it here.
    domain.commands = host_commands();
    domain.moments = host_moments();
    domain.facts = host_facts();
    // The abilities name commands and paths as text and are not compared with domain.commands at
    // this point. A command renamed in one table and not in the other goes unnoticed here.
    domain.abilities = host_abilities();
    // A number written by hand: nothing derives it from the tables, so it stays 2 however much
    // they change until someone edits it.
    domain.version = 2;
    return domain;
}

}  // namespace brindlet_model::schema
