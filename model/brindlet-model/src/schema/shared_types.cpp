// The types every domain uses: the empty argument and answer records, who can
// connect, and the small types that describe a person in a session.
#include "schema/library.hpp"

namespace brindlet_model::schema::library {

// Builds a new vector on each call and returns it by value, so callers share no state. The social
// types refer to Scope and Level by these exact names, in MyComputer, PresenceSetArgs, Friend and
// FriendDefaultArgs, so a rename here must be made there too.
std::vector<TypeDef> shared_defs() {
    std::vector<TypeDef> defs;
    defs.push_back(record("NoArgs", doc("The arguments of a command that takes nothing."), {}));
    defs.push_back(record(
        "Done", doc("The answer of a command that returns nothing beyond the revision", " the answer carries."), {}));
    defs.push_back(
        enumeration("Scope", doc("Who can connect: Off · Only me · Everyone."),
                    {
                        variant("off", doc("\"Nobody can connect, not even your devices.\"")),
                        variant("only_me", doc("\"Only your own devices connect.\"")),
                        variant("everyone", doc("\"Friends and people with your link join without asking.\"")),
                    }));
    defs.push_back(plain_enum(
        "Level", doc("What a person may do, a ladder from lowest to highest: watch only,", " control, mouse and keys."),
        {"watch_only", "controller", "mouse_and_keys"}));
    // Not a copy of Level: watch_only is missing, and point_and_draw is added, which the social
    // types carry as a separate yes or no beside the level. An AskFor value therefore cannot be
    // used as a Level without a check.
    defs.push_back(plain_enum("AskFor", doc("What a person asks the owner for."),
                              {"controller", "mouse_and_keys", "point_and_draw"}));
    defs.push_back(plain_enum(
        "CameBy", doc("How a person came: a friend, a link, one of the owner's own devices,", " a squad watcher."),
        {"friend", "link", "own_device", "squad"}));
    defs.push_back(plain_enum("Route", doc("How the person's traffic reaches the computer."), {"direct", "relay"}));
    defs.push_back(
        record("Size", doc("Pixels, width by height."), {field("width", t_int()), field("height", t_int())}));
    return defs;
}

}  // namespace brindlet_model::schema::library
