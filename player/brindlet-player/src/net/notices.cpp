/*
 * Reads the host's notice bodies from JSON and works out what each asks of the player.
 * read_notice() goes over the text twice: find_type() learns the kind wherever its key stands,
 * then read_kind() reads the whole object again against that kind's fields. on_notice() passes the
 * result to the loop and may return a subscription to send, notice_effect() reduces a notice to
 * input changes or a log line, and notice_debug() gives the text for that line.
 */
#include "brindlet_player/net/notices.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "brindlet_msp/debug_text.hpp"
#include "brindlet_msp/json_record.hpp"
#include "../overloaded.hpp"

namespace brindlet_player::net {

namespace msp = brindlet_msp;

namespace {

// The kinds' "type" words.
constexpr std::string_view type_words[] = {"pending", "message", "input_gate", "host_paused", "behind", "permissions"};

// Each kind's keys, "type" first (read past: it was found already), with
// the required ones marked.
constexpr std::string_view pending_fields[] = {"type", "timeout_s"};
constexpr std::string_view permissions_fields[] = {"type", "permissions", "role"};
constexpr std::string_view gate_fields[] = {"type", "blocked"};
constexpr std::string_view message_fields[] = {"type", "text"};
constexpr std::string_view paused_fields[] = {"type", "paused"};
constexpr std::string_view behind_fields[] = {"type", "track", "id", "from_us"};

// Bit i of required stands for fields[i]: 0b011 for permissions makes type and permissions
// required and leaves role, bit 2, optional.
msp::RecordShape shape(std::string_view name, std::span<const std::string_view> fields, std::uint64_t required) {
  return msp::RecordShape{name, fields, required, false};
}

// The "type" word of a notice object: found wherever it stands, once.
msp::JsonResult<std::string_view> find_type(std::string_view text) {
  msp::JsonReader r(text);
  if (r.peek() != msp::JsonReader::Next::Object) return std::unexpected(r.wrong_type("struct Notice"));
  if (auto begun = r.begin_object(); !begun) return std::unexpected(std::move(begun.error()));
  std::optional<std::size_t> type;
  std::string_view key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // Values under other keys are only skipped here; the second pass judges them.
    if (key != "type") {
      if (auto skipped = r.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
      continue;
    }
    // A second type is refused even when it repeats the same word, so the kind cannot depend on
    // which one is read.
    if (type) return std::unexpected(msp::duplicate_field("type"));
    auto word = msp::read_word(r, "type", type_words);
    if (!word) return std::unexpected(std::move(word.error()));
    type = *word;
  }
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  if (!type) return std::unexpected(msp::missing_field("type"));
  // The view is of the constant table, not of the text, so it does not depend on the body's
  // lifetime.
  return type_words[*type];
}

// kind arrives as a fresh notice struct, is filled in place by read_field one key at a time, and
// is moved into the result only after the record and the end of the text have been accepted. A
// failure discards the half-filled value.
template <class Kind, class ReadField>
msp::JsonResult<msp::Notice> read_kind(std::string_view text, const msp::RecordShape& s, Kind kind,
                                       ReadField&& read_field) {
  msp::JsonReader r(text);
  auto read = msp::read_record(r, s, [&](msp::JsonReader& r, std::size_t i) -> msp::JsonResult<void> {
    // Index 0 is type in each field table, so read_field sees indexes from 1 up.
    if (i == 0) {
      if (auto skipped = r.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
      return {};
    }
    return read_field(r, i, kind);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  return msp::Notice{std::move(kind)};
}

}  // namespace

namespace control {

// Each branch pairs a field table with a lambda that stores by the table's index, so the order of
// a table's keys and the lambda's cases must change together.
msp::JsonResult<msp::Notice> read_notice(std::span<const std::uint8_t> body) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto type = find_type(text);
  if (!type) return std::unexpected(std::move(type.error()));
  using R = msp::JsonReader;
  if (*type == "pending") {
    return read_kind(text, shape("Pending", pending_fields, 0b11), msp::NoticePending{},
                     [](R& r, std::size_t, msp::NoticePending& k) { return msp::read_json(r, k.timeout_s); });
  }
  if (*type == "permissions") {
    return read_kind(text, shape("Permissions", permissions_fields, 0b011), msp::NoticePermissions{},
                     [](R& r, std::size_t i, msp::NoticePermissions& k) {
                       return i == 1 ? msp::read_json(r, k.permissions) : msp::read_json(r, k.role);
                     });
  }
  if (*type == "input_gate") {
    return read_kind(text, shape("InputGate", gate_fields, 0b11), msp::NoticeInputGate{},
                     [](R& r, std::size_t, msp::NoticeInputGate& k) { return msp::read_json(r, k.blocked); });
  }
  if (*type == "message") {
    return read_kind(text, shape("Message", message_fields, 0b11), msp::NoticeMessage{},
                     [](R& r, std::size_t, msp::NoticeMessage& k) { return msp::read_json(r, k.text); });
  }
  if (*type == "host_paused") {
    return read_kind(text, shape("HostPaused", paused_fields, 0b11), msp::NoticeHostPaused{},
                     [](R& r, std::size_t, msp::NoticeHostPaused& k) { return msp::read_json(r, k.paused); });
  }
  // Only behind is left at this point, since find_type() returns words of type_words alone. A word
  // added there needs a branch above, or it would be read as Behind.
  return read_kind(text, shape("Behind", behind_fields, 0b1111), msp::NoticeBehind{},
                   [](R& r, std::size_t i, msp::NoticeBehind& k) -> msp::JsonResult<void> {
                     switch (i) {
                       case 1: return msp::read_json(r, k.track);
                       case 2: return msp::read_json(r, k.id);
                       default: return msp::read_json(r, k.from_us);
                     }
                   });
}

}  // namespace control

// Doubled braces come out as single ones, as in InputGate { blocked: true }. A missing role prints
// as null without quotes.
std::string notice_debug(const msp::Notice& notice) {
  return std::visit(
      Overloaded{
          [](const msp::NoticePending& n) { return fmt::format("Pending {{ timeout_s: {} }}", n.timeout_s); },
          [](const msp::NoticePermissions& n) {
            const auto& p = n.permissions;
            return fmt::format(
                "Permissions {{ permissions: PermissionsJson {{ gamepad: {}, keyboard: {}, mouse: {}, "
                "keyboard_as_controller: {} }}, role: {} }}",
                p.gamepad, p.keyboard, p.mouse, p.keyboard_as_controller,
                n.role ? msp::debug_quoted(msp::role_word(*n.role)) : std::string("null"));
          },
          [](const msp::NoticeInputGate& n) { return fmt::format("InputGate {{ blocked: {} }}", n.blocked); },
          [](const msp::NoticeMessage& n) { return fmt::format("Message {{ text: {} }}", msp::debug_quoted(n.text)); },
          [](const msp::NoticeHostPaused& n) { return fmt::format("HostPaused {{ paused: {} }}", n.paused); },
          [](const msp::NoticeBehind& n) {
            return fmt::format("Behind {{ track: {}, id: {}, from_us: {} }}", msp::debug_quoted(n.track), n.id, n.from_us);
          },
      },
      notice.value);
}

// An unreadable body is dropped without an event to the loop, and gives the same empty result as a
// notice that needs no subscription.
std::optional<msp::Subscribe> on_notice(std::span<const std::uint8_t> body, const SessionTracks& tracks,
                                        const std::function<void(NetEvent)>& to_loop) {
  auto notice = control::read_notice(body);
  if (!notice) return std::nullopt;
  std::optional<msp::Subscribe> subscribe;
  if (const auto* behind = std::get_if<msp::NoticeBehind>(&notice->value)) {
    auto resubscription = picture_behind(tracks, *behind);
    subscribe = std::move(resubscription.subscribe);
    if (resubscription.shift) to_loop(std::move(*resubscription.shift));
  }
  // Sent after any shift, and after the last use of behind, which points into the notice moved
  // here.
  to_loop(NetEvent{loop::HostNotice{std::move(*notice)}});
  return subscribe;
}

NoticeEffect notice_effect(const msp::Notice& notice) {
  NoticeEffect effect;
  std::visit(Overloaded{
                 [&](const msp::NoticePermissions& n) {
                   effect.permissions = n.permissions;
                   // Release is set only when both are denied: keyboard false with mouse true
                   // releases nothing. The gamepad permission plays no part.
                   effect.release_input = !n.permissions.keyboard && !n.permissions.mouse;
                 },
                 [&](const msp::NoticeInputGate& n) {
                   // An opening gate is reported as false, not left unset, and asks for no flush.
                   effect.gate_blocked = n.blocked;
                   effect.flush_input = n.blocked;
                 },
                 [&](const auto&) { effect.line = "host notice " + notice_debug(notice); },
             },
             notice.value);
  return effect;
}

}  // namespace brindlet_player::net
