// The marks overlay as the program's start brings it up: the marks hub over the
// kept records, the overlay started for the main display with the program's
// inbox, and the overlay's Draw keys. The overlay itself is a neighbour of the
// program, reached through `MarksOverlayService`; a build without it has no marks
// hub, and its `marks` and `pointers` families refuse every open.
#pragma once

#include "brindlet_app_host/platform/marks_overlay.hpp"
#include "brindlet_app_host/program/neighbours.hpp"
#include "brindlet_app_host/program/seams.hpp"

#include <brindlet_marks/hub.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_app_host {

/// A message the marks overlay hands the program; its bytes are the overlay's.
struct MarkMessage {
  std::vector<std::uint8_t> bytes;
  bool operator==(const MarkMessage&) const = default;
};

/// The marks overlay's side, as the program's start reaches it.
class MarksOverlayService {
 public:
  virtual ~MarksOverlayService() = default;
  /// An empty marks hub that replays kept records from `records` and raises `wake`
  /// when it queues frames for its peers.
  virtual std::shared_ptr<MarksHub> make_hub(std::shared_ptr<brindlet_marks::MarksRecordSink> records,
                                             std::function<void()> wake) = 0;
  /// Starts the overlay's thread for `hub` over the platform's overlay object, on a
  /// display of `width` × `height`; the overlay hands the program its messages,
  /// items, value and events through `inbox`. A thread that cannot start is the
  /// overlay's to tell; the start goes on either way.
  virtual void start(platform::MarksOverlay& overlay, std::shared_ptr<MarksHub> hub, std::uint32_t width,
                     std::uint32_t height, std::shared_ptr<OverlaySink<MarkMessage>> inbox) = 0;
  /// Registers the overlay's Draw keys; the error's text when they cannot be.
  virtual std::expected<void, std::string> register_draw_keys() = 0;
};

/// What the program keeps of the marks overlay.
struct MarksParts {
  std::shared_ptr<MarksHub> hub;
  std::shared_ptr<OverlaySink<MarkMessage>> inbox;
};

/// Brings the marks overlay up when the platform has one and the build has the
/// overlay's service: makes the hub, starts the overlay with the program's inbox
/// (which raises `wake`), then registers the Draw keys, logging a failure (warn,
/// target "marks") "the Draw keys: {}" and going on without them. None otherwise.
std::optional<MarksParts> start_marks(platform::MarksOverlay* overlay, MarksOverlayService* service,
                                      std::shared_ptr<brindlet_marks::MarksRecordSink> records, std::function<void()> wake,
                                      std::uint32_t width, std::uint32_t height);

}  // namespace brindlet_app_host
