// The types of the `social` domain: the server's account world as this computer sees
// it, the arguments and answers of its commands and the data of its moments, and the
// small types the other domains share with it (a pass and how to reach the host with
// it, who can watch a clip, where links work).
#include "schema/library.hpp"

namespace brindlet_model::schema::library {

namespace {

/// A proof field of a command a window of the app sends without one.
FieldDef proof_field() {
    // DeviceRemoveArgs, ProofArgs and AccountDeleteArgs take their proof from here.
    // FriendDefaultArgs and DeviceAnswerLinkArgs spell out a proof field of their own, the first
    // with another doc and the second with none, so a change here does not reach those two.
    return field("proof", opt(named("Proof")),
                 doc("Absent from a window of the app (the host's mirror signs with its sign-in's key);",
                     " a browser sends its own."));
}

// Appends SocialRoot and the types it leads to, mostly a parent before the types it names. The
// types are tied together by the text passed to named and rows_of, which the C++ compiler does not
// check, so a rename has to be made at the definition and at each reference. Scope and Level come
// from shared_defs; the other names used in here are defined in here.
void value_tree(std::vector<TypeDef>& defs) {
    // Each type used with rows_of, here and in the nested records, starts with a text id field, so
    // a row can be told apart from its neighbours by id. Keep that when adding a row type. Door
    // has no id and is used with list_of instead.
    defs.push_back(
        record("SocialRoot",
               doc("The social domain's root: everything the server knows about me and the people I",
                   " play with; the server pushes it."),
               {
                   field("me", named("Me")),
                   field("friends", rows_of("Friend")),
                   field("requests", named("Requests")),
                   field("invites", rows_of("Invite")),
                   field("squads", rows_of("Squad")),
                   field("asks", rows_of("SquadAsk"), doc("My pending asks to join squads through their links.")),
                   field("devices", rows_of("Device")),
                   field("link_requests", rows_of("LinkRequest"),
                         doc("Devices waiting for one of my sign-ins to let them in.")),
                   field("computers", rows_of("MyComputer")),
                   field("recovery", named("Recovery")),
                   field("revocations", rows_of("Revocation")),
                   field("pass_keys", rows_of("PassKey"), doc("The keys my hosts verify passes with.")),
               }));
    // The id is text although it is made of digits, and so are Friend.id and Someone.id, so the
    // three compare directly without turning any of them into a number.
    defs.push_back(record("Me", doc("Me: my #ID (what friends add me with) and my name (what friends call me)."),
                          {
                              field("id", t_text()),
                              field("name", t_text()),
                              field("since", t_int(), doc("When the account was made (ms).")),
                              field("device", named("ThisDevice")),
                          }));
    // The two times are independent. With control_after at 1000 and new_until at 5000, a sign-in
    // at time 3000 may control a computer but may not yet remove a device. Device carries the same
    // two fields, so this sign-in's limits appear both here and in its row of devices, and a
    // change to one type usually belongs in the other.
    defs.push_back(record(
        "ThisDevice",
        doc("The limits of this sign-in while its device is new: removing devices, new codes",
            " and more access for friends unlock later."),
        {
            field("id", t_text(), doc("The sign-in's id, its device key: the row of devices whose current is true.")),
            field("name", t_text()),
            field("new_until", opt(t_int()),
                  doc("Removing devices, making new recovery codes, deleting the account and",
                      " signing others out unlock at this time.")),
            field("control_after", opt(t_int()), doc("Controlling a computer unlocks at this time.")),
        }));
    defs.push_back(record("Friend", doc("A friend."),
                          {
                              field("id", t_text(), doc("Their #ID digits (also the seed of their drawn face).")),
                              field("name", t_text()),
                              field("online", t_bool(), doc("Their app is running somewhere.")),
                              field("since", t_int(), doc("Friends since (ms).")),
                              field("hosting", rows_of("FriendComputer"),
                                    doc("Their computers open to me now; empty when they are not hosting.")),
                              field("default_level", named("Level"),
                                    doc("Their default permissions: the level they get when they join any of my",
                                        " computers. A host reads it when they arrive and reads an unknown value",
                                        " as watch only. Account-wide; the server only stores and pushes it.")),
                              field("point_and_draw", t_bool(), doc("Whether they may point and draw by default.")),
                          }));
    // Smaller than MyComputer: it has no scope and no online field, because being listed under a
    // friend already means the computer is open to me now.
    defs.push_back(record("FriendComputer", doc("A computer a friend has open to me now (its hosting is at Everyone)."),
                          {
                              field("id", t_text()),
                              field("name", t_text()),
                              field("sharing", t_bool(), doc("Something is shared (a screen or a window).")),
                              field("playing", opt(named("Playing")),
                                    doc("The game or app it plays; absent: the computer's name is shown instead.")),
                          }));
    // Wherever this record is used the field is optional, so a reader has to handle a computer
    // that reports nothing. Inside it the title is required and the key is not: show the title and
    // treat the key as an extra. In the doc's example the key divides at the colon into the word
    // steam and the number 1145350.
    defs.push_back(record("Playing",
                          doc("What a computer is playing, as its owner's app reports it; reported only while",
                              " the owner lets the app show it."),
                          {
                              field("title", t_text(), doc("The game's or app's title.")),
                              field("key", opt(t_text()),
                                    doc("Its store key, when known: the store's word, a colon and the store's",
                                        " number for it (steam:1145350).")),
                          }));
    // The two directions have different row types: an incoming row names the sender in from, an
    // outgoing row names the receiver in to. Code that handles both lists must pick the field by
    // direction.
    defs.push_back(record("Requests", doc("Friend requests both ways."),
                          {
                              field("incoming", rows_of("FriendRequest")),
                              field("outgoing", rows_of("SentRequest")),
                          }));
    // There are two ids in a row: id belongs to the request, and from.id is the #ID of the person
    // who sent it. Mixing them up would still pass as text, since both have the same type.
    defs.push_back(record("FriendRequest", doc("A friend request to me, to accept or decline."),
                          {field("id", t_text()), field("from", named("Someone")), field("at", t_int())}));
    // The short form of a person for places that need an identity and a name but none of the
    // friendship fields of Friend. It also fits people who are not friends, such as someone asking
    // to join a squad.
    defs.push_back(record("Someone", doc("A person by account: #ID digits and the name friends see."),
                          {field("id", t_text()), field("name", t_text())}));
    defs.push_back(record("SentRequest", doc("A friend request I sent that is not answered yet."),
                          {field("id", t_text()), field("to", named("Someone")), field("at", t_int())}));
    // The row holds its end but not its start, so the time left comes from expires_at alone. Ten
    // minutes are 600,000 ms: an invite made at 1,000,000 would end at 1,600,000.
    defs.push_back(record("Invite", doc("An invite to join someone now: a join notice that lasts 10 minutes."),
                          {
                              field("id", t_text()),
                              field("from", named("Someone")),
                              field("target", named("InviteTarget")),
                              field("expires_at", t_int()),
                          }));
    // A lambda and not one shared vector, so each call hands out its own list of fields. Three
    // InviteTarget variants, ComputerRef and SquadRef are built from it, so a field added here
    // appears in all five places. Someone and DeviceNamed have the same two fields but do not use
    // it.
    const auto id_and_name = [] { return std::vector<FieldDef>{field("id", t_text()), field("name", t_text())}; };
    // The three variants carry the same fields, so the variant is what tells which kind of thing
    // the id names. An id taken out of the target without its variant is ambiguous.
    defs.push_back(enumeration("InviteTarget", doc("Where an invite leads."),
                               {
                                   variant("computer", doc("A friend's computer."), id_and_name()),
                                   variant("squad", doc("A squad."), id_and_name()),
                                   variant("room", doc("A browser room (a share from a browser)."), id_and_name()),
                               }));
    // The link itself is not a field here, so it does not travel with the pushed value; it comes
    // separately in SquadLink. Members, shares and open requests are nested rows, so one squad
    // holds what a squad window needs to draw.
    defs.push_back(
        record("Squad", doc("A squad: a named group that stays, with one link (copied, never shown)."),
               {
                   field("id", t_text()),
                   field("name", t_text()),
                   field("creator", named("Someone")),
                   field("mine", named("SquadRole")),
                   field("members", rows_of("Member")),
                   field("shares", rows_of("SquadShare")),
                   field("requests", rows_of("SquadRequest")),
                   field("link_reset_at", opt(t_int()), doc("When the creator last reset the link; absent: never.")),
                   field("since", t_int()),
               }));
    // This role decides which actions fit me. Removing a member and resetting the link belong to
    // the creator, while answering a SquadRequest is open to any member unless its was_removed is
    // true.
    defs.push_back(
        enumeration("SquadRole", doc("My place in a squad."),
                    {
                        variant("creator", doc("I made the squad: I may remove members and reset the link.")),
                        variant("member"),
                    }));
    // The here field is about the squad window, which SquadHereArgs reports open or closed, and
    // not about whether the person's app is running. A missing let_in_by marks the creator and is
    // not an error.
    defs.push_back(
        record("Member", doc("A squad member (at most 8 in a squad)."),
               {
                   field("id", t_text()),
                   field("name", t_text()),
                   field("here", t_bool(), doc("The squad window is open on their side.")),
                   field("let_in_by", opt(named("Someone")), doc("Who let them in; absent for the squad's creator.")),
                   field("since", t_int(), doc("Member since (ms).")),
               }));
    // Because the id is the sharer's #ID, it equals who.id, and a second share by the same member
    // would have the same id. SquadWatchArgs and SquadClipArgs name a share by this id. Keep an
    // absent online apart from false: a browser share has neither computer nor online, while a
    // shared computer that cannot be reached has its computer and online set to false.
    defs.push_back(
        record("SquadShare", doc("A share in a squad (at most 5, one per member); id is the sharer's #ID."),
               {
                   field("id", t_text()),
                   field("who", named("Someone")),
                   field("computer", opt(named("ComputerRef")),
                         doc("The computer shared; absent for a share from a browser.")),
                   field("since", t_int()),
                   field("online", opt(t_bool()), doc("The computer is reachable; absent for a browser share.")),
                   field("playing", opt(named("Playing")),
                         doc("What the shared computer plays; absent: the computer's name is shown.")),
               }));
    defs.push_back(record("ComputerRef", doc("A computer by id and name."), id_and_name()));
    // SquadAnswerArgs answers this row. Check was_removed before offering the accept action,
    // because a plain member may not let such a person back in even though members may normally
    // answer.
    defs.push_back(record("SquadRequest", doc("Someone asks to join the squad; any member may accept or decline."),
                          {
                              field("id", t_text()),
                              field("from", named("Someone")),
                              field("at", t_int()),
                              field("expires_at", t_int()),
                              field("was_removed", t_bool(),
                                    doc("The creator removed them before: only the creator may let them back in.")),
                          }));
    // The asker's side of a SquadRequest: it names the squad where that one names the person. How
    // the ask ended comes in SquadAnswered, which can say let_in, turned_away or expired.
    defs.push_back(record("SquadAsk", doc("My ask to join a squad through its link, not answered yet."),
                          {
                              field("id", t_text()),
                              field("squad", named("SquadRef")),
                              field("at", t_int()),
                              field("expires_at", t_int()),
                          }));
    defs.push_back(record("SquadRef", doc("A squad by id and name."), id_and_name()));
    // A row can outlast its sessions: sessions at 0 means signed out, yet the sign-in is still
    // listed, and taking it off the account is a separate command. Join the row to a computer
    // through the computer field and not by name, since two machines can have equal names.
    // confirmed_by is a name as it was at that time, so it cannot be used to look up another row.
    defs.push_back(record(
        "Device",
        doc("One of my sign-ins (an install of the app or a browser); never merged with my", " computers by name."),
        {
            field("id", t_text(), doc("Its device key, in canonical form.")),
            field("name", t_text()),
            field("kind", named("DeviceKind")),
            field("platform", opt(t_text()), doc("One of macos, windows, linux, ios, android, when known.")),
            field("current", t_bool(), doc("True on the row of this sign-in, the one me.device names.")),
            field("added_at", t_int()),
            field("last_active", opt(t_int()), doc("When it was last active, to 5 minutes.")),
            field("sessions", t_int(), doc("Its open sessions; 0: it is signed out.")),
            field("new_until", opt(t_int()), doc("It counts as new until then.")),
            field("control_after", opt(t_int()), doc("It may control computers from then on.")),
            field("confirmed_by", opt(t_text()), doc("The name, at that time, of the device that let it in.")),
            field("computer", opt(t_text()), doc("The computer on the same machine, when that machine hosts.")),
        }));
    defs.push_back(enumeration("DeviceKind", doc("What a sign-in is."),
                               {variant("app", doc("The brindlet app.")), variant("web", doc("A browser."))}));
    // Each pair is one text here, but the answer takes two texts. If words holds "maple river",
    // "stone lamp" and "cloud piano" and the waiting device shows the second pair, the answer's
    // words are "stone" and "lamp". The name comes from the waiting device itself, so it does not
    // prove which device is asking; matching the pair does that. The order of the pairs is random,
    // so their position must not be given a meaning.
    defs.push_back(record("LinkRequest",
                          doc("A device that entered my link code and waits for one of my sign-ins to let it in;",
                              " I pick its two words."),
                          {
                              field("id", t_text()),
                              field("name", t_text(), doc("Its name, as the waiting device gives it.")),
                              field("kind", named("DeviceKind")),
                              field("platform", opt(t_text())),
                              field("browser", opt(t_text()), doc("The browser, for a browser sign-in.")),
                              field("at", t_int()),
                              field("expires_at", t_int()),
                              field("words", list_of(t_text()),
                                    doc("Three pairs to choose from, each pair two words in one text, in random",
                                        " order: one is the pair the waiting device shows, the other two are decoys",
                                        " from the same word list. The answer is device.answer_link with the pair",
                                        " picked; another pair refuses the device.")),
                          }));
    // The scope is optional here but required in PresenceSetArgs, so an absent value means there
    // is no report to go by. Show that as unknown: reading it as everyone would claim the computer
    // is open when nobody said so.
    defs.push_back(record("MyComputer", doc("One of my computers, as the devices place shows it."),
                          {
                              field("id", t_text()),
                              field("name", t_text()),
                              field("online", t_bool()),
                              field("scope", opt(named("Scope")),
                                    doc("Who can connect, as its app reports it; absent when the app does not say",
                                        " (never taken as everyone).")),
                              field("sharing", t_bool()),
                              field("playing", opt(named("Playing"))),
                              field("relay", opt(t_text()),
                                    doc("The relay this computer's host attaches to and through which participants",
                                        " reach it when they are away; absent while the server runs no relay.",
                                        " The host reads its own row for it.")),
                          }));
    // Holds counts and no codes, so it can be part of the pushed value. With total 10 and left 7,
    // three codes of the current set are gone. The codes themselves appear in RecoveryCodes when a
    // new set is made.
    defs.push_back(record("Recovery", doc("My recovery codes: how many are left of how many."),
                          {
                              field("left", t_int()),
                              field("total", t_int()),
                              field("made_at", opt(t_int()), doc("When the current set was made.")),
                          }));
    // The cut is by issue time. With at 5000, a pass issued at 4000 no longer admits, while one
    // issued at 6000 is untouched by this row, so someone who is let in again can use a new pass.
    // A join pass is good for at most 2 minutes, so those issued before the cut have run out long
    // before the row's 24 hours are over.
    defs.push_back(
        record("Revocation",
               doc("For my computers' hosts: passes issued before at for this person or device no",
                   " longer admit, and their live visits end. Kept 24 hours."),
               {
                   field("id", t_text()),
                   field("what", named("Revoked")),
                   field("who", t_text(), doc("The account (a person or a squad member) or the device key.")),
                   field("squad", opt(t_text()), doc("The squad, for a squad member.")),
                   field("at", t_int()),
               }));
    // Read this before who and squad. For person, who is an account; for device, it is a device
    // key; for squad_member, it is an account and squad says which squad. The last case is the
    // narrow one: it ends the passes for that squad and says nothing about passes the same person
    // has as a friend.
    defs.push_back(
        enumeration("Revoked", doc("What a revocation ends."),
                    {
                        variant("person", doc("A person: a friendship ended or the account went away.")),
                        variant("device", doc("One of my sign-ins was removed.")),
                        variant("squad_member", doc("A person left a squad: their passes for that squad end.")),
                    }));
    // These are rows so that more than one key can be known at a time; a host picks the key by the
    // id the pass names. A verifying key can check signatures but cannot make them, so pushing it
    // to hosts does not let them issue passes. An Ed25519 verifying key is 32 bytes, which is 43
    // base64url characters without padding.
    defs.push_back(record("PassKey",
                          doc("A key the server signs passes with; my hosts verify passes with it, offline."),
                          {
                              field("id", t_text(), doc("The key id that passes name in their claims' key.")),
                              field("key", t_text(), doc("The Ed25519 verifying key, base64url.")),
                          }));
}

// Appends the chain from JoinPass through Rendezvous to Door and its two enumerations, then
// Audience and ReachMode, which stand alone. JoinPass also names ComputerRef and Someone from
// value_tree, so this group does not resolve by itself.
void shared_with_other_domains(std::vector<TypeDef>& defs) {
    // The pass is for one attempt, so another try needs a new one and a stored pass is of little
    // use: two minutes are 120,000 ms. Of its fields, only the pass itself is wrapped in
    // caller_only, as the link, code, clip address and recovery code fields are in the command
    // answers.
    defs.push_back(record("JoinPass",
                          doc("A signed pass for one join attempt, good for at most 2 minutes, and where to use it."),
                          {
                              field("pass", caller_only(t_text())),
                              field("computer", named("ComputerRef")),
                              field("owner", named("Someone")),
                              field("expires_at", t_int()),
                              field("reach", named("Rendezvous")),
                          }));
    // The order of doors carries meaning, so sorting or regrouping the list changes which address
    // is tried first. With two doors and a relay the participant tries the first door, the second
    // door and then the relay. With no doors the relay is the one way left, and it can be absent
    // too.
    defs.push_back(record(
        "Rendezvous",
        doc("How a participant finds a host: its doors in order, direct first, then the relay", " when there is one."),
        {
            field("doors", list_of(named("Door"))),
            field("relay", opt(t_text()), doc("The relay's address for this computer; absent until the relay runs.")),
        }));
    // The same record is reported by a host in PresenceSetArgs and handed to a participant in
    // Rendezvous, so a field added here affects both ends. The hash is over the DER bytes: hashing
    // the PEM text of the same certificate gives another value and the pin would not match.
    // SHA-256 is 32 bytes, so the hex text has 64 characters.
    defs.push_back(record("Door", doc("One direct address of a host; the participant tries these before the relay."),
                          {
                              field("kind", named("DoorKind")),
                              field("protocol", named("DoorProtocol")),
                              field("host", t_text()),
                              field("port", t_int()),
                              field("cert_sha256", t_text(), doc("The certificate to pin: hex SHA-256 of its DER.")),
                          }));
    // Says where the address can be reached from, independently of DoorProtocol. One host on one
    // network can have two doors of kind lan, one for each protocol.
    defs.push_back(enumeration("DoorKind", doc("How a host can be reached directly."),
                               {
                                   variant("lan", doc("The same network.")),
                                   variant("tailscale"),
                                   variant("internet", doc("From the internet, through a mapped port.")),
                               }));
    // A participant has to pass over doors it cannot speak to: a web page cannot open a plain QUIC
    // connection, so a host that offers only quic doors has no direct door for a browser.
    defs.push_back(
        enumeration("DoorProtocol", doc("Which protocol binding a door speaks."),
                    {
                        variant("quic", doc("The media stream protocol over QUIC (the Player).")),
                        variant("webtransport", doc("The media stream protocol over WebTransport (browsers).")),
                    }));
    // Listed from the widest audience to the narrowest. SquadClipArgs requires a value, so the
    // caller has to state who can watch and no default is implied.
    defs.push_back(enumeration("Audience", doc("Who can watch a clip's link."),
                               {
                                   variant("link", doc("Anyone with the link.")),
                                   variant("friends", doc("My friends, signed in.")),
                                   variant("private", doc("Only me.")),
                               }));
    // PresenceSetArgs carries this as optional for older hosts. An absent value therefore means
    // the host did not say, which differs from nowhere, where links are refused.
    defs.push_back(enumeration("ReachMode", doc("Where links work."),
                               {
                                   variant("anywhere", doc("From the internet too.")),
                                   variant("this_network", doc("Only on the owner's own network.")),
                                   variant("nowhere", doc("Links are refused.")),
                               }));
}

// Appends the argument and answer records of the commands. Nothing here ties a record to its
// command: the command names stand in the doc texts, so they have to be kept right by hand when a
// command is renamed. NoArgs and Done from shared_defs serve commands with nothing to send or to
// return.
void command_types(std::vector<TypeDef>& defs) {
    // The record does not say what kind of thing the id belongs to; the command that takes it
    // decides that, and a wrong kind of id still has the right type.
    defs.push_back(record("IdArgs", doc("A thing by its id."), {field("id", t_text())}));
    // Has the shape of IdArgs but a looser rule for its text: #1234 and 1234 mean the same person.
    // Friend.id holds digits alone, so drop a leading # before comparing the two.
    defs.push_back(record("FriendRequestArgs", doc("friend.request: a #ID, with or without its leading #."),
                          {field("id", t_text())}));
    defs.push_back(
        record("FriendRequested",
               doc("What friend.request did: sent, or we are friends now because they had asked me", " already."),
               {field("now_friends", t_bool())}));
    defs.push_back(record("FriendAnswerArgs", doc("friend.answer: accept or decline an incoming request."),
                          {field("id", t_text()), field("accept", t_bool())}));
    // Both level and point_and_draw are required, so a caller that changes one must send the
    // current value of the other or it overwrites it. Going from mouse_and_keys down to controller
    // needs no proof; going from controller up to mouse_and_keys does, and so the field is
    // optional.
    defs.push_back(record(
        "FriendDefaultArgs",
        doc("friend.set_default: a friend's default permissions; raising them needs a sign-in",
            " past its waiting time."),
        {
            field("id", t_text()),
            field("level", named("Level")),
            field("point_and_draw", t_bool()),
            field("proof", opt(named("Proof")),
                  doc("Needed only to raise a level: a fresh account.challenge nonce signed for", " this action.")),
        }));
    defs.push_back(
        record("JoinComputerArgs", doc("friend.join and device.connect: a computer."), {field("computer", t_text())}));
    // The record cannot express that exactly one target is given: both fields are optional, so a
    // value with neither or with both still fits the type. The caller has to fill one and leave
    // the other absent.
    defs.push_back(record(
        "InviteSendArgs",
        doc("invite.send: a 10-minute join notice to a friend, for one of my computers or a", " squad (exactly one)."),
        {field("friend", t_text()), field("computer", opt(t_text())), field("squad", opt(t_text()))}));
    defs.push_back(
        record("InviteSent", doc("What invite.send made."), {field("id", t_text()), field("expires_at", t_int())}));
    // The two fields match the kinds of target InviteSendArgs can name: a computer gives a pass, a
    // squad gives the squad's id. Test which one is present before using either.
    defs.push_back(record("InviteJoined", doc("What invite.join did: a pass to a computer, or membership of a squad."),
                          {
                              field("pass", opt(named("JoinPass"))),
                              field("squad", opt(t_text()), doc("The squad I am now a member of.")),
                          }));
    defs.push_back(record("SquadMakeArgs", doc("Arguments of squad.make."), {field("name", t_text())}));
    defs.push_back(record("SquadMade", doc("What squad.make made."), {field("id", t_text())}));
    // The id is the squad's and computer is the thing shared. The condition refers to the everyone
    // variant of Scope; a MyComputer row whose scope is absent does not show that it is met.
    defs.push_back(
        record("SquadShareArgs",
               doc("squad.share: one of my computers shared into a squad (its hosting must be at", " Everyone)."),
               {field("id", t_text()), field("computer", t_text())}));
    // The id is the squad's, and share is a SquadShare id, which is the sharer's #ID and not the
    // id of their computer.
    defs.push_back(record("SquadWatchArgs", doc("squad.watch: a share of a squad."),
                          {field("id", t_text()), field("share", t_text())}));
    defs.push_back(record("SquadHereArgs", doc("squad.here: the squad window is open, or closed, on this side."),
                          {field("id", t_text()), field("here", t_bool())}));
    // The id is the squad's and request is the id of one of its open requests, so both are needed
    // to find the ask. With let_in false the asker's side sees turned_away.
    defs.push_back(record("SquadAnswerArgs", doc("squad.answer: accept or decline someone's ask to join."),
                          {field("id", t_text()), field("request", t_text()), field("let_in", t_bool())}));
    // Removal has a lasting effect: if the same person asks again, their SquadRequest has
    // was_removed set, and then the creator alone may let them in.
    defs.push_back(record("SquadRemoveArgs", doc("squad.remove: the creator removes a member."),
                          {field("id", t_text()), field("member", t_text())}));
    defs.push_back(record("SquadLink", doc("The squad's link, for the caller's clipboard only."),
                          {field("link", caller_only(t_text()))}));
    defs.push_back(
        record("SquadRenameArgs", doc("Arguments of squad.rename."), {field("id", t_text()), field("name", t_text())}));
    // The caller passes the address whole and does not cut out the code. For an address whose path
    // is /s/abc, the code is abc.
    defs.push_back(record(
        "SquadLinkArgs",
        doc("A squad's link as pasted or opened: an address on the server whose path is /s/", " and the link's code."),
        {field("link", t_text())}));
    defs.push_back(record("SquadLinkInfo", doc("What a squad's link leads to."),
                          {
                              field("name", t_text()),
                              field("members", t_int()),
                              field("squad", opt(t_text()), doc("The squad's id, when I am a member.")),
                              field("removed_by", opt(named("Someone")),
                                    doc("The creator removed me before; only their invite lets me back in.")),
                          }));
    defs.push_back(
        record("SquadJoined",
               doc("What squad.join_link did: I am a member (squad), or my ask waits (ask, listed in", " asks)."),
               {
                   field("squad", opt(t_text())),
                   field("ask", opt(t_text())),
                   field("retry_at", opt(t_int()), doc("Turned away lately: I may ask again after this time (ms).")),
               }));
    // One range in server time keeps the views on the same moment. For from_ms 10,000 and to_ms
    // 25,000, a computer whose clock runs 200 ms ahead of the server cuts 10,200 to 25,200 on its
    // own clock. If the range were in one computer's clock, the others would cut a different
    // stretch.
    defs.push_back(record("SquadClipArgs",
                          doc("squad.clip: one clip of the same moment from several views of a squad. from_ms and",
                              " to_ms are server time (each sharing computer maps them to its own clock through",
                              " its share's server-clock offset); shares are the views to include, by share id."),
                          {
                              field("squad", t_text()),
                              field("shares", list_of(t_text())),
                              field("from_ms", t_int()),
                              field("to_ms", t_int()),
                              field("audience", named("Audience")),
                          }));
    // There is one id and one address however many views were asked for, and the link exists
    // before the views have arrived. A part can still be uploading in this answer, so having the
    // url does not mean that each view can be played.
    defs.push_back(record("SquadClipMade",
                          doc("What squad.clip made: one clip id and its link; each view's part follows in parts."),
                          {
                              field("id", t_text()),
                              field("url", caller_only(t_text())),
                              field("expires_at", t_int()),
                              field("parts", list_of(named("SquadClipPart"))),
                          }));
    defs.push_back(record("SquadClipPart", doc("One view in a squad clip, by its share id."),
                          {
                              field("id", t_text()),
                              field("name", t_text(), doc("Whose screen it shows.")),
                              field("state", named("SquadClipPartState")),
                          }));
    // The state is kept for each part, so one view can fail while another is ready. Of these
    // states, uploading is the one that means work is still going on; not_recording, clips_off and
    // cannot_share each name a different reason why a computer gives no view.
    defs.push_back(
        enumeration("SquadClipPartState", doc("Where one view of a squad clip stands."),
                    {
                        variant("uploading", doc("Its computer is cutting or sending it.")),
                        variant("ready"),
                        variant("not_recording", doc("That computer keeps nothing (rewind and recording are off).")),
                        variant("clips_off", doc("That computer does not let people clip.")),
                        variant("cannot_share", doc("That computer cannot reach the server or may not make links.")),
                        variant("removed", doc("The screen's owner removed their view.")),
                        variant("failed"),
                    }));
    defs.push_back(record("DeviceRenameArgs", doc("Arguments of device.rename."),
                          {field("id", t_text()), field("name", t_text())}));
    // The proof is not the only condition: the sign-in that asks must also be past its own
    // new_until. On the removed side the sign-in ends with device_removed.
    defs.push_back(record("DeviceRemoveArgs",
                          doc("device.remove: the sign-in is signed out and can no longer use my computers."),
                          {field("id", t_text()), proof_field()}));
    // The order is fixed: get a nonce from account.challenge, sign it for the one action with the
    // device key, then send nonce and signature together with the command. Since the signature is
    // for a named action, a proof made for one action does not serve another.
    defs.push_back(record("Proof",
                          doc("A step-up proof: a fresh account.challenge nonce signed for the action with this",
                              " sign-in's device key."),
                          {field("nonce", t_text()), field("signature", t_text())}));
    defs.push_back(record("ProofArgs", doc("Arguments of a command that needs only a proof."), {proof_field()}));
    defs.push_back(record("SignedOutOthers", doc("What device.sign_out_others ended."), {field("sessions", t_int())}));
    // The waiting device needs either account and code, typed, or the link, scanned. Entering them
    // does not finish the sign-in: it produces a LinkRequest, which one of my sign-ins still has
    // to answer.
    defs.push_back(record("LinkCode",
                          doc("device.link_code: what the other device enters (my #ID and the code) or scans (the",
                              " link), good for a few minutes."),
                          {
                              field("account", t_text()),
                              field("code", caller_only(t_text())),
                              field("link", caller_only(t_text())),
                              field("expires_at", t_int()),
                          }));
    // Both words and proof are optional because a refusal needs neither; to let the device in,
    // send both. There is no second guess at the pair: a wrong one refuses the device, which then
    // has to start again.
    defs.push_back(record(
        "DeviceAnswerLinkArgs",
        doc("device.answer_link: let a waiting device in (the words it shows, and a proof) or", " refuse it."),
        {
            field("id", t_text()),
            field("let_in", t_bool()),
            field("words", opt(list_of(t_text())),
                  doc("The two words of the pair picked, as a list of two texts; when they are",
                      " not the waiting device's pair the answer is words_mismatch and the device", " is refused.")),
            field("proof", opt(named("Proof"))),
        }));
    // Ask for the nonce right before signing. One fetched when a window opens can be older than 60
    // seconds by the time the person confirms.
    defs.push_back(
        record("Challenge", doc("account.challenge: a nonce to sign, valid 60 s."), {field("nonce", t_text())}));
    defs.push_back(
        record("AccountRenameArgs", doc("account.rename: the name friends will see."), {field("name", t_text())}));
    // The window has to let the person save the codes before it drops this answer, since
    // afterwards the Recovery record gives counts and a time but no codes.
    defs.push_back(record("RecoveryCodes", doc("New recovery codes, shown once."),
                          {field("codes", caller_only(list_of(t_text()))), field("made_at", t_int())}));
    // The JSON travels as one text, so its inner layout is not described by this schema and
    // changes to it do not show up here.
    defs.push_back(record(
        "Export",
        doc("account.export: everything the server keeps about me, as JSON text for a file that", " the window saves."),
        {field("json", t_text())}));
    // The typed confirm corresponds to Me.id and guards against a slip, while the proof shows that
    // the sign-in holds its device key. Neither replaces the other, and new_until of the sign-in
    // also has to have passed.
    defs.push_back(record("AccountDeleteArgs", doc("account.delete: the #ID typed again, and a proof."),
                          {field("confirm", t_text()), proof_field()}));
    // The report ends with the connection, so a host that connects again has to send it again. The
    // doors field is required but may be an empty list, which says there is no direct address;
    // link_reach may be absent, so a reader must not take its presence for granted.
    defs.push_back(
        record("PresenceSetArgs",
               doc("presence.set: what one of my computers reports while its host is connected (sent by",
                   " the host program, never by a screen); it lasts as long as that connection."),
               {
                   field("computer", t_text()),
                   field("scope", named("Scope")),
                   field("sharing", t_bool()),
                   field("playing", opt(named("Playing"))),
                   field("doors", list_of(named("Door")), doc("Its direct addresses, for rendezvous.")),
                   field("link_reach", opt(named("ReachMode")), doc("Where view links work; absent from older hosts.")),
               }));
}

// Appends the data of the moments, which tell that something happened, while the lasting state
// stays in the value tree. People, squads and computers are carried as Someone, SquadRef and
// ComputerRef, so a notice can show a name without first finding the row.
void moment_types(std::vector<TypeDef>& defs) {
    defs.push_back(record("FriendAsked", doc("A friend request arrived."),
                          {field("request", t_text()), field("from", named("Someone"))}));
    defs.push_back(record("FriendLive", doc("A friend started hosting (a computer of theirs opened to me)."),
                          {
                              field("friend", named("Someone")),
                              field("computer", named("ComputerRef")),
                              field("playing", opt(named("Playing"))),
                          }));
    // Has the content of an Invite row, but the invite's id is called invite here and id there.
    // FriendAsked and SquadAsked likewise call their id request, so the field names cannot be
    // copied across unchanged.
    defs.push_back(record("InviteArrived", doc("An invite arrived."),
                          {
                              field("invite", t_text()),
                              field("from", named("Someone")),
                              field("target", named("InviteTarget")),
                              field("expires_at", t_int()),
                          }));
    // An absent confirmed_by has a meaning of its own, so show it as an entry with a code and not
    // as a missing name.
    defs.push_back(record("DeviceAdded", doc("A device was added to my account."),
                          {
                              field("device", named("DeviceNamed")),
                              field("at", t_int()),
                              field("confirmed_by", opt(t_text()),
                                    doc("The name of the device that let it in; absent when it came in with a code.")),
                              field("control_after", opt(t_int())),
                          }));
    defs.push_back(
        record("DeviceNamed", doc("A sign-in by its id and name."), {field("id", t_text()), field("name", t_text())}));
    // Handle this before the connection closes: the close follows at once, and without the reason
    // given here it would look like an ordinary lost connection.
    defs.push_back(record("SignedOut", doc("This sign-in ended; the connection closes next."),
                          {field("why", named("SignedOutWhy"))}));
    // The revoked variant covers three causes, including a sign-out made on this very device, so
    // it does not by itself mean that another device acted. Being taken off the account is a
    // separate case, device_removed.
    defs.push_back(enumeration(
        "SignedOutWhy", doc("Why this sign-in ended."),
        {
            variant("revoked", doc("Signed out here, from another device, or by signing out everywhere else.")),
            variant("expired", doc("The session ran out.")),
            variant("device_removed", doc("This device was removed from the account.")),
            variant("recovered", doc("The account was recovered with a recovery code elsewhere.")),
            variant("account_deleted"),
        }));
    defs.push_back(
        record("SquadAsked", doc("Someone wants to join a squad."),
               {field("squad", named("SquadRef")), field("request", t_text()), field("from", named("Someone"))}));
    defs.push_back(record("SquadShareStarted", doc("A share started in a squad."),
                          {
                              field("squad", named("SquadRef")),
                              field("who", named("Someone")),
                              field("computer", opt(named("ComputerRef"))),
                          }));
    defs.push_back(record("SquadMemberJoined", doc("Someone is in a squad now."),
                          {field("squad", named("SquadRef")), field("who", named("Someone"))}));
    defs.push_back(record("SquadRemoved", doc("I am no longer in a squad."),
                          {field("squad", named("SquadRef")), field("by", named("SquadRemovedBy"))}));
    defs.push_back(enumeration("SquadRemovedBy", doc("Why I am no longer in a squad."),
                               {
                                   variant("creator", doc("The creator removed me.")),
                                   variant("left", doc("I left.")),
                                   variant("deleted", doc("The creator deleted the squad.")),
                               }));
    defs.push_back(
        record("SquadAnswered", doc("My ask to join a squad was answered."),
               {
                   field("squad", named("SquadRef")),
                   field("answer", named("SquadAnswer")),
                   field("retry_at", opt(t_int()), doc("Turned away: I may ask again after this time (ms).")),
               }));
    defs.push_back(
        plain_enum("SquadAnswer", doc("How my ask to join a squad ended."), {"let_in", "turned_away", "expired"}));
}

}  // namespace

// Passes one vector through the four groups by reference, so their call order is the order of the
// result. Names are used before they are defined, as SocialRoot does with Me, and across groups,
// as JoinPass does with Someone and SquadClipArgs with Audience. A name can therefore be resolved
// only against the complete list, together with Scope and Level from shared_defs. A new group must
// be called here, or its types are left out.
std::vector<TypeDef> social_defs() {
    std::vector<TypeDef> defs;
    value_tree(defs);
    shared_with_other_domains(defs);
    command_types(defs);
    moment_types(defs);
    return defs;
}

}  // namespace brindlet_model::schema::library
