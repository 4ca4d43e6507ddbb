// Publishing: the views participants are sent, shared through lenses, and the patches
// that bring them to a domain's current value.
#include "lens.hpp"

#include <algorithm>
#include <ranges>

namespace brindlet_model {

namespace {

/// The grant's patterns for a domain: those of the first entry with its name.
std::span<const Pattern> granted_for(const Grant& grant, std::string_view domain) {
    for (const auto& [name, patterns] : grant.paths) {
        if (name == domain) return patterns;
    }
    return {};
}

std::span<const Pattern> opened_for(const Participant& participant, std::string_view domain) {
    if (auto it = participant.open.find(domain); it != participant.open.end()) return it->second;
    return {};
}

/// The length of `path` up to and including the id of the first row it passes
/// through in `value`, or the whole length when it passes through none.
std::size_t row_depth(const Value& value, std::span<const std::string> path) {
    const Value* place = &value;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (place->is_rows()) return i + 1;
        const Map* map = place->if_map();
        if (map == nullptr) break;
        auto it = map->find(path[i]);
        if (it == map->end()) break;
        place = &it->second;
    }
    return path.size();
}

constexpr std::uint64_t fnv_offset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;

void mix(std::uint64_t& hash, std::string_view bytes) {
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= fnv_prime;
    }
    hash ^= 0xff;  // a byte no text of a segment ends a pattern with, as a separator
    hash *= fnv_prime;
}

/// The hash of the first `depth` segments of `path`.
std::uint64_t prefix_hash(std::span<const std::string> path, std::size_t depth) {
    std::uint64_t hash = fnv_offset;
    for (std::size_t i = 0; i < depth; ++i) mix(hash, path[i]);
    return hash;
}

bool same_prefix(std::span<const std::string> a, std::span<const std::string> b, std::size_t depth) {
    for (std::size_t i = 0; i < depth; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

/// The entry at `place`, when every step down to it is a `Map` holding the next key.
const Value* map_entry(const Value& value, std::span<const std::string> place) {
    const Value* at = &value;
    for (const std::string& key : place) {
        const Map* map = at->if_map();
        if (map == nullptr) return nullptr;
        auto it = map->find(key);
        if (it == map->end()) return nullptr;
        at = &it->second;
    }
    return at;
}

/// Applies one operation of a change to `entry`, the place of the change's first
/// `depth` segments, when the operation only sets or removes a map entry (every place
/// on its way a map): true when done. Other operations (on rows, or a removal of the
/// entry itself) are left to the caller, which then takes the entry whole.
bool apply_in_maps(Value& entry, std::size_t depth, const PatchOp& op) {
    const std::span<const std::string> path = op.path().span();
    const auto* set = std::get_if<PatchOp::Set>(&op.op);
    if (set != nullptr && path.size() == depth) {
        entry = set->value;
        return true;
    }
    if (path.size() <= depth || (set == nullptr && !std::holds_alternative<PatchOp::Remove>(op.op))) return false;
    Value* parent = &entry;
    for (std::size_t i = depth; i + 1 < path.size(); ++i) {
        Map* map = parent->if_map();
        if (map == nullptr) return false;
        auto it = map->find(path[i]);
        if (it == map->end()) return false;
        parent = &it->second;
    }
    Map* map = parent->if_map();
    if (map == nullptr) return false;
    if (set != nullptr) {
        map->insert_or_assign(path.back(), set->value);
        return true;
    }
    auto it = map->find(path.back());
    if (it == map->end()) return false;
    map->erase(it);
    return true;
}

void mix(std::uint64_t& hash, std::span<const Pattern> patterns) {
    for (const Pattern& pattern : patterns) {
        for (const Segment& segment : pattern.segments()) mix(hash, segment.is_any() ? std::string_view("\x01*") : segment.text);
        mix(hash, "\x02");
    }
    mix(hash, "\x03");
}

}  // namespace

Model::Change::Change(std::shared_ptr<const Value> old_value, std::shared_ptr<const Value> new_value)
    : from(std::move(old_value)), to(std::move(new_value)) {
    std::vector<PatchOp> found;
    patch::diff(*from, *to, Path{}, found);
    ops = Shared<std::vector<PatchOp>>(std::move(found));
}

bool Model::Change::seen_by(std::span<const Pattern> granted, std::span<const Pattern> opened) const {
    if (ops->size() > changes_tested) return true;
    if (open_depths.size() != ops->size()) {
        open_depths.clear();
        open_depths.reserve(ops->size());
        for (const PatchOp& op : *ops) {
            const std::span<const std::string> path = op.path().span();
            open_depths.push_back(std::min(row_depth(*from, path), row_depth(*to, path)));
        }
    }
    for (std::size_t i = 0; i < ops->size(); ++i) {
        const std::span<const std::string> path = (*ops)[i].path().span();
        if (Pattern::match_path(granted, path) != PathMatch::Outside &&
            Pattern::match_path(opened, path.first(open_depths[i])) != PathMatch::Outside) {
            return true;
        }
    }
    return false;
}

std::uint64_t Model::Change::place_hash(std::span<const std::string> place) {
    return prefix_hash(place, place.size());
}

std::optional<std::span<const PatchOp>> Model::Change::ops_below(std::span<const std::string> place,
                                                                 std::uint64_t hash) const {
    const std::vector<PatchOp>& all = *ops;
    const std::size_t depth = place.size();
    auto made = std::ranges::find(runs_, depth, &Runs::depth);
    if (made == runs_.end()) {
        Runs made_now;
        made_now.depth = depth;
        std::vector<Run>& runs = made_now.runs;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const std::span<const std::string> path = all[i].path().span();
            if (path.size() < depth) {
                made_now.shorter.push_back(static_cast<std::uint32_t>(i));
                continue;
            }
            if (!runs.empty()) {
                Run& last = runs.back();
                if (last.first + last.count == i && same_prefix(all[last.first].path().span(), path, depth)) {
                    ++last.count;
                    continue;
                }
            }
            runs.push_back(Run{prefix_hash(path, depth), static_cast<std::uint32_t>(i), 1});
        }
        std::ranges::sort(runs, {}, &Run::hash);
        made = runs_.insert(runs_.end(), std::move(made_now));
    }
    // A place above the entry replaced or removed: the entry is gone from `to`, or no
    // longer under maps.
    for (std::uint32_t i : made->shorter) {
        const std::span<const std::string> path = all[i].path().span();
        if (same_prefix(path, place, path.size())) return std::nullopt;
    }
    auto [first, last] = std::ranges::equal_range(made->runs, hash, {}, &Run::hash);
    std::span<const PatchOp> found;
    for (auto it = first; it != last; ++it) {
        if (!same_prefix(all[it->first].path().span(), place, depth)) continue;
        if (!found.empty()) return std::nullopt;
        found = std::span<const PatchOp>(all).subspan(it->first, it->count);
    }
    // The entry itself removed.
    if (found.size() == 1 && std::holds_alternative<PatchOp::Remove>(found[0].op) &&
        found[0].path().size() == depth) {
        return std::nullopt;
    }
    return found;
}

std::shared_ptr<Lens> Model::lens_for(const Participant& participant, const Domain& domain) {
    const std::span<const Pattern> granted = granted_for(participant.grant, domain.name);
    const std::span<const Pattern> opened = opened_for(participant, domain.name);
    std::uint64_t key = fnv_offset;
    mix(key, domain.name);
    mix(key, granted);
    mix(key, opened);
    auto [first, last] = lenses_.equal_range(key);
    for (auto it = first; it != last; ++it) {
        const Lens& lens = *it->second;
        if (lens.domain == domain.name && std::ranges::equal(lens.granted, granted) &&
            std::ranges::equal(lens.opened, opened)) {
            return it->second;
        }
    }
    auto lens = std::make_shared<Lens>();
    lens->domain = domain.name;
    lens->granted.assign(granted.begin(), granted.end());
    lens->opened.assign(opened.begin(), opened.end());
    lens->key = key;
    lens->whole = patch::covers_all(granted) && patch::covers_all(opened);
    if (granted.size() == 1 && granted[0].size() > 0 &&
        std::ranges::none_of(granted[0].segments(), &Segment::is_any)) {
        std::vector<std::string> row;
        row.reserve(granted[0].size());
        for (const Segment& segment : granted[0].segments()) row.push_back(segment.text);
        if (Pattern::match_path(opened, row) == PathMatch::Covered) {
            lens->row_hash = Change::place_hash(row);
            lens->row = std::move(row);
        }
    }
    lenses_.emplace(key, lens);
    return lens;
}

void Model::update_lens(SentView& sent, const Participant& participant, const Domain& domain) {
    std::shared_ptr<Lens> lens = lens_for(participant, domain);
    if (lens == sent.lens) return;
    release_lens(sent.lens);
    sent.lens = std::move(lens);
}

void Model::release_lens(std::shared_ptr<Lens>& lens) {
    if (lens == nullptr) return;
    // Held here and by the table only: nobody sees the domain this way any more.
    if (lens.use_count() == 2) {
        auto [first, last] = lenses_.equal_range(lens->key);
        for (auto it = first; it != last; ++it) {
            if (it->second == lens) {
                lenses_.erase(it);
                break;
            }
        }
    }
    lens.reset();
}

std::shared_ptr<const Value> Model::lens_view(Lens& lens, const Domain& domain, const Change* change) {
    if (lens.view != nullptr && lens.rev == domain.rev) return lens.view;
    // A lens that sees everything sees every change that has operations.
    if (change != nullptr && lens.view != nullptr && lens.rev + 1 == domain.rev &&
        (lens.whole ? change->ops->empty() : !change->seen_by(lens.granted, lens.opened))) {
        lens.rev = domain.rev;
        return lens.view;
    }
    if (lens.whole) {
        // The stored value never holds an absent path, so a view of everything is the
        // value itself.
        lens.view = domain.value;
        lens.own_view = nullptr;
    } else {
        auto made =
            std::make_shared<Value>(patch::project_patterns(*domain.value, lens.granted, lens.opened, domain.absent));
        lens.own_view = made.get();
        lens.view = std::move(made);
    }
    lens.rev = domain.rev;
    lens.diffs.clear();
    return lens.view;
}

SentView& Model::sent_entry(ParticipantId id, Participant& participant, const Domain& domain) {
    auto [it, made] = participant.sent.try_emplace(domain.name);
    if (made) {
        std::vector<Reader>& readers = readers_[domain.name];
        auto at = std::ranges::lower_bound(readers, id, {}, &Reader::id);
        readers.insert(at, Reader{id, &participant, &it->second});
    }
    return it->second;
}

void Model::publish_to(ParticipantId id, Participant& participant, const Domain& domain, const Change* change) {
    auto found = participant.sent.find(domain.name);
    if (found == participant.sent.end()) return;
    publish_sent(id, found->second, participant, domain, change);
}

void Model::publish_sent(ParticipantId id, SentView& sent, const Participant& participant, const Domain& domain,
                         const Change* change) {
    if (sent.lens == nullptr) update_lens(sent, participant, domain);
    Lens& lens = *sent.lens;
    if (change != nullptr && !lens.row.empty() && publish_row(id, sent, lens, domain, *change)) return;
    std::shared_ptr<const Value> view = lens_view(lens, domain, change);
    if (view == sent.view) return;

    Shared<std::vector<PatchOp>> ops;
    if (change != nullptr && sent.view == change->from && view == change->to) {
        ops = change->ops;
    } else if (auto diff = std::ranges::find(lens.diffs, sent.view, &Lens::Diff::from); diff != lens.diffs.end()) {
        ops = diff->ops;
    } else {
        std::vector<PatchOp> out;
        patch::diff(*sent.view, *view, Path{}, out);
        ops = Shared<std::vector<PatchOp>>(std::move(out));
        if (lens.diffs.size() < Lens::diffs_kept) lens.diffs.push_back(Lens::Diff{sent.view, ops});
    }
    if (ops->empty()) {
        // The same content: share the lens's view, but the participant has received
        // nothing newer, so its revision stays.
        sent.view = std::move(view);
        return;
    }
    sent.view = std::move(view);
    sent.rev = domain.rev;
    queue(id, ModelRecord::Patch{domain.name, domain.rev, std::move(ops)});
}

bool Model::publish_row(ParticipantId id, SentView& sent, Lens& lens, const Domain& domain, const Change& change) {
    // The participant holds the lens's view of the value before the change. Projecting
    // keeps the case of every place it keeps, so the view holds the lens's place under
    // maps exactly when that value does; the view is then that entry alone.
    if (lens.view == nullptr || sent.view != lens.view || lens.rev + 1 != domain.rev) return false;
    const Value* held = map_entry(*lens.view, lens.row);
    if (held == nullptr) return false;
    // The entry is still one after the change: projecting and diffing would give the
    // change's own operations below it.
    const std::optional<std::span<const PatchOp>> ops = change.ops_below(lens.row, lens.row_hash);
    if (!ops) return false;
    if (ops->empty()) {
        // The entry is as it was, and so is the view.
        lens.rev = domain.rev;
        return true;
    }
    // Only a view nobody else holds (no record waiting with it, no other participant)
    // is brought forward in place; else the lens projects anew.
    if (lens.own_view != lens.view.get() || lens.view.use_count() != 2) return false;
    // The lens made the view as a value of its own, not a constant one.
    Value* entry = const_cast<Value*>(held);
    const std::size_t depth = lens.row.size();
    if (!std::ranges::all_of(*ops, [&](const PatchOp& op) { return apply_in_maps(*entry, depth, op); })) {
        // Rows below the entry: take it whole from the new value.
        const Value* after = map_entry(*change.to, lens.row);
        if (after == nullptr) return false;
        *entry = *after;
    }
    lens.diffs.clear();
    lens.rev = domain.rev;
    sent.rev = domain.rev;
    queue(id, ModelRecord::Patch{domain.name, domain.rev,
                                 Shared<std::vector<PatchOp>>(std::vector<PatchOp>(ops->begin(), ops->end()))});
    return true;
}

}  // namespace brindlet_model
