// The App's actions: what the viewer or a controlling program asks for.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "brindlet_media/clock.hpp"
#include "brindlet_player/app.hpp"
#include "brindlet_player/clips.hpp"
#include "brindlet_player/events.hpp"
#include "brindlet_player/frameless.hpp"
#include "overloaded.hpp"
#include "brindlet_player/hello_parts.hpp"
#include "brindlet_player/loop_channel.hpp"
#include "brindlet_player/overlay.hpp"
#include "brindlet_player/run_utils.hpp"
#include "brindlet_player/session_key_flags.hpp"
#include "brindlet_player/stand_ins.hpp"

namespace brindlet_player {

// Applies one pointer record to the table, which holds one entry for each slot. Flag 0x1 removes
// the slot, and removing an absent one does nothing. A slot not yet known gets a fresh entry with
// both moved and seen set to now.
void update_pointers(std::map<std::uint8_t, RemotePointer>& pointers, const PointerRecord& record, std::uint64_t now) {
  if ((record.flags & 0x1) != 0) {
    pointers.erase(record.slot);
    return;
  }
  // Scales the integer range onto 0 to 1, so 65535 becomes 1.0 and 32768 about 0.5; mark_position
  // does the reverse.
  const float x = static_cast<float>(record.x) / 65535.0F;
  const float y = static_cast<float>(record.y) / 65535.0F;
  const bool second = (record.flags & 0x2) != 0;
  auto it = pointers.find(record.slot);
  if (it == pointers.end()) {
    pointers.emplace(record.slot, RemotePointer{x, y, now, now, record.stamp, second});
    return;
  }
  RemotePointer& p = it->second;
  // A record with an older stamp than the entry is dropped before seen is touched, so late
  // arrivals neither pull the pointer back nor keep it fresh. An equal stamp passes, and a zero
  // stamp skips the check.
  if (record.stamp != 0 && record.stamp < p.stamp) return;
  // Tiny shifts do not count as movement. The limit is about 6.5 steps of 65535: a shift of 6
  // steps leaves moved as it was, while 7 steps set it to now. The position itself is taken over
  // in both cases.
  if (std::fabs(p.x - x) > 0.0001F || std::fabs(p.y - y) > 0.0001F) p.moved = now;
  p.x = x;
  p.y = y;
  p.seen = now;
  p.stamp = record.stamp;
  p.second = second;
}

// Turns a fraction into the 16-bit range, with values outside 0 to 1 held at the ends. NaN has to
// go first, since clamp would let it through and rounding it gives no defined number. For 0.5 the
// product is 32767.5, which lround takes to 32768.
std::uint16_t mark_position(float fraction) {
  if (std::isnan(fraction)) return 0;
  const float clamped = std::clamp(fraction, 0.0F, 1.0F);
  return static_cast<std::uint16_t>(std::lround(clamped * 65535.0F));
}

// Records which local time belongs to the host's start time, for host_now_us to count on from. A
// missing or zero start removes the anchor by storing a zero host time, and the old local time may
// stay because it is then not read.
void anchor_shift(StatsCounters& shared, std::optional<std::uint64_t> start_us, std::uint64_t local_us) {
  if (!start_us || *start_us == 0) {
    shared.anchor_host_us.store(0);
    return;
  }
  // The local time first: a reader that sees the new host time sees its pair.
  shared.anchor_local_us.store(local_us);
  shared.anchor_host_us.store(*start_us);
}

// Estimates the host's clock in microseconds, with 0 meaning unknown. With an anchor of host
// 5000000 at local 1000000, a local time of 1250000 gives 5250000. The host half is loaded before
// the local half, the reverse of the order in which anchor_shift stores them.
std::uint64_t host_now_us(const StatsCounters& shared, std::uint64_t local_us) {
  const std::uint64_t anchor_host = shared.anchor_host_us.load();
  if (anchor_host != 0) {
    const std::uint64_t anchor_local = shared.anchor_local_us.load();
    // A local time before the anchor yields the anchor's host time, because the unsigned
    // subtraction would otherwise wrap to a huge number.
    return anchor_host + (local_us > anchor_local ? local_us - anchor_local : 0);
  }
  if (!shared.clock_known.load()) return 0;
  // Without an anchor the signed clock offset is used. The sum is signed so that a negative result
  // can be seen and turned into 0: local 1000 with offset -1500 gives 0, not a wrapped value.
  const std::int64_t sum = static_cast<std::int64_t>(local_us) + shared.clock_offset_us.load();
  return sum > 0 ? static_cast<std::uint64_t>(sum) : 0;
}

// Builds an App from the options with a simple implementation behind each interface, so methods
// such as perform can call through ui, input, marks or voice without testing for null. The
// counters must not be null, as view_fill is written into them here.
App App::with_stand_ins(const StreamArgs& args, std::shared_ptr<StatsCounters> counters) {
  App app;
  if (args.close_after_end_ms) app.close_after_end = std::chrono::milliseconds(*args.close_after_end_ms);
  app.evidence = args.evidence.has_value();
  app.test_window = args.test_window;
  app.window_size_given = args.window_size.has_value();
  app.view_fill = args.view == View::fill;
  app.host = args.host;
  app.clips_dir = args.clips_dir ? *args.clips_dir : clips::default_folder(clips::home_folder());
  app.identity_dir = args.identity_dir;
  std::error_code exe_error;
  std::optional<std::filesystem::path> executable = std::filesystem::read_symlink("/proc/self/exe", exe_error);
  // On failure the path is made absent, so test_build_reason gets no path at all and not an empty
  // one.
  if (exe_error) executable.reset();
  app.ask = AskRecord::create(args.identity_dir,
                              test_build_reason(args.evidence.has_value(), args.test_window, executable));
  app.video_params = video_params::from_options(args);
  app.mic_wish = args.mic;
  app.session_view = UiSession::started(args.computer.value_or(std::string(default_computer_name)), args.owner);
  // The parameter is empty after this move, so the counters are reached through app.shared from
  // here on.
  app.shared = std::move(counters);
  app.shared->view_fill = app.view_fill;
  app.ui = std::make_unique<NullUi>();
  app.input = std::make_unique<NullInput>();
  app.marks = std::make_unique<NoMarks>();
  app.clipboard = std::make_unique<NoClipboard>();
  app.sound = std::make_unique<NoSoundOutput>();
  app.voice = std::make_unique<NoVoice>();
  app.reports = std::make_unique<RecordingReportFiler>();
  app.launcher = std::make_unique<SpawnLauncher>();
  app.cover = std::make_unique<NoCoverWatch>();
  app.clip_downloader = std::make_unique<NoClipDownloader>();
  app.settings = make_system_settings();
  app.system_keys_policy = args.system_keys;
  app.system_keys_test_build = app.evidence || app.test_window;
  return app;
}

// A command the queue does not take is dropped, and the caller is not told.
void App::send_net(NetCommand command) const { (void)net_tx.try_send(std::move(command)); }

// Tells whether some domain in the host's header offers session.leave. Before a header has arrived
// the answer is false, which sends the Leave action down the network path.
bool App::session_leave_listed() const {
  const auto& header = session_view.replica.domains_header;
  if (!header) return false;
  return std::ranges::any_of(header->domains, [](const brindlet_model::DomainHeader& d) {
    return std::ranges::find(d.commands, std::string_view("session.leave")) != d.commands.end();
  });
}

// Runs the actions in order. Commands the interface produces gather in the commands queue and go
// out together in the flush after the loop, so they leave in the order of the actions.
void App::perform(std::span<const UiAction> actions) {
  for (const UiAction& action : actions) {
    // The marker ends the list early, so a buffer larger than its contents can be passed; entries
    // behind the marker are not looked at.
    if (action.kind == static_cast<std::uint8_t>(UiActionKind::EndOfList)) break;
    const bool on = action.on != 0;
    switch (static_cast<UiActionKind>(action.kind)) {
      case UiActionKind::Interface:
        (void)overlay::command_for(session_view.replica, action);
        ui->command_for(action, commands);
        break;
      case UiActionKind::ControlsOff:
        (void)overlay::command_for(session_view.replica, action);
        ui->command_for(action, commands);
        // Set before InputCapture::update, which has to work from the new state. Switching the
        // controls off also lets go of the input, while switching them on does not capture it
        // again here.
        controls_off = on;
        if (on) release_input();
        InputCapture::update(*this);
        break;
      case UiActionKind::Leave:
        leaving = true;
        // A host that lists session.leave gets the request as a model command, and another host
        // gets the network's Leave. The leaving flag is set either way.
        if (session_leave_listed()) {
          (void)overlay::command_for(session_view.replica, action);
          ui->command_for(action, commands);
        } else {
          send_net(NetCommand{NetCommand::Leave{}});
        }
        break;
      case UiActionKind::Quit:
        // An end already requested, such as a kick, keeps its reason and sends no Leave. Since
        // requested_end is set by the time finish_session runs, that call settles the end at once.
        if (!requested_end) {
          leaving = true;
          send_net(NetCommand{NetCommand::Leave{}});
          requested_end = RunEnd::quit();
        }
        finish_session();
        break;
      case UiActionKind::EndedContinue:
        // Continuing after a kick joins again, but only when both the recorded reason and the
        // shared flag say so. After another kind of end it closes the Player.
        if (requested_end && requested_end->reason == "kicked" && shared->kicked.load(std::memory_order_acquire)) {
          rejoin();
        } else {
          closing = true;
          finish_session();
        }
        break;
      case UiActionKind::Update:
        (void)launcher->launch(update_opener, {update_address});
        finish_session();
        break;
      case UiActionKind::Sound:
        // The action says whether sound is wanted and the flag says whether it is silenced, hence
        // the inversion.
        shared->sound_silenced = !on;
        break;
      case UiActionKind::Microphone:
        mic_wanted = on;
        // Switching on forgets the reason held from before; switching off keeps it.
        if (on) mic_why.reset();
        voice->start_microphone(on);
        break;
      case UiActionKind::MicrophoneSettings:
        // A returned value is the reason the settings did not open, and it is moved into the
        // notice. Nothing returned means there is nothing to tell the viewer.
        if (auto why = open_microphone_settings(*settings)) {
          ui->show_notice(UiNotice{UiNotice::Kind::SettingsNotOpened, std::move(*why)});
        }
        break;
      case UiActionKind::FullScreen:
        set_fullscreen(on);
        break;
      case UiActionKind::Minimize:
        if (window != nullptr) SDL_MinimizeWindow(window);
        break;
      case UiActionKind::Zoom:
        if (window != nullptr) {
          if ((SDL_GetWindowFlags(window) & SDL_WINDOW_MAXIMIZED) != 0) {
            SDL_RestoreWindow(window);
          } else {
            SDL_MaximizeWindow(window);
          }
        }
        break;
      case UiActionKind::View:
        set_view(on);
        break;
      case UiActionKind::Capture:
        if (!on) {
          release_input();
          // Called here as well because release_input updates the capture only when the input was
          // captured.
          InputCapture::update(*this);
        } else if (permissions.mouse && !controls_off && !requested_end && connected) {
          // Reached only with mouse permission, controls on, no end requested and a live
          // connection. A request that misses one of these changes nothing.
          capture.captured = true;
          capture.taken = true;
          capture.suspended = false;
          capture.released = false;
          // The host cursor's place in window pixels, through the picture's scale.
          const float scale_x = std::max(shared->scale_x.load(), 1e-6F);
          // The floor keeps the divisions below finite when a scale is still zero.
          const float scale_y = std::max(shared->scale_y.load(), 1e-6F);
          const float px = shared->host_cursor_x.load() * static_cast<float>(shared->window_width.load());
          const float py = shared->host_cursor_y.load() * static_cast<float>(shared->window_height.load());
          // With host_cursor_x 1.0, a window width of 1920 and a scale of 1.0, px is 1920 and gx
          // is 960. The cast drops any fraction.
          const int gx = static_cast<int>(px / scale_x * 0.5F);
          const int gy = static_cast<int>(py / scale_y * 0.5F);
          // The grab point, the warped system pointer and the virtual cursor all start from the
          // same place, so the pointer does not jump when capture begins.
          capture.grab = std::pair{gx, gy};
          if (window != nullptr) SDL_WarpMouseInWindow(window, gx, gy);
          capture.cursor = VirtualCursor{static_cast<float>(gx), static_cast<float>(gy)};
          InputCapture::update(*this);
        }
        break;
      case UiActionKind::AllowSystemKeys:
        (void)allow_system_keys();
        break;
      case UiActionKind::StatsOverlay:
        // Flips the present state, so the action's own on value plays no part.
        shared->overlay = !shared->overlay.load();
        request_redraw();
        break;
      case UiActionKind::Rewind:
        // A value of 0 means back to live. The shown delay is then cleared at once, without
        // waiting for the host, and the command is sent in both cases.
        behind_live = action.value != 0;
        if (action.value == 0) ui->set_behind_live_seconds(0);
        send_net(NetCommand{NetCommand::Rewind{action.value}});
        break;
      case UiActionKind::DismissClip:
        offered_clip.reset();
        // The wish goes together with the offer; left set, it would let start_clip_download fetch
        // a later clip the viewer never asked for.
        clip_wanted = false;
        (void)overlay::command_for(session_view.replica, action);
        ui->command_for(action, commands);
        break;
      case UiActionKind::DownloadClip:
        // If no clip has been offered yet, the wish stays set and a later call of
        // start_clip_download can act on it.
        clip_wanted = true;
        start_clip_download();
        break;
      case UiActionKind::Drawing: {
        const auto row = my_session(session_view.replica);
        // Drawing goes on only if my session's row exists and grants point_and_draw. A request
        // without that grant switches drawing off.
        marks->set_drawing(on && row && row->point_and_draw);
        break;
      }
      case UiActionKind::EraseMine:
        marks->erase_mine();
        break;
      default:
        break;  // kinds this Player does not know do nothing
    }
  }
  flush_commands();
}

// Clears what the ended session left behind and asks for a new connection. choose_controls comes
// last because it shows the viewer the state that results.
void App::rejoin() {
  session_view.removal.reset();
  auto& replica = session_view.replica;
  // These belong to the old connection. An outbox left filled would be sent by the next
  // flush_commands.
  replica.pending_overrides.clear();
  replica.awaited_revisions.clear();
  replica.outbox.clear();
  requested_end.reset();
  capture.grab.reset();
  connection.reset();
  // Cleared before choose_controls, which sets it again if my session's row still has a final
  // phase.
  session_key::session_over_flag() = false;
  // The release order lets a thread that loads this flag with acquire also see the writes made
  // before it.
  shared->rejoin.store(true, std::memory_order_release);
  choose_controls();
}

// Ends the run in one of two ways. With a requested end, that becomes the end at once; without
// one, a Leave is sent and the finish flag raised while end stays empty. Once end is set, further
// calls do nothing, so the first result stands.
void App::finish_session() {
  if (end) return;
  if (requested_end) {
    end = requested_end;
    return;
  }
  send_net(NetCommand{NetCommand::Leave{}});
  shared->finish = true;
}

void App::release_input() {
  // Remembered before the flags are cleared, because the steps at the bottom depend on it.
  const bool was_captured = capture.captured;
  paste_waiting = false;
  input->clear_chords();
  capture.captured = false;
  capture.taken = false;
  capture.companions = 0;
  capture.released = true;
  capture.suspended = false;
  capture.by_click = false;
  capture.esc_since.reset();
  capture.grab.reset();
  // Held keys are flushed and forgotten only if the input had been captured. Callers that need the
  // capture updated in either case do so themselves.
  if (was_captured) {
    input->flush();
    keys_down.reset();
    last_key.reset();
    InputCapture::update(*this);
  }
}

// Switches full screen and keeps the App, the shared counters and the interface in agreement. An
// evidence run changes only these records and touches no window; with neither evidence nor a
// window, the state stays as it was.
void App::set_fullscreen(bool on) {
  if (evidence) {
    fullscreen = on;
    shared->full_screen = on;
    ui->set_fullscreen(on);
  } else if (window != nullptr) {
    // The records follow only if SDL reports success, so a refused switch leaves them telling the
    // truth. The desktop mode covers the screen without changing its resolution.
    if (SDL_SetWindowFullscreen(window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) == 0) {
      fullscreen = on;
      shared->full_screen = on;
      ui->set_fullscreen(on);
      // The window manager may give the frame back on the way out.
      if (!on && frameless_window) frameless::apply(window);
      frameless::regions().resizable = !on;
    }
  }
  InputCapture::update(*this);
}

// Changes between fill and fit by subscribing to the main video track again with the same wishes
// and another view. The view is set on the subscription's copy, so video_params keeps its own.
void App::set_view(bool fill) {
  view_fill = fill;
  shared->view_fill = fill;
  brindlet_msp::Subscribe subscribe;
  subscribe.track = "video.main";
  subscribe.video = video_params;
  subscribe.video->view = fill ? brindlet_msp::View::fill : brindlet_msp::View::fit;
  send_net(NetCommand{NetCommand::Subscribe{std::move(subscribe)}});
  request_redraw();
  // An announcement already made named the old view, so it is repeated with the new one. Before
  // the first announcement there is nothing to correct.
  if (connected_emitted) emit_connected();
}

// Does nothing until both the connection and the video configuration are there, so it can be
// called as either arrives. It does not stop repeats itself, which set_view relies on.
void App::emit_connected() {
  if (!connection || !video_config) return;
  std::string codec = video_config->codec;
  // Taking the character as unsigned keeps tolower defined for bytes above 127.
  std::ranges::transform(codec, codec.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  events::emit(Event::Connected{via, "msp", video_config->width, video_config->height, video_config->fps,
                                std::move(codec), std::string(view_fill ? "fill" : "fit")});
  connected_emitted = true;
}

void App::request_redraw() {
  // A full or closed queue hands the message back; it holds no pooled buffer.
  (void)video_tx.try_send(video::VideoMessage{video::VideoMessage::Redraw{}});
}

void App::flush_commands() {
  // The replica's own records (the domains it asks for again) go ahead of the
  // interface's commands, so that a command never reaches a domain not yet open.
  auto& outbox = session_view.replica.outbox;
  // An entry is removed whether or not the queue took it, so a full or closed queue cannot keep
  // this loop going.
  while (!outbox.empty()) {
    (void)model_tx.try_send(std::move(outbox.front()));
    outbox.pop_front();
  }
  while (!commands.empty()) {
    (void)model_tx.try_send(std::move(commands.front()));
    commands.pop_front();
  }
}

// Needs both the viewer's wish and an offered clip, and returns with either one kept if the other
// is missing. Both are used up before the download starts, so one offer starts at most one
// download.
void App::start_clip_download() {
  if (!clip_wanted) return;
  if (!offered_clip) return;
  OfferedClip clip = std::move(*offered_clip);
  offered_clip.reset();
  clip_wanted = false;
  if (!clip.address) {
    // A clip without an address is reported as an event with the reason, and the offer is spent
    // all the same.
    events::emit(Event::Clip{std::nullopt, std::string("the clip has no address"), 0});
    return;
  }
  clip_downloader->start(*clip.address, clips_dir);
}

// The qualified name reaches the free function; without it the lookup would stop at this method,
// which takes no arguments.
AllowOutcome App::allow_system_keys() { return brindlet_player::allow_system_keys(ask, *settings); }

void App::apply_mark_command(const ControlCommand& command) {
  const std::uint64_t host_us = host_now_us(*shared, brindlet_media::now_us());
  std::visit(Overloaded{
                 [&](const ControlCommand::MarkDraw& c) {
                   // Goes through perform so that the point_and_draw check applies to a
                   // controlling program too.
                   perform(std::array{UiAction::of(UiActionKind::Drawing, c.on)});
                 },
                 [&](const ControlCommand::MarkDown& c) {
                   // Down and move count only while drawing is on. Up is passed on regardless, so
                   // a stroke can still end after drawing was switched off.
                   if (marks->drawing())
                     marks->pen_down(mark_position(c.at.x), mark_position(c.at.y), c.at.pressure, host_us);
                 },
                 [&](const ControlCommand::MarkMove& c) {
                   if (marks->drawing())
                     marks->pen_move(mark_position(c.at.x), mark_position(c.at.y), c.at.pressure, host_us);
                 },
                 [&](const ControlCommand::MarkUp&) { marks->pen_up(host_us); },
                 [&](const ControlCommand::MarkClear&) { marks->erase_mine(); },
                 [](const auto&) {},
             },
             command.what);
  ui->build_frame();
}

// Turns a controlling program's command into an SDL event and hands it straight to
// on_window_event, without passing through SDL's queue. Fields a command does not set stay zero,
// as does the window number when there is no window.
void App::apply_window_command(const WindowCommand& command) {
  SDL_Event event{};
  const Uint32 window_id = window != nullptr ? SDL_GetWindowID(window) : 0;
  const bool built = std::visit(
      Overloaded{
          [&](const WindowCommand::Focus& c) {
            event.type = SDL_WINDOWEVENT;
            event.window.windowID = window_id;
            event.window.event = c.gained ? SDL_WINDOWEVENT_FOCUS_GAINED : SDL_WINDOWEVENT_FOCUS_LOST;
            return true;
          },
          [&](const WindowCommand::PointerLeave&) {
            event.type = SDL_WINDOWEVENT;
            event.window.windowID = window_id;
            event.window.event = SDL_WINDOWEVENT_LEAVE;
            return true;
          },
          [&](const WindowCommand::Move& c) {
            event.type = SDL_MOUSEMOTION;
            event.motion.windowID = window_id;
            event.motion.x = static_cast<Sint32>(c.x);
            event.motion.y = static_cast<Sint32>(c.y);
            return true;
          },
          [&](const WindowCommand::Rel& c) {
            event.type = SDL_MOUSEMOTION;
            event.motion.windowID = window_id;
            // Only the relative fields are filled here and only the absolute ones for Move, so
            // each kind leaves the other pair at zero.
            event.motion.xrel = static_cast<Sint32>(c.dx);
            event.motion.yrel = static_cast<Sint32>(c.dy);
            return true;
          },
          [&](const WindowCommand::Button& c) {
            event.type = c.pressed ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
            event.button.windowID = window_id;
            event.button.button = c.button;
            event.button.state = c.pressed ? SDL_PRESSED : SDL_RELEASED;
            event.button.x = static_cast<Sint32>(c.x);
            event.button.y = static_cast<Sint32>(c.y);
            return true;
          },
          [&](const WindowCommand::Key& c) {
            event.type = c.down ? SDL_KEYDOWN : SDL_KEYUP;
            event.key.windowID = window_id;
            event.key.state = c.down ? SDL_PRESSED : SDL_RELEASED;
            // The key is named by its scancode alone; keysym.sym stays zero.
            event.key.keysym.scancode = static_cast<SDL_Scancode>(c.code);
            event.key.keysym.mod = c.mods;
            return true;
          },
          [&](const WindowCommand::HostCursor& c) {
            // This one is no window event: it changes the cursor state directly, and the false
            // result keeps the empty event from being handed on.
            host_cursor_hidden = !c.shown;
            set_host_confined(host_cursor_hidden);
            return false;
          },
      },
      command.what);
  if (built) on_window_event(event);
}

// Derives the control state from a freshly computed session view, then passes that view to the
// interface and the screen. The capture is updated last, once controls_off is settled.
void App::choose_controls() {
  const SessionView view = refresh_session_view(session_view);
  // Outside the Playing phase the controls never count as off, whatever the view says.
  controls_off = view.phase.kind == SessionPhase::Kind::Playing && view.controls_off;
  own_device = my_session(session_view.replica).has_value() && view.came_by == brindlet_model::CameBy::OwnDevice;
  // The host's own word that my session is over (the run's own phase may stay
  // final across a rejoin until the next connection).
  if (const auto row = my_session(session_view.replica); row && row->phase.is_final()) {
    // Only set here and not cleared when the row is no longer final; rejoin does the clearing.
    session_key::session_over_flag() = true;
  }
  ui->show_session(view);
  tell_screen(view);
  InputCapture::update(*this);
}

}  // namespace brindlet_player
