// The window's presenter on OpenGL: start-up's `StartPresenter` over the
// presentation component's renderer and presenter, whose picture side
// (`picture_presenter`) draws each decoded picture into the window, or, in
// evidence runs, into evidence pictures off-screen.
//
// The GL context is made on the main thread and released there once the
// presenter is attached; the presenting thread (render, or video in mode
// `lowest`) takes it with its first call.
#pragma once

#include <SDL.h>

#include <expected>
#include <memory>
#include <string>

#include "brindlet_player/stream_run.hpp"

namespace brindlet_player {

/// The presenter of `window` (made with SDL_WINDOW_OPENGL) of `pixels` in
/// present mode `mode`. Where the window's video driver gives no GL context
/// (no display), the context is made off-screen instead: such a presenter can
/// only make evidence pictures. The error's text on a failure.
std::expected<std::unique_ptr<StartPresenter>, std::string> make_gl_presenter(SDL_Window* window, Size pixels,
                                                                              PresentMode mode);

/// Hands the presenter the window as the main thread keeps it in `stats`: its
/// size in pixels, fit or fill, full screen, and the display's refresh rate
/// with the count of display changes (the count last, so that the presenter,
/// which reads the count first, never takes a rate older than it). Called by
/// the presenting thread before each frame's preparation, which applies a
/// new size, display or full-screen state to the surface.
void hand_window(StatsCounters& stats, brindlet_player_present::RenderShared& shared);

/// Hands the statistics band what the main thread and the connection keep in
/// `stats`: the on flag at every call, and, while the band is on, the
/// connection's text when a newer one was built than the one `taken` counts
/// (then `taken` moves on). Called by the presenting thread before each
/// frame's preparation; both locks are only tried, so a busy one leaves the
/// band its previous text and a later call makes the copy. Returns whether the
/// text was copied.
bool hand_statistics(StatsCounters& stats, brindlet_player_present::RenderShared& shared, std::uint64_t& taken);

}  // namespace brindlet_player
