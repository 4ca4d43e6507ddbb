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
    if (found.size() <= changes_tested) {
        open_depths.reserve(found.size());
        for (const PatchOp& op : found) {
            const std::span<const std::string> path = op.path().span();
            open_depths.push_back(std::min(row_depth(*from, path), row_depth(*to, path)));
        }
    }
    ops = Shared<std::vector<PatchOp>>(std::move(found));
}

bool Model::Change::seen_by(std::span<const Pattern> granted, std::span<const Pattern> opened) const {
    if (ops->size() > changes_tested) return true;
    for (std::size_t i = 0; i < ops->size(); ++i) {
        const std::span<const std::string> path = (*ops)[i].path().span();
        if (Pattern::match_path(granted, path) != PathMatch::Outside &&
            Pattern::match_path(opened, path.first(open_depths[i])) != PathMatch::Outside) {
            return true;
        }
    }
    return false;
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
    if (change != nullptr && lens.view != nullptr && lens.rev + 1 == domain.rev &&
        !change->seen_by(lens.granted, lens.opened)) {
        lens.rev = domain.rev;
        return lens.view;
    }
    if (lens.whole) {
        // The stored value never holds an absent path, so a view of everything is the
        // value itself.
        lens.view = domain.value;
    } else {
        lens.view = std::make_shared<const Value>(
            patch::project_patterns(*domain.value, lens.granted, lens.opened, domain.absent));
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

}  // namespace brindlet_model
