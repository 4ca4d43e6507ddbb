// The session, social and device domains as the catalogue describes them: their
// commands, moments, abilities and absent paths, and the vocabulary clients see.
#include "brindlet_model/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

using schema::TypeRef;

// The reference comes from the catalogue passed in, so each test keeps its catalogue in a local
// for as long as it reads the domain.
const schema::DomainSpec& domain(const Catalogue& catalogue, const char* name) {
    const schema::DomainSpec* found = catalogue.find_domain(name);
    // An ASSERT macro returns void and cannot be used in a function that returns a reference. The
    // exception takes its place: GoogleTest reports it as a failure that carries the domain's
    // name, instead of the test going on with a null pointer.
    if (found == nullptr) throw std::runtime_error(std::string("no domain ") + name);
    return *found;
}

// Keeps the order of the declarations, so tests that compare the result with a written list pin
// the order and the count as well as the names.
std::vector<std::string> command_names(const schema::DomainSpec& domain) {
    std::vector<std::string> names;
    for (const auto& command : domain.commands) names.push_back(command.name);
    return names;
}

// The order matters: the list is compared element by element with the tail of a command's errors,
// and as the whole list for commands that have no codes of their own.
const std::vector<std::string> common_codes{"signed_out", "rate_limited", "server", "no_server"};

TEST(SocialDomainTest, ThirtyNineCommandsEachEndingWithTheCommonCodes) {
    const Catalogue catalogue = schema::catalogue();
    const schema::DomainSpec& social = domain(catalogue, "social");
    EXPECT_EQ(command_names(social),
              (std::vector<std::string>{
                  "friend.request",     "friend.answer",     "friend.cancel",
                  "friend.remove",      "friend.set_default", "friend.join",
                  "device.connect",     "invite.send",       "invite.join",
                  "invite.decline",     "squad.make",        "squad.share",
                  "squad.stop_sharing", "squad.watch",       "squad.here",
                  "squad.answer",       "squad.remove",      "squad.leave",
                  "squad.copy_link",    "squad.reset_link",  "squad.rename",
                  "squad.delete",       "squad.lookup_link", "squad.join_link",
                  "squad.cancel_ask",   "squad.clip",        "device.rename",
                  "device.remove",      "device.sign_out",   "device.sign_out_others",
                  "device.link_code",   "device.answer_link", "account.challenge",
                  "account.rename",     "account.new_recovery_codes", "account.export",
                  "account.sign_out",   "account.delete",    "presence.set",
              }));
    // What holds for the whole domain is checked per command, with the name streamed so that a
    // failure says which one broke the rule.
    for (const auto& command : social.commands) {
        // Stops the test if the list is too short, because the next check steps back four places
        // from the end and would otherwise start before the first element.
        ASSERT_GE(command.errors.size(), common_codes.size()) << command.name;
        // Codes of the command's own may stand only before the common ones. A list of one own code
        // followed by signed_out, rate_limited, server, no_server passes; the same code placed
        // after no_server shifts the tail and fails.
        EXPECT_TRUE(std::equal(common_codes.begin(), common_codes.end(),
                               command.errors.end() - static_cast<std::ptrdiff_t>(common_codes.size())))
            << command.name;
        // A set drops repeats, so the sizes agree only when no code is listed twice. This also
        // catches a common code that is repeated among the command's own.
        EXPECT_EQ(std::set<std::string>(command.errors.begin(), command.errors.end()).size(), command.errors.size())
            << command.name;
        EXPECT_FALSE(command.needs.has_value()) << command.name;
        // Comparing two booleans checks both directions: squad.clip has to carry the mark and the
        // other commands must not.
        EXPECT_EQ(command.not_served, command.name == "squad.clip") << command.name;
    }
    // These commands add no error codes and take no arguments, so here the errors must equal the
    // common list entirely and not just end with it.
    for (const char* bare : {"account.challenge", "account.export", "account.sign_out"}) {
        const auto it = std::find_if(social.commands.begin(), social.commands.end(),
                                     [&](const schema::CommandSpec& c) { return c.name == bare; });
        // Has to be fatal, since the iterator is dereferenced on the next lines.
        ASSERT_NE(it, social.commands.end());
        EXPECT_EQ(it->errors, common_codes) << bare;
        EXPECT_EQ(it->args, TypeRef::named("NoArgs")) << bare;
    }
    EXPECT_TRUE(social.abilities.empty());
    EXPECT_TRUE(social.facts.empty());
    EXPECT_TRUE(social.always_absent.empty());
}

TEST(SocialDomainTest, JoinsAnswerAPass) {
    const Catalogue catalogue = schema::catalogue();
    const schema::DomainSpec& social = domain(catalogue, "social");
    for (const auto& command : social.commands) {
        // The commands that answer a JoinPass directly. Equality with this flag also fails when
        // some other command starts to answer one.
        const bool joins = command.name == "friend.join" || command.name == "device.connect" ||
                           command.name == "squad.watch";
        EXPECT_EQ(command.answer == TypeRef::named("JoinPass"), joins) << command.name;
    }
    // A join through InviteJoined may come without a pass, so the pass and the squad are both
    // optional fields there, and the loop above does not count it as a command that answers a
    // JoinPass.
    const schema::TypeDef* joined = catalogue.find_type("InviteJoined");
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(joined->field("pass")->type, TypeRef::optional(TypeRef::named("JoinPass")));
    EXPECT_EQ(joined->field("squad")->type, TypeRef::optional(TypeRef::text()));
}

/// Every named type reachable from a domain's root, command types and moment data.
std::set<std::string> reachable(const Catalogue& catalogue, const schema::DomainSpec& domain) {
    // Serves both as the result and as the guard against visiting a type twice.
    std::set<std::string> seen;
    // Work list of names still to expand. It starts with the root, the argument and answer types
    // and the moment data, and grows as fields are followed.
    std::vector<std::string> todo{domain.root};
    for (const auto& command : domain.commands) {
        todo.push_back(command.args.name());
        todo.push_back(command.answer.name());
    }
    for (const auto& moment : domain.moments) todo.push_back(moment.data.name());
    // Follows a type through its wrappers until inner() gives null and queues the names met on the
    // way. For InviteJoined.pass, an optional JoinPass, the first step sees the optional and the
    // second queues JoinPass.
    const auto push = [&](const TypeRef& ref) {
        for (const TypeRef* at = &ref; at != nullptr; at = at->inner()) {
            if (at->kind() == TypeRef::Kind::Named) todo.push_back(at->name());
        }
    };
    while (!todo.empty()) {
        // A copy is needed: pop_back destroys the element, and push may reallocate the list while
        // the name is still in use.
        const std::string name = todo.back();
        todo.pop_back();
        // Types that refer to themselves or to each other end here, which is what makes the loop
        // finish.
        if (!seen.insert(name).second) continue;
        const schema::TypeDef* def = catalogue.find_type(name);
        // A name without a definition stays in the result but leads nowhere, so users of the set
        // have to expect find_type to give null for some names.
        if (def == nullptr) continue;
        // Record fields and variant fields are kept apart in a definition, so both are walked;
        // leaving one out would hide the types that are reached only through it.
        for (const auto& field : def->fields()) push(field.type);
        for (const auto& variant : def->variants()) {
            for (const auto& field : variant.fields) push(field.type);
        }
    }
    return seen;
}

/// "Type.field" of every field (of a record or a variant) whose type is caller_only,
/// among the given types.
std::set<std::string> caller_only_fields(const Catalogue& catalogue, const std::set<std::string>& types) {
    std::set<std::string> out;
    // Looks at every layer of the field's type, so a caller_only inside another wrapper counts too
    // and is reported under the field that holds it.
    const auto check = [&](const std::string& type, const schema::FieldDef& field) {
        for (const TypeRef* at = &field.type; at != nullptr; at = at->inner()) {
            // The key has the type's name but not the variant's, so fields of the same name in two
            // variants of one type give a single entry.
            if (at->kind() == TypeRef::Kind::CallerOnly) out.insert(type + "." + field.name);
        }
    };
    for (const std::string& name : types) {
        const schema::TypeDef* def = catalogue.find_type(name);
        if (def == nullptr) continue;
        for (const auto& field : def->fields()) check(name, field);
        for (const auto& variant : def->variants()) {
            for (const auto& field : variant.fields) check(name, field);
        }
    }
    return out;
}

TEST(SocialDomainTest, OnlyPassesLinksAndCodesAreHandedToTheCallerAlone) {
    const Catalogue catalogue = schema::catalogue();
    // Exact equality makes the test fail both when another reachable field becomes caller_only and
    // when one of these loses the mark. Types that the domain does not reach are left out of the
    // comparison.
    EXPECT_EQ(caller_only_fields(catalogue, reachable(catalogue, domain(catalogue, "social"))),
              (std::set<std::string>{"JoinPass.pass", "SquadLink.link", "SquadClipMade.url", "LinkCode.code",
                                     "LinkCode.link", "RecoveryCodes.codes"}));
    // The same walk covers argument types as well as answers, so a secret that a client sends in
    // is held to the list just like one it receives.
    EXPECT_EQ(caller_only_fields(catalogue, reachable(catalogue, domain(catalogue, "device"))),
              (std::set<std::string>{"MadeAccount.codes", "RecoverArgs.code"}));
}

TEST(SocialDomainTest, TenMomentsFiveOfThemDurable) {
    const Catalogue catalogue = schema::catalogue();
    const schema::DomainSpec& social = domain(catalogue, "social");
    // Both lists are filled in one pass, so the durable names keep the order they have among all
    // moments. friend.live, for instance, appears in the first list and is passed over in the
    // second.
    std::vector<std::string> names, durable;
    for (const auto& moment : social.moments) {
        names.push_back(moment.name);
        if (moment.durable) durable.push_back(moment.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"friend.asked", "friend.live", "invite.arrived", "device.added",
                                               "account.signed_out", "squad.asked", "squad.share_started",
                                               "squad.member_joined", "squad.removed", "squad.answered"}));
    EXPECT_EQ(durable, (std::vector<std::string>{"friend.asked", "invite.arrived", "device.added", "squad.removed",
                                                 "squad.answered"}));
}

TEST(SessionDomainTest, FourCommandsFiveMomentsAndTheMicrophone) {
    const Catalogue catalogue = schema::catalogue();
    const schema::DomainSpec& session = domain(catalogue, "session");
    EXPECT_EQ(command_names(session), (std::vector<std::string>{"session.join", "session.leave",
                                                                "session.set_controls", "session.set_microphone"}));
    for (const auto& command : session.commands) {
        EXPECT_FALSE(command.not_served) << command.name;
        // Only the microphone command may depend on an ability; the others have to work without
        // one.
        EXPECT_EQ(command.needs.has_value(), command.name == "session.set_microphone") << command.name;
    }
    // Index 3 is session.set_microphone in the order compared above.
    EXPECT_EQ(session.commands[3].needs, std::optional<std::string>("microphone"));
    ASSERT_EQ(session.moments.size(), 5u);
    for (const auto& moment : session.moments) EXPECT_FALSE(moment.durable) << moment.name;
    // Fatal because element 0 is read next.
    ASSERT_EQ(session.abilities.size(), 1u);
    EXPECT_EQ(session.abilities[0].name, "microphone");
    EXPECT_TRUE(session.abilities[0].paths.empty());
    // The tie is written on both sides: the command names the ability it needs, and the ability
    // lists the command. Renaming either one means changing both.
    EXPECT_EQ(session.abilities[0].commands, std::vector<std::string>{"session.set_microphone"});
    EXPECT_TRUE(session.always_absent.empty());
    EXPECT_TRUE(session.facts.empty());

    // A refusal is a map of its kind and code; a phase without fields is its name.
    const Catalogue& c = catalogue;
    Map denied;
    denied.emplace("kind", Value("denied"));
    denied.emplace("code", Value("not_admitted"));
    EXPECT_TRUE(schema::conforms(c, "Phase", Value(denied)).has_value());
    EXPECT_TRUE(schema::conforms(c, "Phase", Value("playing")).has_value());
    const schema::VariantDef* variant = c.find_type("Phase")->variant("denied");
    ASSERT_NE(variant, nullptr);
    // The kind entry of the map above is the tag that picks the variant, not a declared field, so
    // code is the only field here.
    ASSERT_EQ(variant->fields.size(), 1u);
    EXPECT_EQ(variant->fields[0].name, "code");
    EXPECT_TRUE(c.find_type("Phase")->variant("playing")->fields.empty());
}

TEST(DeviceDomainTest, BrowserPartsAreAbsentAndTheirCommandsNotServed) {
    const Catalogue catalogue = schema::catalogue();
    const schema::DomainSpec& device = domain(catalogue, "device");
    // Each of these is a path of a single step, and the order is compared too.
    EXPECT_EQ(device.always_absent,
              (std::vector<Path>{Path{"notifications"}, Path{"sound_unlocked"}, Path{"preferences"}, Path{"manages"}}));
    EXPECT_EQ(command_names(device),
              (std::vector<std::string>{"watching.set", "preferences.set", "device.ask_notifications", "device.manage",
                                        "device.enter_code", "device.stop_linking", "device.make_account",
                                        "device.recover"}));
    // Gathered in command order, so the comparison below shows the complete set of unserved
    // commands at once instead of one failure per command.
    std::vector<std::string> not_served;
    for (const auto& command : device.commands) {
        if (command.not_served) not_served.push_back(command.name);
        EXPECT_FALSE(command.needs.has_value()) << command.name;
    }
    EXPECT_EQ(not_served,
              (std::vector<std::string>{"preferences.set", "device.ask_notifications", "device.manage"}));
    EXPECT_TRUE(device.moments.empty());
    EXPECT_TRUE(device.facts.empty());
    EXPECT_TRUE(device.abilities.empty());
}

/// The vocabulary of the catalogue's domains as lines: per domain its name and
/// version, its absent paths, its abilities with their commands, its commands with
/// their marks and error codes, its moments with their durable mark, and its facts.
std::string vocabulary(const Catalogue& catalogue) {
    // The text is compared character by character with a stored file, so every space, line end and
    // change of order here counts as a change of vocabulary.
    std::ostringstream out;
    for (const auto& domain : catalogue.domains()) {
        out << "domain " << domain.name << " v" << domain.version << "\n";
        for (const Path& path : domain.always_absent) out << "  absent " << path.to_text() << "\n";
        for (const auto& ability : domain.abilities) {
            out << "  ability " << ability.name << ":";
            // Paths get the word path in front and commands stand bare, which keeps the two apart
            // on one line. The session's ability has no paths and gives "  ability microphone:
            // session.set_microphone".
            for (const Path& path : ability.paths) out << " path " << path.to_text();
            for (const std::string& command : ability.commands) out << " " << command;
            out << "\n";
        }
        for (const auto& command : domain.commands) {
            out << "  command " << command.name;
            // Marks go before the colon and error codes after it, so squad.clip reads "  command
            // squad.clip not_served:" followed by its codes, the last four being the common ones.
            if (command.needs) out << " needs " << *command.needs;
            if (command.not_served) out << " not_served";
            out << ":";
            for (const std::string& code : command.errors) out << " " << code;
            out << "\n";
        }
        for (const auto& moment : domain.moments) {
            out << "  moment " << moment.name << (moment.durable ? " durable" : "") << "\n";
        }
        for (const auto& fact : domain.facts) out << "  fact " << fact.name << "\n";
    }
    return out.str();
}

TEST(VocabularyTest, MatchesTheWrittenVocabulary) {
    // The directory is a macro that the build has to define.
    const std::string path = std::string(BRINDLET_TEST_DATA_DIR) + "/catalogue_vocabulary.txt";
    std::ifstream file(path);
    // Without this stop, an unreadable file would look like an empty vocabulary and be reported as
    // one huge difference instead of by its path.
    ASSERT_TRUE(file) << path;
    std::stringstream want;
    // Copies the file whole, including its last line end, which vocabulary() writes as well.
    want << file.rdbuf();
    EXPECT_EQ(vocabulary(schema::catalogue()), want.str());
}

}  // namespace
}  // namespace brindlet_model
