// The drawing loop on a test bench: the recorder panel over a running main loop,
// a marks hub with one viewer's recording outlets, and a clock the test sets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/log_lines.hpp"
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/overlay/loop.hpp"
#include "brindlet_app_host/platform/marks_overlay.hpp"
#include "support/main_loop_thread.hpp"
#include "support/marks_fakes.hpp"

namespace overlay_test {

namespace ov = brindlet_app_host::overlay;
namespace bp = brindlet_app_host::platform;
namespace bm = brindlet_marks;

// Builds an overlay loop whose time, source and marks traffic a test controls, then lets it read
// back what came out. The constructor joins the panel recorder, the hub and the overlay state, and
// attaches two outlets for the viewer's session. Tests feed it through the hub or the source, call
// pass to run one step at a chosen time, and read the outlet logs. The clock is a global, so rigs
// alive together share one time.
inline constexpr bm::SessionId viewer{7};
/// A time well after the clock's start.
inline constexpr std::uint64_t T0 = 10'000'000;

// The panel's geometry callback keeps a pointer to this rig, so a rig must stay at one address
// while its panel lives. A test can change where between passes, because the callback reads it on
// each call.
struct Rig {
  brindlet_app_host::test_support::MainLoopThread main;
  std::shared_ptr<bp::MarksOverlayRecorder> panel;
  std::shared_ptr<bm::SharedMarksHub> hub;
  std::shared_ptr<ov::OverlayState> state;
  std::shared_ptr<marks_test::OutletLog> marks;
  std::shared_ptr<marks_test::OutletLog> pointers;
  int geometry_asks = 0;
  brindlet_input::Rect where{0, 0, 1920, 1080};

  // A null loop selects the rig's own main loop, which is declared before the panel and so is
  // destroyed after it.
  explicit Rig(bm::MarksSettings settings = {2000, 1, 0}, std::uint32_t pw = 1920, std::uint32_t ph = 1080,
               bp::MainLoop* loop = nullptr) {
    marks_test::fake_now = 1'000'000;
    panel = std::make_shared<bp::MarksOverlayRecorder>(
        loop != nullptr ? *loop : main.loop, bp::ExcludedWindows::process(), false,
        [this](const bp::SourceInfo&) -> std::optional<bp::SourceGeometry> {
          ++geometry_asks;
          return bp::SourceGeometry{where, where, 0};
        });
    hub = std::make_shared<bm::SharedMarksHub>(settings, &marks_test::fake_clock);
    state = ov::start(panel, hub, pw, ph, [] { return marks_test::fake_now; });
    hub->with([&](bm::MarksHub& h) {
      marks = marks_test::attach_marks(h, viewer);
      pointers = marks_test::attach_pointers(h, viewer);
    });
  }

  // The time is absolute, not a step forward, so the caller has to pass rising values itself.
  std::optional<std::chrono::microseconds> pass(std::uint64_t at) {
    marks_test::fake_now = at;
    return state->step();
  }
  void share(std::uint32_t pw = 1920, std::uint32_t ph = 1080) { state->set_source(bp::SourceInfo{}, pw, ph); }
  void drawing(std::uint8_t on) {
    // Copying the settings and writing them back inside one call keeps the other fields as they
    // were.
    hub->with([&](bm::MarksHub& h) {
      auto s = h.settings;
      s.drawing = on;
      h.write_settings(s);
    });
  }
  /// A viewer's stroke piece published through the hub, as the families do.
  void viewer_stroke(bm::Stroke piece) {
    // slot_for comes first because at("ann") needs an entry. Any slot already in the piece is
    // overwritten, and the sender, session 99, differs from the viewer's session 7.
    hub->with([&](bm::MarksHub& h) {
      h.slot_for("ann", "ann");
      piece.slot = h.persons.at("ann").slot;
      h.publish(bm::MarkMessage(std::move(piece)), false, bm::SessionId{99});
    });
  }
  /// The stroke pieces the viewer received.
  std::vector<bm::Stroke> strokes_sent() const {
    std::vector<bm::Stroke> out;
    for (const auto& m : marks->messages())
      if (const auto* s = std::get_if<bm::Stroke>(&m.value)) out.push_back(*s);
    return out;
  }
  std::vector<bm::PointerMessage> pointers_sent() const {
    std::vector<bm::PointerMessage> out;
    for (const auto& s : pointers->sent) out.push_back(*bm::PointerMessage::decode(s.body));
    return out;
  }
  std::uint8_t owner_slot() {
    return hub->with([](bm::MarksHub& h) { return h.persons.at(std::string(bm::owner_person)).slot; });
  }
};

/// A piece of a viewer's stroke: `count` points `dt_ms` apart from `start`, moving right.
inline bm::Stroke timed_piece(std::uint32_t id, std::uint64_t start, std::size_t count, std::uint8_t dt_ms,
                              bool first, bool last, std::uint16_t keep_ms = 0) {
  // With count 3 and dt_ms 10, x runs 10000, 12000, 14000 and the time offsets are 0, 10, 10. Keep
  // count at 28 or less: the 28th point has x 64000, and the next would wrap past 16 bits.
  bm::Stroke s;
  for (std::size_t i = 0; i < count; ++i) {
    s.points.push_back(bm::StrokePoint{static_cast<std::uint16_t>(10000 + 2000 * i), 20000, 0,
                                       static_cast<std::uint8_t>(i == 0 ? 0 : dt_ms)});
  }
  s.start = start;
  s.id = id;
  s.keep_ms = keep_ms;
  s.first = first;
  s.last = last;
  return s;
}

}  // namespace overlay_test
