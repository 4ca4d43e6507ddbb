// The Player's interface state over any session row the host might send and any
// order of the viewer's doings. The input is a count byte n, then n operation
// bytes, then one CBOR value: read as my session row (and its share state) it is
// applied before each operation that shows a view; the operations click, hover,
// press, release, move the focus, resize, advance the clock, and report
// microphone, mark and command troubles.
//
// Nothing may throw or crash, and after every step: every action is a kind the
// App knows; behind-live time is a multiple of 30 s of at most 2 minutes; a notice
// has text and ends after it began; highlights stay within 0..1000; the avatar's
// initial is one valid character; screen buttons exist only with a view.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "brindlet_model/cbor.hpp"
#include "brindlet_model/utf8.hpp"
#include "brindlet_player/model.hpp"
#include "brindlet_player/ui/state.hpp"

namespace {

namespace bm = brindlet_model;
namespace ui = brindlet_player::ui;
using brindlet_player::SessionView;
using brindlet_player::ShareState;
using brindlet_player::UiAction;

constexpr std::array<const char*, 8> words{"not_allowed", "silent", "over_budget",      "point_and_draw_off",
                                           "cannot_ask",  "lost",   "talk_through_off", "x"};

void check_actions(const std::vector<UiAction>& actions) {
  for (const UiAction& a : actions) {
    if (a.kind > 20) std::abort();
  }
}

void check(const ui::State& s, ui::Clock::time_point now) {
  if (s.behind_live_seconds > 120 || s.behind_live_seconds % 30 != 0) std::abort();
  if (s.notice && (s.notice->text.empty() || s.notice->until <= s.notice->shown_at)) std::abort();
  for (std::uint8_t kind = 0; kind <= 16; ++kind) {
    const ui::Highlight h = s.highlight(ui::HitTarget{kind, 1}, now);
    if (h.hover > 1000 || h.press > 1000) std::abort();
  }
  if (const auto bar = s.bar_model(now); bar && bar->avatar) {
    if (!bm::utf8::valid(bar->avatar->initial)) std::abort();
    const auto one = bm::utf8::decode_one(bar->avatar->initial);
    if (!one || one->length != bar->avatar->initial.size()) std::abort();
  }
  if (!s.view && !s.screen_buttons().empty()) std::abort();
  (void)s.tooltip(ui::HitTarget{0, 0});
  (void)s.ended_screen(now);
  (void)s.waiting_screen();
  (void)s.next_deadline(now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = std::min<std::size_t>(data[0], size - 1);
  const std::span<const std::uint8_t> ops(data + 1, count);
  std::optional<SessionView> view;
  std::optional<ShareState> share;
  if (auto value = bm::cbor::decode(std::span<const std::uint8_t>(data + 1 + count, size - 1 - count))) {
    if (auto row = SessionView::from_value(*value)) view = std::move(*row);
    // A session domain: its first row.
    if (const bm::Rows* rows = value->get("sessions").if_rows(); !view && rows != nullptr && !rows->empty()) {
      if (auto row = SessionView::from_value(rows->begin()->value)) view = std::move(*row);
    }
    if (const bm::Value* state = value->at_path(bm::Path{"share", "state"})) share = ShareState::from_value(*state);
  }

  const ui::Clock::time_point start{std::chrono::hours(1)};
  ui::UiStart options;
  options.unix_ms = 1'800'000'000'000;
  options.reduce_motion = count % 2 == 1;
  ui::State s(start, options);
  ui::Clock::time_point now = start;
  for (const std::uint8_t op : ops) {
    const std::uint8_t arg = op & 0x0F;
    const ui::HitTarget target{static_cast<std::uint8_t>(arg == 15 ? 255 : arg), static_cast<std::uint8_t>(arg % 4)};
    switch (op >> 4) {
      case 0:
        if (view) {
          SessionView v = *view;
          if ((arg & 1) != 0) v.phase.kind = brindlet_player::SessionPhase::Kind::Playing;
          if ((arg & 2) != 0) v.level = static_cast<bm::Level>(arg % 3);
          s.on_session(std::move(v), now);
        }
        break;
      case 1:
        check_actions(s.on_click(target, now));
        break;
      case 2:
        s.set_hover(target, now);
        break;
      case 3: {
        const ui::PressResult press = s.on_pointer_activity(target, now);
        check_actions(press.actions);
        break;
      }
      case 4:
        s.release_press(now);
        break;
      case 5:
        s.move_focus(static_cast<int>(arg) - 8);
        break;
      case 6:
        s.layout_width = static_cast<float>(arg) * 100.0F;
        break;
      case 7:
        now += std::chrono::milliseconds(static_cast<int>(arg) * 450);
        s.advance(now);
        break;
      case 8:
        s.on_share_state((arg & 1) != 0 ? share : std::nullopt, now);
        break;
      case 9:
        s.set_mic_why(words[arg % words.size()], now);
        break;
      case 10:
        s.on_mark_refused(words[arg % words.size()], now);
        break;
      case 11:
        s.notice_command_failed(UiAction{static_cast<std::uint8_t>(arg), 0, 0}, words[arg % words.size()], now);
        break;
      case 12:
        s.want_microphone = (arg & 1) != 0;
        s.microphone_started = (arg & 2) != 0;
        s.on_mic_change(now);
        break;
      case 13:
        s.marks_available = (arg & 1) != 0;
        s.own_marks = (arg & 2) != 0;
        s.controlling = (arg & 4) != 0;
        s.unsaved_clip = (arg & 8) != 0;
        break;
      case 14:
        s.hide_controls(now, (arg & 1) != 0);
        break;
      default:
        s.clear_hover(now);
        break;
    }
    check(s, now);
  }
  return 0;
}
