// The executor's dispatch: one step per kind of the outcome queue.
#include "brindlet_app_host/executor/executor.hpp"
#include "brindlet_app_host/log.hpp"
#include "executor/steps.hpp"

#include <fmt/format.h>

namespace brindlet_app_host::executor {
namespace {

namespace oc = brindlet_model::outcome;

// Visitor with the step for each kind of command. std::visit requires a call for every
// alternative, so a kind that no overload accepts fails to compile. Parts of the context that may
// be absent are tested here before use, and a command for an absent part then does nothing.
struct Step {
  Context& c;

  void operator()(const oc::SourcesWatched& k) const {
    if (c.share) c.share->sources_watched(k.watched);
  }
  void operator()(const oc::EndSessions& k) const { end_people(c, k.ids, k.reason); }
  void operator()(const oc::PersonRights& k) const { person_rights(c, k); }
  void operator()(const oc::ViewLinkRetired&) const { remove_view_link(c); }
  void operator()(const oc::ScopeChanged& k) const { set_scope(c, k.scope); }
  void operator()(const oc::InviteBack& k) const { invite_back(c, k.id); }
  void operator()(const oc::ShareSource& k) const {
    if (!c.share) return;
    // The source is set first, so the permission check runs with the new choice already in place.
    c.share->set_source(k);
    c.share->check_capture_permission();
  }
  void operator()(const oc::RetryShare&) const {
    log::info("host", "share.retry: building the picture again");
    if (c.share) c.share->retry();
  }
  void operator()(const oc::ShareSound& k) const {
    // The choice is written to the store before the running share is told to refresh, and it is
    // saved even when there is no share.
    save_quietly(c, [&](store::Stored& s) {
      using Kind = brindlet_model::SoundMode::Kind;
      // Indexed by the numeric value of Kind, so the words must stay in the enum's order and cover
      // all of it: the kind with value 2 is stored as "all_but". Reordering either side would
      // store the wrong word.
      static constexpr std::string_view words[] = {"automatic", "all", "all_but", "none", "app"};
      store::StoredSound sound{std::string(words[static_cast<std::size_t>(k.mode.kind)]), {}};
      // Only two kinds carry apps: AllBut stores its whole list and App a list of one. For the
      // others the stored list stays empty.
      if (k.mode.kind == Kind::AllBut) sound.apps = k.mode.apps;
      if (k.mode.kind == Kind::App) sound.apps = {k.mode.id};
      s.sound = std::move(sound);
    });
    if (c.share) c.share->refresh_sound_target();
  }
  void operator()(const oc::SettingApplied& k) const { set_setting(c, k.setting); }
  void operator()(const oc::SignSurfaces& k) const {
    if (c.share) c.share->sign_surfaces(k);
  }
  void operator()(const oc::AskPermission& k) const {
    if (c.share) c.share->ask_permission(k.which, false);
  }
  void operator()(const oc::Restart&) const {
    if (c.end_run) c.end_run(Ending::Restart);
  }
  void operator()(const oc::MarksSettings& k) const { set_marks(c, k.settings); }
  void operator()(const oc::ClearMarks&) const {
    if (c.marks) c.marks->clear_owner(c.media_now_us());
  }
  void operator()(const oc::MicrophoneSwitch& k) const {
    if (c.share) c.share->set_voice_into(k.id, k.on);
  }
  void operator()(const oc::CheckUpdates&) const {
    if (c.updater) c.updater->check();
  }
  void operator()(const oc::ApplyUpdate& k) const {
    if (!c.updater) return;
    // A returned value is the reason for failure; an empty result means the hand-over worked. On
    // failure the updater is told and the run goes on.
    if (const auto outcome = c.updater->hand_over(k.version)) {
      log::warn("update", fmt::format("{} was not handed over: {}", k.version, *outcome));
      c.updater->not_handed_over(k.version, *outcome);
      return;
    }
    // Reached only after a successful hand-over, so the host does not end for an update that
    // nobody took.
    if (c.end_run) c.end_run(Ending::Update);
  }
  // The earlier link's record was already taken out of the model's list.
  void operator()(const oc::OldLinkRemoved&) const {}
  void operator()(const oc::ImportDone& k) const {
    save_or_warn(c, [&](store::Stored& s) { s.imported_from = k.from; });
  }
  void operator()(const oc::RewindCleared&) const {
    if (c.rewind_clear) c.rewind_clear();
  }
  void operator()(const oc::ClipsFolder& k) const { set_clips_folder(c, k); }
  void operator()(const oc::ShareClip& k) const { share_clip(c, k); }
  void operator()(const oc::ClipGone& k) const { remove_clip_link(c, k); }
  void operator()(const oc::RewindSettings& k) const {
    if (c.update_rewind) c.update_rewind(k);
  }
  void operator()(const oc::RewindFirstOnTold&) const {
    save_quietly(c, [](store::Stored& s) {
      // Changes one flag on a copy of the stored record, or on a default one if none exists, so
      // the folder and save_to_disk settings are kept.
      store::StoredRewind rewind = s.rewind.value_or(store::StoredRewind{});
      rewind.first_on_told = true;
      s.rewind = std::move(rewind);
    });
  }
};

}  // namespace

// The command belongs to this call and the steps get references into it, so a step that starts
// work outliving the call must copy what it needs.
void execute(Context& context, brindlet_model::ProgramCommand command) {
  std::visit(Step{context}, command.variant());
}

}  // namespace brindlet_app_host::executor
