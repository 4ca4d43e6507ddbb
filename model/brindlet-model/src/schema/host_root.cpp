// The root of the `host` domain's value and the subtrees that describe the computer
// itself, who can connect, where links work, the people connected or recently
// removed, and the links. The other subtrees of the root have files of their own.
#include "schema/library.hpp"

namespace brindlet_model::schema::library {

namespace {

// Appends HostRoot first and then the types its computer field leads to. Each push_back adds to a
// vector owned by the caller, so definitions already in it stay as they were and the order of the
// statements is the order of the definitions.
void root_and_computer(std::vector<TypeDef>& defs) {
    // The fields from computer to links are plain, so a reader can count on them; the seven opt
    // ones from defaults to server may be missing and have to be tested first. An unfilled apps
    // says nothing about which programs exist, because it depends on somebody having the path
    // open. named carries a type's name as a string, here for types pushed further down, so
    // renaming a type means changing its definition and every named that mentions it.
    defs.push_back(record("HostRoot",
                          doc("The root of the host domain: this computer, hosting, reach, the share, the people",
                              " connected, the links, and further subtrees."),
                          {
                              field("computer", named("Computer")),
                              field("hosting", named("Hosting")),
                              field("reach", named("Reach")),
                              field("share", named("Share")),
                              field("people", rows_of("Person"), doc("The people connected now, one row per person.")),
                              field("recently_removed", rows_of("RecentlyRemoved"),
                                    doc("People removed a short while ago, offered to be invited back.")),
                              field("links", named("Links")),
                              field("defaults", opt(named("Defaults"))),
                              field("rewind", opt(named("Rewind"))),
                              field("clips", opt(named("Clips"))),
                              field("marks", opt(named("Marks"))),
                              field("settings", opt(named("Settings"))),
                              field("permissions", opt(named("Permissions"))),
                              field("server", opt(named("Server"))),
                              field("apps", while_open(named("Apps")),
                                    doc("The programs on this computer; filled only while some participant has the",
                                        " path open (a menu or sheet that picks a program).")),
                          }));
    // A reader that reconnects compares instance with the one it saw before. With "a1" before and
    // "a1" after a dropped link, the same host process is still running; "b7" means a new process,
    // even if the gap lasted a second. health and update are separate answers: a computer can be
    // ready while an update is downloading.
    defs.push_back(record(
        "Computer",
        doc("This computer: the one the interface drives, or, from a browser, the owner's computer managed",
            " from afar."),
        {
            field("name", t_text(), doc("The computer's name, which friends see.")),
            field("platform", named("Platform"), doc("Its operating system.")),
            field("version", t_text()),
            field("instance", t_text(),
                  doc("Changes whenever the host process is new: a restart is recognised by a new instance,",
                      " never by timing.")),
            field("health", named("Health"), doc("Readiness of this computer as the host knows it.")),
            field("update", named("Update"), doc("The state of updating the host program on this computer.")),
        }));
    // plain_enum takes bare words with one text for the whole type. A further system would be one
    // more string here, and each interface screen that picks its rows by platform would need to
    // handle it too.
    defs.push_back(plain_enum("Platform",
                              doc("The operating system this computer runs; it decides which rows an interface",
                                  " screen shows."),
                              {"windows", "macos", "linux"}));
    // The payload depends on the variant, so the variant is read first. The field code occurs
    // twice with different meanings: in needs_reinstall it names a part of the installation, in
    // failed it selects a sentence. Likewise version in needs_update is the version wanted, not
    // the one installed. A computer that lacks the right to capture its screen would report
    // needs_permission with which set to screen_recording.
    defs.push_back(enumeration(
        "Health",
        doc("Readiness of this computer as the host itself knows it. A failed read is an error, never a health",
            " value; not running and offline are never sent by the host (a surface learns them from its own",
            " link)."),
        {
            variant("ready", doc("Ready.")),
            variant("starting", doc("The host is still checking the computer and starting.")),
            variant("needs_permission", doc("A permission is missing; which names it."),
                    {field("which", named("Permission"))}),
            variant("held_by_other", doc("Another program answered in the host's place.")),
            variant("needs_update",
                    doc("A part on this computer is newer than this host can work with; version is the version",
                        " needed."),
                    {field("version", t_text())}),
            variant("needs_reinstall", doc("A part of the installation is missing or damaged; code names which."),
                    {field("code", t_text())}),
            variant("failed",
                    doc("Not working; code selects the interface's sentence (door_failed, for one). A picture that",
                        " cannot be made is never this state but failed of share.state: who can connect is a",
                        " right, not a capture."),
                    {field("code", t_text())}),
        }));
    // Health carries this as the single field which, so one value names one permission. If both
    // screen_recording and microphone are missing, a needs_permission value can name just one of
    // them, and the other has to show up in a later value.
    defs.push_back(enumeration("Permission", doc("What the operating system must grant."),
                               {
                                   variant("screen_recording", doc("Needed to share.")),
                                   variant("accessibility", doc("Needed for control.")),
                                   variant("system_audio", doc("Needed for sound.")),
                                   variant("microphone", doc("Needed to talk through this computer.")),
                               }));
    // The fields version and notes are common to available, downloading and ready. The lambda
    // builds a new vector on each call, so what is pushed onto one result does not reach the
    // others.
    const auto release = [] { return std::vector<FieldDef>{field("version", t_text()), field("notes", t_text())}; };
    // This vector ends up as version, notes, done, size; the two progress fields belong to the
    // downloading state alone.
    auto downloading = release();
    // done is counted in the same unit as size, bytes, so the share finished is done divided by
    // size: 5000000 of 20000000 is a quarter.
    downloading.push_back(field("done", t_int()));
    downloading.push_back(field("size", t_int()));
    // A new call to release rather than a copy of downloading, which by now also holds done and
    // size.
    auto ready = release();
    // Absence means that no such choice is waiting. It does not mean that the download is
    // unfinished, since the ready state itself says that it is complete.
    ready.push_back(field("when", opt(named("ApplyWhen")),
                          doc("Present when the owner chose to install when nobody is connected.")));
    // Unlike when, this is a plain field, so the answer no is written out as false and is not
    // expressed by absence.
    ready.push_back(field("others_need_it", t_bool(),
                          doc("The people who use this computer need this version to keep joining it.")));
    // Both prepared vectors must be complete before this call, because std::move hands them over
    // and they must not be read afterwards; available gets its own fresh result of release. A
    // successful update goes through checking, available, downloading, ready and applying. In
    // failed, version is optional because a failure can come before any version is known: a check
    // that ends with no_connection may have a code and nothing else.
    defs.push_back(enumeration(
        "Update",
        doc("The state of updating the host program on this computer. The code of failed is one of",
            " no_connection, bad_signature, bad_package, no_space, no_write, translocated, busy, did_not_start",
            " or failed."),
        {
            variant("none", doc("Nothing newer was found, or no check has run yet.")),
            variant("checking", doc("Asking the server now.")),
            variant("available", doc("A newer version exists; its download starts or resumes by itself."),
                    release()),
            variant("downloading", doc("Downloading in the background: done of size bytes."),
                    std::move(downloading)),
            variant("ready", doc("Downloaded and verified; installing restarts the host."), std::move(ready)),
            variant("applying", doc("Installing: the host restarts within a few seconds."),
                    {field("version", t_text())}),
            variant("failed",
                    doc("The update did not work; code says why, version when a version was involved."),
                    {field("code", t_text()), field("version", opt(t_text()))}),
        }));
    // The type of when in the ready state of Update. now disconnects people, since installing
    // restarts the host, which is why the interface has to ask first; nobody_connected puts the
    // restart off until it interrupts no one.
    defs.push_back(
        enumeration("ApplyWhen", doc("When the owner wants a downloaded update installed."),
                    {
                        variant("now", doc("At once, even with people connected (the interface asks first and sends",
                                           " the command with if_rev).")),
                        variant("nobody_connected", doc("As soon as nobody is connected.")),
                    }));
}

// Appends the types for two independent questions: Hosting says who may connect, Reach says where
// links work. Changing one is not a way to change the other.
void hosting_and_reach(std::vector<TypeDef>& defs) {
    // Suppose hosting is at Everyone and the computer restarts. Everyone is not restored, and
    // ended_by_itself is true until somebody chooses again, which lets an interface explain why
    // friends can no longer connect. because is absent when Everyone was not turned on for a
    // particular purpose, so its absence does not mean that hosting is off; scope answers that.
    defs.push_back(record(
        "Hosting",
        doc("Who can connect. Everyone is entered only by an explicit hosting.set, never as a side effect of a",
            " share, link or invite, and is never restored after a restart or sleep."),
        {
            field("scope", named("Scope"), doc("Who can connect now.")),
            field("ended_by_itself", t_bool(),
                  doc("Everyone ended by itself (restart, sleep, sign-out) and nobody has chosen since.")),
            field("because", opt(named("Because")),
                  doc("Present while hosting was turned on for something (a squad share).")),
        }));
    // mode is a choice and verdict is a measurement, so neither can be worked out from the other.
    // An absent verdict means that no check has run, whereas could_not_tell means that one ran
    // without a result; an interface should keep the two apart.
    defs.push_back(record("Reach", doc("Where links work."),
                          {
                              field("mode", named("ReachMode"), doc("The chosen reach of links.")),
                              field("verdict", opt(named("Verdict")),
                                    doc("The result of the last direct-connection check; absent until a check",
                                        " has run.")),
                          }));
    // These are estimates, as their wording shows. How a given person is actually connected is
    // told by route in that person's row.
    defs.push_back(enumeration("Verdict", doc("The result of the last direct-connection check."),
                               {
                                   variant("direct_likely", doc("A direct connection is likely to work.")),
                                   variant("direct_possible", doc("A direct connection may work.")),
                                   variant("relay_likely", doc("Connections will likely need the relay.")),
                                   variant("could_not_tell", doc("The check did not reach a verdict.")),
                               }));
}

// Appends the row types for the people and the links, together with the small types used inside
// them. The rows of Person, RecentlyRemoved and OldLink each carry a text id as their key.
void people_and_links(std::vector<TypeDef>& defs) {
    // Rights are spread over several fields that have to be read together. level is what was
    // given, but controls_off can be true while level still allows control, and clipboard is a
    // stored choice that has no effect while the clipboard setting is off. fixed means that an
    // interface should not offer to raise or lower the level. An absent behind_s means live, so a
    // reader should not need a 0 to recognise it.
    defs.push_back(record(
        "Person", doc("A person connected to this computer, with their rights and where those came from."),
        {
            field("id", t_text(), doc("The row key.")),
            field("name", t_text(), doc("The person's name; an own device by its device name.")),
            field("face", opt(t_text()), doc("The face seed (the friend's id); absent for link guests.")),
            field("account", opt(t_text()),
                  doc("The account (#ID) that the server's pass named: a friend, a squad watcher, or the owner's",
                      " own account for an own device. Absent for link guests.")),
            field("came_by", named("CameBy"), doc("How the person came.")),
            field("level", named("Level"), doc("What the person may do.")),
            field("point_and_draw", t_bool(), doc("Whether the person may point and draw.")),
            field("clipboard", t_bool(),
                  doc("The owner's clipboard choice for this person; it takes effect only while the clipboard",
                      " setting is on and the person's rights allow the clipboard.")),
            field("controls_off", t_bool(), doc("The person switched their own input off; their level is unchanged.")),
            field("fixed", t_bool(),
                  doc("The level is fixed by how the person came (own devices, squad watchers): it cannot be",
                      " raised or lowered, and no drawing.")),
            field("given_by", named("GivenBy"), doc("Where the person's rights came from.")),
            field("ask", opt(named("AskFor")), doc("A pending ask: which level, or to draw.")),
            field("waiting_until", opt(t_int()),
                  doc("For an own device still in its waiting period: when the period ends (wall-clock ms);",
                      " until then it watches only, fixed.")),
            field("route", opt(named("Route")), doc("How the person's traffic reaches this computer.")),
            field("quality", opt(named("Quality")), doc("The person's picture quality.")),
            field("behind_s", opt(t_int()),
                  doc("How many seconds behind live the person is watching the kept moments; absent when",
                      " watching live.")),
            field("microphone", t_bool(),
                  doc("The person's microphone plays into this computer now; surfaces show that a microphone",
                      " is live.")),
        }));
    // Tells where the present rights came from, which is a different question from came_by, how
    // the person arrived. A friend may start with friend_default and change to owner once the
    // owner sets the rights by hand, while came_by stays the same. per_visit marks rights that
    // must not be carried over to the next visit.
    defs.push_back(enumeration(
        "GivenBy", doc("Where a person's rights came from."),
        {
            variant("arrival", doc("The rights that people who came this way start with (link guests always watch",
                                   " only; own devices get full rights).")),
            variant("friend_default", doc("The owner's default for this friend.")),
            variant("owner", doc("The owner set them for this person.")),
            variant("per_visit",
                    doc("The owner granted them for this visit only (a link guest's mouse and keys).")),
        }));
    // delay_ms is a plain number and slow is the finished judgement, so surfaces can show slow
    // without each choosing a threshold of its own.
    defs.push_back(record("Quality", doc("A person's picture quality, for the surfaces that show it."),
                          {
                              field("delay_ms", t_int(), doc("The person's picture delay in milliseconds.")),
                              field("slow", t_bool(), doc("The picture is slow for this person.")),
                          }));
    // Repeats seven fields of Person with the same names and types, so a change to one of them
    // there needs the same change here. level is the exception in meaning: it is the level held at
    // removal, not a current right. In the unit used here, ten minutes are 600000.
    defs.push_back(record(
        "RecentlyRemoved",
        doc("A person removed a short while ago, who can be invited back for ten minutes. All times are Unix",
            " milliseconds."),
        {
            field("id", t_text(), doc("The row key (the removed person's id).")),
            field("name", t_text(), doc("As in Person.")),
            field("face", opt(t_text()), doc("As in Person.")),
            field("account", opt(t_text()), doc("As in Person.")),
            field("came_by", named("CameBy"), doc("As in Person.")),
            field("level", named("Level"), doc("The level the person had.")),
            field("waiting_until", opt(t_int()), doc("As in Person.")),
            field("removed_at", t_int(), doc("When the person was removed.")),
            field("rejoin_at", t_int()),
            field("expires_at", t_int()),
            field("invited", t_bool()),
        }));
    // view holds at most one link and is absent when there is none, while old is a list that can
    // be empty. Neither type has a field for an address, and none may be added, since this value
    // describes links without giving them away.
    defs.push_back(record("Links", doc("The view link's existence, expiry and reach (never its address), and old links."),
                          {
                              field("view", opt(named("ViewLink")), doc("The view link; absent while no link lives.")),
                              field("old", rows_of("OldLink"), doc("Old links that once gave control.")),
                          }));
    // viewers counts the people who joined with the link, which need not equal the number
    // connected now. reach has the same type as mode of Reach but belongs to this link, so the two
    // are read separately.
    defs.push_back(record(
        "ViewLink", doc("The view link: watch only, reused while it lives; its address is never part of the value."),
        {
            field("expires_at", t_int(), doc("When the link expires (wall-clock ms).")),
            field("reach", named("ReachMode"), doc("Where the link works.")),
            field("viewers", t_int(), doc("How many people joined with it.")),
            field("max_viewers", t_int()),
        }));
    // gave_control records what the link did in the past and is not a present right: even when it
    // is true, whoever uses the link now can only watch.
    defs.push_back(record("OldLink",
                          doc("An old link that once gave control; people who use it now join watching only."),
                          {
                              field("id", t_text(), doc("The row key.")),
                              field("name", t_text()),
                              field("gave_control", t_bool(), doc("The link gave control.")),
                              field("made_at", t_int(), doc("When the link was made (wall-clock ms).")),
                          }));
}

}  // namespace

// Builds a new list on each call and keeps no state. The three helpers append in turn, so HostRoot
// comes first in the result. A new type takes effect only if its push_back stands in a helper
// called from here.
std::vector<TypeDef> host_root_defs() {
    std::vector<TypeDef> defs;
    root_and_computer(defs);
    hosting_and_reach(defs);
    people_and_links(defs);
    return defs;
}

}  // namespace brindlet_model::schema::library
