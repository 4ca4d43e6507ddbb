// The `session` domain: my sessions on other computers, as a viewer sees them. The
// joined host writes the phases `playing`, `removed` and `ended`; the viewer's mirror
// writes the others.
#include "schema/library.hpp"

namespace brindlet_model::schema {

namespace library {

// Builds the value tree first, from SessionRoot to Microphone, and then the arguments, answers and
// moment data that session_domain below refers to by name. Those strings have to match the names
// given here, and the C++ compiler compares neither side. Size, Level, AskFor, CameBy, Route and
// JoinPass are used here but defined by other functions of this library.
std::vector<TypeDef> session_defs() {
    std::vector<TypeDef> defs;
    // The key of a row is the viewer's person id on the joined computer, not an id of that
    // computer; the computer is described by the row's target.
    defs.push_back(record("SessionRoot", doc("My sessions on other computers; a guest sees exactly its own row."),
                          {field("sessions", rows_of("Session"), doc("One row per session."))}));
    // Absence carries meaning in several fields: no rewind means that the computer keeps nothing,
    // and no microphone means that this session cannot have one. controls_off and level are
    // separate, so switching input off and on again returns the viewer to the same level without a
    // new ask.
    defs.push_back(record(
        "Session", doc("My session on another computer."),
        {
            field("id", t_text(), doc("My person id there (the row's key).")),
            field("target", named("Target"), doc("Whose computer.")),
            field("phase", named("Phase"), doc("Where the session is.")),
            field("removal", opt(named("Removal")), doc("The return policy once the owner removed me.")),
            field("level", named("Level"), doc("My level there.")),
            field("controls_off", t_bool(), doc("I switched my own input off; my level is unchanged.")),
            field("may_ask", list_of(named("AskFor")),
                  doc("What I may ask the owner for: levels above mine, and point and draw where the computer",
                      " has marks; empty when my level is fixed (my own device, a squad watcher, a device in its",
                      " waiting period).")),
            field("ask", opt(named("AskFor")),
                  doc("My pending ask, as the host states it (the interface keeps no timer of its own).")),
            field("point_and_draw", t_bool(), doc("I may draw marks.")),
            field("came_by", named("CameBy"), doc("How I came (an own device gets the microphone and no ladder).")),
            field("route", opt(named("Route")), doc("How my traffic reaches the computer.")),
            field("delay_ms", opt(t_int()), doc("The delay, milliseconds.")),
            field("slow", t_bool(), doc("The host calls the connection slow.")),
            field("rewind", opt(named("SessionRewind")),
                  doc("Absent: the computer keeps nothing (no going back, no clip).")),
            field("sound", t_bool(), doc("The computer sends sound.")),
            field("clipboard", t_bool(), doc("The host lets me exchange live clipboard records.")),
            field("microphone", opt(named("Microphone")),
                  doc("Absent unless this is my own device's session on a computer that takes a microphone.")),
            field("source_size", opt(named("Size")),
                  doc("The shared source's own size in pixels (without its private title), to compare with the",
                      " decoded picture for scale.")),
        }));
    // An interface has to cope with a missing owner, but it can count on computer, which is not
    // optional.
    defs.push_back(record("Target", doc("Whose computer I joined."),
                          {
                              field("owner", opt(t_text()),
                                    doc("The owner's name to show; absent when the computer belongs to no account",
                                        " the host knows (then only the computer is named).")),
                              field("computer", t_text(), doc("The computer's name.")),
                          }));
    // Makes the field list for a variant that carries one text named code, so that denied and
    // ended below have the same shape and differ only in what their doc text says about it.
    const auto code = [](std::string doc_text) {
        return std::vector<FieldDef>{field("code", t_text(), std::move(doc_text))};
    };
    // A join runs from asking through connecting to playing, or stops at denied or timed_out; a
    // visit that was playing finishes as removed or ended. Each phase has one writing side, so the
    // joining side must not set playing itself but has to wait for the host. denied means that the
    // computer answered and refused, timed_out that no answer came in time.
    defs.push_back(enumeration(
        "Phase",
        doc("Where my session is. The host writes playing, removed and ended; the joining side writes the rest."),
        {
            variant("asking", doc("The join is out (a #ID being resolved, a pass being fetched); nothing reached the",
                                  " computer yet.")),
            variant("connecting", doc("Connecting to the computer, before its answer.")),
            variant("playing", doc("In the session.")),
            variant("denied", doc("The computer refused me at the door."),
                    code(doc("The admission refusal word as the door sent it: not_hosting, expired, not_admitted,",
                             " link_full, full, out_of_reach, too_many_failures, held_out, revoked,",
                             " device_too_new, wrong_computer, changed_identity or unsupported."))),
            variant("timed_out", doc("The computer did not answer in time.")),
            variant("removed", doc("The owner removed me.")),
            variant("ended", doc("It ended."), code(doc("Why it ended."))),
        }));
    // The time and the scope are separate conditions: once rejoin_at has passed, scope_allows can
    // still be false and keep the person out. A rejoin_at that is 60000 above the current time
    // means a wait of one minute.
    defs.push_back(
        record("Removal", doc("A removed visit's return policy; times are Unix milliseconds."),
               {
                   field("rejoin_at", t_int(), doc("When I may come back.")),
                   field("scope_allows", t_bool(), doc("Whether the computer's current scope lets me back at all.")),
                   field("invited", t_bool(), doc("Whether I was invited.")),
               }));
    // Going back needs only the presence of this record, while clipping also needs clips to be
    // true.
    defs.push_back(record("SessionRewind",
                          doc("The other computer keeps the last moments; I can go back and, with clips, clip."),
                          {
                              field("length_s", t_int(), doc("How far back, seconds.")),
                              field("clips", t_bool(), doc("I may clip.")),
                          }));
    // on and heard can differ: if the last voice arrived 1500 ms ago, on may still be true while
    // heard is false, because the limit is one second. An interface that showed on as the live
    // state would tell people they are heard when they are not.
    defs.push_back(
        record("Microphone", doc("My microphone into the other computer (only ever on my own devices' sessions)."),
               {
                   field("on", t_bool(), doc("The computer plays my voice (I turned it on and it took it).")),
                   field("problem", opt(t_text()),
                         doc("Why my voice is not heard there now: talk_through_off (the owner's switch on that",
                             " computer), or the computer's own problem no_device, device_gone, would_loop, clock_off,",
                             " rates_differ or failed.")),
                   field("heard", t_bool(),
                         doc("My voice reaches the device there now: a voice arrived within the last second, a device",
                             " is open and there is no problem; the microphone shows as on only while this is true.")),
               }));

    // Both fields are optional in the shape, so the rule that exactly one is given is not
    // expressed by the types; whoever handles the command has to check for none and for both.
    defs.push_back(
        record("JoinArgs", doc("The arguments of session.join: exactly one of the two fields is given."),
               {
                   field("text", opt(t_text()), doc("What was pasted into the Join field: a link or a #ID.")),
                   field("invite", opt(t_text()), doc("The id of an invite I was sent.")),
               }));
    // The target decides which optional field is filled: neither for a link, pass for a friend's
    // computer or a computer invite, squad for a squad invite. The pass is meant for this one
    // attempt, so a later join has to be prepared again.
    defs.push_back(record(
        "JoinPrepared",
        doc("The answer of session.join: what will be asked, and whether this device has met that computer",
            " before. A link carries its own token: its answer has neither pass nor squad."),
        {
            field("target", named("JoinTarget"), doc("Whom the join asks.")),
            field("first_time", t_bool(), doc("This device has not met that computer before.")),
            field("pass", opt(named("JoinPass")),
                  doc("For a friend's computer and a computer invite: the pass the server gave for this attempt,",
                      " used at once and never kept.")),
            field("squad", opt(t_text()),
                  doc("For a squad invite: the squad I am a member of now (its window opens).")),
        }));
    // Only link brings everything needed to find the computer: door, id and the identity to
    // expect. friend and invite carry just an id, which has to be resolved before there is a
    // computer to connect to.
    defs.push_back(enumeration(
        "JoinTarget", doc("Whom session.join would ask."),
        {
            variant("link", doc("A computer's link: its door, its id and the identity it was made for."),
                    {field("door", t_text()), field("id", t_text()), field("pin", t_text())}),
            variant("friend", doc("A friend's #ID: their hosting computer."), {field("id", t_text())}),
            variant("invite",
                    doc("An invite I was sent (one of social.invites): to a computer (a pass) or to a squad",
                        " (membership)."),
                    {field("id", t_text())}),
        }));
    // true switches the input off here, the opposite sense of the on field in SetMicrophoneArgs
    // just below, so the two must not be handled alike.
    defs.push_back(record("SetControlsArgs", doc("The arguments of session.set_controls."),
                          {field("off", t_bool(), doc("Switch my own input off (true) or on again."))}));
    defs.push_back(
        record("SetMicrophoneArgs", doc("The arguments of session.set_microphone."), {field("on", t_bool())}));
    // The level is given even when the answered ask was about something else, such as drawing, so
    // it may be the same as before.
    defs.push_back(record("SessionAccepted",
                          doc("The owner gave me more (an ask answered, or a level raised): my level now."),
                          {field("level", named("Level"))}));
    // want repeats what was refused, so the interface can name it without having remembered the
    // ask.
    defs.push_back(
        record("SessionDenied", doc("The owner did not give what I asked for."), {field("want", named("AskFor"))}));
    defs.push_back(record("SessionControlMoved",
                          doc("One person plays at a time: control moved to someone else; I only watch now."),
                          {field("to", t_text(), doc("The name of who has control now."))}));
    // The empty list makes a record without fields; when and whether the person may return is in
    // the session row's removal.
    defs.push_back(record("SessionRemoved", doc("The owner removed me."), {}));
    defs.push_back(record("SessionEnded", doc("The session ended."), {field("code", t_text(), doc("Why it ended."))}));
    // Belongs to the command device.enter_code, which is not among the commands of session_domain
    // below. One text takes either form: a whole link, or the #ID, one blank and the code.
    defs.push_back(record("EnterCodeArgs",
                          doc("device.enter_code: a device code or device link, typed or pasted: the link as it",
                              " was pasted or opened, or the #ID and the code as typed on the other device's",
                              " screen, separated by one blank."),
                          {field("text", t_text())}));
    return defs;
}

}  // namespace library

// Fills in the domain's description field by field. Types, commands and the ability are tied
// together by strings alone, so a rename has to be made at both ends.
DomainSpec session_domain() {
    DomainSpec domain;
    domain.name = "session";
    domain.title = "the host I joined (mirrored by my Player or page)";
    domain.description =
        doc("My session on another computer: whose computer, the phase, my level and whether my own input is",
            " off, what I may ask for and a pending ask, route and delay, the last moments, sound, the",
            " microphone on my own devices. A guest is served exactly its own row.");
    // Has to be the name of the record that session_defs puts first, since the whole value of the
    // domain hangs from it.
    domain.root = "SessionRoot";
    domain.version = 1;
    // Each entry gives the command's name, its text, the argument type, the answer type and the
    // words it can refuse with. Only session.set_microphone adds a last argument, the ability it
    // belongs to. session.join only prepares: its answer says whom the join would ask, and the
    // phases of the row tell how the join itself goes.
    domain.commands = {
        session_command(
            "session.join",
            doc("Prepares a join from pasted text or an invite. A device link, a device code, a squad",
                " link or a clip link is refused as pairing input and never joins; a link is answered",
                " at once, a friend's #ID or an invite with the pass the server gives."),
            "JoinArgs", "JoinPrepared",
            {"not_a_link", "pairing_input", "changed_identity", "no_account", "that_is_you", "unknown_friend",
             "nothing_open", "unknown_computer", "unknown_invite", "offline", "needs_everyone", "full", "control_wait",
             "no_server", "signed_out", "rate_limited", "server"}),
        session_command("session.leave",
                        doc("Leave: my visit ends (my row records that I left, then the session closes)."), "NoArgs",
                        "Done", {"unknown_person"}),
        session_command("session.set_controls",
                        doc("Switch my own input off or on again; my level is unchanged and the owner sees that my",
                            " controls are off."),
                        "SetControlsArgs", "Done", {"unknown_person"}),
        session_command("session.set_microphone",
                        doc("Send my microphone to my own computer, or stop; refused for anyone but the owner's",
                            " own device, during a device's waiting period, and where the owner switched Talk",
                            " through this PC off."),
                        "SetMicrophoneArgs", "Done",
                        {"unknown_person", "own_devices_only", "device_too_new", "talk_through_off"}, "microphone"),
    };
    // Each moment names the record with its data, defined above in session_defs. removed and ended
    // are told before the session closes, because afterwards there would be no session to tell
    // them through.
    domain.moments = {
        moment("session.accepted", doc("The owner gave me more; the interface says the owner gave me the new level."),
               "SessionAccepted"),
        moment("session.denied", doc("The owner did not give what I asked for."), "SessionDenied"),
        moment("session.control_moved", doc("Control moved to someone else; I only watch."), "SessionControlMoved"),
        moment("session.removed", doc("The owner removed me (told before the session closes)."), "SessionRemoved"),
        moment("session.ended", doc("The host ended my session (told before it closes)."), "SessionEnded"),
    };
    // The tie is written from both sides: the ability lists session.set_microphone, and that
    // command names microphone. Changing one side alone would leave the two in disagreement.
    domain.abilities = {
        AbilitySpec{"microphone",
                    doc("The computer takes my microphone (on my own devices only)."),
                    {},
                    {"session.set_microphone"}},
    };
    return domain;
}

}  // namespace brindlet_model::schema
