// The two record track families of marks, `marks` and `pointers`: thin front ends
// of the one hub. Each holds a shared reference to the hub and takes its lock for
// every operation, so the track table may call the two from different threads.
//
// `marks` carries `MarkMessage` records both ways, reliable and ordered; `pointers`
// carries `PointerMessage` records both ways, where only the latest matters. What a
// viewer sends is checked here (rights, squads, budgets) before the hub relays it;
// a refusal goes to the sender alone, inside a `Refused` on its `marks` track.
#pragma once

#include <memory>
#include <vector>

#include "brindlet_marks/hub.hpp"
#include "brindlet_pipeline/family.hpp"

namespace brindlet_marks {

/// The family of the track `marks`.
class MarksFamily final : public brindlet_pipeline::TrackFamily {
 public:
  explicit MarksFamily(std::shared_ptr<SharedMarksHub> hub) : hub_(std::move(hub)) {}

  [[nodiscard]] brindlet_pipeline::TrackInfo info() const override { return brindlet_pipeline::infos::marks; }
  /// Refuses an outlet not of the records class ("bad_outlet", "marks need a records
  /// outlet") and a name with a variant ("unknown_track", "{track} has no variants").
  /// Otherwise the session's peer keeps the outlet, forgets which chips it had and
  /// what was queued, and is sent its own chip and the whole kept history.
  [[nodiscard]] std::expected<brindlet_pipeline::TrackMedia, brindlet_pipeline::Refusal> open(
      const brindlet_pipeline::SessionRights& rights, const brindlet_pipeline::TrackName& track,
      brindlet_pipeline::Outlet outlet) override;
  /// Drops the peer's marks outlet and its queue; the peer's bookkeeping stays.
  void close(brindlet_pipeline::SessionId session, const brindlet_pipeline::TrackName& track) override;
  /// A viewer's stroke piece or clear. Only a body that does not decode is refused
  /// ("malformed" with "record too short", "count above its bound" or "text is not
  /// UTF-8"); strokes the viewer may not draw are answered on its `marks` track and
  /// accepted here.
  [[nodiscard]] std::expected<void, brindlet_pipeline::Refusal> accept_records(
      brindlet_pipeline::SessionId session, const brindlet_pipeline::TrackName& track,
      const brindlet_pipeline::TrackRecord& record) override;
  /// Sends every peer's queue, then reports the failed `marks` outlets.
  void poll(std::vector<brindlet_pipeline::FamilyEvent>& events) override;

 private:
  std::shared_ptr<SharedMarksHub> hub_;
};

/// The family of the track `pointers`.
class PointersFamily final : public brindlet_pipeline::TrackFamily {
 public:
  explicit PointersFamily(std::shared_ptr<SharedMarksHub> hub) : hub_(std::move(hub)) {}

  [[nodiscard]] brindlet_pipeline::TrackInfo info() const override { return brindlet_pipeline::infos::pointers; }
  /// Refuses as `MarksFamily::open` does; otherwise the peer keeps the outlet.
  [[nodiscard]] std::expected<brindlet_pipeline::TrackMedia, brindlet_pipeline::Refusal> open(
      const brindlet_pipeline::SessionRights& rights, const brindlet_pipeline::TrackName& track,
      brindlet_pipeline::Outlet outlet) override;
  /// Drops the peer's pointers outlet.
  void close(brindlet_pipeline::SessionId session, const brindlet_pipeline::TrackName& track) override;
  /// A pointer of kind 1 shorter than 14 bytes is refused ("malformed", "record too
  /// short"); other kinds are ignored. A pointer the person may not show, or one
  /// beyond its budget, is dropped without a word.
  [[nodiscard]] std::expected<void, brindlet_pipeline::Refusal> accept_records(
      brindlet_pipeline::SessionId session, const brindlet_pipeline::TrackName& track,
      const brindlet_pipeline::TrackRecord& record) override;
  /// Reports the failed `pointers` outlets.
  void poll(std::vector<brindlet_pipeline::FamilyEvent>& events) override;

 private:
  std::shared_ptr<SharedMarksHub> hub_;
};

}  // namespace brindlet_marks
