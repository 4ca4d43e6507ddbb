// The tray's description over any tray state, status, confirmation, login
// state and link-copy outcome: never a crash, the same inputs give the same
// menu, and the menu keeps its shape: a heading first, the quit row (or the
// quit confirmation and "Cancel") last, identifiers on every item, check marks
// only on the scope rows and the login row, and a JSON form that writes out.
//
// Input: a status byte, a flags byte (linked, paused, rewind_on, the five
// rights), an option byte (login, a confirmation, a link-copy outcome, a
// revision), held_s as a signed 64-bit integer, then texts, each a length byte
// and that many bytes: scope, because_kind, because_name, the confirmation's
// id, text and target, the outcome; then people until the bytes run out, each
// a flags byte (level present, ask present, controls_off) and the texts name,
// came_by, level and ask.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "brindlet_shell/tray.hpp"

namespace {

struct ShellTrayInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  bool take(void* out, std::size_t n) {
    if (size - at < n) return false;
    std::memcpy(out, data + at, n);
    at += n;
    return true;
  }
  std::optional<std::string> text() {
    std::uint8_t n = 0;
    if (!take(&n, 1) || size - at < n) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return out;
  }
};

/// Short texts name the words the menu knows, so the fuzzer reaches them.
std::optional<std::string> word(std::optional<std::string> raw) {
  static const char* const words[] = {"off",         "only_me",       "everyone",       "squad",     "own_device",
                                      "watch_only",  "controller",    "mouse_and_keys", "point_and_draw",
                                      "quit",        "stop",          "scope.off",      "scope.only_me",
                                      "scope.everyone", "copied",     "network",        "no_address",
                                      "needs_everyone", ""};
  if (raw && raw->size() == 1) {
    const auto i = static_cast<unsigned char>((*raw)[0]);
    if (i < std::size(words)) return std::string(words[i]);
  }
  return raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet_shell;
  using tray::TrayItem;
  ShellTrayInput in{data, size};
  std::uint8_t status_byte = 0, flags = 0, options = 0;
  std::int64_t held = 0;
  if (!in.take(&status_byte, 1) || !in.take(&flags, 1) || !in.take(&options, 1) || !in.take(&held, 8)) return 0;
  const auto status = static_cast<tray::TrayStatus>(status_byte % 5);

  std::optional<app::TrayState> state;
  if (status == tray::TrayStatus::answering || (options & 0x10) != 0) {
    app::TrayState s;
    s.linked = flags & 1;
    s.paused = flags & 2;
    s.rewind_on = flags & 4;
    s.may_set = flags & 8;
    s.may_step_down = flags & 16;
    s.may_copy = flags & 32;
    s.may_clip = flags & 64;
    s.may_clear = flags & 128;
    s.held_s = held;
    if (options & 0x20) s.host_rev = static_cast<std::uint64_t>(held);
    state = s;
  }
  const auto scope = word(in.text());
  const auto because_kind = word(in.text());
  const auto because_name = in.text();
  std::optional<app::PendingConfirmation> pending;
  {
    auto id = word(in.text());
    auto text = in.text();
    auto target = word(in.text());
    if ((options & 2) && id && text && target) pending = app::PendingConfirmation{*id, *text, *target, std::nullopt};
  }
  std::optional<std::string> link_copy;
  if (auto outcome = word(in.text()); outcome && (options & 4)) link_copy = outcome;
  if (state) {
    state->scope = scope;
    state->because_kind = because_kind;
    state->because_name = because_name;
    std::uint8_t person_flags = 0;
    while (in.take(&person_flags, 1)) {
      app::TrayPerson p;
      auto name = in.text();
      auto came_by = word(in.text());
      auto level = word(in.text());
      auto ask = word(in.text());
      if (!name || !came_by) break;
      p.id = "row";
      p.name = *name;
      p.came_by = *came_by;
      if (person_flags & 1) p.level = level.value_or("");
      if (person_flags & 2) p.ask = ask.value_or("");
      p.controls_off = person_flags & 4;
      state->people.push_back(std::move(p));
    }
  }

  const bool login = options & 1;
  const auto model = tray::describe(state, status, pending ? &*pending : nullptr, login, link_copy);
  if (!(model == tray::describe(state, status, pending ? &*pending : nullptr, login, link_copy))) std::abort();
  if (model.items.empty() || model.items.front().kind != TrayItem::Kind::heading) std::abort();
  const auto& last = model.items.back();
  const bool quit_shown = last.id == "quit" || (last.id == "cancel" && model.items.size() >= 2 &&
                                                model.items[model.items.size() - 2].id == "quit.confirm");
  if (!quit_shown) std::abort();
  for (const auto& item : model.items) {
    if (item.kind != TrayItem::Kind::item) {
      if (!item.id.empty() || item.enabled || item.checked) std::abort();
      continue;
    }
    if (item.id.empty()) std::abort();
    if (item.checked && item.id != "login" && item.id.rfind("scope.", 0) != 0) std::abort();
  }
  const std::string text =
      tray::model_json(model).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.empty()) std::abort();
  return 0;
}
