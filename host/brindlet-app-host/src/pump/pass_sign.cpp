// The sign phase: the host's own sign is up while someone is present and no
// connected app shows the sign for it, and it follows the people count, the scope
// and whether watchers see it.
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/pump/pass.hpp"

namespace brindlet_app_host::pump {

void Pass::sign() {
  std::uint64_t people = 0;
  Scope scope = Scope::Off;
  bool attached = false;
  std::uint8_t watchers_see = 0;
  {
    std::lock_guard lock(c_.model.mutex());
    const PumpFacts& facts = c_.model.facts();
    people = facts.people;
    scope = facts.scope;
    attached = facts.sign_attached;
    watchers_see = facts.show_sign_to_watchers.value_or(false) ? 1 : 0;
    c_.model.flush();
  }
  const bool hide = people == 0 || attached;
  {
    std::lock_guard lock(c_.state.mutex);
    const SignRecord& last = c_.state.record.sign;
    if (hide && !last.windows) return;
    if (!hide && last.windows && last.people == people && last.scope == scope && last.watchers_see == watchers_see) {
      return;
    }
  }
  if (c_.platform == nullptr) return;
  const std::shared_ptr<platform::HostSign> host_sign = c_.platform->host_sign();
  if (!host_sign) return;

  if (hide) {
    host_sign->hide();
    {
      std::lock_guard lock(c_.state.mutex);
      c_.state.record.sign.windows.reset();
    }
    c_.platform->exclude_windows(false, {});
    return;
  }

  // Stop may be pressed any number of times; raises before the next pass count as one.
  auto on_stop = std::make_shared<const std::function<void()>>([stop = c_.stop_flag, wake = c_.wake_pump] {
    if (stop != nullptr) stop->store(true, std::memory_order_release);
    if (wake) wake();
  });
  auto shown = host_sign->show(platform::SignContent{people, scope, watchers_see}, std::move(on_stop));
  if (!shown) {
    log::to("sign")->warn("the host's sign did not show: {}", shown.error());
    std::lock_guard lock(c_.state.mutex);
    c_.state.record.sign.windows.reset();
    return;
  }
  // Watchers who may see the sign get it in the picture; otherwise its windows stay out.
  const std::vector<std::uint64_t> none;
  const std::uint8_t answer =
      c_.platform->exclude_windows(false, watchers_see != 0 ? std::span<const std::uint64_t>(none)
                                                            : std::span<const std::uint64_t>(shown->windows));
  std::lock_guard lock(c_.state.mutex);
  SignRecord& record = c_.state.record.sign;
  record.people = people;
  record.scope = scope;
  record.watchers_see = watchers_see;
  record.windows = std::move(shown->windows);
  record.kept_out = answer == 255 ? shown->outcome : answer;
}

}  // namespace brindlet_app_host::pump
