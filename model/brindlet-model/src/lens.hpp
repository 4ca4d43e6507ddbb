// Lenses and changes: what publishing shares between participants that see a domain
// alike, and what one change of a domain's value has worked out for all of them.
#pragma once

#include "brindlet_model/core.hpp"
#include "brindlet_model/shared.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace brindlet_model {

/// A projection depends only on the value and on the granted and opened patterns for
/// the domain, and a difference only on the two views; so participants with equal
/// patterns (the guests of one kind, the owner's devices) share one lens, which works
/// out their view once per revision and each patch into it once.
struct Lens {
    std::string domain;
    std::vector<Pattern> granted;
    std::vector<Pattern> opened;
    std::uint64_t key = 0;
    /// Both lists cover everything: the view is the domain's value itself.
    bool whole = false;
    /// The literal path of the one granted pattern, when the view is that one place of
    /// the value and nothing else: a single granted pattern, every segment literal (a
    /// guest's own session entry), covered by the open patterns. Empty otherwise.
    std::vector<std::string> row;
    /// `Change::place_hash` of `row`.
    std::uint64_t row_hash = 0;
    /// The view of the domain's value at `rev` through the patterns; null until needed.
    std::shared_ptr<const Value> view;
    /// `view` when this lens projected it itself, so that while nobody but the lens and
    /// one participant holds it, it may be brought forward in place; else null.
    Value* own_view = nullptr;
    std::uint64_t rev = 0;
    /// Patches into `view` from older views (held, so that their addresses are not
    /// reused while they are remembered).
    struct Diff {
        std::shared_ptr<const Value> from;
        Shared<std::vector<PatchOp>> ops;
    };
    std::vector<Diff> diffs;

    /// Views sent at other times rarely repeat beyond this many.
    static constexpr std::size_t diffs_kept = 4;
};

/// One change of a domain's value. Before it, every lens's view was the projection of
/// the old value; a lens whose patterns keep every changed place out of its view would
/// get the same projection again, so its view stays without projecting. The grant's
/// patterns are tested against the changed place itself; the open patterns against the
/// outermost row holding it, because the grant's filtering keeps a row, with its `id`,
/// only while some granted field of it survives, so a change anywhere in a row can
/// make the row appear in or vanish from a view that opened only its `id`.
struct Model::Change {
    /// Beyond this many changed places, testing each lens costs more than it saves:
    /// every lens projects.
    static constexpr std::size_t changes_tested = 64;

    std::shared_ptr<const Value> from;
    std::shared_ptr<const Value> to;
    /// The places the change touched: `from` diffed against `to`, which is also the
    /// patch of a lens that sees everything.
    Shared<std::vector<PatchOp>> ops;
    /// Per change, how many leading segments of its path the open patterns are tested
    /// against: up to the id of the outermost row on the path, else the whole path.
    /// Worked out when a lens first tests the change.
    mutable std::vector<std::size_t> open_depths;

    Change(std::shared_ptr<const Value> old_value, std::shared_ptr<const Value> new_value);

    [[nodiscard]] bool seen_by(std::span<const Pattern> granted, std::span<const Pattern> opened) const;

    /// The operations at or below `place` (whose leading segments hash to `hash`, see
    /// `place_hash`), for a place the caller has found to be a `Map` entry in `from`,
    /// every step down to it through maps. None when the entry is not such an entry
    /// in `to` as well: some operation removes it or replaces a place above it. Else
    /// the difference reached that entry exactly once, and what it returns is one run
    /// of operations: `from`'s entry diffed against `to`'s at that path.
    [[nodiscard]] std::optional<std::span<const PatchOp>> ops_below(std::span<const std::string> place,
                                                                    std::uint64_t hash) const;

    /// The hash `ops_below` takes for a place.
    [[nodiscard]] static std::uint64_t place_hash(std::span<const std::string> place);

private:
    /// A run of consecutive operations sharing their leading segments.
    struct Run {
        std::uint64_t hash = 0;
        std::uint32_t first = 0;
        std::uint32_t count = 0;
    };
    /// The operations grouped by their first `depth` segments, made when a lens first
    /// asks at that depth (one change is read by many guests, each for its own entry).
    struct Runs {
        std::size_t depth = 0;
        /// Sorted by hash.
        std::vector<Run> runs;
        /// The operations with fewer segments: the only ones that can replace or
        /// remove a place above an entry of this depth.
        std::vector<std::uint32_t> shorter;
    };
    mutable std::vector<Runs> runs_;
};

}  // namespace brindlet_model
