// The notice line: every notice's text, tone, button and lifetime, the
// microphone row, and the sticky share-state text.
#include <array>
#include <utility>

#include "brindlet_player/ui/state.hpp"
#include "state_parts.hpp"

namespace brindlet_player::ui {

using namespace parts;

namespace {

// Pairs a problem word, as the session view reports it, with the sentence shown for it. An empty
// part means the computer's name begins or ends the sentence.
struct WordText {
  std::string_view word;
  std::string_view before;  ///< the text before the computer's name
  std::string_view after;   ///< the text after it
};

// The host's voice problems; each names the computer once.
constexpr std::array<WordText, 7> voice_problems{{
    {"failed", "Your voice could not be played on ", ""},
    {"no_device", "",
     " has no virtual microphone. Install one there, such as Steam (Steam Streaming Microphone) or VB-CABLE"},
    {"clock_off", "The device your voice plays into on ", " runs at the wrong speed. Choose another there"},
    {"would_loop", "Your voice would reach the people watching ", ", so it is not played"},
    {"device_gone", "The device your voice plays into on ", " is not there now"},
    {"rates_differ", "The two sides of the virtual microphone on ",
     " run at different rates. Set both to the same format there"},
    {"talk_through_off", "Talk through is off on ", ""},
}};

// For "talk_through_off" and a computer named Den this gives "Talk through is off on Den".
std::string around(const WordText& row, std::string_view computer) {
  std::string out(row.before);
  out += computer;
  out += row.after;
  return out;
}

}  // namespace

void State::place_notice(Notice next) {
  next.text = capitalise_computer(std::move(next.text));
  notice = std::move(next);
}

void State::show_notice(std::string text, NoticeTone tone, std::optional<NoticeButton> button, Clock::time_point now) {
  // Worked out before the next line moves the button away. A notice with a button has a lifetime
  // of its own.
  const Clock::duration lasts = button ? Clock::duration(notice_with_button) : Clock::duration(notice_plain);
  place_notice(Notice{std::move(text), std::move(button), tone, now, now + lasts});
}

// Does nothing when no notice is up. Otherwise the notice moves to leaving_notice, which advance()
// drops after notice_leave; with reduced motion it goes at once.
void State::dismiss_notice(Clock::time_point now) {
  if (!notice) return;
  if (!reduce_motion) leaving_notice = LeavingNotice{std::move(*notice), now};
  notice.reset();
}

// Boils the microphone's state down to one status that on_mic_change() can compare. No view, no
// microphone in the view, or no wish to talk all give the default status.
MicStatus State::mic_status() const {
  if (!view || !view->microphone || !want_microphone) return MicStatus{};
  const auto& mic = *view->microphone;
  // A reported problem outranks the rest. Without one, the status moves from "starting" to
  // "waiting" and becomes heard once the microphone is both on and heard.
  if (!mic.problem) {
    if (!microphone_started) return MicStatus{false, "starting"};
    if (mic.on && mic.heard) return MicStatus{true, std::nullopt};
    return MicStatus{false, "waiting"};
  }
  return MicStatus{false, *mic.problem};
}

// Ends the wish to talk and tells the user why it could not go on. The two flags fall together, so
// mic_status() returns its default until the microphone is wanted again.
void State::set_mic_why(std::string why, Clock::time_point now) {
  // Forgetting the last status makes the next one count as new, so a problem already shown earlier
  // can be shown again.
  last_mic.reset();
  want_microphone = false;
  microphone_started = false;
  std::optional<NoticeButton> button;
  std::string text;
  if (why == "not_asked") {
    text = "This test build never asks for the microphone";
  } else if (why == "not_allowed") {
    text = "macOS does not let brindlet use your microphone. Allow brindlet in Privacy & Security";
    button = NoticeButton{"Open Settings", act(UiActionKind::MicrophoneSettings)};
  } else if (why == "silent") {
    text = "Your microphone sends no sound. Check that it is not muted";
  } else if (why == "no_microphone") {
    text = "No microphone on this computer";
  } else {
    // Any word not matched above gets this general text.
    text = "Your microphone could not be started";
  }
  // Moved only now, because the comparisons above still read it.
  mic_why = std::move(why);
  show_notice(std::move(text), NoticeTone::Problem, std::move(button), now);
}

// Shows a notice when the status differs from the one seen last. on_session() calls it after
// storing the new view, since both the status and the computer's name come from there.
void State::on_mic_change(Clock::time_point now) {
  MicStatus status = mic_status();
  // Sessions can report the same status many times; this keeps a notice from being raised again
  // for each report.
  if (last_mic && *last_mic == status) return;
  if (view) {
    if (status.heard) {
      show_notice("Microphone on. Use headphones", NoticeTone::Positive, std::nullopt, now);
    } else if (status.text && (!last_mic || last_mic->text != status.text)) {
      // Words without a row, such as "starting" and "waiting", raise no notice but are still
      // remembered below. A problem that returns after "waiting" is therefore shown again.
      for (const WordText& row : voice_problems) {
        if (row.word == *status.text) {
          show_notice(around(row, view->target.computer), NoticeTone::Problem, std::nullopt, now);
          break;
        }
      }
    }
  }
  last_mic = std::move(status);
}

// A reason not listed here is passed over without a notice.
void State::on_mark_refused(std::string_view reason, Clock::time_point now) {
  if (reason == "over_budget") {
    show_notice("That was a lot of drawing at once. The rest was left out", NoticeTone::Problem, std::nullopt, now);
  } else if (reason == "not_for_squad") {
    show_notice("People watching from a squad cannot draw", NoticeTone::Problem, std::nullopt, now);
  } else if (reason == "point_and_draw_off") {
    // An empty name would leave the sentence hanging, so it is treated like a missing view.
    const bool named = view && !view->target.computer.empty();
    show_notice("Point and draw is off on " + (named ? view->target.computer : std::string("this computer")),
                NoticeTone::Problem, std::nullopt, now);
  }
}

void State::notice_paste_failed(Clock::time_point now) {
  show_notice("Clipboard could not be pasted. Copy it again and try.", NoticeTone::Problem, std::nullopt, now);
}

void State::notice_own_window(Clock::time_point now) {
  show_notice("That's brindlet's own window. Clicks there do nothing", NoticeTone::Neutral, std::nullopt, now);
}

void State::notice_settings_not_opened(std::string_view why, Clock::time_point now) {
  // The opener's words begin a line on standard error; here they are a sentence.
  std::string text(why);
  // Only the letters a to z are raised, so a text that begins with any other byte stays as it is.
  // The empty test comes first because it guards text[0].
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  show_notice(std::move(text), NoticeTone::Problem, std::nullopt, now);
}

void State::notice_system_keys(Clock::time_point now) {
  show_notice("System keys stay on this Mac. brindlet needs Accessibility", NoticeTone::Neutral,
              NoticeButton{"Allow", act(UiActionKind::AllowSystemKeys)}, now);
}

// Without a reason no notice appears, but the state of a failed ask is still cleaned up.
void State::notice_command_failed(const UiAction& what, std::optional<std::string_view> reason, Clock::time_point now) {
  // Comes before the early return, so a failed interface command ends the wait for an answer even
  // when there is nothing to say.
  if (what.kind == static_cast<std::uint8_t>(UiActionKind::Interface)) pending_ask.reset();
  if (!reason) return;
  std::string text;
  if (*reason == "lost") {
    text = "The connection was lost";
  } else if (*reason == "cannot_ask") {
    // The sentence needs a name from the view; without one it is dropped.
    if (!view) return;
    text = owner_name(view->target).value_or(view->target.computer) + " is not taking asks right now";
  } else if (*reason == "device_too_new") {
    text = "This device is too new to talk through it yet";
  } else if (*reason == "talk_through_off") {
    if (!view) return;
    text = "Talk through is off on " + view->target.computer;
  } else if (*reason == "own_devices_only") {
    text = "Only to your own computers";
  } else {
    text = "That did not work. Try again";
  }
  show_notice(std::move(text), NoticeTone::Problem, std::nullopt, now);
}

// Keeps a sticky sentence up for as long as sharing is paused, protected or failed. Setting
// sticky_text is what makes it last: advance() puts the sentence back whenever no other notice is
// up.
void State::on_share_state(const std::optional<ShareState>& state, Clock::time_point now) {
  const auto owner = view ? owner_name(view->target) : std::nullopt;
  const std::string computer = view ? view->target.computer : std::string("the computer");
  // A title and a second sentence; left empty it means there is nothing wrong to report. Within
  // this method the name hides the namespace parts.
  std::optional<std::pair<std::string, std::string>> parts;
  if (state && state->kind == ShareState::Kind::Paused) {
    switch (state->why) {
      case PauseReason::AppClosed:
        parts = owner ? std::pair{*owner + "'s window was closed",
                                  "The picture comes back when " + *owner + " shares again."}
                      : std::pair{"The shared window on " + computer + " was closed",
                                  std::string("The picture comes back when they share again.")};
        break;
      case PauseReason::Minimized:
        parts = std::pair{owner ? *owner + " paused sharing" : "Sharing on " + computer + " is paused",
                          std::string("The shared window is minimised.")};
        break;
      case PauseReason::NotCapturable:
        parts = std::pair{std::string("The shared window can't be captured"),
                          owner.value_or("The owner") + " can share another window or the screen."};
        break;
    }
  } else if (state && state->kind == ShareState::Kind::Protected) {
    parts = std::pair{std::string("The shared window keeps itself out of sharing"),
                      std::string("Its app shows black to everyone watching.")};
  } else if (state && state->kind == ShareState::Kind::Failed) {
    parts = std::pair{owner ? *owner + "'s picture stopped" : "The picture from " + computer + " stopped",
                      std::string("brindlet is starting it again.")};
  }
  if (!parts) {
    // The good news is told only if a sticky sentence was set before. Clearing it first stops
    // advance() from bringing it back.
    if (sticky_text) {
      sticky_text.reset();
      show_notice("The picture is back", NoticeTone::Positive, std::nullopt, now);
    }
    return;
  }
  // Joined as one text, for example "Ana paused sharing. The shared window is minimised."
  std::string sentence = capitalise_computer(parts->first + ". " + parts->second);
  // The same state reported again neither restarts the notice's time nor pushes away another
  // notice that covers it.
  if (sticky_text == sentence) return;
  // A copy, because the next line moves the sentence into the notice.
  sticky_text = sentence;
  place_notice(Notice{std::move(sentence), std::nullopt, NoticeTone::Neutral, now, now + sticky_length});
}

}  // namespace brindlet_player::ui
