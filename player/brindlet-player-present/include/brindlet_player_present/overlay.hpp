// The interface's layers and their placements, as the main thread's painter
// hands them to the presenting thread.
//
// A layer's pixels are shared by reference counting and never change while
// shared: storing into a layer whose buffer another holder still sees first
// gives the layer a private buffer, so the presenting thread reads a layer it
// holds without any lock. The generation tells a holder whether its uploaded
// copy is stale.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace brindlet_player_present {

/// The pixels of one interface layer: premultiplied RGBA, 8 bits a channel,
/// rows of width × 4 bytes with nothing between them, device pixels.
class OverlayLayer {
 public:
  OverlayLayer() = default;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  /// Grows by one with every `store`; 0 for a layer never stored into.
  std::uint64_t generation() const { return generation_; }
  /// The bytes as stored; empty before the first `store`. A buffer whose size
  /// is not width × height × 4 is the painter's fault and is not uploaded.
  std::span<const std::uint8_t> pixels() const {
    return pixels_ ? std::span<const std::uint8_t>(*pixels_) : std::span<const std::uint8_t>();
  }

  /// Stores new pixels of `width` × `height`. When another copy of this layer
  /// still shares the buffer, the layer first takes a buffer of its own, so
  /// every other copy keeps the pixels it had.
  void store(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels);
  /// Whether the buffer is shared with another copy of the layer.
  bool shared() const { return pixels_ && pixels_.use_count() > 1; }

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint64_t generation_ = 0;
  std::shared_ptr<std::vector<std::uint8_t>> pixels_;
};

/// One placement of a layer in the window; items are drawn in list order,
/// later ones on top.
struct OverlayItem {
  enum Kind : std::uint32_t { plain = 0, glass = 1 };
  enum Placement : std::uint32_t { whole_window = 0, placed = 1 };

  std::uint32_t kind = plain;
  /// For `glass`: the backdrop's rectangle relative to the item's top-left,
  /// its corner radius and blur (device pixels) and saturation (a factor).
  float glass_x = 0;
  float glass_y = 0;
  float glass_w = 0;
  float glass_h = 0;
  float radius = 0;
  float blur = 0;
  float saturation = 1;
  /// A copy sharing the painter's pixels at the time the list was made.
  OverlayLayer layer;
  /// `whole_window` stretches the layer over the window and ignores the
  /// position and size below.
  std::uint32_t placement = placed;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  /// In (0, 1].
  float opacity = 1;
};

}  // namespace brindlet_player_present
