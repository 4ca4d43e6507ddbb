// A host-state fixture for the model core, people and participant-record tests: a
// program over a plain host state, participants whose copies apply what the model
// sends, and a compact text form of every outgoing record so that a test can compare
// the outbox of a script with a list of lines.
#pragma once

#include "brindlet_model/core.hpp"
#include "brindlet_model/host/program.hpp"
#include "brindlet_model/host/state.hpp"
#include "brindlet_model/people.hpp"

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_model::testing {

/// A compact one-line text of a value: null, true, 5, "text", h'00ff', [a,b],
/// {k:v,...}, <id:v,...> for rows.
std::string value_text(const Value& value);

/// A compact one-line text of one outgoing record, prefixed with "p<id> ".
std::string describe(const Outgoing& outgoing);

/// Patterns from texts; aborts on a text that is no pattern.
std::vector<Pattern> patterns(std::initializer_list<const char*> texts);

/// A grant for `person` reading `paths` (domain name and pattern texts).
Grant grant_of(std::string person,
               std::initializer_list<std::pair<const char*, std::initializer_list<const char*>>> paths,
               std::vector<std::string> commands = {}, std::vector<std::string> moments = {},
               std::vector<std::string> facts = {});

/// A map value from key and value pairs.
Value map_of(std::initializer_list<std::pair<const char*, Value>> items);

/// The `host` domain the tests register: commands share.set_source, person.remove,
/// probe.touch (no host handler answers it), marks.set and marks.clear (part
/// "marks", over the path "marks"), secret.reset (hidden); moments person.left
/// (durable), session.ended, session.removed; the fact facts.voice; the own absent
/// path computer.secret; the watched path share.sources.
DomainSpec host_spec(std::vector<std::string> lacking = {});

/// A second domain, "device": command device.rename, moment device.seen, no paths
/// absent.
DomainSpec device_spec();

/// The program over a plain host state. `render_host` gives `extra` with the people
/// rows under "people" (left out while there are none); ended sessions and dropped
/// source lists are recorded.
class TestProgram final : public Program {
public:
    struct Ended {
        std::string person;
        EndReason reason;
        bool via_view_link;
        std::int64_t now;
        friend bool operator==(const Ended&, const Ended&) = default;
    };

    HostState state;
    /// Entries rendered into the `host` domain beside the people rows.
    Map extra;
    std::vector<Ended> ended;
    int sources_forgotten = 0;
    int renders = 0;

    HostState& host_state() override { return state; }
    Value render_host() override;
    void end_session(std::string_view person, EndReason reason, bool via_view_link, std::int64_t now) override;
    void forget_sources() override { ++sources_forgotten; }
};

/// A model with the test domains, participants that keep copies of what they are
/// sent, and a way to run a script and read the outbox as text lines.
class Scenario {
public:
    /// Registers `host_spec(lacking)` and `device_spec()`.
    explicit Scenario(std::vector<std::string> lacking = {});

    TestProgram program;
    Model& model() { return program.state.model; }

    /// Adds a participant with its grant (queues its `Domains` record).
    void join(ParticipantId id, Grant grant);
    /// Removes a participant as the model service does when its tracks close: removes
    /// it, recounts the watchers and lets the program take the watch events.
    void leave(ParticipantId id);
    /// Runs one record from a participant at wall-clock time `now`.
    void send(ParticipantId id, ModelRecord record, std::int64_t now = 1000);
    /// Renders the host domain again (`Program::refresh_model`).
    void refresh() { program.refresh_model(); }
    /// Makes `value` (a `Map`) the program's rendered host state beside the people
    /// rows, and renders it.
    void set_host(Value value) {
        program.extra = value.as_map();
        program.refresh_model();
    }

    /// Takes the outbox, applies every record to the participants' copies and gives
    /// the records as text lines. Fails the current test when a copy does not equal
    /// the view the model holds for it, or a patch does not apply.
    std::vector<std::string> out();

    /// The raw records taken by the last `out`.
    const std::vector<Outgoing>& last() const { return last_; }

    /// A participant's copy of a domain (what it has applied); Null when it has none.
    const Value& copy(ParticipantId id, std::string_view domain) const;
    /// Gives a participant a copy it kept from an earlier connection.
    void set_copy(ParticipantId id, std::string_view domain, Value copy) {
        copies_[{id, std::string(domain)}] = std::move(copy);
    }

private:
    std::map<std::pair<ParticipantId, std::string>, Value> copies_;
    std::vector<Outgoing> last_;
};

/// The record `Open` for a domain and paths, optional since and epoch, and fresh.
ModelRecord open_of(std::string domain, std::vector<std::string> paths, std::optional<std::uint64_t> since = {},
                    std::optional<std::uint64_t> epoch = {}, bool fresh = false);
/// The record `Close`.
ModelRecord close_of(std::string domain, std::vector<std::string> paths);
/// The record `Command` with an empty argument map.
ModelRecord command_of(std::uint64_t id, std::string name, std::optional<std::uint64_t> if_rev = {});

}  // namespace brindlet_model::testing
