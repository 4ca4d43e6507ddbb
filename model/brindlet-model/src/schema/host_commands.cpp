// The records the host domain's commands take and answer, and the data its moments
// and facts carry.
#include "schema/library.hpp"

namespace brindlet_model::schema::library {

namespace {

// Shared by the records that act on one person, so that the field has the same name and type in
// all of them. A record whose id needs another text, such as AnswerArgs, writes its own field.
FieldDef person_id() { return field("id", t_text(), doc("The person.")); }
// The same idea for clips, used where a clip's id stands beside another argument, as in
// ClipHoldArgs and ClipShareArgs.
FieldDef clip_id() { return field("id", t_text(), doc("The clip.")); }
// Fixes the name `cut` and its type, a list of ids, for the answers that report who was
// disconnected: HostingChanged, PersonRemoved and LinkRemoved. A client can read all three alike.
// The text differs per record, so it is passed in and moved into the field.
FieldDef cut_field(std::string text) { return field("cut", list_of(t_text()), std::move(text)); }

// Appends the types for hosting, sharing, settings, diagnostics and permissions. Like its sibling
// functions it adds to the caller's list and never reads or clears it. Types refer to each other
// by name, so one may be pushed after the type that uses it, as DiagnosticProblem is after
// Diagnostics.
void hosting_share_settings(std::vector<TypeDef>& defs) {
    // `because` is optional since it matters only on the way into Everyone; lowering the scope has
    // nothing to record. The if_rev that the text of hosting.set speaks of is not a field of this
    // record.
    defs.push_back(record(
        "HostingSetArgs", doc("The arguments of hosting.set, the one way to Everyone."),
        {
            field("scope", named("Scope"), doc("The new scope: off, only_me or everyone.")),
            field("because", opt(named("Because")),
                  doc("Recorded as hosting.because when Everyone is entered for something.")),
        }));
    // `scope` tells the caller where hosting ended up. hosting.step_down takes no arguments, so
    // this is how its caller learns which level it reached: from everyone the answer is only_me,
    // from only_me it is off.
    defs.push_back(record(
        "HostingChanged",
        doc("Who was cut by a hosting change; the answer of hosting.set and hosting.step_down."),
        {field("scope", named("Scope")), cut_field(doc("The ids of the people disconnected by the change."))}));
    // The id is one from the share.sources list, which is why the caller has to open that list
    // first. An id that names nothing there is answered with unknown_source.
    defs.push_back(record("SetSourceArgs", doc("A screen or window from share.sources."),
                          {
                              field("kind", named("SourceKind"), doc("Screen or window.")),
                              field("id", t_text(), doc("The source's id in share.sources.")),
                          }));
    defs.push_back(record("SetSoundArgs", doc("The argument of share.set_sound."),
                          {field("mode", named("SoundMode"), doc("What viewers hear."))}));
    // The setting and its value travel as one typed value, so a message changes exactly one
    // setting and a value cannot be paired with the wrong name.
    defs.push_back(record("SettingsSetArgs", doc("One setting."),
                          {field("setting", named("Setting"), doc("The setting and its new value."))}));
    // The two lists let the caller show a partial result as one answer instead of a failure. If
    // the earlier install offers three choices and one is outside this computer's limits,
    // `brought` names two and `skipped` names one.
    defs.push_back(record(
        "Imported",
        doc("What settings.import_old brought over (shown and applied like settings.set) and what this computer",
            " could not take (outside its limits, or absent here)."),
        {
            field("from", t_text()),
            field("brought", list_of(t_text()), doc("The settings brought over.")),
            field("skipped", list_of(t_text()), doc("The settings this computer could not take.")),
        }));
    // The code is wrapped in caller_only, as are the addresses in the answers further down. Keep
    // the wrapper on any new field that holds something meant for one caller.
    defs.push_back(record("ServerCodeArgs", doc("The code from the account that links this computer to it."),
                          {field("code", caller_only(t_text()), doc("The code."))}));
    // Support gets this on the clipboard, so it holds names and versions only: nothing a
    // person typed or the server handed out, and no caller_only field.
    defs.push_back(record(
        "Diagnostics",
        doc("What support needs to know about this computer, for the clipboard: names and versions, never a",
            " link, address, code or token."),
        {
            field("version", t_text()),
            field("platform", named("Platform")),
            field("system", t_text(), doc("The operating system and its version.")),
            field("graphics", list_of(t_text()), doc("The graphics adapters by name.")),
            field("encoder", opt(t_text()), doc("The encoder in use; absent while nothing is encoded.")),
            field("capture", opt(t_text()), doc("How the screen is captured.")),
            field("screens", list_of(t_text()), doc("The screens by name and size.")),
            field("health", named("Health")),
            field("problems", list_of(named("DiagnosticProblem"))),
        }));
    // Carries a code and a place but no free text, which keeps the promise made for Diagnostics: a
    // sentence could quote an address or a name, a code cannot. A new field here has to keep to
    // that too.
    defs.push_back(record(
        "DiagnosticProblem",
        doc("Something that went wrong lately, by its code, never its sentence or the values it carried."),
        {
            field("at", t_int()),
            field("part", t_text(), doc("Where: capture, encode, audio, input, server and the like.")),
            field("code", t_text(), doc("The failure's code.")),
        }));
    // The two fields cover two ways to stay out of the picture. A surface that wants the host to
    // leave it out lists its windows; one that tried by itself reports the outcome in
    // kept_out_of_picture, which is optional because the first kind has nothing to report.
    defs.push_back(record(
        "AttachSignArgs",
        doc("A surface now shows the live sign (the pill, a window): it names its windows, which the host leaves",
            " out of the picture, or says how keeping itself out of the picture went."),
        {
            field("windows", list_of(t_int()), doc("The surface's window numbers.")),
            field("kept_out_of_picture", opt(named("KeptOut")), doc("How keeping itself out of the picture went.")),
        }));
    // The permission is a named type, not free text, so a caller can only ask for one the schema
    // knows. One that does not apply on this computer is answered with absent.
    defs.push_back(record(
        "AllowArgs", doc("The argument of permissions.allow."),
        {field("which", named("Permission"), doc("The permission to ask the operating system for."))}));
    // The type is plain text and does not hold the limit of 1 to 500 characters; whoever carries
    // out the command has to check it, and out_of_range is among the errors of computer.report for
    // that.
    defs.push_back(record("ReportArgs", doc("The argument of computer.report."),
                          {field("note", t_text(), doc("The person's own short note, 1 to 500 characters."))}));
}

// Appends the types for people, marks and links: mostly arguments, with PersonRemoved, LinkRemoved
// and LinkCopied as the answers.
void people_and_links(std::vector<TypeDef>& defs) {
    // per_visit is optional because it concerns one case, a link guest being given Mouse and keys.
    // There, person.set_level has the error per_visit_needed for a caller that left it out, so the
    // owner's consent is always spelled out and never assumed.
    defs.push_back(record(
        "SetLevelArgs",
        doc("The arguments of person.set_level; rights change at once and never flip back by themselves."),
        {
            person_id(),
            field("level", named("Level"), doc("The new level.")),
            field("per_visit", opt(t_bool()),
                  doc("For a link guest and Mouse and keys: \"They can use this PC as if they sat at it. This",
                      " visit only.\"")),
        }));
    defs.push_back(record("SetPointAndDrawArgs", doc("The arguments of person.set_point_and_draw."),
                          {person_id(), field("on", t_bool(), doc("Point and draw on or off."))}));
    defs.push_back(record("SetClipboardArgs", doc("The arguments of person.set_clipboard."),
                          {person_id(), field("on", t_bool(), doc("Clipboard on or off."))}));
    // Each field is optional so that one switch can be changed alone. Absent is not the same as
    // false: leaving `drawing` out keeps it as it is, while false turns it off.
    defs.push_back(record(
        "MarksSetArgs", doc("The arguments of marks.set; any of the three may be given, and what is absent stays."),
        {
            field("drawing", opt(t_bool()), doc("Draw: the owner draws on their own screen.")),
            field("show_on_my_screen", opt(t_bool()), doc("Show on my screen.")),
            field("fade", opt(named("Fade")), doc("Drawings fade after.")),
        }));
    defs.push_back(record("PersonArgs", doc("The person a command is about (person.remove, person.invite_back)."),
                          {person_id()}));
    defs.push_back(record(
        "PersonRemoved",
        doc("The answer of person.remove: a temporary removal of this person only; the shared link stays alive."),
        {field("link_retired", t_bool()), cut_field(doc("The ids of the people disconnected."))}));
    // One text field serves two cases. The word `view` stands for the living view link, so a
    // caller need not know its id, and any other value is taken as an old link's id, or answered
    // with unknown_link when it matches none.
    defs.push_back(record("LinkRemoveArgs", doc("The argument of link.remove."),
                          {field("id", t_text(), doc("view for the living view link, else an old link's id."))}));
    defs.push_back(record("LinkRemoved",
                          doc("Who was disconnected by link.remove (the people who joined with the link)."),
                          {cut_field(doc("Their ids."))}));
    // A refusal is sent too, with `give` false, rather than by staying silent. An ask is open for
    // 30 s, as the text of person.asked says, and person.answer has the error no_ask for when
    // there is nothing to answer.
    defs.push_back(record("AnswerArgs",
                          doc("The arguments of person.answer: give, or not, what the person asked for."),
                          {
                              field("id", t_text(), doc("The person who asked.")),
                              field("give", t_bool(), doc("Give (true) or not.")),
                          }));
    defs.push_back(record("AskArgs", doc("The argument of person.ask: the person asks the owner for more."),
                          {field("want", named("AskFor"), doc("A controller, mouse and keys, or to draw."))}));
    // `made` lets the caller tell a new link from a reused one. With no living link the first copy
    // answers true, and a second copy while that link lives answers false with the same link.
    defs.push_back(record(
        "LinkCopied", doc("The answer of link.copy: the address, only here, for the caller's clipboard."),
        {
            field("address", caller_only(t_text()), doc("The view link's address.")),
            field("reach", named("ReachMode"), doc("Where the link works.")),
            field("made", t_bool(), doc("A new link was made (else the living one was reused).")),
        }));
}

// Appends the data of most moments, and the argument of computer.update_apply.
void moments_and_updates(std::vector<TypeDef>& defs) {
    // Gives the two fields that the joined, left and asked records start with. It returns a new
    // vector on each call, so a record can add its own field without touching the others. The type
    // is spelled out because a lambda cannot deduce its return type from bare braces.
    const auto id_name = [] { return std::vector<FieldDef>{field("id", t_text()), field("name", t_text())}; };
    auto joined = id_name();
    // The extra field goes in before the list is moved into the record, because after the move the
    // local vector must not be relied on. PersonJoined ends up with id, name and came_by, in that
    // order.
    joined.push_back(field("came_by", named("CameBy")));
    defs.push_back(record("PersonJoined", doc("Someone connected."), std::move(joined)));
    auto left = id_name();
    left.push_back(field("why", named("LeftWhy")));
    defs.push_back(record("PersonLeft", doc("Someone left."), std::move(left)));
    // Built with enumeration() and not plain_enum(), because some of the values need a text of
    // their own. `rejoin` is the one to handle with care: the person is expected straight back, so
    // it is not a real departure.
    defs.push_back(enumeration(
        "LeftWhy", doc("Why a person left."),
        {
            variant("left"),
            variant("removed"),
            variant("hosting_changed", doc("Cut by a hosting change.")),
            variant("idle"),
            variant("lost"),
            variant("host_ended", doc("The host program is ending; every session ends with it.")),
            variant("rejoin",
                    doc("An own device's waiting period ended while it was connected: it comes back with its full",
                        " rights by a new arrival.")),
        }));
    auto asked = id_name();
    asked.push_back(field("want", named("AskFor")));
    defs.push_back(record("PersonAsked", doc("A person asks for more."), std::move(asked)));
    defs.push_back(record("EndedByItself", doc("Everyone ended by itself."),
                          {field("why", named("EndedWhy"), doc("What ended it."))}));
    // The three values explain themselves, so the short form without a text per value is enough.
    // Use enumeration() once one of them needs explaining.
    defs.push_back(plain_enum("EndedWhy", doc("What ended Everyone."), {"restart", "sleep", "signed_out"}));
    // Comparing this instance with the one it knew tells a client that it now talks to a new
    // process. computer.restart counts as done by the same sign.
    defs.push_back(record("Restarted", doc("The host program restarted; a new instance answers."),
                          {field("instance", t_text(), doc("The new instance."))}));
    defs.push_back(record("UpdateApplyArgs", doc("The argument of computer.update_apply."),
                          {field("when", named("ApplyWhen"), doc("now or nobody_connected."))}));
    defs.push_back(record(
        "Updated", doc("The host program was updated on this computer (told once, after the new version started)."),
        {
            field("from", t_text()),
            field("to", t_text()),
            field("notes", t_text(), doc("The release's one sentence of what is new.")),
        }));
    // The length is in whole seconds here, while ClipMade gives milliseconds: the same 30 s clip
    // is 30 in this moment and 30000 in that answer.
    defs.push_back(record(
        "ClipMadeOfMyScreen", doc("Someone clipped this screen: who, how long, who can watch (told once for each clip)."),
        {field("id", t_text()), field("by", t_text()), field("length_s", t_int()), field("watch", named("ClipWatch"))}));
    // Separate from the audience in clip.share: this tells the owner who can watch a clip somebody
    // else made. `maker` covers a clip that has gone to no one but the person who made it.
    defs.push_back(enumeration("ClipWatch", doc("Who can watch a clip of this screen."),
                               {
                                   variant("maker", doc("Only the person who made it (it went to them).")),
                                   variant("link", doc("Anyone with its link.")),
                                   variant("friends", doc("The maker's friends.")),
                               }));
    defs.push_back(record(
        "RewindFirstOn", doc("Rewind was found on for the first time, and how many of the last seconds it keeps."),
        {field("length_s", t_int())}));
}

// Appends the types for Rewind and for clips, arguments first and the answers after them.
void rewind_and_clips(std::vector<TypeDef>& defs) {
    // Optional fields let a caller change the length, say, without sending the rest along. For
    // never_recorded this makes a difference between an absent list, which keeps the apps, and an
    // empty list, which names none.
    defs.push_back(record(
        "RewindSetArgs", doc("The arguments of rewind.set; any of these may be given, and absent fields stay."),
        {
            field("on", opt(t_bool()), doc("Rewind on or off.")),
            field("length_s", opt(t_int()), doc("How far back, in seconds.")),
            field("size", opt(named("Size")), doc("The clip size, one of rewind.sizes.")),
            field("before_joined", opt(named("BeforeJoined")),
                  doc("Who may see what was kept from before they joined.")),
            field("clips", opt(t_bool()), doc("Whether people watching may clip.")),
            field("never_recorded", opt(list_of(t_text())), doc("The apps never recorded.")),
        }));
    defs.push_back(record(
        "ClipsSetArgs", doc("The arguments of clips.set: where clips go."),
        {
            field("save_to_disk", opt(t_bool()), doc("\"Save clips to this PC\".")),
            field("folder", opt(t_text()),
                  doc("A folder that the shell's folder chooser returned; absent leaves the folder as it is,",
                      " empty goes back to the default.")),
        }));
    // `on` is required, as there is nothing else to change. It is one of two switches: with
    // rewind.on off and this one on, Rewind still counts as on.
    defs.push_back(record(
        "RecordArgs", doc("The argument of clip.record: keeping the last moments for the owner's own clips."),
        {field("on", t_bool(), doc("On or off."))}));
    // The record holds neither the default nor the limits: 30 is filled in by whoever carries out
    // clip.make, and its text allows 5 to 120. A value of 3 fits the type and is still
    // out_of_range.
    defs.push_back(record("ClipMakeArgs", doc("The argument of clip.make."),
                          {field("seconds", opt(t_int()),
                                 doc("How many of the last seconds to clip; 30 when absent."))}));
    defs.push_back(record(
        "ClipArgs",
        doc("A clip by id (clip.save, clip.delete, clip.remove_my_view, clip.file, clip.copy_link)."),
        {field("id", t_text(), doc("The clip's id."))}));
    // The result can start earlier than asked. With cut points at 6000 and 8000, a from_ms of 7300
    // starts the new clip at 6000; with to_ms at 12000 it runs for 6 s, above the 5 s that
    // clip.trim asks for.
    defs.push_back(record(
        "ClipTrimArgs",
        doc("The arguments of clip.trim: the part from from_ms to to_ms, in milliseconds from the clip's start,",
            " as a new clip; the start lands on the cut point at or before from_ms."),
        {
            field("id", t_text(), doc("The clip to trim.")),
            field("from_ms", t_int(), doc("Start of the part.")),
            field("to_ms", t_int(), doc("End of the part.")),
        }));
    // One command both takes and releases the hold. After a release the clip goes at its goes_at
    // again, so an editor that closes has to send `on` as false.
    defs.push_back(record("ClipHoldArgs",
                          doc("The arguments of clip.hold: keep a clip while it is open in the editor."),
                          {clip_id(), field("on", t_bool(), doc("Hold or let go."))}));
    defs.push_back(record(
        "ClipShareArgs", doc("The arguments of clip.share: make, or change, the clip's link."),
        {clip_id(),
         field("audience", named("Audience"), doc("Who can watch through the link: link, friends or private."))}));
    // The units differ inside this one record: a span of 30000000 between from_us and to_us
    // corresponds to 30000 in length_ms. The address is optional around caller_only, since the
    // owner gets none and another caller gets one meant for them alone.
    defs.push_back(record(
        "ClipMade",
        doc("The answer of clip.make and clip.trim: the clip made. A guest gets address: where to fetch the MP4,",
            " good for 5 minutes."),
        {
            field("id", t_text(), doc("The new clip's id.")),
            field("length_ms", t_int(), doc("Its length.")),
            field("from_us", t_int(), doc("Host clock microseconds of its first frame.")),
            field("to_us", t_int(), doc("Host clock microseconds of its end.")),
            field("bytes", t_int(), doc("The file's size.")),
            field("address", opt(caller_only(t_text())),
                  doc("Where to fetch the MP4; given to a caller other than the owner.")),
        }));
    defs.push_back(record(
        "ClipFile",
        doc("The answer of clip.file: an address of the clip's MP4 for the caller to play or fetch, good for 5",
            " minutes."),
        {field("address", caller_only(t_text()), doc("The address.")), field("bytes", t_int(), doc("The file's size."))}));
    // The path is ordinary text, unlike the addresses in the records around it, which are wrapped
    // in caller_only.
    defs.push_back(record("ClipSaved", doc("The answer of clip.save: where the clip was saved."),
                          {field("path", t_text(), doc("The saved file."))}));
    defs.push_back(record("ClipLinkCopied",
                          doc("The answer of clip.copy_link: the clip link's address, for the caller's clipboard only."),
                          {field("address", caller_only(t_text()), doc("The address."))}));
}

// Appends the data of person.control_moved, with its two helper records, and the data of the five
// facts.
void control_and_facts(std::vector<TypeDef>& defs) {
    // `to` is one person and `from` is a list, because control may be taken from several players
    // at once. Their earlier levels travel along in MovedFrom, so Undo can put each one back
    // without having to look up what they had before.
    defs.push_back(record(
        "ControlMoved",
        doc("One person plays at a time: control moved to to, and the people in from now watch only; the",
            " interface shows who has control now and who now watches only, with Undo."),
        {
            field("to", named("Who"), doc("The person who has control now.")),
            field("from", list_of(named("MovedFrom")), doc("The people who stopped playing.")),
        }));
    defs.push_back(record("Who", doc("Who a moment is about."), {field("id", t_text()), field("name", t_text())}));
    defs.push_back(record(
        "MovedFrom",
        doc("Someone who stopped playing when control moved, with the level they had (Undo sets it back)."),
        {field("id", t_text()), field("name", t_text()), field("level", named("Level"), doc("The level they had."))}));
    // Both edges use the same record: `active` is true when input starts and false when it has
    // stopped for long enough, so a reader simply takes over the latest value.
    defs.push_back(record("Activity", doc("A person's input is in use (the dot in their row) or idle again."),
                          {field("id", t_text()), field("active", t_bool())}));
    // All numbers are whole, so the loss is scaled to keep two decimals: 1.25 percent travels as
    // 125. A reader has to divide by 100 before showing it.
    defs.push_back(record("Stats", doc("Per-person stream numbers."),
                          {
                              field("id", t_text()),
                              field("kbps", t_int()),
                              field("loss_pct_x100", t_int()),
                              field("delay_ms", t_int()),
                          }));
    defs.push_back(record("Buffer", doc("How much of the last moments is held (Record or Rewind), while it moves."),
                          {
                              field("held_s", t_int()),
                              field("held_mb", t_int(), doc("What every ring holds now, in megabytes.")),
                          }));
    // A picture or icon larger than one datagram goes out as several facts on the lossy
    // facts track; a reader waits for every part of one `n` (or `icon`) and gives up on
    // a picture when a newer `n` arrives.
    defs.push_back(record(
        "SourcePicture",
        doc("One part of a source's small picture, a JPEG at most 320 by 180, while the list of screens and",
            " windows is open."),
        {
            field("id", t_text(), doc("The source's id in share.sources.")),
            field("n", t_int(), doc("Which picture of this source: a newer one has a larger n.")),
            field("part", t_int(), doc("This part's number, from 0.")),
            field("parts", t_int(), doc("How many parts the picture has; 0 when there is no picture now.")),
            field("bytes", t_bytes(), doc("This part of the JPEG.")),
        }));
    // There is no `n` here as in SourcePicture, because an icon is sent once per open list and no
    // newer one replaces it. The `icon` key is what holds the parts together, so windows of the
    // same app can share one icon. With parts at 3, the numbers are 0, 1 and 2, and their bytes
    // are joined in that order.
    defs.push_back(record(
        "SourceIcon",
        doc("One part of an app's icon, a PNG at most 64 by 64, sent once per open list and per participant, in",
            " parts like source.picture."),
        {
            field("icon", t_text(), doc("The key that share.sources.*.app.icon names.")),
            field("part", t_int(), doc("This part's number, from 0.")),
            field("parts", t_int(), doc("How many parts the icon has.")),
            field("bytes", t_bytes(), doc("This part of the PNG.")),
        }));
}

}  // namespace

// Collects the types of all five groups into one flat list. Nothing here looks for duplicates, so
// a type pushed by two groups would be in the list twice; give each type one home.
std::vector<TypeDef> host_command_defs() {
    std::vector<TypeDef> defs;
    // The groups only append and do not depend on each other, so their order decides just the
    // order of the types in the result.
    hosting_share_settings(defs);
    people_and_links(defs);
    moments_and_updates(defs);
    rewind_and_clips(defs);
    control_and_facts(defs);
    return defs;
}

}  // namespace brindlet_model::schema::library
