/*
 * Turns the "setting" entry of an argument Value into a typed Setting, or into a FieldError that
 * names the field at fault. Setting::from_value takes the kind from a bare text or from the map's
 * "kind", finds it in kind_names and uses that position as the index into readers. The chosen
 * reader gets the map, or nullptr for a bare text, and builds its own setting type from the fields
 * it needs. Readers report paths relative to the setting, and from_value puts "setting" in front.
 * The two tables are tied by order alone, so they have to be changed together.
 */
#include "brindlet_model/setting.hpp"

#include <utility>

namespace brindlet_model {

namespace {

template <typename T>
using Read = std::expected<T, FieldError>;

// Each kind's fields, read from the setting map (nullptr when the setting was given
// as its kind alone) in the order the kind declares them. Paths are relative to the
// setting; the caller adds "setting.".

Read<bool> on_of(const Map* m) { return node::read_bool(m, "on"); }

// Serves both kinds that carry an app list. A missing map and a missing "apps" key both leave v on
// the shared null Value, so read_text_list alone decides what an absent list means.
Read<std::vector<std::string>> apps_of(const Map* m) {
    const Value* v = &Value::null();
    if (m != nullptr) {
        if (auto it = m->find("apps"); it != m->end()) v = &it->second;
    }
    auto apps = read_text_list(*v);
    // read_text_list gets the value without its key, so the name has to be added here for the path
    // to reach "apps".
    if (!apps) return std::unexpected(apps.error().in_field("apps"));
    return apps;
}

// Reader for kinds whose sole field is "on". T must be constructible from one bool in braces and
// convertible to Setting. Each instantiation is a plain function, so its address fits the table
// beside the lambdas.
template <typename T>
Read<Setting> on_setting(const Map* m) {
    auto on = on_of(m);
    if (!on) return std::unexpected(on.error());
    return Setting(T{*on});
}

using Reader = Read<Setting> (*)(const Map*);

// One reader per kind, in kind-number order.
constexpr std::array<Reader, 28> readers{
    // name
    [](const Map* m) -> Read<Setting> {
        // Position is the only link to a kind: this entry is index 0, sign_mode is 1, SendSound is
        // 2. An entry put in the middle shifts the later ones, and kind_names must shift with it.
        // A 29th entry does not compile, but one too few leaves a null pointer at the end.
        auto value = node::read_text(m, "value");
        if (!value) return std::unexpected(value.error());
        return Setting(setting::Name{std::move(*value)});
    },
    // sign_mode
    [](const Map* m) -> Read<Setting> {
        auto mode = read_enum<SignMode>(m, "mode");
        if (!mode) return std::unexpected(mode.error());
        return Setting(setting::SignModeSet{*mode});
    },
    &on_setting<setting::SendSound>,
    &on_setting<setting::Clipboard>,
    // person_clipboard
    [](const Map* m) -> Read<Setting> {
        auto id = node::read_text(m, "id");
        if (!id) return std::unexpected(id.error());
        auto on = on_of(m);
        if (!on) return std::unexpected(on.error());
        return Setting(setting::PersonClipboard{std::move(*id), *on});
    },
    // best_picture
    [](const Map* m) -> Read<Setting> {
        auto size = node::read_size(m, "size");
        if (!size) return std::unexpected(size.error());
        auto fps = node::read_opt_int(m, "fps");
        // This asks whether the read failed, not whether a number was given; what the read holds
        // goes into BestPicture as it is.
        if (!fps) return std::unexpected(fps.error());
        return Setting(setting::BestPicture{*size, *fps});
    },
    // bandwidth_per_person
    [](const Map* m) -> Read<Setting> {
        auto kbps = node::read_opt_int(m, "kbps");
        if (!kbps) return std::unexpected(kbps.error());
        return Setting(setting::BandwidthPerPerson{*kbps});
    },
    &on_setting<setting::OnePersonPlays>,
    &on_setting<setting::Hdr>,
    &on_setting<setting::FullColour>,
    // idle_removal
    [](const Map* m) -> Read<Setting> {
        auto minutes = node::read_opt_int(m, "minutes");
        if (!minutes) return std::unexpected(minutes.error());
        return Setting(setting::IdleRemoval{*minutes});
    },
    &on_setting<setting::OwnerInputFirst>,
    // reach
    [](const Map* m) -> Read<Setting> {
        auto mode = read_enum<ReachMode>(m, "mode");
        if (!mode) return std::unexpected(mode.error());
        return Setting(setting::Reach{*mode});
    },
    &on_setting<setting::ShowSignToWatchers>,
    // this_window
    [](const Map* m) -> Read<Setting> {
        auto mode = read_enum<ThisWindow>(m, "mode");
        if (!mode) return std::unexpected(mode.error());
        return Setting(setting::ThisWindowSet{*mode});
    },
    // apps_guests_may_use
    [](const Map* m) -> Read<Setting> {
        auto apps = apps_of(m);
        if (!apps) return std::unexpected(apps.error());
        return Setting(setting::AppsGuestsMayUse{std::move(*apps)});
    },
    // pause_guests
    [](const Map* m) -> Read<Setting> {
        auto ms = node::read_int(m, "ms");
        if (!ms) return std::unexpected(ms.error());
        return Setting(setting::PauseGuests{*ms});
    },
    // apps_guests_never_hear
    [](const Map* m) -> Read<Setting> {
        auto apps = apps_of(m);
        if (!apps) return std::unexpected(apps.error());
        return Setting(setting::AppsGuestsNeverHear{std::move(*apps)});
    },
    // sound_device
    [](const Map* m) -> Read<Setting> {
        auto id = node::read_opt_text(m, "id");
        if (!id) return std::unexpected(id.error());
        return Setting(setting::SoundDevice{std::move(*id)});
    },
    // screen_for_devices
    [](const Map* m) -> Read<Setting> {
        auto mode = read_enum<ScreenMode>(m, "mode");
        if (!mode) return std::unexpected(mode.error());
        return Setting(setting::ScreenForDevices{*mode});
    },
    &on_setting<setting::TalkThrough>,
    // voice_plays_into
    [](const Map* m) -> Read<Setting> {
        auto device = node::read_opt_text(m, "device");
        if (!device) return std::unexpected(device.error());
        return Setting(setting::VoicePlaysInto{std::move(*device)});
    },
    // controller_games_see
    [](const Map* m) -> Read<Setting> {
        auto controller = read_enum<GameController>(m, "controller");
        if (!controller) return std::unexpected(controller.error());
        return Setting(setting::ControllerGamesSee{*controller});
    },
    // keys_as_controller
    [](const Map* m) -> Read<Setting> {
        auto keys = node::read_opt_text(m, "keys");
        if (!keys) return std::unexpected(keys.error());
        return Setting(setting::KeysAsController{std::move(*keys)});
    },
    &on_setting<setting::ShowPlaying>,
    &on_setting<setting::UpdateByItself>,
    &on_setting<setting::ProblemReports>,
    &on_setting<setting::Upnp>,
};

}  // namespace

std::expected<Setting, FieldError> Setting::from_value(const Value& args) {
    constexpr std::string_view field = "setting";
    const Value& setting = args.get(field);
    const Map* map = setting.if_map();
    std::string_view kind;
    if (const std::string* text = setting.if_text()) {
        kind = *text;
    } else if (map != nullptr) {
        const std::string* text_kind = setting.get("kind").if_text();
        // The path is written in full and does not go through in_field, which would add the prefix
        // a second time.
        if (text_kind == nullptr) return std::unexpected(FieldError::bad_field("setting.kind"));
        kind = *text_kind;
    } else {
        return std::unexpected(FieldError::expected("enum").in_field(field));
    }
    // The first match wins, and i indexes both tables, so kind_names must not be longer than
    // readers. The kind at position 5, for example, is read by the best_picture entry.
    for (std::size_t i = 0; i < kind_names.size(); ++i) {
        if (kind_names[i] != kind) continue;
        auto read = readers[i](map);
        // A reader's "fps" becomes "setting.fps" here.
        if (!read) return std::unexpected(read.error().in_field(field));
        return read;
    }
    // kind is only a view of the text in the argument, so the error is given a std::string of its
    // own.
    return std::unexpected(FieldError::unknown_variant(std::string(kind)).in_field(field));
}

Setting::Setting(const Setting&) = default;
// A noexcept move lets std::vector move settings when it grows instead of copying them.
Setting::Setting(Setting&&) noexcept = default;
Setting& Setting::operator=(const Setting&) = default;
Setting& Setting::operator=(Setting&&) noexcept = default;
Setting::~Setting() = default;
// Compares member by member, so two settings are equal only when all their members are.
bool operator==(const Setting&, const Setting&) = default;

}  // namespace brindlet_model
