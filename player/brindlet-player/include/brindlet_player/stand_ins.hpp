// Stand-ins for the stream run's companions that are not part of this build:
// each does nothing (or keeps what it was given) and answers as an absent
// device would. `App::with_stand_ins` fills every companion with one.
#pragma once

#include <vector>

#include "brindlet_player/input_layer.hpp"
#include "brindlet_player/problem_report.hpp"
#include "brindlet_player/run_companions.hpp"
#include "brindlet_player/sound_output.hpp"
#include "brindlet_player/ui.hpp"

namespace brindlet_player {

/// An interface that draws nothing, has no deadlines, holds the focus and
/// turns no action into a command.
class NullUi final : public Ui {
 public:
  void build_frame() override {}
  std::optional<Clock::time_point> next_deadline() override { return std::nullopt; }
  void check_mic_silence() override {}
  void show_notice(const UiNotice&) override {}
  void on_window_event(const SDL_Event&) override {}
  bool focused() const override { return true; }
  bool capture_blocked() const override { return false; }
  void set_host_cursor(std::uint8_t, std::uint32_t, float, float) override {}
  void cursor_shape(std::span<const std::uint8_t>) override {}
  void set_behind_live_seconds(std::uint32_t) override {}
  void set_shown(bool, bool) override {}
  void set_fullscreen(bool) override {}
  void mark_dirty() override {}
  std::uint64_t draw_stamp() const override;
  void deliver_answers(std::span<const brindlet_model::WatchedAnswer>, Clock::time_point) override {}
  void command_for(const UiAction&, std::deque<brindlet_model::ModelRecord>&) override {}
  std::vector<UiAction> press(const PressItem&) override { return {}; }
  void show_session(const SessionView&) override {}
  void show_share_state(const std::optional<ShareState>&) override {}
  bool explained_h() const override { return false; }
};

/// Input with no devices: nothing queued, nothing captured, no deadline.
class NullInput final : public InputLayer {
 public:
  void update_capture(const App&) override {}
  bool waits_for_permission() const override { return false; }
  void send_pending(std::uint64_t, const Tx<InputPacketOut>&) override {}
  void flush() override {}
  void clear_chords() override {}
  void queue_gamepad_arrivals() override {}
  void queue_paste_chord(std::uint16_t) override {}
  void apply(const InputCommand&) override {}
  InputQueue* queue() override { return nullptr; }
  bool control_due(Clock::time_point) override { return false; }
  std::optional<Clock::time_point> control_when() const override { return std::nullopt; }
};

/// A sound output with no device: every start fails with "no audio output
/// device".
class NoSoundOutput final : public SoundOutput {
 public:
  std::expected<void, std::string> start(const SoundConfig&) override;
  void stop() override {}
};

class NoVoice final : public Voice {
 public:
  void start_microphone(bool) override {}
  void stop() override {}
};

/// Keeps the reports it is given, in order, instead of writing them.
class RecordingReportFiler final : public ReportFiler {
 public:
  void file(const Report& report) override { filed.push_back(report); }
  std::vector<Report> filed;
};

class NoClipboard final : public PlayerClipboard {
 public:
  std::optional<std::string> tick(bool, bool, bool, const Tx<NetCommand>&, Clock::time_point) override {
    return std::nullopt;
  }
  Received receive(std::uint8_t, std::span<const std::uint8_t>, const std::string&, Clock::time_point) override {
    return {};
  }
  bool idle() const override { return true; }
  void track_opened() override {}
  std::optional<std::string> offer_now(bool, bool, bool, const Tx<NetCommand>&, Clock::time_point) override {
    return std::nullopt;
  }
};

/// Marks that keep only the drawing switch.
class NoMarks final : public PlayerMarks {
 public:
  void receive(const HostMarks&) override {}
  std::optional<Clock::time_point> next_deadline() const override { return std::nullopt; }
  bool drawing() const override { return drawing_; }
  void set_drawing(bool on) override { drawing_ = on; }
  void pen_down(std::uint16_t, std::uint16_t, std::optional<float>, std::uint64_t) override {}
  void pen_move(std::uint16_t, std::uint16_t, std::optional<float>, std::uint64_t) override {}
  void pen_up(std::uint64_t) override {}
  void erase_mine() override {}
  void add_point(float, float, std::optional<float>) override {}
  void send_strokes() override {}

 private:
  bool drawing_ = false;
};

class NoCoverWatch final : public CoverWatch {
 public:
  void turn() override {}
};

class NoClipDownloader final : public ClipDownloader {
 public:
  void start(const std::string&, const std::filesystem::path&) override {}
};

}  // namespace brindlet_player
