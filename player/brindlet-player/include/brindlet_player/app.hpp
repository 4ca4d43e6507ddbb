// `App`: the main thread's record of one stream run, and the actions that
// change it on the viewer's behalf. Owned by the main loop (main_loop.hpp);
// every operation here runs on the main thread, between two passes of the loop.
//
// Other threads are reached only through the channels (`net_tx`, `model_tx`,
// `input_tx`, `video_tx`: every send a try-send, a full or closed channel drops
// the message), the render thread's mailbox and the atomics of `StatsCounters`.
#pragma once

#include <SDL.h>

#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "brindlet_model/record.hpp"
#include "brindlet_msp/subscribe.hpp"
#include "brindlet_msp/track_config.hpp"
#include "brindlet_player/events.hpp"
#include "brindlet_player/gamepads.hpp"
#include "brindlet_player/input/capture.hpp"
#include "brindlet_player/input_layer.hpp"
#include "brindlet_player/launcher.hpp"
#include "brindlet_player/loop_message.hpp"
#include "brindlet_player/net_channels.hpp"
#include "brindlet_player/picture_road.hpp"
#include "brindlet_player/problem_report.hpp"
#include "brindlet_player/reconnect_storm.hpp"
#include "brindlet_player/run_companions.hpp"
#include "brindlet_player/run_thread.hpp"
#include "brindlet_player/sound_output.hpp"
#include "brindlet_player/stats_counters.hpp"
#include "brindlet_player/stream_args.hpp"
#include "brindlet_player/system_settings.hpp"
#include "brindlet_player/ui.hpp"
#include "brindlet_player/ui_action.hpp"
#include "brindlet_player/ui_session.hpp"

namespace brindlet_player {

class X11DisplayModes;

/// How the run ends: the process's exit status and the `ended` event's reason.
struct RunEnd {
  std::uint8_t status = 0;
  std::string reason;

  /// {0, "quit_requested"}: how a quit always ends.
  static RunEnd quit() { return RunEnd{0, "quit_requested"}; }
  friend bool operator==(const RunEnd&, const RunEnd&) = default;
};

/// Another viewer's pointer as the interface draws it.
struct RemotePointer {
  float x = 0;  ///< fractions of the picture
  float y = 0;
  std::uint64_t seen = 0;   ///< the interface's draw stamp when the record came
  std::uint64_t moved = 0;  ///< the same, when the position last changed
  std::uint64_t stamp = 0;  ///< the sender's stamp; a lower non-zero one is stale
  bool second = false;      ///< the record's second state flag
  friend bool operator==(const RemotePointer&, const RemotePointer&) = default;
};

/// Updates `pointers` with one record at the interface's draw stamp `now`:
/// flag bit 0 removes the slot; a record whose stamp is not 0 and lower than
/// the held one is ignored; otherwise the position is replaced (`moved` renewed
/// when x or y changed by more than 0.0001), `seen` renewed, stamp and second
/// flag taken. A new slot starts with both times at `now`.
void update_pointers(std::map<std::uint8_t, RemotePointer>& pointers, const PointerRecord& record, std::uint64_t now);

/// A mark command's position (a fraction of the picture) in 0..65535: clamped
/// to 0..1, times 65535, rounded. A value that is not a number counts as 0.
std::uint16_t mark_position(float fraction);

/// The host clock's reading now, in microseconds: while an anchor is set (the
/// picture behind live) the anchor's host time plus the local time since it;
/// else, with a known offset, the local clock plus the offset (at least 0);
/// else 0.
std::uint64_t host_now_us(const StatsCounters& shared, std::uint64_t local_us);

/// Sets the anchor a move into the past or back to live gives the host clock's
/// reading: behind live (`start_us`, the host time of the first replayed
/// picture) the anchor is that time at `local_us`, so the reading follows the
/// picture shown, the interface can tell how far behind live it is and show
/// Back to live, and marks are placed at the picture's time; at live the anchor
/// goes and the reading follows the clock offset again.
void anchor_shift(StatsCounters& shared, std::optional<std::uint64_t> start_us, std::uint64_t local_us);

/// The clip the host offered.
struct OfferedClip {
  std::string id;
  std::optional<std::string> address;
};

/// Input capture as the App keeps it (the input layer reads it).
struct CaptureState {
  bool captured = false;
  std::uint8_t companions = 0;  ///< the two companion bits of capture (0x1, 0x2)
  bool released = false;        ///< the viewer gave input back
  std::optional<std::pair<int, int>> grab;  ///< where the local pointer was placed

  // The capture rules' own state (input/capture.hpp).
  bool taken = false;          ///< the viewer took the pointer: it locks
  bool host_confined = false;  ///< the host's cursor is hidden or confined inside the picture
  bool suspended = false;      ///< the lock paused at the top edge, until a new capture
  bool by_click = false;       ///< capture began with a click on the picture
  bool let_go_held = false;    ///< the let-go key is down
  bool let_go_used = false;    ///< something was done with it while down
  std::optional<std::chrono::steady_clock::time_point> esc_since;  ///< Escape went down while captured
  VirtualCursor cursor;        ///< where the locked pointer would be
  bool lock_applied = false;   ///< the relative mode last given to SDL
  bool local_hidden = false;   ///< the Player hid itself with the let-go key
  SystemKeysWord system_keys = SystemKeysWord::off;
  ControlReport last_report;   ///< the last `control` event written (at first: the starting values)
  HintCount hints;             ///< the let-go hint counter, loaded from `control-hints.json` when known
};

/// A rectangle of the interface that swallows the pointer, in interface units.
struct InterfaceRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool contains(float px, float py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

/// The microphone's row in the interface: whether it is heard, and the word
/// shown instead ("starting", "waiting", or the host's problem word).
struct MicStatus {
  bool heard = false;
  std::optional<std::string> text;
  friend bool operator==(const MicStatus&, const MicStatus&) = default;
};

/// The status from my session row, whether the viewer wants the microphone and
/// whether it started: hidden ({false, none}) without a row, a microphone
/// record or the wish; the host's problem word when it names one; once started
/// heard when the host reports it on and heard, else "waiting"; "starting"
/// before.
MicStatus mic_status(const std::optional<SessionView>& view, bool wanted, bool started);

struct App {
  using Clock = std::chrono::steady_clock;

  // --- end
  std::optional<RunEnd> end;            ///< set once; the loop turns while it is none
  std::optional<RunEnd> requested_end;  ///< the end chosen before the run ends
  bool leaving = false;                 ///< the person chose to leave or quit
  bool closing = false;                 ///< the ended screen was dismissed
  std::optional<Clock::time_point> leave_at;
  std::optional<std::chrono::milliseconds> close_after_end;
  /// The `--close-after-ms` deadline, kept after it fired (`close_after_fired`).
  std::optional<Clock::time_point> close_after;
  bool close_after_fired = false;

  // --- window
  SDL_Window* window = nullptr;
  bool fullscreen = false;
  bool evidence = false;
  bool test_window = false;
  bool window_size_given = false;  ///< `--window-size`: the picture never resizes the window
  bool reduce_motion = false;
  float pixel_density = 1.0F;
  /// The X server's display modes, read past SDL's start-up copy of them
  /// (null off X11).
  std::shared_ptr<X11DisplayModes> display_modes;
  Gamepads gamepads;

  // --- interface
  std::unique_ptr<Ui> ui;
  std::unique_ptr<PlayerMarks> marks;
  /// The received strokes already reported as seen: each is reported once in
  /// a run, whatever interface shows it.
  std::set<std::uint32_t> reported_strokes;
  std::unique_ptr<PlayerClipboard> clipboard;
  UiSession session_view;
  std::map<std::uint8_t, RemotePointer> pointers;
  std::filesystem::path identity_dir;  ///< where `told-h` is kept
  bool told_h = false;                 ///< `told-h` was there at start: the H key needs no explaining
  std::filesystem::path control_hints; ///< `control-hints.json` in the identity folder, for the interface
  std::uint16_t let_go_usage = 231;    ///< the let-go key's USB HID usage (`--let-go-with`)
  std::string let_go_label = "Right ⌘";

  // --- connection
  std::optional<loop::Connected> connection;
  bool connected = false;
  std::string via = "lan";
  brindlet_msp::PermissionsJson permissions;
  bool input_gate_closed = false;
  std::optional<VideoConfig> video_config;
  bool behind_live = false;

  // --- input
  std::unique_ptr<InputLayer> input;
  CaptureState capture;
  std::bitset<1024> keys_down;
  std::optional<std::uint32_t> last_key;
  bool paste_waiting = false;
  std::uint16_t paste_mods = 0;
  std::optional<Clock::time_point> capture_checked_at;
  bool host_cursor_hidden = false;

  // --- window and pointer events, capture and keys (window_events.cpp,
  //     input/capture.cpp, input/keyboard.cpp)
  bool focused = false;
  bool pointer_inside = false;     ///< over the picture and not over the interface
  bool hidden = false;             ///< minimised: the net thread was told
  float display_scale = 1.0F;      ///< at least 1
  bool frameless_window = true;    ///< the window was made frameless (and is again after full screen)
  bool own_device = false;         ///< my session came by own_device
  bool system_keys_test_build = false;  ///< evidence and test-window runs never take the desktop's keys
  SystemKeysPolicy system_keys_policy = SystemKeysPolicy::controlling;
  std::unique_ptr<SystemKeys> system_keys = make_system_keys();
  std::bitset<512> consumed;       ///< keys the Player used itself: their repeats and release are swallowed
  std::optional<InterfaceRect> top_bar;      ///< while shown; height 44
  std::optional<InterfaceRect> control_bar;  ///< while shown
  bool capture_allowed = true;
  bool picture_wait = false;       ///< the first picture is still awaited
  bool pen_in_use = false;
  float pen_pressure = 0;

  // --- links
  std::shared_ptr<StatsCounters> shared;
  video::VideoQueueSender video_tx;
  Tx<InputPacketOut> input_tx;
  Tx<NetCommand> net_tx;
  Tx<brindlet_model::ModelRecord> model_tx;
  VoiceRing::Sender voice_tx;
  /// `--clips-dir`, else the `brindlet` folder of the user's videos folder.
  std::filesystem::path clips_dir;
  /// The run's threads, joined in the teardown (an absent one is skipped):
  /// the net thread, and the video and render threads of the picture road.
  RunThread net_thread;
  video::Road road;

  // --- companions (stand-ins until each is built)
  std::unique_ptr<SoundOutput> sound;
  std::unique_ptr<Voice> voice;
  std::unique_ptr<ReportFiler> reports;
  std::unique_ptr<Launcher> launcher;
  std::unique_ptr<CoverWatch> cover;
  std::unique_ptr<ClipDownloader> clip_downloader;
  /// The system's permission for system keys and its settings panes.
  std::unique_ptr<SystemSettings> settings;

  // --- run facts
  std::string host;                  ///< `--host`, for the `connecting` event
  std::string report_path = "doors"; ///< "doors" or "doors+relay"
  /// The run's start instant (the stream run notes it before anything else).
  Clock::time_point started = Clock::now();
  /// Milliseconds from `started` to the first turn at which the host clock
  /// could be read; set once.
  std::optional<std::uint64_t> first_clock_ms;
  ReconnectStorm storm;
  /// Whether the Allow button may ask the system, and where earlier asks are kept.
  AskRecord ask;

  // --- the actions' own state
  bool controls_off = false;
  bool clip_wanted = false;
  bool connected_emitted = false;
  bool view_fill = false;
  std::optional<OfferedClip> offered_clip;
  brindlet_msp::VideoParams video_params;
  /// Model commands the interface model queued, oldest first (`flush_commands`).
  std::deque<brindlet_model::ModelRecord> commands;

  // --- my session and the microphone
  /// `--mic`: the microphone starts the first time the host lets it; used up then.
  bool mic_wish = false;
  /// The viewer wants the microphone (starting or on); a reason to be off clears it.
  bool mic_wanted = false;
  /// The interface was told that the microphone is heard.
  bool mic_heard = false;
  /// Why the microphone went off ("silent"), shown until it is wanted again.
  std::optional<std::string> mic_why;
  /// The `microphone` line last written (a run starts off, without a why).
  Event::Microphone mic_reported{false, std::nullopt};
  /// The `screen` line last written (evidence runs only).
  std::optional<Event::Screen> screen_told;

  /// A record with every companion a stand-in, the given counters, and the
  /// run facts and options of `args`: `--close-after-end-ms`, `--close-after-ms`
  /// (its deadline counted from now), `--evidence`, `--test-window`,
  /// `--window-size`, `--view`, `--host`, `--clips-dir`, `--identity-dir`;
  /// the ask record from the identity folder and the running program; this
  /// system's settings.
  /// `--fullscreen` is applied by `start` (main_loop.hpp).
  static App with_stand_ins(const StreamArgs& args, std::shared_ptr<StatsCounters> shared);

  /// Carries out `actions` in order, up to the first `EndOfList`, then
  /// `flush_commands`.
  void perform(std::span<const UiAction> actions);
  /// Ends the run from the Player's side: nothing once `end` is set; with a
  /// requested end, that becomes the end; otherwise asks the net thread to
  /// leave and raises `StatsCounters::finish`, so that the session's end,
  /// when the net thread reports it, ends the run.
  void finish_session();
  /// Gives pointer and keyboard back to the computer.
  void release_input();
  /// Enters or leaves full screen; in an evidence run only the flags change.
  void set_fullscreen(bool on);
  /// The view becomes fill or fit: a new `Subscribe` of `video.main` goes to
  /// the net thread, the picture is redrawn, and a `connected` line already
  /// written is written again with the new view.
  void set_view(bool fill);
  /// Writes `connected` when both the connection and the video configuration
  /// are known.
  void emit_connected();
  void request_redraw();
  /// Sends every queued model command on `model_tx`, in order; the queue is
  /// empty afterwards.
  void flush_commands();
  /// Starts the download of the offered clip once the viewer asked for one
  /// (`clip_wanted`): the offer is taken, and a clip without an address ends
  /// as the `clip` line "the clip has no address"; otherwise the downloader
  /// gets its address and a copy of `clips_dir`. Without an offer the wish
  /// waits for the next one.
  void start_clip_download();
  /// The system-keys notice's Allow (system_settings.hpp).
  AllowOutcome allow_system_keys();
  /// The stdin `mark` commands (draw, down, move, up, clear).
  void apply_mark_command(const ControlCommand& command);
  /// The stdin `window` commands: builds the event the window would have
  /// delivered and hands it to `on_window_event`.
  void apply_window_command(const WindowCommand& command);
  /// One window event: a close of the window finishes the session; the
  /// loop's wake-ups are dropped; a size change is published in pixels to
  /// `StatsCounters`; everything but the close goes to the interface.
  void on_window_event(const SDL_Event& event);
  /// A point in window points as a fraction of the picture (0..1 from its top
  /// left when inside): fit or fill of the picture into the drawable size,
  /// centred. None before the picture's size is known.
  std::optional<std::pair<float, float>> to_picture(float x, float y) const;
  /// Whether (x, y) in interface units lies on the top bar or the control bar
  /// (while shown).
  bool over_interface(float x, float y) const;
  /// Pointer activity at (x, y) in window points: the interface's hover and
  /// the controls shown (unless the viewer hid them).
  void on_pointer(float x, float y);
  /// Hover capture: unless capture came from a click, the viewer's take or the
  /// host's confined cursor, or the viewer let go, captured follows `wanted`.
  void hover_capture(bool wanted);
  /// Whether capture is wanted with the pointer inside or not.
  bool capture_wanted() const;
  /// A click on the picture at (x, y), window points, captures when allowed.
  void capture_on_click(float x, float y);
  /// The host's cursor is inside the picture and hidden or confined.
  void set_host_confined(bool value);
  /// The let-go key tapped alone while not locked: hides the Player (or brings
  /// it back when hidden).
  void toggle_local();
  /// One key event, through the let-go rules, the Player's shortcuts and on
  /// to the host (input/keyboard.cpp).
  void on_key(const SDL_KeyboardEvent& key);
  /// Re-reads my session row: `controls_off` follows the row while its phase
  /// is playing (else off), the interface gets the view, and a final phase in
  /// the row marks the session over for the session-key listener.
  void choose_controls();
  /// Brings the App in line with my session row after it changed (the host's
  /// update or a local override): a paste waits no longer without the
  /// clipboard right, drawing stops without Point and draw, the microphone
  /// follows the row (the `--mic` wish is used the first time the session plays
  /// and the row has it off; a row that has it off, or has none, stops it),
  /// `controls_off` follows the row while playing, a final phase marks the
  /// session over, the `session` line is written, the interface gets the view,
  /// and capture ends when it is no longer allowed.
  void apply_session_view();
  /// Evidence runs: writes the `screen` line for the waiting or ended screen
  /// that `view` makes the interface show, when it differs from the last one.
  void tell_screen(const SessionView& view);
  /// Once per turn at `now_us` (`now_us`'s clock): a microphone sent for 2 s or
  /// more without a sound is switched off (the host told, the line "the
  /// microphone gave only silence for 2s: off", why "silent"); the interface
  /// learns when it is first heard; a `microphone` line for every change of
  /// the status.
  void check_mic_silence(std::uint64_t now_us);
  /// The `error` line with `code` and `message`.
  static Event::Error error_event(std::string_view code, std::string_view message);
  /// After a new connection is up: everything held is let go, then, with the
  /// gamepad right, every open pad is announced again.
  void reannounce_gamepads();
  /// Plays the host's controller feedback on the pad of its slot (a slot
  /// above 3 or an empty one is ignored; trigger effects reach only pads
  /// that take them).
  void play_feedback(const brindlet_msp::PadFeedback& feedback);

 private:
  /// A new window size in points: the drawable size and density, the hit
  /// test's regions, and full screen read from the window's flags.
  void on_window_size(int width_points, int height_points);
  /// The window's display or its mode changed: the refresh rate (logged) and
  /// the display generation in `StatsCounters`, and a redraw.
  void on_display_change();
  void send_net(NetCommand command) const;
  bool session_leave_listed() const;
  void rejoin();
};

}  // namespace brindlet_player
