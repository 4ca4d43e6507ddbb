// The executor's settings commands: one setting written and saved, then its
// follow-up; the sound, marks and import records.
#include "brindlet_app_host/executor/executor.hpp"
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/program/reports.hpp"
#include "executor/steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace brindlet_app_host::executor {
namespace {

namespace st = brindlet_model::setting;

// What set_setting must still do once the setting is saved. write_setting only names the step,
// because it runs while the settings mutex is held.
enum class FollowUp : std::uint8_t { none, sound, rights, picture, idle, owner_first, reach, voice, reports };

// Clamps before narrowing, so a negative side becomes 2 instead of a huge number, and 10000
// becomes 8192.
std::uint32_t clamp_side(std::int64_t side) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(side, 2, 8192)); }

// Writes the setting's key into the record; answers the follow-up to run.
FollowUp write_setting(store::Stored& s, const brindlet_model::Setting& setting) {
  using brindlet_model::word;
  // Runs inside save_or_warn, under the settings mutex, so the branches only touch the record. A
  // follow-up run from here would lock that mutex a second time, as update_picture_limits and
  // update_idle_limit both take it.
  return std::visit(
      [&s](const auto& k) -> FollowUp {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, st::Name>) {
          constexpr std::string_view space = " \t\n\r\f\v";
          const auto first = k.value.find_first_not_of(space);
          // Trims both ends, so "  Den \n" is kept as "Den"; a name of white space alone is kept
          // as an empty string, not as absent.
          s.name = first == std::string::npos ? std::string()
                                              : k.value.substr(first, k.value.find_last_not_of(space) - first + 1);
          return FollowUp::none;
        } else if constexpr (std::is_same_v<K, st::SignModeSet>) {
          s.sign_mode = std::string(word(k.mode));
          return FollowUp::none;
        } else if constexpr (std::is_same_v<K, st::SendSound>) {
          s.send_sound = k.on;
          return FollowUp::sound;
        } else if constexpr (std::is_same_v<K, st::Clipboard>) {
          s.clipboard = k.on;
          return FollowUp::rights;
        } else if constexpr (std::is_same_v<K, st::PersonClipboard>) {
          // Adds or replaces this one person's entry; the other people's choices stay.
          s.person_clipboard[k.id] = k.on;
          return FollowUp::rights;
        } else if constexpr (std::is_same_v<K, st::BestPicture>) {
          if (k.size) {
            s.best_picture = store::StoredSize{k.size->width, k.size->height};
          } else {
            // No size in the command removes the stored one, and update_picture_limits then lifts
            // the size limit.
            s.best_picture.reset();
          }
          s.best_picture_fps = k.fps;
          return FollowUp::picture;
        } else if constexpr (std::is_same_v<K, st::BandwidthPerPerson>) {
          s.bandwidth_kbps = k.kbps;
          return FollowUp::picture;
        } else if constexpr (std::is_same_v<K, st::OnePersonPlays>) {
          s.one_person_plays = k.on;
          return FollowUp::none;
        } else if constexpr (std::is_same_v<K, st::Hdr>) {
          s.hdr = k.on;
          return FollowUp::picture;
        } else if constexpr (std::is_same_v<K, st::FullColour>) {
          s.full_colour = k.on;
          return FollowUp::picture;
        } else if constexpr (std::is_same_v<K, st::IdleRemoval>) {
          s.idle_minutes = k.minutes;
          return FollowUp::idle;
        } else if constexpr (std::is_same_v<K, st::OwnerInputFirst>) {
          s.owner_input_first = k.on;
          return FollowUp::owner_first;
        } else if constexpr (std::is_same_v<K, st::Reach>) {
          s.reach = std::string(word(k.mode));
          return FollowUp::reach;
        } else if constexpr (std::is_same_v<K, st::ShowSignToWatchers>) {
          s.show_sign_to_watchers = k.on;
          return FollowUp::none;
        } else if constexpr (std::is_same_v<K, st::ThisWindowSet>) {
          s.this_window = std::string(word(k.mode));
          return FollowUp::none;
        } else if constexpr (std::is_same_v<K, st::TalkThrough>) {
          s.talk_through = k.on;
          return FollowUp::voice;
        } else if constexpr (std::is_same_v<K, st::VoicePlaysInto>) {
          s.voice_plays_into = k.device;
          return FollowUp::voice;
        } else if constexpr (std::is_same_v<K, st::ShowPlaying>) {
          s.show_playing = k.on;
          return FollowUp::none;
        } else if constexpr (std::is_same_v<K, st::UpdateByItself>) {
          s.update_by_itself = k.on;
          return FollowUp::none;
        } else if constexpr (std::is_same_v<K, st::ProblemReports>) {
          s.problem_reports = k.on;
          return FollowUp::reports;
        } else {
          // The kinds the settings command refuses before queueing: nothing is
          // kept for them here.
          return FollowUp::none;
        }
      },
      setting.variant());
}

// Goes through all the people the model lists, not just the one a setting named, since the general
// clipboard setting can touch them all.
void refresh_rights(Context& c) {
  for (const ModelPart::Rights& r : c.model->people_rights()) c.tracks->rights_changed(r.id, r.level, r.controls_off);
}

void update_picture_limits(Context& c) {
  store::Stored s;
  {
    std::lock_guard lock(c.settings->mutex);
    // Works on a copy, so the settings mutex is released before the tiers lock is taken and the
    // two are never held together here.
    s = c.settings->store.stored;
  }
  bool changed = false;
  {
    std::unique_lock lock(c.tiers->mutex);
    brindlet_pipeline::VideoTiers& t = c.tiers->plan.tiers;
    // The five limits this function sets, gathered by value so that the state before and after can
    // be compared whole. A limit added below must be added here too, or a change to it alone would
    // go unnoticed.
    const auto limits = [](const brindlet_pipeline::VideoTiers& v) {
      return std::tuple{v.guest_max_size, v.guest_max_fps, v.guest_max_kbps, v.hdr_wanted, v.yuv444_wanted};
    };
    const auto before = limits(t);
    if (s.best_picture) {
      t.guest_max_size = std::pair{clamp_side(s.best_picture->width), clamp_side(s.best_picture->height)};
    } else {
      t.guest_max_size.reset();
    }
    const auto to_u32 = [](std::optional<std::int64_t> v) -> std::optional<std::uint32_t> {
      // An absent or negative value means no limit, while 0 passes through as 0. Values too large
      // for 32 bits are held at the maximum: 5000000000 becomes 4294967295.
      if (!v || *v < 0) return std::nullopt;
      return static_cast<std::uint32_t>(std::min<std::int64_t>(*v, UINT32_MAX));
    };
    t.guest_max_fps = to_u32(s.best_picture_fps);
    t.guest_max_kbps = to_u32(s.bandwidth_kbps);
    t.hdr_wanted = s.hdr.value_or(false);
    t.yuv444_wanted = s.full_colour.value_or(false);
    changed = limits(t) != before;
  }
  // Saving the same values again ends here, so the picture is not refreshed for nothing. Both
  // calls below run after the tiers lock is released.
  if (!changed) return;
  if (c.refresh_picture) c.refresh_picture();
  c.tracks->maintain("video");
}

void update_idle_limit(Context& c) {
  std::optional<std::int64_t> minutes;
  {
    std::lock_guard lock(c.settings->mutex);
    minutes = c.settings->store.stored.idle_minutes;
  }
  {
    std::lock_guard lock(c.activity->mutex);
    // Less than one minute, or no stored value, switches the idle limit off; 5 minutes becomes 300
    // seconds.
    if (minutes && *minutes >= 1) {
      c.activity->idle_limit = std::chrono::seconds(*minutes * 60);
    } else {
      c.activity->idle_limit.reset();
    }
  }
  // Called after the activity mutex is released, so whatever wakes can take it at once.
  if (c.activity->wake) c.activity->wake();
}

}  // namespace

void warn_unsaved(const std::expected<void, std::error_code>& saved) {
  if (!saved) log::warn("store", fmt::format("settings not saved: {}", saved.error().message()));
}

// Saves first and runs the follow-up second. A failed save is only logged: the change is already
// in memory, and the follow-up goes ahead with it.
void set_setting(Context& c, const brindlet_model::Setting& setting) {
  FollowUp follow = FollowUp::none;
  // The change runs before save_or_warn returns, so follow holds its final value by the time of
  // the switch.
  save_or_warn(c, [&](store::Stored& s) { follow = write_setting(s, setting); });
  // A choice for one person is also passed on by id, before the rights follow-up below goes round
  // the people.
  if (const auto* person = setting.get_if<st::PersonClipboard>(); person && c.remember_clipboard) {
    c.remember_clipboard(person->id, person->on);
  }
  switch (follow) {
    case FollowUp::none:
      return;
    case FollowUp::sound:
      if (c.share) c.share->refresh_sound_target();
      return;
    case FollowUp::rights:
      refresh_rights(c);
      return;
    case FollowUp::picture:
      update_picture_limits(c);
      return;
    case FollowUp::idle:
      update_idle_limit(c);
      return;
    case FollowUp::owner_first:
      // The pointer needs no test, because write_setting answers owner_first for this kind of
      // setting alone. The reach and reports cases rely on the same pairing.
      if (c.set_owner_first) c.set_owner_first(setting.get_if<st::OwnerInputFirst>()->on);
      return;
    case FollowUp::reach: {
      std::vector<std::string> cut;
      {
        std::lock_guard lock(c.gate->mutex);
        // The gate answers with the keys the new reach no longer admits. They are collected under
        // its mutex and their sessions ended after it is released, so ending a session does not
        // run with the gate locked.
        cut = c.gate->gate.set_reach(setting.get_if<st::Reach>()->mode);
      }
      for (const std::string& key : cut) c.sessions->end_by_key(key, SessionEnd::NotHosting);
      return;
    }
    case FollowUp::voice:
      if (c.share) c.share->refresh_sound_target();
      if (c.voice_reconfigure) c.voice_reconfigure();
      return;
    case FollowUp::reports:
      // The setting stays saved even when this fails; the failure is only logged.
      if (auto done = reports::set_enabled(reports::reports_dir(c.data_folder),
                                           setting.get_if<st::ProblemReports>()->on);
          !done) {
        log::warn("reports", done.error().message());
      }
      return;
  }
}

// Saves the marks settings, then updates the live display if there is one. Without one the saved
// values are all that changes.
void set_marks(Context& c, const brindlet_model::MarksSettings& marks) {
  save_quietly(c, [&](store::Stored& s) {
    s.marks_show = marks.show_on_my_screen;
    s.marks_fade = std::string(brindlet_model::word(marks.fade));
  });
  if (!c.marks) return;
  // Indexed by the numeric value of marks.fade, so the order and length of this table must follow
  // that enum.
  static constexpr std::uint32_t fade_ms[] = {2000, 4000, 8000, 0};
  const MarksDisplay next{fade_ms[static_cast<std::size_t>(marks.fade)], marks.show_on_my_screen,
                          static_cast<std::uint8_t>(marks.drawing ? 1 : 0)};
  const std::optional<MarksDisplay> now = c.marks->display();
  // An absent display never equals next, so the first call always sets it; a repeat of the same
  // settings stops here.
  if (now == next) return;
  c.marks->set_display(next);
  // Peers are resynced only when there was no display before or the fade time differs. Changing
  // only the on-screen or drawing flag sets the display without a resync.
  if (!now || now->fade_ms != next.fade_ms) c.marks->resync_peers();
}

}  // namespace brindlet_app_host::executor
