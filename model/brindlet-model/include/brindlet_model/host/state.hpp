// The host state: what the host-domain commands and the people operations read and
// change, rendered as the `host` domain after every change.
//
// It holds the model, the people connected, the session entries kept for sessions the
// host ended, the view link, the people recently removed and the outcome queue. The host program keeps one `HostState`
// under the model service's lock; nothing here is synchronised.
#pragma once

#include "brindlet_model/core.hpp"
#include "brindlet_model/host/clips.hpp"
#include "brindlet_model/host/outcome.hpp"
#include "brindlet_model/host/sections.hpp"
#include "brindlet_model/host/session_entry.hpp"
#include "brindlet_model/host/words.hpp"
#include "brindlet_model/node.hpp"
#include "brindlet_model/record.hpp"
#include "brindlet_model/value.hpp"

#include <cstdint>
#include <any>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_model {

class Program;

/// One person connected to this computer: a row of the `people` table.
struct PersonRow {
    std::string id;
    std::string name;
    bool point_and_draw = false;
    bool clipboard = false;
    bool controls_off = false;
    Level level = Level::WatchOnly;
    CameBy came_by = CameBy::Friend;
    std::optional<std::string> face{};
    std::optional<std::string> account{};
    /// Who set the level.
    GivenBy given_by = GivenBy::Arrival;
    /// The person's rights are fixed by how they came.
    bool fixed = false;
    bool microphone = false;
    /// What the person asked for and has not been answered.
    std::optional<AskFor> ask{};
    /// Wall-clock ms until which an own device is in its waiting period.
    std::optional<std::int64_t> waiting_until{};
    /// How far behind live the person watches (seconds); none at Live.
    std::optional<std::int64_t> behind_s{};
    friend bool operator==(const PersonRow&, const PersonRow&) = default;

    /// The `people` row: every field of the record, the optional ones only when held,
    /// with `route` and `quality` {`delay_ms`, `slow`} from the person's reading when
    /// it holds them (both keys of `quality` or neither).
    [[nodiscard]] Value to_value(const PersonReading* reading) const;
    /// `Rows` of `to_value` keyed by id, in order, each with its reading from `readings`.
    [[nodiscard]] static Value rows(const std::vector<PersonRow>& people,
                                    const std::map<std::string, PersonReading, std::less<>>& readings);
};

/// The view link: anyone holding its address may watch.
struct ViewLink {
    /// Where it can be reached from; none when there is no view link.
    std::optional<ReachMode> reach;
    /// Its address, once one was made.
    std::optional<std::string> address;
    /// How many people who came by it are connected.
    std::uint32_t viewers = 0;
    /// Wall-clock ms when the link stops working.
    std::int64_t expires_at = 0;
    std::uint32_t max_viewers = 0;

    /// A view link exists while it has a reach or an address.
    [[nodiscard]] bool exists() const noexcept { return reach.has_value() || address.has_value(); }
    friend bool operator==(const ViewLink&, const ViewLink&) = default;

    /// {`expires_at`, `reach`, `viewers`, `max_viewers`}; never the address.
    [[nodiscard]] Value to_value() const;
};

/// A person the owner removed, whom Invite back is offered for.
struct RecentlyRemoved {
    std::string id;
    std::string name;
    std::optional<std::string> face{};
    std::optional<std::string> account{};
    std::optional<std::int64_t> waiting_until{};
    /// Wall-clock ms of the removal.
    std::int64_t removed_at = 0;
    /// Until then the person is kept out (removal + 120000 ms).
    std::int64_t rejoin_at = 0;
    /// Until then Invite back is offered (removal + 600000 ms).
    std::int64_t expires_at = 0;
    bool invited = false;
    /// The level the person comes back with.
    Level level_back = Level::WatchOnly;
    CameBy came_by = CameBy::Friend;

    friend bool operator==(const RecentlyRemoved&, const RecentlyRemoved&) = default;

    /// Replaces any entry with the same id, appending `entry` at the end.
    static void push(std::vector<RecentlyRemoved>& list, RecentlyRemoved entry);

    /// The `recently_removed` row; `level` is the level the person comes back with.
    [[nodiscard]] Value to_value() const;
};

/// What a host-domain command knows of its sender.
struct Caller {
    ParticipantId participant = 0;
    /// The grant's person.
    std::string person;
    /// False while the caller's device is in its waiting period.
    bool may_widen = false;
    /// When the waiting period ends (wall-clock ms); 0 when the grant holds none.
    std::int64_t widen_at = 0;

    /// The caller of a participant with this grant.
    [[nodiscard]] static Caller of(ParticipantId participant, const Grant& grant);

    /// Passes unless `widening` and the caller may not widen; then "device_too_new"
    /// {until: `widen_at`}.
    [[nodiscard]] std::expected<void, CommandError> check_widening(bool widening) const;
};

/// What the command handlers need of the host beyond the host state.
struct HostContext {
    /// Wall-clock milliseconds since the Unix epoch; 0 when the clock cannot be read.
    std::int64_t now = 0;
    /// The program's view-link maker; without one no view link can be made.
    LinkMaker* link_maker = nullptr;
};

struct HostState {
    /// The domains and their participants.
    Model model;
    /// The people connected, in the order they arrived.
    std::vector<PersonRow> people;
    /// The session entries kept after the host ended a session, by person id (in byte
    /// order of the id): the viewer reads why until its model session closes or it is
    /// admitted again.
    std::map<std::string, SessionEntry, std::less<>> kept_sessions;
    /// What the host measures of each connected person's connection, by person id.
    std::map<std::string, PersonReading, std::less<>> readings;
    /// The name of the account this computer belongs to, as its viewers know the owner.
    std::optional<std::string> owner_account{};
    ViewLink view_link;
    std::vector<RecentlyRemoved> recently_removed;
    /// Requests for the executor, first in first out.
    Outcomes outcomes;
    Hosting hosting;
    Share share;
    Sign sign;
    /// Absent on a computer without marks.
    std::optional<MarksSettings> marks;
    Update update;
    /// `permissions.items`, present when this computer reports permissions.
    std::optional<std::vector<PermissionItem>> permissions;
    /// The `defaults` record, when loaded.
    std::optional<Defaults> defaults;
    /// The `settings` record, when loaded.
    std::optional<SettingsRecord> settings;
    /// The computer's name.
    std::string name{};
    /// What this computer is: platform, version, instance, health.
    Computer computer{};
    /// `reach.verdict`: none until a direct-connection check has run.
    std::optional<ReachVerdict> reach_verdict{};
    SignMode sign_mode = SignMode::Always;
    /// `reach.mode`: where this computer can be reached from.
    ReachMode reach_mode = ReachMode::Anywhere;
    /// The features this computer lacks (words such as "sound", "updates").
    std::vector<std::string> lacking_features{};
    /// Links made earlier that can still be removed.
    std::vector<EarlierLink> earlier_links{};
    /// The rewind settings; absent on a computer that keeps nothing.
    std::optional<RewindRecord> rewind{};
    /// The clips record.
    std::optional<ClipsRecord> clips{};
    /// The server status, while a service address is configured.
    std::optional<ServerRecord> server{};
    /// The lists of programs (`apps`), held only while some participant holds the path
    /// open; the host's own task fills them from the platform and drops them.
    std::optional<AppLists> apps{};
    /// Clip id to the address of the clip's link on the server, once the executor has it.
    std::map<std::string, std::string, std::less<>> clip_links{};
    /// The clips and rewind service, when this computer has one.
    std::shared_ptr<ClipService> clip_service{};
    /// The mirrored `social` domain value.
    Value social{};
    /// The pins of the computers this device has met.
    std::vector<std::string> met_pins{};
    /// What the host program keeps between refreshes to tell that nothing the `host`
    /// value is rendered from has changed (`Program::refresh_host`); the model never
    /// reads it.
    std::any host_rendered{};

    /// The first row with that id, or nullptr.
    [[nodiscard]] PersonRow* find_person(std::string_view id) noexcept;
    [[nodiscard]] const PersonRow* find_person(std::string_view id) const noexcept;

    /// Takes the first row with that id out of the people list.
    [[nodiscard]] std::optional<PersonRow> take_person(std::string_view id);

    /// Whether the person of `row` may exchange the clipboard at `now` (wall-clock
    /// ms): the settings are loaded with clipboard sharing on, the person is not an
    /// own device in its waiting period, the owner switched the person's clipboard
    /// on, and the person came as an own device or has mouse and keys. The owner's
    /// own switch never stands in for the level: a friend watching with the switch
    /// on still has no clipboard.
    [[nodiscard]] bool clipboard_allowed(const PersonRow& row, std::int64_t now) const noexcept;
    /// The same for the person with `id`; false for an id without a row.
    [[nodiscard]] bool clipboard_allowed(std::string_view id, std::int64_t now) const noexcept;

    /// Recomputes the sign's surfaces from the table and queues `SignSurfaces`.
    void sign_surfaces_changed();

    /// One person plays at a time: when `one_person_plays` is on and `id` has control,
    /// everyone else with control (not fixed) goes to watch_only, is told
    /// `session.control_moved`, and the owner is told `person.control_moved`.
    void control_moved(std::string_view id, std::int64_t now);

    /// Switches off every microphone that is on, queueing `MicrophoneSwitch` for each.
    void microphones_off();

    /// Tests one setting against this computer's limits and stores it: "absent"
    /// {path}, "out_of_range" {field[, why]} or "unknown_person" {id}; nothing changes
    /// on an error.
    [[nodiscard]] std::expected<void, CommandError> apply_setting(const Setting& setting);

    /// Builds a clip entry from the service's new clip (made `now`, not saved, not
    /// held, no link) and puts it into the clip list in place of one with the same id;
    /// nothing without a clips record.
    void put_clip(const MadeClip& clip, std::optional<std::string> by, std::optional<std::string> title,
                  std::int64_t now);

    /// Runs one host-domain command by its exact name with the caller, the argument
    /// value and the context, and gives the answer value or the command's error; a
    /// name without a handler answers "unknown_command" {name}. A failure found before
    /// any change leaves the host state, the moments and the outcome queue as they
    /// were. Never fails in any other way.
    [[nodiscard]] static std::expected<Value, CommandError> run_command(Program& program, const Caller& caller,
                                                                        std::string_view name, const Value& args,
                                                                        const HostContext& context);
};

}  // namespace brindlet_model
