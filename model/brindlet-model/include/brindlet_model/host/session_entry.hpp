// One viewer's session on this computer, as the `session` domain shows it to that
// viewer: the record the host renders for every connected person, and keeps after it
// ended the session itself so that the viewer learns why before its session closes.
//
// The same record is read back from a published row (`SessionEntry::read`) when the
// host ends a session whose person already left the people list.
#pragma once

#include "brindlet_model/node.hpp"
#include "brindlet_model/value.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_model {

/// Where a session is, in order: asking, connecting, playing, denied (code),
/// timed_out, removed, ended (code). This host writes playing, removed and ended;
/// the viewer's side writes the others.
struct SessionPhase {
    enum class Kind : std::uint8_t {
        Asking = 0,
        Connecting = 1,
        Playing = 2,
        Denied = 3,
        TimedOut = 4,
        Removed = 5,
        Ended = 6,
    };
    Kind kind = Kind::Playing;
    /// `denied` and `ended` only: the refusal word or why the session ended.
    std::string code{};

    [[nodiscard]] static SessionPhase ended(std::string code) { return SessionPhase{Kind::Ended, std::move(code)}; }
    /// Whether the phase carries a code.
    [[nodiscard]] bool has_code() const noexcept { return kind == Kind::Denied || kind == Kind::Ended; }
    friend bool operator==(const SessionPhase&, const SessionPhase&) = default;

    /// The word alone, or {`kind`, `code`} for denied and ended.
    [[nodiscard]] Value to_value() const;
};

/// The return policy of a removed visit; times are wall-clock milliseconds.
struct SessionRemoval {
    std::int64_t rejoin_at = 0;
    /// The hosting scope at the removal lets the person back at all.
    bool scope_allows = false;
    bool invited = false;
    friend bool operator==(const SessionRemoval&, const SessionRemoval&) = default;
};

/// One row of the `session` domain.
struct SessionEntry {
    /// The person's id on this computer (the row's key).
    std::string id;
    /// The name of the account this computer belongs to, as the viewer knows its owner.
    std::optional<std::string> owner{};
    /// This computer's name.
    std::string computer{};
    SessionPhase phase{};
    std::optional<SessionRemoval> removal{};
    Level level = Level::WatchOnly;
    bool controls_off = false;
    std::vector<AskFor> may_ask{};
    std::optional<AskFor> ask{};
    bool point_and_draw = false;
    CameBy came_by = CameBy::Friend;
    std::optional<Route> route{};
    std::optional<std::int64_t> delay_ms{};
    bool slow = false;
    std::optional<SessionRewind> rewind{};
    bool sound = false;
    bool clipboard = false;
    std::optional<Microphone> microphone{};
    std::optional<Size> source_size{};
    friend bool operator==(const SessionEntry&, const SessionEntry&) = default;

    /// The row: {`id`, `target` {`owner` when known, `computer`}, `phase`, `removal`
    /// when present, `level`, `controls_off`, `may_ask`, `ask` when pending,
    /// `point_and_draw`, `came_by`, `route` and `delay_ms` when known, `slow`, `rewind`
    /// when present, `sound`, `clipboard`, `microphone` and `source_size` when
    /// present}. Absent fields are left out; the row holds no Null.
    [[nodiscard]] Value to_value() const;

    /// A published row read back with the typed readers, each key with its row type.
    /// A phase word outside the seven, a denied or ended phase without a `Text` code,
    /// a row that is not a `Map` or any key of the wrong case fails with the field's
    /// path.
    [[nodiscard]] static node::Read<SessionEntry> read(const Value& row);
};

/// The `session` value: {`sessions`: Rows of `SessionEntry::to_value`, keyed by id,
/// in the order given}.
[[nodiscard]] Value session_value(const std::vector<SessionEntry>& entries);

/// What the host measures of one person's connection.
struct PersonReading {
    /// How the person's traffic reaches this computer, once known.
    std::optional<Route> route{};
    /// The delay of the latest quality reading, in milliseconds, and whether that
    /// reading called the connection slow; no delay without a reading.
    std::optional<std::int64_t> delay_ms{};
    bool slow = false;
    friend bool operator==(const PersonReading&, const PersonReading&) = default;
};

}  // namespace brindlet_model
