// `LoopMessage`: one message to the stream run's main loop, posted by the net,
// video and stdin threads on the main-loop channel (loop_channel.hpp), and the
// small records those messages carry.
//
// The main loop handles each kind on the main thread in arrival order
// (main_loop.hpp). Payloads are owned values: a message never refers to memory
// of the thread that sent it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brindlet_model/record.hpp"
#include "brindlet_msp/input_record.hpp"
#include "brindlet_msp/notice.hpp"
#include "brindlet_msp/welcome.hpp"
#include "brindlet_player/audio.hpp"
#include "brindlet_player/model.hpp"
#include "brindlet_player/ui_action.hpp"

namespace brindlet_player {

/// The picture's configuration as the video track's configuration gives it.
struct VideoConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::string codec;  ///< the codec's name as the host wrote it ("H264", "hevc", ...)
  friend bool operator==(const VideoConfig&, const VideoConfig&) = default;
};

/// The sound output's configuration as the sound track's configuration gives it.
struct SoundConfig {
  std::uint32_t sample_rate = 48000;
  std::uint8_t channels = 2;
  friend bool operator==(const SoundConfig&, const SoundConfig&) = default;
};

/// How the net thread ends the run: the `ended` reason word, an optional
/// sentence for people, an optional machine word that qualifies the end (the
/// host's refusal word, "host_too_old", "removed_status") and the exit status.
struct NetEnd {
  std::string reason;
  std::optional<std::string> message;
  std::optional<std::string> detail;
  std::uint8_t status = 0;
  /// Set when a session that played lost its link and no attempt to renew it
  /// reached the host again: the host stopped answering.
  bool host_silent = false;
  friend bool operator==(const NetEnd&, const NetEnd&) = default;
};

/// One other viewer's pointer as the session forwards it. Flags: bit 0 the
/// slot's pointer is gone, bit 1 a second state flag kept with the pointer.
struct PointerRecord {
  std::uint8_t slot = 0;
  std::uint8_t flags = 0;
  std::uint16_t x = 0;  ///< 0..65535 across the picture
  std::uint16_t y = 0;
  std::uint64_t stamp = 0;
};

/// One marks message from the host, as far as the main loop looks into it: a
/// refusal shows a notice before the marks state takes the message.
struct HostMarks {
  enum class Kind : std::uint8_t { Refusal, Stroke, Clear, Chip };
  Kind kind = Kind::Stroke;
  std::string refusal_reason;      ///< refusals only
  std::vector<std::uint8_t> body;  ///< the message as received, for the marks state
};

/// A position of a stdin mark command: fractions of the picture (any finite
/// value; the execution clamps) and an optional pressure.
struct MarkPoint {
  float x = 0;
  float y = 0;
  std::optional<float> pressure;
};

/// A stdin `input` command: applied to the input state as the viewer's own.
struct InputCommand {
  struct Key {
    std::uint32_t code = 0;
  };
  struct Mouse {
    float dx = 0;
    float dy = 0;
  };
  struct Click {
    std::uint8_t button = 1;  ///< 1 left, 2 middle, 3 right
  };
  struct Scroll {
    float amount = 0;
  };
  std::variant<Key, Mouse, Click, Scroll> what;
};

/// A stdin `press` command: an item of the Player's own interface, which the
/// interface turns into its action.
struct PressItem {
  enum class Kind : std::uint8_t { Mine, Draw, Erase, Mic, Back, Clip, Full, More, Live, Leave, Notice, Act, Item };
  Kind kind = Kind::Mine;
  std::uint8_t index = 0;  ///< `Act` and `Item` only
};

/// A stdin `window` command: an event the window itself could have delivered.
struct WindowCommand {
  struct Focus {
    bool gained = true;
  };
  struct PointerLeave {};
  struct Move {
    float x = 0;
    float y = 0;
  };
  struct Rel {
    float dx = 0;
    float dy = 0;
  };
  struct Button {
    bool pressed = true;
    float x = 0;
    float y = 0;
    std::uint8_t button = 1;
  };
  struct Key {
    std::uint32_t code = 0;
    bool down = true;
    std::uint16_t mods = 0;
  };
  struct HostCursor {
    bool shown = true;
  };
  std::variant<Focus, PointerLeave, Move, Rel, Button, Key, HostCursor> what;
};

/// One parsed command of standard input.
struct ControlCommand {
  struct MarkDraw {
    bool on = false;
  };
  struct MarkDown {
    MarkPoint at;
  };
  struct MarkMove {
    MarkPoint at;
  };
  struct MarkUp {};
  struct MarkClear {};
  struct ViewCmd {
    bool fill = false;
  };
  struct Quit {};
  std::variant<MarkDraw, MarkDown, MarkMove, MarkUp, MarkClear, ViewCmd, Quit, InputCommand, PressItem, WindowCommand>
      what;
};

namespace loop {

struct Connected {
  brindlet_msp::Welcome welcome;
  std::string via;  ///< the route label ("lan", "relay", ...)
};
struct VideoConfigured {
  VideoConfig config;
};
/// A sound track was configured with a new layout: `audio` is its
/// configuration and `packets` the consumer end of the new packet ring the
/// session loop fills from now on (empty in messages that carry no ring).
struct SoundConfigured {
  SoundConfig config;
  brindlet_msp::AudioConfig audio;
  std::shared_ptr<audio::PacketRing::Consumer> packets;
};
struct Reconnecting {};
struct RemovalMsg {
  Removal status;
};
struct HostNotice {
  brindlet_msp::Notice notice;
};
struct Haptics {
  brindlet_msp::PadFeedback feedback;
};
struct OwnWindowInput {};
struct ModelRecordMsg {
  brindlet_model::ModelRecord record;
};
struct ModelRenewed {
  bool commands = false;  ///< true: `model.commands` was configured again; false: `model.state`
};
struct Marks {
  HostMarks message;
};
struct RemotePointer {
  PointerRecord record;
};
struct Cursor {
  std::uint8_t flags = 0;
  std::uint32_t shape = 0;
  float x = 0;
  float y = 0;
};
struct CursorShape {
  std::vector<std::uint8_t> body;
};
struct Clipboard {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> bytes;
};
struct ClipboardTrackOpen {};
struct Shift {
  std::optional<std::uint64_t> start_us;  ///< present while the picture is behind live
  std::optional<std::string> refused;
};
struct Ended {
  NetEnd end;
};
struct Control {
  ControlCommand command;
};
/// The stdin reader stopped, or the video thread met a decoder failure (it
/// has written its `error` already; the run then ends with status 7).
struct Quit {
  bool decoder_failed = false;
};
/// Nothing at all has come from the host for a while on a live link (`silent`),
/// or something has come again: a host that died says nothing, and the link
/// only ends when its idle time runs out.
struct HostSilence {
  bool silent = false;
};

}  // namespace loop

/// One message to the main loop; the twenty-one kinds in their order of declaration.
struct LoopMessage {
  using Kind = std::variant<loop::Connected, loop::VideoConfigured, loop::SoundConfigured, loop::Reconnecting,
                            loop::RemovalMsg, loop::HostNotice, loop::Haptics, loop::OwnWindowInput,
                            loop::ModelRecordMsg, loop::ModelRenewed, loop::Marks, loop::RemotePointer, loop::Cursor,
                            loop::CursorShape, loop::Clipboard, loop::ClipboardTrackOpen, loop::Shift, loop::Ended,
                            loop::Control, loop::Quit, loop::HostSilence>;
  Kind kind;
};

}  // namespace brindlet_player
