/*
 * Picks the swap chain's format and present mode from what the surface offers, and keeps the
 * configuration in step with the window. WindowTarget::configure makes the first configuration and
 * fails if the surface refuses it; afterwards keep_current compares each window state with the
 * last one seen and applies only what changed. Later changes to size, mode or output all go
 * through reconfigure, which also repeats the HDR switch to the sink.
 */
#include <brindlet_player_present/surface.hpp>

#include <algorithm>
#include <cmath>

namespace brindlet_player_present {

namespace {

bool offers(const SurfaceCapabilities& capabilities, SwapMode mode) {
  return std::ranges::find(capabilities.present_modes, mode) != capabilities.present_modes.end();
}

}  // namespace

DisplayFacts display_facts(const DisplayReport& report) {
  DisplayFacts facts;
  // A reported white below 80 is raised to 80; with no report the default of DisplayFacts stays.
  if (report.sdr_white) facts.sdr_white = std::max(*report.sdr_white, 80.0);
  facts.peak = report.peak.value_or(0.0);
  facts.edr_headroom = report.edr_headroom.value_or(0.0);
  // Capability follows the potential headroom, not the current one. A NaN, an infinity or a value
  // of 1 or less counts as not capable.
  facts.hdr_capable = report.edr_potential && std::isfinite(*report.edr_potential) && *report.edr_potential > 1.0;
  return facts;
}

bool HdrFacts::hdr10_possible() const {
  if (!extended_range) return false;
  return std::ranges::any_of(formats, [](const auto& f) {
    return f.second && (f.first == SurfaceFormat::Rgb10a2Unorm || f.first == SurfaceFormat::Rgba16Float);
  });
}

std::expected<SurfaceFormat, PresentError> choose_format(const SurfaceCapabilities& capabilities) {
  // Must come first, because front() below needs a non-empty list.
  if (capabilities.formats.empty())
    return std::unexpected(PresentError{PresentError::Kind::Surface, "the adapter cannot present to this window"});
  // Tried in order of preference, so the ten-bit format is taken only when neither eight-bit one
  // is offered. If none of the three is there, the surface's first format is used.
  for (const SurfaceFormat preferred : {SurfaceFormat::Bgra8Unorm, SurfaceFormat::Rgba8Unorm, SurfaceFormat::Rgb10a2Unorm})
    if (std::ranges::find(capabilities.formats, preferred) != capabilities.formats.end()) return preferred;
  return capabilities.formats.front();
}

// Fifo is the fallback and is returned without looking in the offered list. With Immediate and
// Fifo offered, balanced gives Immediate in a window but Fifo in full screen, while lowest gives
// Immediate in both.
SwapMode choose_present_mode(PresentMode choice, bool full_screen, const SurfaceCapabilities& capabilities) {
  switch (choice) {
    case PresentMode::lowest:
      if (offers(capabilities, SwapMode::Immediate)) return SwapMode::Immediate;
      if (offers(capabilities, SwapMode::Mailbox)) return SwapMode::Mailbox;
      return SwapMode::Fifo;
    case PresentMode::balanced:
      if (offers(capabilities, SwapMode::Mailbox)) return SwapMode::Mailbox;
      if (!full_screen && offers(capabilities, SwapMode::Immediate)) return SwapMode::Immediate;
      return SwapMode::Fifo;
    case PresentMode::smooth: return SwapMode::Fifo;
  }
  return SwapMode::Fifo;
}

std::expected<WindowTarget, PresentError> WindowTarget::configure(Surface& surface, HdrSink& hdr, std::uint32_t width,
                                                                  std::uint32_t height, PresentMode choice) {
  WindowTarget target(surface, hdr);
  target.capabilities_ = surface.capabilities();
  auto format = choose_format(target.capabilities_);
  if (!format) return std::unexpected(format.error());
  target.choice_ = choice;
  target.configuration_.format = *format;
  // A window can report a zero size, and the swap chain is then made 1 pixel wide or high.
  target.configuration_.width = std::max<std::uint32_t>(width, 1);
  target.configuration_.height = std::max<std::uint32_t>(height, 1);
  target.configuration_.present_mode = choose_present_mode(choice, false, target.capabilities_);
  if (auto done = surface.configure(target.configuration_); !done)
    return std::unexpected(
        PresentError{PresentError::Kind::Surface, "the window's swap chain could not be created: " + done.error()});
  // Keeps the size as given, not the clamped one, since keep_current compares it with the window's
  // raw size.
  target.seen_size_ = {{width, height}};
  // A window whose display generation is not 0 makes the first keep_current read the display again
  // and take its refresh rate.
  target.seen_generation_ = 0;
  target.refresh_display();
  return target;
}

HdrFacts WindowTarget::hdr_facts() const {
  HdrFacts facts;
  facts.extended_range = facts_.hdr_capable;
  for (const SurfaceFormat format : capabilities_.formats) facts.formats.emplace_back(format, true);
  return facts;
}

void WindowTarget::refresh_display() {
  capabilities_ = surface_->capabilities();
  facts_ = brindlet_player_present::display_facts(surface_->display());
}

void WindowTarget::set_layer_hdr(bool on) {
  hdr_on_ = on;
  hdr_->set_layer_hdr(on);
}

// Both values are stored first because reconfigure reads them, passing hdr_on_ on to the sink.
void WindowTarget::set_output(SurfaceFormat format, bool hdr) {
  configuration_.format = format;
  hdr_on_ = hdr;
  reconfigure();
}

void WindowTarget::reconfigure() {
  // A running surface is reconfigured without examining the outcome: a
  // refusal here leaves the last good configuration on screen.
  (void)surface_->configure(configuration_);
  set_layer_hdr(hdr_on_);
  // Metadata set for the previous configuration no longer counts as valid.
  hdr_metadata_valid_ = false;
}

// Returns true only if the surface was reconfigured; a new display or refresh rate alone gives
// false. One call may reconfigure twice, for size and for full screen.
bool WindowTarget::keep_current(const WindowState& window) {
  bool configured = false;
  const std::pair size{window.width, window.height};
  if (seen_size_ != size) {
    seen_size_ = size;
    // A zero size is remembered but not applied, so the last real size stays configured. Coming
    // back to that size then needs no reconfiguration.
    if (window.width != 0 && window.height != 0 &&
        (window.width != configuration_.width || window.height != configuration_.height)) {
      configuration_.width = window.width;
      configuration_.height = window.height;
      reconfigure();
      configured = true;
    }
  }
  // Done before the full-screen step, so that the present mode is chosen from the new
  // capabilities.
  if (seen_generation_ != window.display_generation) {
    seen_generation_ = window.display_generation;
    refresh_display();
    if (window.refresh_millihertz != 0) {
      const double hertz = window.refresh_millihertz / 1000.0;
      // 59940 millihertz becomes 59.94 Hz. Pacing resets are counted only when the rate really
      // differs, and a rate of 0 keeps the old one.
      if (hertz > 0 && hertz != refresh_rate_) {
        refresh_rate_ = hertz;
        ++pacing_resets_;
      }
    }
  }
  if (window.full_screen != full_screen_applied_) {
    full_screen_applied_ = window.full_screen;
    const SwapMode mode = choose_present_mode(choice_, full_screen_applied_, capabilities_);
    if (mode != configuration_.present_mode) {
      configuration_.present_mode = mode;
      reconfigure();
      configured = true;
    }
  }
  return configured;
}

}  // namespace brindlet_player_present
