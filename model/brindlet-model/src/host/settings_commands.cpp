// Applying one `Setting` to the host state within this computer's limits, and the
// commands settings.set and settings.import_old.
#include "brindlet_model/command_error.hpp"
#include "brindlet_model/host/state.hpp"
#include "brindlet_model/people.hpp"
#include "brindlet_model/setting.hpp"
#include "link_clip_handlers.hpp"
#include "unicode_text.hpp"

#include <algorithm>
#include <utility>

namespace brindlet_model {

namespace {

using Applied = std::expected<void, CommandError>;

// Refuses something this computer does not have, naming it by a dotted path such as
// `settings.sharing.send_sound`. A value that is merely not allowed gets `out_of_range` instead,
// which names the argument at fault.
CommandError absent(std::string_view path) {
    return command_error::with_text(command_error::make("absent"), "path", path);
}
CommandError out_of_range(std::string_view field) {
    return command_error::with_text(command_error::make("out_of_range"), "field", field);
}

// The state lists what is missing, not what is there, so a feature not in the list counts as
// present. With only `sound` listed, asking about `updates` gives false.
bool lacks(const HostState& s, std::string_view feature) {
    return std::ranges::find(s.lacking_features, feature) != s.lacking_features.end();
}

// Turning a picture feature off passes whatever the ability is. Turning it on needs `Possible`;
// otherwise the refusal names the field `on` and adds the ability's word as `why`.
Applied picture_ability(bool on, PictureAbility ability) {
    if (!on || ability == PictureAbility::Possible) return {};
    return std::unexpected(command_error::with_text(out_of_range("on"), "why", enum_word(ability)));
}

// Whether a setting turns a clipboard on, which widens what people may do.
bool turns_clipboard_on(const Setting& setting) {
    // Only turning on counts, for the general clipboard as well as for one person's. Turning one
    // off gives false, and so does a setting of another kind.
    if (const auto* c = setting.get_if<setting::Clipboard>()) return c->on;
    if (const auto* c = setting.get_if<setting::PersonClipboard>()) return c->on;
    return false;
}

}  // namespace

// Each branch makes its checks before it writes, so a refused setting leaves the state as it was.
// Both commands below depend on this: they report a refusal without having to undo anything.
std::expected<void, CommandError> HostState::apply_setting(const Setting& setting) {
    // Defaults are required for all settings, including those such as the name that do not touch
    // them, because `d` is bound before the kind is known.
    if (!defaults) return std::unexpected(absent("defaults"));
    // Without a settings section the limits are those of a default-made `SettingLimits`, so the
    // range checks below still have something to work with.
    const SettingLimits limits = settings ? settings->limits : SettingLimits{};
    Defaults& d = *defaults;

    if (const auto* v = setting.get_if<setting::Name>()) {
        const std::string_view trimmed = unicode_text::trim(v->value);
        // Length is counted in characters after trimming, so 63 characters with spaces around them
        // pass and 64 do not. A name of nothing but blanks is refused as empty.
        if (trimmed.empty() || unicode_text::count_chars(trimmed) > 63 || unicode_text::has_control(trimmed)) {
            return std::unexpected(out_of_range("value"));
        }
        name = std::string(trimmed);
    } else if (const auto* v = setting.get_if<setting::SignModeSet>()) {
        sign_mode = v->mode;
    } else if (const auto* v = setting.get_if<setting::SendSound>()) {
        if (lacks(*this, "sound")) return std::unexpected(absent("settings.sharing.send_sound"));
        // Without a settings section there is nowhere to keep the switch, and the call still
        // succeeds. The other plain switches kept in `settings` behave the same way.
        if (settings) settings->send_sound = v->on;
    } else if (const auto* v = setting.get_if<setting::Clipboard>()) {
        if (settings) settings->clipboard = v->on;
    } else if (const auto* v = setting.get_if<setting::PersonClipboard>()) {
        // The result of `set_flag` is passed on as this function's own, so its refusal reaches the
        // caller unchanged.
        return People::set_flag(people, v->id, v->on);
    } else if (const auto* v = setting.get_if<setting::BestPicture>()) {
        // Both sides must lie from 16 to 8192 inclusive: 8192 by 16 passes, 8193 by 1080 does not.
        // An absent size skips the check and clears the choice.
        if (v->size && (v->size->width < 16 || v->size->width > 8192 || v->size->height < 16 ||
                        v->size->height > 8192)) {
            return std::unexpected(out_of_range("size"));
        }
        // The frame rate is checked before the size is stored, so a bad rate cannot leave a new
        // size behind with the old rate.
        if (v->fps && !limits.fps.holds(*v->fps)) return std::unexpected(out_of_range("fps"));
        d.best_picture = v->size;
        d.best_picture_here = best_picture_here(v->size, limits.sizes);
        d.fps = v->fps;
    } else if (const auto* v = setting.get_if<setting::BandwidthPerPerson>()) {
        if (v->kbps && !limits.kbps.holds(*v->kbps)) return std::unexpected(out_of_range("kbps"));
        d.kbps = v->kbps;
    } else if (const auto* v = setting.get_if<setting::OnePersonPlays>()) {
        d.one_person_plays = v->on;
    } else if (const auto* v = setting.get_if<setting::Hdr>()) {
        if (auto ok = picture_ability(v->on, limits.hdr); !ok) return ok;
        d.hdr = v->on;
    } else if (const auto* v = setting.get_if<setting::FullColour>()) {
        if (auto ok = picture_ability(v->on, limits.full_colour); !ok) return ok;
        d.full_colour = v->on;
    } else if (const auto* v = setting.get_if<setting::IdleRemoval>()) {
        if (v->minutes && !limits.idle_minutes.holds(*v->minutes)) return std::unexpected(out_of_range("minutes"));
        d.idle_minutes = v->minutes;
    } else if (const auto* v = setting.get_if<setting::OwnerInputFirst>()) {
        if (lacks(*this, "owner_input_first")) return std::unexpected(absent("defaults.owner_input_first"));
        d.owner_input_first = v->on;
    } else if (const auto* v = setting.get_if<setting::Reach>()) {
        // `Nowhere` is refused as a value out of range, whatever the computer can do. The other
        // modes are refused as absent, and only when the matching feature is listed as lacking.
        if (v->mode == ReachMode::Nowhere) return std::unexpected(out_of_range("mode"));
        if ((v->mode == ReachMode::Anywhere && lacks(*this, "reach_anywhere")) ||
            (v->mode == ReachMode::ThisNetwork && lacks(*this, "reach_network"))) {
            return std::unexpected(absent("reach.mode"));
        }
        reach_mode = v->mode;
    } else if (const auto* v = setting.get_if<setting::ShowSignToWatchers>()) {
        if (settings) settings->show_sign_to_watchers = v->on;
    } else if (const auto* v = setting.get_if<setting::ThisWindowSet>()) {
        if (settings) settings->this_window = v->mode;
    } else if (setting.get_if<setting::AppsGuestsMayUse>()) {
        // Refused whatever value it carries, as are the other branches that test only the kind
        // without taking the data.
        return std::unexpected(absent("defaults.apps_guests_may_use"));
    } else if (setting.get_if<setting::PauseGuests>()) {
        return std::unexpected(absent("defaults.pause_guests_ms"));
    } else if (setting.get_if<setting::AppsGuestsNeverHear>()) {
        return std::unexpected(absent("settings.sharing.apps_guests_never_hear"));
    } else if (setting.get_if<setting::SoundDevice>()) {
        return std::unexpected(absent("settings.sharing.sound_device"));
    } else if (setting.get_if<setting::ScreenForDevices>()) {
        return std::unexpected(absent("settings.sharing.screen_for_devices"));
    } else if (const auto* v = setting.get_if<setting::TalkThrough>()) {
        if (!settings || !settings->talk_through) return std::unexpected(absent("settings.sharing.talk_through"));
        settings->talk_through->on = v->on;
        // Turning talk-through off also empties the list of what is playing, so no entry outlives
        // the switch.
        if (!v->on) settings->talk_through->playing.clear();
    } else if (const auto* v = setting.get_if<setting::VoicePlaysInto>()) {
        if (!settings || !settings->talk_through) return std::unexpected(absent("settings.sharing.talk_through"));
        std::optional<std::string> device;
        if (v->device) {
            const std::string_view trimmed = unicode_text::trim(*v->device);
            // Blank text counts as no device and clears the choice, where a blank name is refused.
            // Three spaces therefore leave `device` empty, while 129 characters are refused.
            if (!trimmed.empty()) {
                if (unicode_text::count_chars(trimmed) > 128 || unicode_text::has_control(trimmed)) {
                    return std::unexpected(out_of_range("device"));
                }
                device = std::string(trimmed);
            }
        }
        settings->talk_through->device = std::move(device);
    } else if (setting.get_if<setting::ControllerGamesSee>()) {
        return std::unexpected(absent("settings.sharing.controller_games_see"));
    } else if (setting.get_if<setting::KeysAsController>()) {
        return std::unexpected(absent("settings.sharing.keys_as_controller"));
    } else if (const auto* v = setting.get_if<setting::ShowPlaying>()) {
        if (settings) settings->show_playing = v->on;
    } else if (const auto* v = setting.get_if<setting::UpdateByItself>()) {
        if (lacks(*this, "updates")) return std::unexpected(absent("settings.app.update_by_itself"));
        if (settings) settings->update_by_itself = v->on;
    } else if (const auto* v = setting.get_if<setting::ProblemReports>()) {
        if (settings) settings->problem_reports = v->on;
    } else if (setting.get_if<setting::Upnp>()) {
        return std::unexpected(absent("server"));
    }
    return {};
}

namespace handlers {

Answer settings_set(Program& program, const Caller& caller, const Value& args, const HostContext&) {
    // Only the error of this check is used; the setting itself is read from `args` on the next
    // line.
    if (auto map = args_map(args); !map) return std::unexpected(std::move(map.error()));
    auto setting = Setting::from_value(args);
    if (!setting) return std::unexpected(bad_args(setting.error()));
    // The widening check comes before the state is touched, so a caller who may not widen access
    // changes nothing.
    if (auto w = caller.check_widening(turns_clipboard_on(*setting)); !w) return std::unexpected(std::move(w.error()));
    HostState& s = program.host_state();
    if (auto applied = s.apply_setting(*setting); !applied) return std::unexpected(std::move(applied.error()));
    // This has to run before the next line, which moves the setting away while `t` still points
    // into it.
    if (const auto* t = setting->get_if<setting::TalkThrough>(); t != nullptr && !t->on) s.microphones_off();
    s.outcomes.emplace_back(outcome::SettingApplied{std::move(*setting)});
    return done();
}

Answer settings_import_old(Program& program, const Caller& caller, const Value&, const HostContext&) {
    HostState& s = program.host_state();
    // A missing settings section and a missing offer get the same answer, so a second import after
    // a successful one is refused here.
    if (!s.settings || !s.settings->import) return std::unexpected(absent("settings.import"));
    // A carried-over setting that turns a clipboard on widens like settings.set does: a
    // device in its waiting period may not bring it, and the offer stays for another.
    const bool widening = std::ranges::any_of(s.settings->import->settings, turns_clipboard_on);
    if (auto w = caller.check_widening(widening); !w) return std::unexpected(std::move(w.error()));

    // The offer is moved out first so that the loop owns its list while `apply_setting` changes
    // the state. Moving from an optional does not empty it, hence the `reset`, which also uses the
    // offer up even if some settings are then skipped.
    ImportOffer offer = std::move(*s.settings->import);
    s.settings->import.reset();
    std::vector<std::string> brought;
    std::vector<std::string> skipped;
    for (Setting& setting : offer.settings) {
        // The name is copied before the setting is moved into its outcome, because both branches
        // still need it.
        const std::string kind(setting.kind_name());
        // A refusal here does not end the import as it would end `settings_set`. The error itself
        // is dropped and only the setting's kind is reported, once for each setting skipped.
        if (s.apply_setting(setting)) {
            brought.push_back(kind);
            s.outcomes.emplace_back(outcome::SettingApplied{std::move(setting)});
        } else {
            skipped.push_back(kind);
        }
    }
    // `from` is copied here because the answer below moves it away, so these two statements cannot
    // trade places.
    s.outcomes.emplace_back(outcome::ImportDone{offer.from});
    return Value(Map{{"from", Value(std::move(offer.from))},
                     {"brought", Value::text_list(brought)},
                     {"skipped", Value::text_list(skipped)}});
}

}  // namespace handlers

std::optional<Size> best_picture_here(const std::optional<Size>& chosen, const std::vector<Size>& offered) {
    if (!chosen || offered.empty()) return std::nullopt;
    if (std::ranges::find(offered, *chosen) != offered.end()) return std::nullopt;
    for (const Size& s : offered) {
        // The first offered size that fits in both directions wins, so the order of the list
        // matters. With 3840x2160, 1920x1080 and 1280x720 offered, a choice of 2560x1440 gives
        // 1920x1080.
        if (s.width <= chosen->width && s.height <= chosen->height) return s;
    }
    // No offered size fits within the choice, so the last one is taken: 640x480 against that same
    // list gives 1280x720. The list cannot be empty here, as that case returned at the top.
    return offered.back();
}

}  // namespace brindlet_model
