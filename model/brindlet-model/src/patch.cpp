#include "brindlet_model/patch.hpp"

#include <algorithm>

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

// Filtering that copies what survives out of a value the caller keeps.
std::optional<Value> filter_copy(const Value& value, std::vector<std::string>& path,
                                 std::span<const Pattern> patterns);

// Filtering that moves what survives out of a value the caller gives up.
std::optional<Value> filter_take(Value& value, std::vector<std::string>& path, std::span<const Pattern> patterns);

template <bool Take, typename V>
std::optional<Value> filter_impl(V& value, std::vector<std::string>& path, std::span<const Pattern> patterns) {
    switch (Pattern::match_path(patterns, path)) {
        case PathMatch::Outside:
            return std::nullopt;
        case PathMatch::Covered:
            if constexpr (Take) {
                return std::move(value);
            } else {
                return value;
            }
        case PathMatch::Toward:
            break;
    }
    auto recurse = [&](auto& child) {
        if constexpr (Take) {
            return filter_take(child, path, patterns);
        } else {
            return filter_copy(child, path, patterns);
        }
    };
    if (auto* map = value.if_map()) {
        Map out;
        for (auto& [key, child] : *map) {
            path.push_back(key);
            auto kept = recurse(child);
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
            auto kept = recurse(row.value);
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

std::optional<Value> filter_copy(const Value& value, std::vector<std::string>& path,
                                 std::span<const Pattern> patterns) {
    return filter_impl<false>(value, path, patterns);
}

std::optional<Value> filter_take(Value& value, std::vector<std::string>& path, std::span<const Pattern> patterns) {
    return filter_impl<true>(value, path, patterns);
}

// The difference at the place `path` names; `path` is a stack, restored on return.
void diff_at(const Value& old_view, const Value& new_view, Path& path, std::vector<PatchOp>& out);

void diff_maps(const Map& old_map, const Map& new_map, Path& path, std::vector<PatchOp>& out) {
    // Both maps are walked once in key order, first for the keys that went, then for
    // the keys of the new map.
    {
        auto n = new_map.begin();
        for (const auto& [key, _] : old_map) {
            while (n != new_map.end() && n->first < key) ++n;
            if (n == new_map.end() || n->first != key) out.push_back(PatchOp::Remove{path.join(key)});
        }
    }
    auto o = old_map.begin();
    for (const auto& [key, value] : new_map) {
        while (o != old_map.end() && o->first < key) ++o;
        if (o != old_map.end() && o->first == key) {
            path.push(key);
            diff_at(o->second, value, path, out);
            path.pop();
        } else {
            out.push_back(PatchOp::Set{path.join(key), value});
        }
    }
}

void diff_rows(const Rows& old_rows, const Rows& new_rows, Path& path, std::vector<PatchOp>& out) {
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
            out.push_back(PatchOp::Remove{path.join(row.id)});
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
            out.push_back(PatchOp::Move{path, row.id, at});
        } else {
            kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(std::min(i, kept.size())), row.id);
            out.push_back(PatchOp::Insert{path, row.id, at, row.value});
        }
    }

    // Old rows by id; where an id repeats, its last row counts.
    std::vector<std::pair<std::string_view, const Value*>> old_by_id;
    old_by_id.reserve(old_rows.size());
    for (const Row& row : old_rows) old_by_id.emplace_back(row.id, &row.value);
    std::stable_sort(old_by_id.begin(), old_by_id.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const Row& row : new_rows) {
        auto end = std::upper_bound(old_by_id.begin(), old_by_id.end(), std::string_view(row.id),
                                    [](std::string_view id, const auto& entry) { return id < entry.first; });
        if (end == old_by_id.begin() || std::prev(end)->first != row.id) continue;
        path.push(row.id);
        diff_at(*std::prev(end)->second, row.value, path, out);
        path.pop();
    }
}

void diff_at(const Value& old_view, const Value& new_view, Path& path, std::vector<PatchOp>& out) {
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
    if (!(old_view == new_view)) out.push_back(PatchOp::Set{path, new_view});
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
    return filter_copy(value, path, patterns);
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

    std::vector<std::string> stack;
    std::optional<Value> allowed;
    if (absent.empty()) {
        allowed = filter_copy(value, stack, granted);
    } else {
        Value copy = value;
        strip_absent(copy, absent);
        allowed = filter_take(copy, stack, granted);
    }
    if (!allowed) allowed = Value(Map{});
    std::optional<Value> view = filter_take(*allowed, stack, opened);
    if (!view) return Value(Map{});
    return std::move(*view);
}

void diff(const Value& old_view, const Value& new_view, const Path& path, std::vector<PatchOp>& out) {
    Path stack = path;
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
