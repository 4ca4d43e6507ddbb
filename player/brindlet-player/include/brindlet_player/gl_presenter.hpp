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

}  // namespace brindlet_player
