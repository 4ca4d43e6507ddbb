#include "brindlet_model/patch.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace brindlet_model {

std::string_view PatchOp::word() const noexcept {
    static constexpr std::string_view words[] = {"set", "remove", "insert", "move"};
    return words[op.index()];
}

const Path& PatchOp::path() const noexcept {
    return std::visit([](const auto& o) -> const Path& { return o.path; }, op);
}

std::string PatchError::to_text() const {
    static constexpr std::string_view names[] = {"NoParent", "NotRows", "NoRow", "BadRow"};
    std::string out(names[static_cast<std::size_t>(kind)]);
    out += "(Path(";
    out += path.to_text();
    out += ")";
    if (kind == Kind::NoRow) {
        out += ", ";
        quote_text(row_id, out);
    }
    out += ")";
    return out;
}

namespace patch {

namespace {

// The place a filter is working at, borrowing its segments from the value.
using Segments = std::vector<std::string_view>;

// Map entries a projection leaves out because the domain's absent paths name them,
// found in the domain's value before filtering so the value need not be copied whole.
using Skips = std::span<const Value* const>;

bool skipped(Skips skips, const Value* entry) noexcept {
    return std::find(skips.begin(), skips.end(), entry) != skips.end();
}

// A copy of `value` without the skipped map entries (which lie only under maps and
// rows, the places a path can reach).
Value copy_without(const Value& value, Skips skips) {
    if (skips.empty()) return value;
    if (const Map* map = value.if_map()) {
        Map out;
        for (const auto& [key, child] : *map) {
            if (!skipped(skips, &child)) out.emplace_hint(out.end(), key, copy_without(child, skips));
        }
        return Value(std::move(out));
    }
    if (const Rows* rows = value.if_rows()) {
        Rows out;
        out.reserve(rows->size());
        for (const Row& row : *rows) out.push(row.id, copy_without(row.value, skips));
        return Value(std::move(out));
    }
    return value;
}

// Matching while descending: with at most 64 patterns, the patterns still in play at
// a place (those of at least the place's depth whose leading segments match its
// path) are kept as a bit set, so each step looks at one new segment instead of
// matching every pattern against the whole path again. Descending happens only from a
// place that is `Toward`, where no pattern of the place's depth or shorter matches;
// so a place is `Covered` when a pattern in play ends at it, `Toward` when one goes
// on below it, and `Outside` otherwise, just as `Pattern::match_path` finds.
class Matcher {
public:
    explicit Matcher(std::span<const Pattern> patterns) : patterns_(patterns), by_bits_(patterns.size() <= 64) {}

    /// The patterns in play at the starting place `path`.
    [[nodiscard]] std::uint64_t start(const Segments& path) const {
        if (!by_bits_) return 0;
        std::uint64_t live = 0;
        for (std::size_t i = 0; i < patterns_.size(); ++i) {
            const auto& segments = patterns_[i].segments();
            if (segments.size() < path.size()) continue;
            bool match = true;
            for (std::size_t k = 0; match && k < path.size(); ++k) match = segments[k].matches(path[k]);
            if (match) live |= std::uint64_t{1} << i;
        }
        return live;
    }

    [[nodiscard]] PathMatch classify(std::uint64_t live, const Segments& path) const {
        if (!by_bits_) return Pattern::match_path(patterns_, std::span<const std::string_view>(path));
        if (patterns_.empty()) return PathMatch::Outside;
        bool toward = false;
        for (std::uint64_t bits = live; bits != 0; bits &= bits - 1) {
            const std::size_t size = patterns_[static_cast<std::size_t>(std::countr_zero(bits))].size();
            if (size == path.size()) return PathMatch::Covered;
            toward = toward || size > path.size();
        }
        return toward ? PathMatch::Toward : PathMatch::Outside;
    }

    /// Whether every pattern in play names the next segment below a place of depth
    /// `depth` literally, so that the place's keys need not be walked: only the keys
    /// the patterns name can lead anywhere.
    [[nodiscard]] bool all_literal(std::uint64_t live, std::size_t depth) const {
        if (!by_bits_ || live == 0) return false;
        for (std::uint64_t bits = live; bits != 0; bits &= bits - 1) {
            const auto& segments = patterns_[static_cast<std::size_t>(std::countr_zero(bits))].segments();
            if (segments.size() <= depth || segments[depth].is_any()) return false;
        }
        return true;
    }

    /// The literal segments at `depth` of the patterns in play, sorted and unique, into
    /// `out` (room for 64); their count. Only when `all_literal` holds.
    std::size_t literals(std::uint64_t live, std::size_t depth, std::string_view* out) const {
        std::size_t n = 0;
        for (std::uint64_t bits = live; bits != 0; bits &= bits - 1) {
            out[n++] = patterns_[static_cast<std::size_t>(std::countr_zero(bits))].segments()[depth].text;
        }
        std::sort(out, out + n);
        return static_cast<std::size_t>(std::unique(out, out + n) - out);
    }

    /// The patterns in play one step below a place of depth `depth`, through `segment`.
    [[nodiscard]] std::uint64_t descend(std::uint64_t live, std::size_t depth, std::string_view segment) const {
        std::uint64_t next = 0;
        for (std::uint64_t bits = live; bits != 0; bits &= bits - 1) {
            const auto i = static_cast<std::size_t>(std::countr_zero(bits));
            const auto& segments = patterns_[i].segments();
            if (segments.size() > depth && segments[depth].matches(segment)) next |= std::uint64_t{1} << i;
        }
        return next;
    }

private:
    std::span<const Pattern> patterns_;
    bool by_bits_;
};

// Filtering that copies what survives out of a value the caller keeps (Take false) or
// moves it out of a value the caller gives up (Take true, where nothing is skipped).
template <bool Take, typename V>
std::optional<Value> filter_impl(V& value, Segments& path, const Matcher& matcher, std::uint64_t live,
                                 Skips skips) {
    switch (matcher.classify(live, path)) {
        case PathMatch::Outside:
            return std::nullopt;
        case PathMatch::Covered:
            if constexpr (Take) {
                return std::move(value);
            } else {
                return copy_without(value, skips);
            }
        case PathMatch::Toward:
            break;
    }
    const std::size_t depth = path.size();
    if (auto* map = value.if_map()) {
        Map out;
        if (matcher.all_literal(live, depth)) {
            // Only the named keys can survive: look them up (in key order, so the
            // output map is built at its end) instead of walking every entry.
            std::array<std::string_view, 64> names;
            const std::size_t count = matcher.literals(live, depth, names.data());
            for (std::string_view name : std::span(names.data(), count)) {
                auto it = map->find(name);
                if (it == map->end() || (!skips.empty() && skipped(skips, &it->second))) continue;
                path.push_back(it->first);
                auto kept =
                    filter_impl<Take>(it->second, path, matcher, matcher.descend(live, depth, it->first), skips);
                path.pop_back();
                if (kept) out.emplace_hint(out.end(), it->first, std::move(*kept));
            }
            if (out.empty()) return std::nullopt;
            return Value(std::move(out));
        }
        for (auto& [key, child] : *map) {
            if (!skips.empty() && skipped(skips, &child)) continue;
            path.push_back(key);
            auto kept = filter_impl<Take>(child, path, matcher, matcher.descend(live, depth, key), skips);
            path.pop_back();
            if (kept) out.emplace_hint(out.end(), key, std::move(*kept));
        }
        if (out.empty()) return std::nullopt;
        return Value(std::move(out));
    }
    if (auto* rows = value.if_rows()) {
        Rows out;
        for (auto& row : *rows) {
            path.push_back(row.id);
            auto kept = filter_impl<Take>(row.value, path, matcher, matcher.descend(live, depth, row.id), skips);
            path.pop_back();
            if (!kept) continue;
            // A surviving row keeps its id in its value, where the row form carries it.
            if (Map* m = kept->if_map(); m != nullptr && m->find("id") == m->end()) m->emplace("id", row.id);
            out.push(row.id, std::move(*kept));
        }
        return Value(std::move(out));
    }
    return std::nullopt;
}

// Filtering from the place `path`, which may be any place: its own match is taken
// whole, and the patterns in play are tracked from there on.
template <bool Take, typename V>
std::optional<Value> filter_from(V& value, Segments& path, std::span<const Pattern> patterns, Skips skips) {
    const Matcher matcher(patterns);
    switch (Pattern::match_path(patterns, std::span<const std::string_view>(path))) {
        case PathMatch::Outside:
            return std::nullopt;
        case PathMatch::Covered:
            if constexpr (Take) {
                return std::move(value);
            } else {
                return copy_without(value, skips);
            }
        case PathMatch::Toward:
            break;
    }
    // At a `Toward` place the patterns in play all go on below it.
    return filter_impl<Take>(value, path, matcher, matcher.start(path), skips);
}

// The place a difference is working at: segments borrowed from the views and the
// caller's path, turned into an owned `Path` only when an operation is written.
using Stack = std::vector<std::string_view>;

Path owned(const Stack& stack, std::string_view last = {}, bool with_last = false) {
    std::vector<std::string> segments;
    segments.reserve(stack.size() + (with_last ? 1 : 0));
    for (std::string_view s : stack) segments.emplace_back(s);
    if (with_last) segments.emplace_back(last);
    return Path(std::move(segments));
}

void diff_at(const Value& old_view, const Value& new_view, Stack& path, std::vector<PatchOp>& out);

// Byte equality tuned for the short keys, ids and words of the domains.
inline bool same_bytes(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n >= 8 && n <= 16) {
        std::uint64_t a0, b0, a1, b1;
        std::memcpy(&a0, a.data(), 8);
        std::memcpy(&b0, b.data(), 8);
        std::memcpy(&a1, a.data() + n - 8, 8);
        std::memcpy(&b1, b.data() + n - 8, 8);
        return a0 == b0 && a1 == b1;
    }
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }
    return std::memcmp(a.data(), b.data(), n) == 0;
}

// Equality of the two views at one place, with the scalar cases done inline.
bool same_value(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::Null:
            return true;
        case Value::Kind::Bool:
            return *a.if_bool() == *b.if_bool();
        case Value::Kind::Int:
            return *a.if_int() == *b.if_int();
        case Value::Kind::Text:
            return same_bytes(*a.if_text(), *b.if_text());
        default:
            return a == b;
    }
}

// The difference of one map entry or row below `path`; scalars are settled here
// without growing the path.
inline void diff_entry(const Value& old_value, const Value& new_value, std::string_view key, Stack& path,
                       std::vector<PatchOp>& out) {
    const auto old_kind = old_value.kind();
    const auto new_kind = new_value.kind();
    const bool containers = (old_kind == Value::Kind::Map && new_kind == Value::Kind::Map) ||
                            (old_kind == Value::Kind::Rows && new_kind == Value::Kind::Rows);
    if (!containers) {
        if (!same_value(old_value, new_value)) out.push_back(PatchOp::Set{owned(path, key, true), new_value});
        return;
    }
    path.push_back(key);
    diff_at(old_value, new_value, path, out);
    path.pop_back();
}

void diff_maps(const Map& old_map, const Map& new_map, Stack& path, std::vector<PatchOp>& out) {
    // Usually both maps hold the same keys: walk them in lockstep, and only when a key
    // differs drop what that walk wrote and take the general road, where the removes
    // come first.
    if (old_map.size() == new_map.size()) {
        const std::size_t written = out.size();
        bool same_keys = true;
        for (auto o = old_map.begin(), n = new_map.begin(); o != old_map.end(); ++o, ++n) {
            if (!same_bytes(o->first, n->first)) {
                same_keys = false;
                break;
            }
            diff_entry(o->second, n->second, n->first, path, out);
        }
        if (same_keys) return;
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(written), out.end());
    }
    // Both maps are walked in key order, first for the keys that went, then for the
    // keys of the new map.
    {
        auto n = new_map.begin();
        for (const auto& [key, _] : old_map) {
            while (n != new_map.end() && n->first < key) ++n;
            if (n == new_map.end() || n->first != key) out.push_back(PatchOp::Remove{owned(path, key, true)});
        }
    }
    auto o = old_map.begin();
    for (const auto& [key, value] : new_map) {
        while (o != old_map.end() && o->first < key) ++o;
        if (o != old_map.end() && o->first == key) {
            diff_entry(o->second, value, key, path, out);
        } else {
            out.push_back(PatchOp::Set{owned(path, key, true), value});
        }
    }
}

std::uint64_t id_hash(std::string_view id) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : id) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Whether no id repeats among the rows; a hash collision only answers no. Tables of
// the usual size use a small open-addressing set on the stack.
bool ids_unique(const Rows& rows) {
    constexpr std::size_t slots = 512;
    if (rows.size() <= slots / 2) {
        std::uint64_t table[slots];
        bool used[slots] = {};
        for (const Row& row : rows) {
            const std::uint64_t h = id_hash(row.id);
            for (std::size_t i = h % slots;; i = (i + 1) % slots) {
                if (!used[i]) {
                    used[i] = true;
                    table[i] = h;
                    break;
                }
                if (table[i] == h) return false;
            }
        }
        return true;
    }
    std::vector<std::uint64_t> hashes;
    hashes.reserve(rows.size());
    for (const Row& row : rows) hashes.push_back(id_hash(row.id));
    std::sort(hashes.begin(), hashes.end());
    return std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end();
}

void diff_rows(const Rows& old_rows, const Rows& new_rows, Stack& path, std::vector<PatchOp>& out) {
    // Usually the rows kept their ids and order: no structural operation, and each row
    // pairs with the old row at its position (exactly the last old row of its id when
    // the ids are unique).
    bool same_ids = old_rows.size() == new_rows.size();
    for (std::size_t i = 0; same_ids && i < new_rows.size(); ++i) same_ids = same_bytes(old_rows[i].id, new_rows[i].id);
    if (same_ids && ids_unique(new_rows)) {
        for (std::size_t i = 0; i < new_rows.size(); ++i) {
            diff_entry(old_rows[i].value, new_rows[i].value, new_rows[i].id, path, out);
        }
        return;
    }

    std::vector<std::string_view> new_ids;
    new_ids.reserve(new_rows.size());
    for (const Row& row : new_rows) new_ids.push_back(row.id);
    std::sort(new_ids.begin(), new_ids.end());

    // The old ids that stay, in old order, then reordered into the new order.
    std::vector<std::string_view> kept;
    kept.reserve(old_rows.size());
    for (const Row& row : old_rows) {
        if (std::binary_search(new_ids.begin(), new_ids.end(), std::string_view(row.id))) {
            kept.push_back(row.id);
        } else {
            out.push_back(PatchOp::Remove{owned(path, row.id, true)});
        }
    }

    for (std::size_t i = 0; i < new_rows.size(); ++i) {
        const Row& row = new_rows[i];
        if (i < kept.size() && kept[i] == row.id) continue;
        const auto at = static_cast<std::uint32_t>(i);
        auto found = std::find(kept.begin(), kept.end(), std::string_view(row.id));
        if (found != kept.end()) {
            kept.erase(found);
            kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(std::min(i, kept.size())), row.id);
            out.push_back(PatchOp::Move{owned(path), row.id, at});
        } else {
            kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(std::min(i, kept.size())), row.id);
            out.push_back(PatchOp::Insert{owned(path), row.id, at, row.value});
        }
    }

    // Old rows by id; where an id repeats, its last row counts (the highest index).
    std::vector<std::pair<std::string_view, std::size_t>> old_by_id;
    old_by_id.reserve(old_rows.size());
    for (std::size_t i = 0; i < old_rows.size(); ++i) old_by_id.emplace_back(old_rows[i].id, i);
    std::sort(old_by_id.begin(), old_by_id.end());
    for (const Row& row : new_rows) {
        auto end = std::upper_bound(old_by_id.begin(), old_by_id.end(), std::string_view(row.id),
                                    [](std::string_view id, const auto& entry) { return id < entry.first; });
        if (end == old_by_id.begin() || std::prev(end)->first != row.id) continue;
        diff_entry(old_rows[std::prev(end)->second].value, row.value, row.id, path, out);
    }
}

void diff_at(const Value& old_view, const Value& new_view, Stack& path, std::vector<PatchOp>& out) {
    const Map* old_map = old_view.if_map();
    const Map* new_map = new_view.if_map();
    if (old_map != nullptr && new_map != nullptr) {
        diff_maps(*old_map, *new_map, path, out);
        return;
    }
    const Rows* old_rows = old_view.if_rows();
    const Rows* new_rows = new_view.if_rows();
    if (old_rows != nullptr && new_rows != nullptr) {
        diff_rows(*old_rows, *new_rows, path, out);
        return;
    }
    if (!same_value(old_view, new_view)) out.push_back(PatchOp::Set{owned(path), new_view});
}

PatchError fail(PatchError::Kind kind, const Path& path, std::string row_id = {}) {
    return PatchError{kind, path, std::move(row_id)};
}

bool row_value_holds_id(const Value& value, std::string_view id) {
    const std::string* held = value.get("id").if_text();
    return value.is_map() && held != nullptr && *held == id;
}

void erase_rows(Rows& rows, std::string_view id) {
    std::erase_if(rows.items(), [&](const Row& row) { return row.id == id; });
}

// The place holding the operation's last segment, or nullptr.
Value* parent_of(Value& view, const Path& path) {
    return view.at_path_mut(path.span().first(path.size() - 1));
}

// The rows an insert or move works on.
std::expected<Rows*, PatchError> rows_at(Value& view, const Path& path) {
    Value* place = view.at_path_mut(path);
    if (place == nullptr) return std::unexpected(fail(PatchError::Kind::NoParent, path));
    Rows* rows = place->if_rows();
    if (rows == nullptr) return std::unexpected(fail(PatchError::Kind::NotRows, path));
    return rows;
}

}  // namespace

void strip_absent(Value& value, std::span<const Path> absent) {
    for (const Path& path : absent) {
        if (path.empty()) continue;
        Value* parent = value.at_path_mut(path.span().first(path.size() - 1));
        if (parent == nullptr) continue;
        if (Map* map = parent->if_map()) {
            auto it = map->find(path.back());
            if (it != map->end()) map->erase(it);
        }
    }
}

std::optional<Value> filter(const Value& value, std::vector<std::string>& path, std::span<const Pattern> patterns) {
    Segments segments(path.begin(), path.end());
    return filter_from<false>(value, segments, patterns, {});
}

Value project(const Value& value, const DomainPatterns& grant_paths, const OpenPaths& open_paths,
              std::string_view domain, std::span<const Path> absent) {
    std::span<const Pattern> granted;
    for (const auto& [name, patterns] : grant_paths) {
        if (name == domain) {
            granted = patterns;
            break;
        }
    }
    std::span<const Pattern> opened;
    if (auto it = open_paths.find(domain); it != open_paths.end()) opened = it->second;
    return project_patterns(value, granted, opened, absent);
}

bool covers_all(std::span<const Pattern> patterns) {
    return Pattern::match_path(patterns, std::span<const std::string>{}) == PathMatch::Covered;
}

Value project_patterns(const Value& value, std::span<const Pattern> granted, std::span<const Pattern> opened,
                       std::span<const Path> absent) {
    // Stripping the absent paths from a copy and then filtering it equals filtering
    // the value while leaving out the entries those paths name in it: removals only
    // take map entries away, so every absent path reaches in the value what it would
    // reach after the removals before it, or lies inside something already removed.
    std::vector<const Value*> skips;
    for (const Path& path : absent) {
        if (path.empty()) continue;
        const Value* parent = value.at_path(path.span().first(path.size() - 1));
        const Map* map = parent ? parent->if_map() : nullptr;
        if (map == nullptr) continue;
        if (auto it = map->find(path.back()); it != map->end()) skips.push_back(&it->second);
    }
    // The walking stack keeps its room from one projection to the next: publishing
    // projects for many participants in a row.
    thread_local Segments stack;
    stack.clear();
    std::optional<Value> allowed = filter_from<false>(value, stack, granted, skips);
    if (!allowed) allowed = Value(Map{});
    std::optional<Value> view = filter_from<true>(*allowed, stack, opened, {});
    if (!view) return Value(Map{});
    return std::move(*view);
}

void diff(const Value& old_view, const Value& new_view, const Path& path, std::vector<PatchOp>& out) {
    thread_local Stack stack;
    stack.assign(path.begin(), path.end());
    diff_at(old_view, new_view, stack, out);
}

std::expected<void, PatchError> apply_op(Value& view, const PatchOp& op) {
    using Kind = PatchError::Kind;
    if (const auto* set = std::get_if<PatchOp::Set>(&op.op)) {
        if (set->path.empty()) {
            view = set->value;
            return {};
        }
        Value* parent = parent_of(view, set->path);
        if (parent == nullptr) return std::unexpected(fail(Kind::NoParent, set->path));
        const std::string& last = set->path.back();
        if (Map* map = parent->if_map()) {
            map->insert_or_assign(last, set->value);
            return {};
        }
        if (Rows* rows = parent->if_rows()) {
            if (!row_value_holds_id(set->value, last)) return std::unexpected(fail(Kind::BadRow, set->path));
            if (Value* row = rows->find(last)) {
                *row = set->value;
            } else {
                rows->push(last, set->value);
            }
            return {};
        }
        return std::unexpected(fail(Kind::NoParent, set->path));
    }
    if (const auto* remove = std::get_if<PatchOp::Remove>(&op.op)) {
        if (remove->path.empty()) {
            view = Value(Map{});
            return {};
        }
        Value* parent = parent_of(view, remove->path);
        if (parent == nullptr) return std::unexpected(fail(Kind::NoParent, remove->path));
        if (Map* map = parent->if_map()) {
            if (auto it = map->find(remove->path.back()); it != map->end()) map->erase(it);
            return {};
        }
        if (Rows* rows = parent->if_rows()) {
            erase_rows(*rows, remove->path.back());
            return {};
        }
        return std::unexpected(fail(Kind::NoParent, remove->path));
    }
    if (const auto* insert = std::get_if<PatchOp::Insert>(&op.op)) {
        auto rows = rows_at(view, insert->path);
        if (!rows) return std::unexpected(rows.error());
        if (!row_value_holds_id(insert->value, insert->id)) {
            return std::unexpected(fail(Kind::BadRow, insert->path.join(insert->id)));
        }
        erase_rows(**rows, insert->id);
        auto& items = (*rows)->items();
        const std::size_t at = std::min<std::size_t>(insert->at, items.size());
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), Row{insert->id, insert->value});
        return {};
    }
    const auto& move = std::get<PatchOp::Move>(op.op);
    auto rows = rows_at(view, move.path);
    if (!rows) return std::unexpected(rows.error());
    auto index = (*rows)->index_of(move.id);
    if (!index) return std::unexpected(fail(Kind::NoRow, move.path, move.id));
    auto& items = (*rows)->items();
    Row taken = std::move(items[*index]);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(*index));
    const std::size_t at = std::min<std::size_t>(move.at, items.size());
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), std::move(taken));
    return {};
}

std::expected<void, PatchError> apply(Value& view, std::span<const PatchOp> ops) {
    for (const PatchOp& op : ops) {
        auto applied = apply_op(view, op);
        if (!applied) return applied;
    }
    return {};
}

}  // namespace patch

}  // namespace brindlet_model
