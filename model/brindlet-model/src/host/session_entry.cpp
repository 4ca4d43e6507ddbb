/*
 * Writes session entries as model values and reads a single entry back from such a value.
 * `SessionEntry::to_value` and `SessionEntry::read` mirror each other, so a key renamed or
 * reshaped in one must change in the other. Phases and removals have reading helpers here, while
 * the remaining fields go through the shared `node` readers. Reading stops at the first bad field
 * and returns an error that names it, nested fields included. `session_value` gathers the written
 * entries under one `sessions` key.
 */
#include "brindlet_model/host/session_entry.hpp"

#include "brindlet_model/enums.hpp"

#include <utility>

namespace brindlet_model {

// The specialization has to stand before `SessionPhase::to_value`, whose call of `enum_word`
// relies on it.
template <>
struct EnumWords<SessionPhase::Kind> {
    // Position carries the meaning: `read_phase` casts the index of the matched word straight to
    // `Kind`. The word `denied` is at index 3 and so becomes the `Kind` whose value is 3.
    // Reordering the words or the enumeration alone would change what is read.
    static constexpr std::array<std::string_view, 7> words{"asking",    "connecting", "playing", "denied",
                                                           "timed_out", "removed",    "ended"};
};

Value SessionPhase::to_value() const {
    const std::string_view word = enum_word(kind);
    // `has_code` picks the shape: a phase without a code is a bare word, one with a code is a map
    // of `code` and `kind`. `read_phase` asks the same question, which keeps both directions in
    // step.
    if (!has_code()) return Value(word);
    Map map;
    map.emplace_hint(map.end(), "code", Value(code));
    map.emplace_hint(map.end(), "kind", Value(word));
    return Value(std::move(map));
}

namespace {

Value ask_list(const std::vector<AskFor>& asks) {
    List list;
    list.reserve(asks.size());
    for (AskFor ask : asks) list.emplace_back(word(ask));
    return Value(std::move(list));
}

node::Read<SessionPhase> read_phase(const Map* row) {
    constexpr std::string_view field = "phase";
    const Value& v = node::field_of(row, field);
    auto index = node::read_word(v, EnumWords<SessionPhase::Kind>::words);
    if (!index) return std::unexpected(index.error().in_field(field));
    SessionPhase phase{static_cast<SessionPhase::Kind>(*index)};
    if (phase.has_code()) {
        // A bare word of a phase that carries a code is as bad as a map without one.
        auto code = node::read_text(v.if_map(), "code");
        if (!code) return std::unexpected(code.error().in_field(field));
        phase.code = std::move(*code);
    }
    return phase;
}

node::Read<std::optional<SessionRemoval>> read_removal(const Map* row) {
    constexpr std::string_view field = "removal";
    const Value& v = node::field_of(row, field);
    // Null means there was no removal and is a valid result. A value that is neither null nor a
    // map is an error, and so is a map in which one of the three fields cannot be read.
    if (v.is_null()) return std::optional<SessionRemoval>{};
    const Map* map = v.if_map();
    if (map == nullptr) return std::unexpected(FieldError::expected("map").in_field(field));
    auto rejoin_at = node::read_int(map, "rejoin_at");
    if (!rejoin_at) return std::unexpected(rejoin_at.error().in_field(field));
    auto scope_allows = node::read_bool(map, "scope_allows");
    if (!scope_allows) return std::unexpected(scope_allows.error().in_field(field));
    auto invited = node::read_bool(map, "invited");
    if (!invited) return std::unexpected(invited.error().in_field(field));
    // The values are passed by position and the last two are both flags, so swapping them would
    // still compile while exchanging their meaning.
    return std::optional<SessionRemoval>(SessionRemoval{*rejoin_at, *scope_allows, *invited});
}

// Takes the value of a read into `out`, or leaves the reader with its error.
#define BRINDLET_READ_INTO(out, expr)                            \
    do {                                                         \
        auto got_ = (expr);                                      \
        if (!got_) return std::unexpected(std::move(got_.error())); \
        (out) = std::move(*got_);                                \
    } while (false)

}  // namespace

Value SessionEntry::to_value() const {
    // Keys in byte order, each placed at the end without a search.
    Map row;
    const auto put = [&row](std::string_view key, Value value) {
        row.emplace_hint(row.end(), std::string(key), std::move(value));
    };
    if (ask) put("ask", Value(word(*ask)));
    put("came_by", Value(word(came_by)));
    put("clipboard", Value(clipboard));
    put("controls_off", Value(controls_off));
    // Optional fields are left out when empty, and `read` takes them back through readers that
    // yield an optional.
    if (delay_ms) put("delay_ms", Value(*delay_ms));
    put("id", Value(id));
    put("level", Value(word(level)));
    put("may_ask", ask_list(may_ask));
    if (microphone) {
        Map mic;
        mic.emplace_hint(mic.end(), "heard", Value(microphone->heard));
        mic.emplace_hint(mic.end(), "on", Value(microphone->on));
        // The microphone map has `heard` and `on` whenever it exists; `problem` joins them only
        // when there is one.
        if (microphone->problem) mic.emplace_hint(mic.end(), "problem", Value(*microphone->problem));
        put("microphone", Value(std::move(mic)));
    }
    put("phase", phase.to_value());
    put("point_and_draw", Value(point_and_draw));
    if (removal) {
        Map map;
        map.emplace_hint(map.end(), "invited", Value(removal->invited));
        map.emplace_hint(map.end(), "rejoin_at", Value(removal->rejoin_at));
        map.emplace_hint(map.end(), "scope_allows", Value(removal->scope_allows));
        put("removal", Value(std::move(map)));
    }
    if (rewind) {
        Map map;
        map.emplace_hint(map.end(), "clips", Value(rewind->clips));
        map.emplace_hint(map.end(), "length_s", Value(rewind->length_s));
        put("rewind", Value(std::move(map)));
    }
    if (route) put("route", Value(word(*route)));
    // Written even when `delay_ms` is left out, unlike in a person's row, where the slow flag
    // appears only together with a delay.
    put("slow", Value(slow));
    put("sound", Value(sound));
    if (source_size) put("source_size", source_size->to_value());
    // The flat fields `computer` and `owner` are nested under `target` here. The map is written
    // even without an owner, because `read` refuses an entry whose `target` is not a map.
    Map target;
    target.emplace_hint(target.end(), "computer", Value(computer));
    if (owner) target.emplace_hint(target.end(), "owner", Value(*owner));
    put("target", Value(std::move(target)));
    return Value(std::move(row));
}

node::Read<SessionEntry> SessionEntry::read(const Value& value) {
    const Map* row = value.if_map();
    if (row == nullptr) return std::unexpected(FieldError::expected("map"));
    SessionEntry e;
    // The macro returns from `read` on failure, so the half-filled entry is dropped and later
    // fields are not looked at. With several bad fields, the order of these lines decides which
    // one is reported.
    BRINDLET_READ_INTO(e.id, node::read_text(row, "id"));
    const Value& target_value = node::field_of(row, "target");
    const Map* target = target_value.if_map();
    if (target == nullptr) return std::unexpected(FieldError::expected("map").in_field("target"));
    {
        // Both target fields are read by hand instead of through the macro, since their errors
        // need `target` added to the place they name.
        auto owner = node::read_opt_text(target, "owner");
        if (!owner) return std::unexpected(owner.error().in_field("target"));
        e.owner = std::move(*owner);
        auto computer = node::read_text(target, "computer");
        if (!computer) return std::unexpected(computer.error().in_field("target"));
        e.computer = std::move(*computer);
    }
    BRINDLET_READ_INTO(e.phase, read_phase(row));
    BRINDLET_READ_INTO(e.removal, read_removal(row));
    BRINDLET_READ_INTO(e.level, node::read_level(row, "level"));
    BRINDLET_READ_INTO(e.controls_off, node::read_bool(row, "controls_off"));
    BRINDLET_READ_INTO(e.may_ask, node::read_may_ask(row));
    BRINDLET_READ_INTO(e.ask, node::read_ask(row));
    BRINDLET_READ_INTO(e.point_and_draw, node::read_bool(row, "point_and_draw"));
    BRINDLET_READ_INTO(e.came_by, node::read_came_by(row));
    BRINDLET_READ_INTO(e.route, node::read_route(row));
    BRINDLET_READ_INTO(e.delay_ms, node::read_opt_int(row, "delay_ms"));
    BRINDLET_READ_INTO(e.slow, node::read_bool(row, "slow"));
    BRINDLET_READ_INTO(e.rewind, node::read_rewind(row));
    BRINDLET_READ_INTO(e.sound, node::read_bool(row, "sound"));
    BRINDLET_READ_INTO(e.clipboard, node::read_bool(row, "clipboard"));
    BRINDLET_READ_INTO(e.microphone, node::read_microphone(row));
    BRINDLET_READ_INTO(e.source_size, node::read_size(row, "source_size"));
    return e;
}

#undef BRINDLET_READ_INTO

Value session_value(const std::vector<SessionEntry>& entries) {
    Rows rows;
    rows.reserve(entries.size());
    // Rows keep the order of `entries`, keyed by session id. With no entries, `sessions` is still
    // there and holds no rows.
    for (const SessionEntry& entry : entries) rows.push(entry.id, entry.to_value());
    Map root;
    root.emplace_hint(root.end(), "sessions", Value(std::move(rows)));
    return Value(std::move(root));
}

}  // namespace brindlet_model
