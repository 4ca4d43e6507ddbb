/*
 * Takes one run from its arguments to the main loop and returns the process status. The arguments,
 * identity and session claim are settled first; then SDL, the window and the presenter are opened
 * while the decoder probe works in its own thread. Once the probe's answer passes
 * capability_check, the channels and threads are set up, the App is filled in, and the main loop
 * takes over. Failures before SDL starts are reported by fail, later ones by fail_with_window. The
 * net thread, the video road and the control reader reach the main loop through copies of one
 * sender.
 */
#include "brindlet_player/stream_run.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "brindlet_msp_quic/join_trace.hpp"
#include "brindlet_player/app.hpp"
#include "brindlet_player/overlay.hpp"
#include "brindlet_player/clips.hpp"
#include "brindlet_player/frameless.hpp"
#include "brindlet_player/input/player_input.hpp"
#include "brindlet_player/arrival.hpp"
#include "brindlet_player/clipboard.hpp"
#include "brindlet_player/control_stdin.hpp"
#include "brindlet_player/cover.hpp"
#include "brindlet_player/decoder_list.hpp"
#include "brindlet_player/device_sound.hpp"
#include "brindlet_player/events.hpp"
#include "brindlet_player/main_loop.hpp"
#include "brindlet_player/marks.hpp"
#include "brindlet_player/process_platform.hpp"
#include "brindlet_player/run_thread.hpp"
#include "brindlet_player/session_key.hpp"
#include "brindlet_player/voice.hpp"
#include "brindlet_player/window_title.hpp"
#include "brindlet_player/x11_display.hpp"

namespace brindlet_player {
namespace {

namespace fs = std::filesystem;
using brindlet_msp_quic::join_trace;

std::string_view codec_word(Codec codec) { return word(codec); }

std::string layouts_text(const std::vector<std::uint8_t>& layouts) {
  std::vector<unsigned> values(layouts.begin(), layouts.end());
  return fmt::format("{}", fmt::join(values, "/"));
}

// The microphone's side in the App: the host command goes through the
// interface model's share of the microphone action, and the interface is
// redrawn with what changed.
class AppMicSurroundings final : public voice::MicSurroundings {
 public:
  explicit AppMicSurroundings(App& app) : app_(app) {}
  void set_microphone(bool on) override {
    (void)overlay::command_for(app_.session_view.replica, UiAction::of(UiActionKind::Microphone, on));
    // Looks up app_.ui at each call, because run installs the interface from the devices only
    // after it has built the voice.
    app_.ui->command_for(UiAction::of(UiActionKind::Microphone, on), app_.commands);
  }
  // The microphone is off for `why` (its line is written by the voice): not
  // wanted until the viewer asks again, and the silence watch's last line.
  void set_mic_why(std::string_view why) override {
    app_.mic_wanted = false;
    app_.mic_why = std::string(why);
    // Marks this line as already reported, so check_mic_silence does not emit it again: with
    // mic_wanted false it takes its reason from mic_why, finds the same line and returns.
    app_.mic_reported = Event::Microphone{false, std::string(why)};
    app_.ui->mark_dirty();
  }
  void build_frame() override { app_.ui->build_frame(); }

 private:
  // The App owns the voice that owns this object, so the reference holds as long as the App stays
  // where it was built.
  App& app_;
};

// The run's microphone: the SDL2 input (or, with --mic-tone, the synthetic
// tone) into the voice ring; started by the interface's microphone action.
std::unique_ptr<Voice> run_voice(App& app, const StreamArgs& args) {
  voice::MicSetup setup;
  setup.mic_tone = args.mic_tone;
  setup.evidence = args.evidence.has_value();
  std::error_code ec;
  if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) setup.executable = std::move(exe);
  setup.net = app.net_tx;
  setup.outlet = voice::PacketOutlet{app.voice_tx, app.shared};
  return std::make_unique<voice::RunMicVoice>(std::move(setup), audio::sdl_audio_devices(), voice::system_mic_permission(),
                                              std::make_unique<AppMicSurroundings>(app));
}

// The unnamed probe thread: started in step 8, joined in step 13 or before
// any earlier failure returns.
class ProbeThread {
 public:
  ProbeThread(const StartDevices& devices, fs::path folder) {
    // The cell is shared with the thread and has no lock: the thread writes it once, and take
    // reads it only after joining.
    auto outcome = std::make_shared<std::optional<ProbeOutcome>>();
    outcome_ = outcome;
    thread_ = spawn_or_exit("", "spawn decoder probe thread",
                            [probe = devices.probe, folder = std::move(folder), outcome] { *outcome = probe(folder); });
  }
  ProbeThread(const ProbeThread&) = delete;
  // Covers the early returns of run, which wait here for the probe to finish. After take this is a
  // second join, which RunThread has to accept.
  ~ProbeThread() { thread_.join(); }
  ProbeOutcome take() {
    thread_.join();
    // Empty means the thread ended before it stored a result. A probe that ran and failed has
    // stored an error, which the next line hands on. The result is moved out, so take is good for
    // one call.
    if (!*outcome_) return std::unexpected(std::string("the probe ended without an answer"));
    return std::move(**outcome_);
  }

 private:
  std::shared_ptr<std::optional<ProbeOutcome>> outcome_;
  RunThread thread_;
};

std::uint8_t fail(const StartFailure& failure) {
  emit_error(failure.code, failure.message);
  return failure.status;
}

}  // namespace

std::string startup_summary(const StartPresenter& presenter, PresentMode present,
                            const brindlet_player_decode::DecoderCaps& decoders,
                            const std::vector<std::uint8_t>& layouts, const DisplayMode& display, bool hdr10_output) {
  const auto light = presenter.light();
  return fmt::format(
      "{} ({}), present {}, decoders {}, audio channels {}, display {}×{} at {:.2f} Hz (HDR {}, SDR white {:.0f} nits, "
      "peak {:.0f} nits, headroom {:.2f}; HDR10 output {})",
      presenter.adapter(), presenter.backend(), word(present), brindlet_player_decode::print_decoder_caps(decoders),
      layouts_text(layouts), display.width, display.height, display.refresh_hz, light.hdr ? "on" : "off",
      light.sdr_white_nits, light.peak_nits, light.headroom, hdr10_output ? "possible" : "not possible");
}

// Returns the first reason the run cannot go ahead, or nullopt. The word in it becomes part of an
// error code in run: asking for av1 when only h264 has profiles gives "unsupported_av1".
std::optional<Unsupported> capability_check(Codec codec, bool hdr, const std::vector<DecodableCodec>& decoders,
                                            bool hdr10_output) {
  if (codec != Codec::auto_) {
    const auto w = std::string(codec_word(codec));
    // A codec may be listed without profiles; that counts as not decodable, here and in the check
    // below.
    const bool decodes = std::ranges::any_of(decoders, [&](const auto& d) { return d.codec == w && !d.profiles.empty(); });
    if (!decodes) return Unsupported{w, fmt::format("this computer's GPU cannot decode {0} (--codec {0})", w)};
  }
  const bool any = std::ranges::any_of(decoders, [](const auto& d) { return !d.profiles.empty(); });
  if (!any) return Unsupported{"decoder", "no hardware video decoder on this computer decoded the probe frames"};
  if (hdr) {
    if (!hdr10_output) return Unsupported{"hdr", "HDR needs a display showing HDR"};
    if (std::ranges::none_of(decoders, [](const auto& d) { return d.ten_bit; })) {
      return Unsupported{"hdr", "HDR needs a 10-bit hardware decoder, which this computer lacks"};
    }
  }
  return std::nullopt;
}

namespace app {

// Failure statuses are 2 for arguments, output files or the session claim, 3 for the identity, and
// 7 for SDL, the window, the presenter or the decoders. args is a copy because the computer and
// owner are filled in on the way.
std::uint8_t run(StreamArgs args, const StartDevices& devices) {
  // 1. Crash capture and problem reports, only when a reports folder is given
  //    (install makes it, with its parents).
  if (args.reports_dir) install_crash_capture(*args.reports_dir);
  // 2.
  const auto started = std::chrono::steady_clock::now();
  join_trace("join");
  const std::string report_path(report_path_word(args));
  // 3.–5.
  auto ticket = classify_ticket(args.ticket);
  if (!ticket) return fail(ticket.error());
  auto pin = establish_pin(args, *ticket);
  if (!pin) return fail(pin.error());
  auto relay = relay_target(args, *ticket);
  if (!relay) return fail(relay.error());
  // 6.
  if (auto made = ClientIdentity::ensure(args.identity_dir); !made) return fail({"identity", made.error().message(), 3});
  auto identity = ClientIdentity::load(args.identity_dir);
  if (!identity) return fail({"identity", identity.error().message(), 3});
  join_trace("identity_ready");
  // 7.
  std::optional<SessionKeyGuard> guard;
  if (args.session) {
    auto claim = session_key::claim(args.identity_dir, *args.session);
    // AlreadyOpen ends the run as a normal outcome: an event instead of an error, and status 0.
    if (std::holds_alternative<session_key::AlreadyOpen>(claim)) {
      events::emit(Event::Ended{"already_open"});
      return 0;
    }
    if (auto* failure = std::get_if<session_key::Failure>(&claim)) return fail({"session", failure->text, 2});
    guard.emplace(std::move(std::get<SessionKeyGuard>(claim)));
  }
  // 8.
  ProbeThread probe(devices, args.identity_dir);
  // 9. SDL2 lets a test window be shown without taking the focus; it has no
  //    window that can never take it.
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  if (args.test_window) SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
    fail_with_window(nullptr, "window", "SDL: " + sdl_error_text());
    return 7;
  }
  end_with_the_x_server();
  // 10.
  auto process = make_process_platform();
  if (args.evidence) process->prohibit_activation();
  process->begin_activity("live media stream playback");
  (void)wake_event_type();
  // 11.
  const auto mode = read_display_mode();
  // The fallback serves sizing and scaling here. hello_template gets the optional itself, so it
  // can tell that the mode could not be read.
  const DisplayMode display = mode.value_or(fallback_display_mode);
  std::optional<Arrival> arrived;
  // ticket is an expected around an optional, hence the two steps to reach the Ticket. The probe
  // runs only for a link and only when no computer name was given; otherwise arrived stays empty.
  if (!args.computer && *ticket && (*ticket)->kind == Ticket::Kind::link) {
    arrived = arrival::probe(args.host, args.msp_port, arrival::link_of((*ticket)->text));
  }
  args.computer = arrival::pick_computer(args.computer, arrived);
  args.owner = arrival::pick_owner(args.owner, arrived);
  const std::string title = title_c_text(window_title(args.test_window, args.computer));
  // A test window skips the resolution and defaults to 480×300. An ordinary one takes the window
  // size, then the stream resolution, then 1280×720: with only a resolution of 1920×1080 it asks
  // for that, and fit_window_size then has the last word.
  Size points = args.test_window ? args.window_size.value_or(Size{480, 300})
                                 : args.window_size.value_or(args.resolution.value_or(Size{1280, 720}));
  points = fit_window_size(points.width, points.height);
  // Made without a title: set_window_title gives it one that reads right.
  SDL_Window* window = SDL_CreateWindow(nullptr, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                        static_cast<int>(points.width), static_cast<int>(points.height),
                                        SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI |
                                            SDL_WINDOW_OPENGL);
  if (window == nullptr) {
    fail_with_window(nullptr, "window", "window: " + sdl_error_text());
    return 7;
  }
  set_window_title(window, title);
  if (!args.evidence) set_app_icon(window);
  frameless::apply(window);
  {
    // Until the interface refreshes them, the whole window is resizable at its edges.
    auto& regions = frameless::regions();
    regions.scale = display.pixel_density;
    // Converts points by the density: 1280 points at density 2 make 2560. A density under 1 counts
    // as 1, so the area does not come out smaller than the size in points.
    regions.width = static_cast<float>(points.width) * std::max(display.pixel_density, 1.0F);
    regions.height = static_cast<float>(points.height) * std::max(display.pixel_density, 1.0F);
    regions.resizable = true;
  }
  join_trace("gpu_start");
  // 12.
  int pw = 0;
  int ph = 0;
  SDL_GL_GetDrawableSize(window, &pw, &ph);
  // Each side is at least 1, so the presenter is not handed an empty size and a negative value
  // cannot wrap when made unsigned.
  const Size pixels{static_cast<std::uint32_t>(std::max(pw, 1)), static_cast<std::uint32_t>(std::max(ph, 1))};
  auto presenter = devices.presenter(window, pixels, args.present);
  if (!presenter) {
    fail_with_window(window, "render", presenter.error());
    return 7;
  }
  if (display.refresh_hz > 0) (*presenter)->set_refresh_rate(display.refresh_hz);
  const bool hdr10 = hdr10_possible((*presenter)->hdr_facts());
  join_trace("presenter_ready");
  // 13.
  const auto probed = probe.take();
  if (!probed) {
    fail_with_window(window, "decoder_probe", "hardware probe failed");
    return 7;
  }
  const auto decoders = brindlet_player_decode::DecoderCaps::codec_cap(*probed);
  // Has to wait until here: it needs the probe's answer from the other thread and the presenter's
  // HDR facts.
  if (auto missing = capability_check(args.codec, args.hdr, decoders, hdr10)) {
    fail_with_window(window, "unsupported_" + missing->word, missing->message);
    return 7;
  }
  auto layouts = output_channel_layouts();
  join_trace("capabilities_ready");
  // 14.
  write_stderr_line(startup_summary(**presenter, args.present, *probed, layouts, display, hdr10));
  // 15.
  if (args.evidence) {
    std::error_code ec;
    fs::create_directories(*args.evidence, ec);
    if (ec) {
      fail_with_window(window, "evidence", fmt::format("{}: {}", args.evidence->string(), ec.message()));
      return 2;
    }
  }
  auto shared = StatsCounters::create(args);
  if (auto opened = video::open_latency_log(args, *shared); !opened) {
    fail_with_window(window, "latency_log", fmt::format("{}: {}", args.latency_log->string(), opened.error()));
    return 2;
  }
  // 16.
  const brindlet_msp::Hello hello = hello_template(HelloInputs{args, *ticket, decoders, hdr10, layouts, mode});
  DecoderList::write(args.identity_dir, decoders);
  // 17.
  (*presenter)->attach_glass(args.evidence);
  // 18.
  // The net thread's runtime outlives the `App`: the channels' senders that
  // the App and its threads hold may still wake it as they go.
  auto io = std::make_shared<boost::asio::io_context>();
  App app = App::with_stand_ins(args, shared);
  app.sound = std::make_unique<DeviceSoundOutput>(shared, args.evidence, audio::sdl_audio_devices());
  app.reports = std::make_unique<FolderReportFiler>();
  app.started = started;
  app.clip_downloader = std::make_unique<ThreadClipDownloader>();
  auto channels = make_net_channels(io->get_executor());
  auto [to_loop, from_threads] = make_loop_channel();
  // The render thread (not in mode `lowest`), then the video thread. The log
  // is open already, so the road cannot fail here.
  video::RoadInputs road_inputs;
  road_inputs.stats = shared;
  road_inputs.presenter = (*presenter)->picture_presenter();
  // The result of try_send is ignored, here and below, so a record the channel does not take is
  // lost and the sending thread carries on.
  road_inputs.recovery = [tx = channels.senders.video_records](const video::RecoveryRequest& request) {
    (void)tx.try_send(request);
  };
  road_inputs.presented = [tx = channels.senders.render_records](const video::PresentedFrame& frame) {
    (void)tx.try_send(frame);
  };
  road_inputs.post = [to_loop](LoopMessage message) { to_loop.send(std::move(message)); };
  road_inputs.queue_capacity = capacity::video_queue;
  auto road = video::start_road(args, std::move(road_inputs));
  if (!road) {
    fail_with_window(window, "latency_log", road.error());
    return 2;
  }
  app.road = std::move(*road);
  app.video_tx = app.road.queue;
  // An evidence run keeps the window hidden, as it was created. A test window is shown but not
  // raised, in keeping with the no-activation hint above; an ordinary window is shown and raised.
  if (!args.evidence) {
    if (args.test_window) {
      place_test_window(window, static_cast<int>(points.width), static_cast<int>(points.height));
      SDL_ShowWindow(window);
    } else {
      SDL_ShowWindow(window);
      SDL_RaiseWindow(window);
    }
  }
  // Measured again because placing and showing the window can change its drawable size; the
  // presenter was built with the earlier one.
  SDL_GL_GetDrawableSize(window, &pw, &ph);
  shared->window_width = static_cast<std::uint32_t>(std::max(pw, 1));
  shared->window_height = static_cast<std::uint32_t>(std::max(ph, 1));
  events::emit(Event::Connecting{args.host, "msp"});

  NetConfig config{std::move(*identity), door_list(args, *pin), *pin, std::move(*relay), hello, {}};
  // Read from config because the identity was moved into it one line earlier, and the local one
  // must not be used any more.
  config.unique_id = config.identity.unique_id;
  // The shared_ptr keeps the lambda copyable even where the inputs can only be moved. The body
  // moves them out, so it can run only once.
  app.net_thread = spawn_or_exit(
      "net", "spawn net thread",
      [body = devices.net, inputs = std::make_shared<NetThreadInputs>(NetThreadInputs{
                               std::move(config), shared, io, std::move(channels.receivers), to_loop, app.road.queue})]() mutable {
        body(std::move(*inputs));
      });
  if (args.control_stdin) {
    // Detached because it can sit in a read on standard input, which joining would wait for. It
    // holds its own copy of to_loop and no reference to the App.
    spawn_or_exit("stdin", "spawn stdin thread", [to_loop] { ControlStdin::run(STDIN_FILENO, to_loop); }).detach();
  }
  // 19.
  {
    std::error_code ec;
    app.told_h = fs::exists(args.identity_dir / "told-h", ec);
  }
  app.control_hints = args.identity_dir / "control-hints.json";
  const auto let_go = let_go_choice(args.let_go_with);
  app.let_go_usage = let_go.usage;
  app.let_go_label = std::string(let_go.label);
  app.window = window;
  app.display_modes = X11DisplayModes::open();
  app.pixel_density = display.pixel_density;
  // Evidence runs use a fixed 2.0, so the scale does not depend on the display. Elsewhere 1.5
  // stays 1.5 and 0.8 becomes 1.
  app.display_scale = args.evidence ? 2.0F : std::max(display.pixel_density, 1.0F);
  app.report_path = report_path;
  app.net_tx = channels.senders.net;
  app.model_tx = channels.senders.model;
  app.input_tx = channels.senders.input;
  // The lambda keeps a reference to the App, so from here on the App must not be moved.
  app.input = std::make_unique<PlayerInput>(app.gamepads, [&app] { return input_state_of(app); });
  app.voice_tx = channels.senders.voice;
  app.marks = std::make_unique<marks::State>(channels.senders.marks, shared);
  // Evidence and test-window runs never touch the system clipboard.
  app.clipboard = std::make_unique<clipboard::Exchange>(clipboard::store_for_run(app.evidence || app.test_window));
  // Comes after net_tx and voice_tx are set, because run_voice reads both from the App.
  app.voice = run_voice(app, args);
  if (devices.interface) {
    // With no maker, or a maker that returns null, the App keeps the interface it already has.
    if (auto made = devices.interface(app, (*presenter)->render_shared())) app.ui = std::move(made);
  }
  app.cover = cover::make_watch(cover::x11_window_stack(window), shared, shared->latency_log != nullptr,
                                args.evidence.has_value());
  const std::uint8_t status = run_main_loop(app, from_threads, args);
  process->end_activity();
  // Locals are destroyed in reverse order, so the App goes before io, the presenter and the
  // session guard.
  return status;
}

}  // namespace app
}  // namespace brindlet_player
