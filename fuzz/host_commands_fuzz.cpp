// Host-domain commands with argument values decoded from the input, run against a
// small host state by callers that may or may not widen. Whatever the arguments, a
// command answers; a failing command (other than `person.answer`, which clears the
// ask before it can fail) leaves the people rows, the outcome queue and the moments as
// they were. The setting reader only ever fails with a path under "setting"; what the
// `Scope` and `ReachMode` readers accept reads back as itself.
#include "brindlet_model/cbor.hpp"
#include "brindlet_model/enums.hpp"
#include "brindlet_model/host/program.hpp"
#include "brindlet_model/host/state.hpp"
#include "brindlet_model/setting.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

using namespace brindlet_model;

constexpr std::array<std::string_view, 23> commands{
    "hosting.set",          "hosting.step_down",      "share.retry",         "share.set_sound",
    "share.set_source",     "share.attach_sign",      "share.detach_sign",   "marks.set",
    "marks.clear",          "computer.restart",       "computer.update_check", "computer.update_apply",
    "permissions.allow",    "person.set_level",       "person.set_point_and_draw", "person.set_clipboard",
    "person.answer",        "person.ask",             "person.remove",       "person.invite_back",
    "session.set_controls", "session.set_microphone", "session.leave",
};

PersonRow row(std::string id, CameBy came_by, Level level, bool fixed) {
    PersonRow r;
    r.id = id;
    r.name = "n" + id;
    r.came_by = came_by;
    r.level = level;
    r.fixed = fixed;
    return r;
}

auto people_key(const std::vector<PersonRow>& people) {
    std::vector<std::tuple<std::string, Level, GivenBy, bool, bool, bool, bool, std::optional<AskFor>>> out;
    for (const PersonRow& r : people) {
        out.emplace_back(r.id, r.level, r.given_by, r.point_and_draw, r.clipboard, r.controls_off, r.microphone, r.ask);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view name = commands[data[0] % commands.size()];
    const std::uint8_t who = data[1];
    auto decoded = cbor::decode(std::span<const std::uint8_t>(data + 2, size - 2));
    if (!decoded) return 0;
    const Value& args = *decoded;

    if (auto setting = Setting::from_value(args); !setting) {
        if (!setting.error().to_text().starts_with("bad field setting")) std::abort();
    }
    (void)SoundMode::from_value(args);
    (void)read_text_list(args);
    // Who can connect and where links work are read back from command arguments
    // and stored records: a read either gives a word that reads back as itself, or
    // fails.
    for (const Value* v : {&args, &args.get("scope"), &args.get("mode")}) {
        if (auto scope = deserialize<Scope>(*v); scope && deserialize<Scope>(to_value(*scope)) != scope) std::abort();
        if (auto reach = deserialize<ReachMode>(*v); reach && deserialize<ReachMode>(to_value(*reach)) != reach) {
            std::abort();
        }
    }

    BareProgram program;
    HostState& s = program.state;
    s.hosting.scope = static_cast<Scope>(who % 3);
    s.people = {row("a", CameBy::Friend, Level::Controller, false), row("b", CameBy::Link, Level::WatchOnly, false),
                row("c", CameBy::OwnDevice, Level::MouseAndKeys, true)};
    s.people[0].ask = AskFor::MouseAndKeys;
    s.people[2].waiting_until = 2000;
    s.view_link.reach = ReachMode::Anywhere;
    s.defaults = Defaults{(who & 8) != 0};
    if (who & 16) s.settings = SettingsRecord{TalkThroughSettings{(who & 32) != 0}};
    if (who & 64) s.marks = MarksSettings{};
    s.share.sources = SourceList{{SourceEntry{SourceKind::Screen, "s", "S"}}, {}};
    s.share.sound_apps = {SoundApp{"m", "M"}};
    s.recently_removed.push_back(RecentlyRemoved{"r", "R", {}, {}, {}, 0, 120000, 600000, false, Level::WatchOnly,
                                                 CameBy::OwnDevice});

    Grant grant;
    grant.person = std::string(1, static_cast<char>('a' + (who >> 1) % 4));
    grant.may_widen = (who & 1) != 0;
    grant.moments = {"*"};
    program.model().add_participant(7, grant);
    (void)program.model().take_outbox();

    const auto before = people_key(s.people);
    const std::size_t queued = s.outcomes.size();
    auto answer = HostState::run_command(program, Caller::of(7, grant), name, args, HostContext{1000});
    if (!answer && name != "person.answer") {
        if (people_key(s.people) != before || s.outcomes.size() != queued || !program.model().outbox().empty()) {
            std::abort();
        }
    }
    return 0;
}
