// The renderings of the host state's records as model values, shared by the `host`
// domain's subtrees, the `session` domain and the presence report.
//
// Every rendering copies out of the state and changes nothing. An absent field is left
// out of its map (no tree holds Null); an enumeration without data is its word, one
// with data a map holding `kind` and the data's keys.
#include "brindlet_model/host/sections.hpp"
#include "brindlet_model/host/setting_limits.hpp"
#include "brindlet_model/host/state.hpp"

#include <utility>

namespace brindlet_model {

namespace {

// The map of an enumeration case that carries data: `kind` and nothing else yet.
template <typename E>
Map kind_map(E kind) {
    Map map;
    map.emplace("kind", Value(enum_word(kind)));
    return map;
}

void put_opt_text(Map& map, std::string_view key, const std::optional<std::string>& text) {
    if (text) map.emplace(std::string(key), Value(*text));
}

// Appends a key that sorts after every key already in `map`: the renderings below
// write their keys in byte order, so no insertion searches the tree (the refresh
// renders every tree afresh, and a large one holds thousands of these).
void append(Map& map, std::string_view key, Value value) { map.emplace_hint(map.end(), key, std::move(value)); }

// `Rows` of records that have an `id` and a `to_value`, keyed by that id, in order.
template <typename T>
Value rows_by_id(const std::vector<T>& items) {
    Rows rows;
    rows.reserve(items.size());
    for (const T& item : items) rows.push(item.id, item.to_value());
    return Value(std::move(rows));
}

}  // namespace

Value Size::to_value() const {
    Map map;
    append(map, "height", Value(height));
    append(map, "width", Value(width));
    return Value(std::move(map));
}

Value Range::to_value() const {
    Map map;
    append(map, "max", Value(max));
    append(map, "min", Value(min));
    return Value(std::move(map));
}

Value NamedApp::to_value() const {
    Map map;
    append(map, "id", Value(id));
    append(map, "name", Value(name));
    return Value(std::move(map));
}

Value NamedApp::rows(const std::vector<NamedApp>& apps) { return rows_by_id(apps); }

Value SourceEntry::to_value() const {
    Map map;
    if (app) {
        Map owner;
        if (app->icon) append(owner, "icon", Value(*app->icon));
        append(owner, "name", Value(app->name));
        append(map, "app", Value(std::move(owner)));
    }
    append(map, "id", Value(id));
    append(map, "kind", Value(enum_word(kind)));
    append(map, "main", Value(main));
    append(map, "name", Value(name));
    append(map, "protected", Value(protected_));
    append(map, "size", size.to_value());
    return Value(std::move(map));
}

Value SourceEntry::rows(const std::vector<SourceEntry>& sources) { return rows_by_id(sources); }

Value ShareState::to_value() const {
    switch (kind) {
        case Kind::Paused: {
            Map map = kind_map(kind);
            map.emplace("why", Value(enum_word(why)));
            return Value(std::move(map));
        }
        case Kind::Failed: {
            Map map = kind_map(kind);
            map.emplace("code", Value(code));
            map.emplace("detail", Value(detail));
            return Value(std::move(map));
        }
        default:
            return Value(enum_word(kind));
    }
}

Value ShareEncoder::to_value() const {
    Map map;
    map.emplace("backend", Value(backend));
    map.emplace("codec", Value(codec));
    map.emplace("gpu", Value(gpu));
    map.emplace("hardware", Value(hardware));
    put_opt_text(map, "fallback", fallback);
    map.emplace("checking", Value(checking));
    return Value(std::move(map));
}

Value Update::to_value() const {
    const auto release = [this] {
        Map map = kind_map(stage);
        map.emplace("version", Value(version.value_or(std::string())));
        map.emplace("notes", Value(note));
        return map;
    };
    switch (stage) {
        case UpdateStage::None:
        case UpdateStage::Checking:
            return Value(enum_word(stage));
        case UpdateStage::Available:
            return Value(release());
        case UpdateStage::Downloading: {
            Map map = release();
            map.emplace("done", Value(done));
            map.emplace("size", Value(size));
            return Value(std::move(map));
        }
        case UpdateStage::Ready: {
            Map map = release();
            if (when) map.emplace("when", Value(enum_word(*when)));
            map.emplace("others_need_it", Value(others_need_it));
            return Value(std::move(map));
        }
        case UpdateStage::Applying: {
            Map map = kind_map(stage);
            map.emplace("version", Value(version.value_or(std::string())));
            return Value(std::move(map));
        }
        case UpdateStage::Failed: {
            Map map = kind_map(stage);
            map.emplace("code", Value(code));
            put_opt_text(map, "version", version);
            return Value(std::move(map));
        }
    }
    return Value(enum_word(UpdateStage::None));
}

Value Health::to_value() const {
    switch (kind) {
        case Kind::NeedsPermission: {
            Map map = kind_map(kind);
            map.emplace("which", Value(enum_word(which)));
            return Value(std::move(map));
        }
        case Kind::NeedsUpdate: {
            Map map = kind_map(kind);
            map.emplace("version", Value(text));
            return Value(std::move(map));
        }
        case Kind::NeedsReinstall:
        case Kind::Failed: {
            Map map = kind_map(kind);
            map.emplace("code", Value(text));
            return Value(std::move(map));
        }
        default:
            return Value(enum_word(kind));
    }
}

Value Computer::to_value(std::string_view name, const Update& update) const {
    Map map;
    map.emplace("name", Value(name));
    map.emplace("platform", Value(enum_word(platform)));
    map.emplace("version", Value(version));
    map.emplace("instance", Value(instance));
    map.emplace("health", health.to_value());
    map.emplace("update", update.to_value());
    return Value(std::move(map));
}

Value SettingLimits::to_value() const {
    Map map;
    List listed;
    listed.reserve(sizes.size());
    for (const Size& size : sizes) listed.push_back(size.to_value());
    map.emplace("best_picture_sizes", Value(std::move(listed)));
    if (encode_capped && !sizes.empty()) map.emplace("best_picture_encode_cap", sizes.front().to_value());
    map.emplace("best_picture_fps", fps.to_value());
    map.emplace("bandwidth_kbps", kbps.to_value());
    map.emplace("idle_minutes", idle_minutes.to_value());
    map.emplace("hdr", Value(enum_word(hdr)));
    map.emplace("full_colour", Value(enum_word(full_colour)));
    map.emplace("screen_hdr", Value(screen_hdr));
    return Value(std::move(map));
}

namespace {

Value sound_device_value(const SoundDevice& device) {
    Map map;
    put_opt_text(map, "chosen", device.chosen);
    put_opt_text(map, "chosen_name", device.chosen_name);
    Rows devices;
    devices.reserve(device.devices.size());
    for (const SoundOutput& output : device.devices) {
        devices.push(output.id, Value(Map{{"id", Value(output.id)},
                                          {"name", Value(output.name)},
                                          {"default", Value(output.is_default)}}));
    }
    map.emplace("devices", Value(std::move(devices)));
    map.emplace("every_device", Value(device.every_device));
    return Value(std::move(map));
}

Value screen_for_devices_value(const ScreenForDevices& screen) {
    Map map;
    map.emplace("mode", Value(enum_word(screen.mode)));
    if (screen.now) {
        map.emplace("now", Value(Map{{"width", Value(screen.now->width)},
                                     {"height", Value(screen.now->height)},
                                     {"refresh_mhz", Value(screen.now->refresh_mhz)}}));
    }
    map.emplace("driver", Value(screen.driver));
    put_opt_text(map, "problem", screen.problem);
    return Value(std::move(map));
}

Value talk_through_value(const TalkThroughSettings& talk, const std::vector<PersonRow>& people) {
    Map map;
    map.emplace("on", Value(talk.on));
    // Whose microphones play, by the names people know them by; an id whose person
    // has left names nobody.
    List talking;
    for (const std::string& id : talk.playing) {
        for (const PersonRow& person : people) {
            if (person.id == id) {
                talking.emplace_back(person.name);
                break;
            }
        }
    }
    map.emplace("talking", Value(std::move(talking)));
    put_opt_text(map, "heard_on", talk.heard_on);
    put_opt_text(map, "problem", talk.problem);
    put_opt_text(map, "plays_into", talk.device);
    Rows devices;
    devices.reserve(talk.devices.size());
    for (const VoiceDevice& device : talk.devices) {
        Map row;
        row.emplace("id", Value(device.id));
        row.emplace("name", Value(device.name));
        put_opt_text(row, "heard_as", device.heard_as);
        devices.push(device.id, Value(std::move(row)));
    }
    map.emplace("devices", Value(std::move(devices)));
    return Value(std::move(map));
}

Value import_value(const ImportOffer& offer) {
    List names;
    names.reserve(offer.settings.size());
    for (const Setting& setting : offer.settings) names.emplace_back(setting.kind_name());
    return Value(Map{{"from", Value(offer.from)}, {"settings", Value(std::move(names))}});
}

}  // namespace

Value SettingsRecord::to_value(const std::vector<PersonRow>& people) const {
    Map sharing;
    sharing.emplace("send_sound", Value(send_sound));
    sharing.emplace("clipboard", Value(clipboard));
    sharing.emplace("apps_guests_never_hear", NamedApp::rows(apps_guests_never_hear));
    if (sound_device) sharing.emplace("sound_device", sound_device_value(*sound_device));
    sharing.emplace("show_sign_to_watchers", Value(show_sign_to_watchers));
    sharing.emplace("this_window", Value(enum_word(this_window)));
    if (screen_for_devices) sharing.emplace("screen_for_devices", screen_for_devices_value(*screen_for_devices));
    if (talk_through) sharing.emplace("talk_through", talk_through_value(*talk_through, people));
    if (controller_games_see) sharing.emplace("controller_games_see", Value(enum_word(*controller_games_see)));
    if (keys_as_controller) {
        Map keys;
        put_opt_text(keys, "keys", keys_as_controller->keys);
        sharing.emplace("keys_as_controller", Value(std::move(keys)));
    }

    Map map;
    map.emplace("sharing", Value(std::move(sharing)));
    map.emplace("app", Value(Map{{"show_playing", Value(show_playing)},
                                 {"update_by_itself", Value(update_by_itself)},
                                 {"problem_reports", Value(problem_reports)}}));
    map.emplace("limits", limits.to_value());
    if (import) map.emplace("import", import_value(*import));
    return Value(std::move(map));
}

}  // namespace brindlet_model
