/*
 * Opens a display or a window of an X server as a capture source. Both opening functions check the
 * requested size and HDR flag, then connect, look the target up once and put its rectangle into a
 * Target. finish is where the two paths meet: it chooses the registry of hidden windows and the
 * lookup of their rectangles, then gives the connection away to make_x11_source. The functions
 * without seams pass empty ones, which selects the real lookup.
 */
#include <fmt/format.h>

#include "brindlet_capture_mac/excluded_windows.hpp"
#include "x11/capture_errors.hpp"
#include "x11/grabber.hpp"
#include "x11/x11_source.hpp"

namespace brindlet_capture_mac::x11 {
namespace {

// A display capture answers the registry: with own windows to hide, X11 can only
// black them, so the exclusion counts as not applied.
class BlackingListener final : public ExcludedWindowsListener {
 public:
  bool apply_excluded(const std::vector<std::uint32_t>& all) override { return all.empty(); }
};

// NV12 keeps one chroma sample for 2 × 2 pixels, hence the even sides. 1280x721 fails on the
// height; 0x0 is even and is caught by the lower bound of 2.
std::optional<OpenError> check_request(std::uint32_t width, std::uint32_t height, bool hdr) {
  if (width < 2 || height < 2 || width % 2 || height % 2)
    return OpenError{unsupported(fmt::format("frame size {}x{} (must be even)", width, height))};
  // The X server's pixels are 8-bit: a 10-bit picture would only relabel them.
  if (hdr) return OpenError{unsupported("HDR capture (the display has 8-bit pixels)")};
  return std::nullopt;
}

OpenResult finish(std::unique_ptr<Connection> conn, Target target, std::uint32_t width, std::uint32_t height,
                  std::uint32_t fps, const OpenOptions& options, const SourceSeams& seams) {
  auto& registry = options.excluded ? *options.excluded : ExcludedWindows::process();
  auto lookup = seams.own_rects ? seams.own_rects(*conn) : rect_lookup(*conn);
  std::shared_ptr<ExcludedWindowsListener> listener;
  // A window source registers no listener and passes a null one on.
  if (!target.is_window) {
    listener = std::make_shared<BlackingListener>();
    // The listener is only registered here, so a list that already has entries must clear the last
    // result by hand. The registry holds the listener weakly: this shared pointer has to reach the
    // source or the registration lapses.
    if (!registry.snapshot_and_listen(listener).empty()) registry.clear_last_ok();
  }
  return make_x11_source(std::move(conn), target, width, height, fps, registry, std::move(lookup),
                         std::move(listener));
}

std::unique_ptr<Connection> connect(const OpenOptions& options) {
  // An empty display name counts as none, so both cases pass null.
  const char* name = options.display && !options.display->empty() ? options.display->c_str() : nullptr;
  return Connection::open(name);
}

}  // namespace

OpenResult open_display_source_with(std::optional<std::uint32_t> id, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t fps, bool hdr, const OpenOptions& options,
                                    const SourceSeams& seams) {
  // Checked before connecting, so a bad size is reported as such even when no server answers.
  if (auto e = check_request(width, height, hdr)) return std::unexpected(*e);
  auto conn = connect(options);
  if (!conn) return std::unexpected(OpenError{CaptureError{CaptureError::AccessLost{}}});
  auto monitors = conn->monitors();
  const Monitor* found = nullptr;
  for (auto& m : monitors)
    if (id ? m.id == *id : m.primary) {
      found = &m;
      break;
    }
  // Only a request without an id falls back to the first monitor, when none is marked primary. An
  // id that is not listed stays an error.
  if (!found && !id && !monitors.empty()) found = &monitors.front();
  if (!found || found->rect.width <= 0 || found->rect.height <= 0)
    return std::unexpected(OpenError{gone("display not shareable")});
  Target t;
  t.id = found->id;
  t.area = found->rect;
  return finish(std::move(conn), t, width, height, fps, options, seams);
}

OpenResult open_window_source_with(std::uint32_t number, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t fps, bool hdr, const OpenOptions& options,
                                   const SourceSeams& seams) {
  if (auto e = check_request(width, height, hdr)) return std::unexpected(*e);
  auto conn = connect(options);
  if (!conn) return std::unexpected(OpenError{CaptureError{CaptureError::AccessLost{}}});
  auto [found, info] = conn->window_info(number, nullptr);
  // A lookup that failed is treated like a window that is gone: without its size there is nothing
  // to open.
  if (found != Lookup::found) return std::unexpected(OpenError{gone("window gone")});
  if (!info.on_screen) return std::unexpected(OpenError{gone("window not on screen")});
  if (info.width < 1 || info.height < 1) return std::unexpected(OpenError{gone("window not on screen")});
  Target t;
  t.is_window = true;
  t.id = number;
  t.area = {std::int32_t(info.x), std::int32_t(info.y), std::int32_t(info.width), std::int32_t(info.height)};
  // Kept so that check_geometry can tell this window from a later one that got the same id.
  t.owner_pid = info.owner_pid;
  return finish(std::move(conn), t, width, height, fps, options, seams);
}

OpenResult open_display_source(std::optional<std::uint32_t> id, std::uint32_t width, std::uint32_t height,
                               std::uint32_t fps, bool hdr, const OpenOptions& options) {
  return open_display_source_with(id, width, height, fps, hdr, options, {});
}

OpenResult open_window_source(std::uint32_t number, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                              bool hdr, const OpenOptions& options) {
  return open_window_source_with(number, width, height, fps, hdr, options, {});
}

}  // namespace brindlet_capture_mac::x11
