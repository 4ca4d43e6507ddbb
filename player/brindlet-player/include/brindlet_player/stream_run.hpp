// `app::run`: the `stream` subcommand from its first step to the main loop.
// It checks the options (ticket, pin, relay), loads the client identity, holds
// the session key, probes the decoders, brings up SDL, the window and the
// presenter, checks the capabilities, builds the Hello parts and `NetConfig`,
// starts the run's threads and hands the `App` to the main loop
// (main_loop.hpp). Every failure before the loop writes one `error` event (or
// `ended` "already_open") and leaves no window behind.
//
// The decoder probe, the presenter and the net thread come in through
// `StartDevices`, so that tests can put doubles in their place. The video and
// render threads are the picture road's (picture_road.hpp).
#pragma once

#include <SDL.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_player/hello_parts.hpp"
#include "brindlet_player/loop_channel.hpp"
#include "brindlet_player/net_channels.hpp"
#include "brindlet_player/picture_road.hpp"
#include "brindlet_player/presenter.hpp"
#include "brindlet_player/run_companions.hpp"
#include "brindlet_player/start_checks.hpp"
#include "brindlet_player/stats_counters.hpp"
#include "brindlet_player/stream_args.hpp"
#include "brindlet_player/window_setup.hpp"
#include "brindlet_player_decode/probe.hpp"

namespace brindlet_player_present {
struct RenderShared;
}

namespace brindlet_player {

struct App;
class Ui;

/// The decoder probe's answer: what each codec decodes (from which the
/// advertised codec list and the start-up line's summary are made), or the
/// probe's failure.
using ProbeOutcome = std::expected<brindlet_player_decode::DecoderCaps, std::string>;

/// What the display and its light allow, as the presenter learns it.
struct DisplayLight {
  bool hdr = false;
  float sdr_white_nits = 80;
  float peak_nits = 80;
  float headroom = 1;
};

/// The presenter of the window, as start-up sees it. Main thread.
class StartPresenter {
 public:
  virtual ~StartPresenter() = default;
  /// The adapter's name and the drawing interface's ("OpenGL 3.3", ...).
  virtual std::string adapter() const = 0;
  virtual std::string backend() const = 0;
  /// The display's refresh rate, given only when it is above 0.
  virtual void set_refresh_rate(float hz) = 0;
  virtual HdrFacts hdr_facts() const = 0;
  virtual DisplayLight light() const = 0;
  /// Attaches the on-glass timing, writing into `evidence` when given.
  virtual void attach_glass(const std::optional<std::filesystem::path>& evidence) = 0;
  /// What the video or render thread presents pictures through. By default
  /// one that draws nothing and counts as off-screen: pictures are decoded,
  /// logged and kept as evidence, none reaches the glass.
  virtual std::shared_ptr<Presenter> picture_presenter();
  /// What the interface hands the presenting thread (its painted items and
  /// the picture's effect); none for a presenter that draws no interface.
  virtual std::shared_ptr<brindlet_player_present::RenderShared> render_shared() { return nullptr; }
};

/// What the net thread receives (the body of the thread `net`).
struct NetThreadInputs {
  NetConfig config;
  std::shared_ptr<StatsCounters> shared;
  std::shared_ptr<boost::asio::io_context> io;  ///< the runtime the receivers wake on
  NetReceivers channels;
  LoopSender to_loop;
  /// The video thread's queue, for `video::UnitQueue::offer` and the session's
  /// lost, reset and colour messages.
  video::VideoQueueSender video;
};

struct StartDevices {
  /// Runs on the unnamed probe thread with the identity folder.
  std::function<ProbeOutcome(const std::filesystem::path&)> probe;
  /// Creates the presenter for the window of `pixels` in the present mode;
  /// the error's text on a failure.
  std::function<std::expected<std::unique_ptr<StartPresenter>, std::string>(SDL_Window*, Size pixels, PresentMode)>
      presenter;
  /// The body of the thread `net`.
  std::function<void(NetThreadInputs)> net;
  /// Makes the run's interface once the App holds its companions, drawing
  /// through the presenter's shared state; none keeps the stand-in.
  std::function<std::unique_ptr<Ui>(App&, std::shared_ptr<brindlet_player_present::RenderShared>)> interface;
};

/// The interface `default_start_devices` gives: none until the program
/// installs one (the painted interface lives in a library above this one).
using InterfaceMaker = std::function<std::unique_ptr<Ui>(App&, std::shared_ptr<brindlet_player_present::RenderShared>)>;
void set_default_interface(InterfaceMaker maker);

/// The devices of this build: the decoder probe (`probe_decoders`), the
/// window-only presenter stand-in, and the real net thread (see
/// stand_in_devices.cpp).
StartDevices default_start_devices();

/// The start-up summary line (without the "brindlet-player: " prefix); its
/// decoders are the probe's per-codec summary (`print_decoder_caps`).
std::string startup_summary(const StartPresenter& presenter, PresentMode present,
                            const brindlet_player_decode::DecoderCaps& decoders,
                            const std::vector<std::uint8_t>& layouts, const DisplayMode& display, bool hdr10_output);

/// The capability check: nothing when the decoders and display allow the
/// options, else {word, message} for "unsupported_{word}".
struct Unsupported {
  std::string word;
  std::string message;
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
std::optional<Unsupported> capability_check(Codec codec, bool hdr, const std::vector<DecodableCodec>& decoders,
                                            bool hdr10_output);

namespace app {

/// The stream run: returns the process's exit status.
std::uint8_t run(StreamArgs args, const StartDevices& devices = default_start_devices());

}  // namespace app
}  // namespace brindlet_player
