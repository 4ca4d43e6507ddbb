// The renderings of the host state's records as model values, shared by the `host`
// domain's subtrees, the `session` domain and the presence report.
//
// Every rendering copies out of the state and changes nothing. An absent field is left
// out of its map (no tree holds Null); an enumeration without data is its word, one
// with data a map holding `kind` and the data's keys.
#include "brindlet_model/host/clips.hpp"
#include "brindlet_model/host/sections.hpp"
#include "brindlet_model/host/setting_limits.hpp"
#include "brindlet_model/host/state.hpp"

#include <utility>

namespace brindlet_model {

namespace {

// The map of an enumeration case that carries data: `kind` and nothing else yet.
template <typename E>
Map kind_map(E kind) {
    // Callers add their data keys with `emplace`, which finds the place for each, so unlike with
    // `append` the order they are written in does not matter.
    Map map;
    map.emplace("kind", Value(enum_word(kind)));
    return map;
}

// Tests for presence, not for content: a text that is present but empty still gets its key. It
// searches for the place, so it suits maps whose keys are written out of byte order.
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
    // The order is that of the vector, not of the ids.
    Rows rows;
    rows.reserve(items.size());
    for (const T& item : items) rows.push(item.id, item.to_value());
    return Value(std::move(rows));
}

// Skipping an absent key leaves the others in order, so a caller can name an optional key at its
// sorted place without a check of its own. A present zero or false is still written.
template <typename T>
void append_opt(Map& map, std::string_view key, const std::optional<T>& value) {
    if (value) append(map, key, Value(*value));
}

// Separate from `append_opt` because a Size becomes a value through its own `to_value`, not
// through a Value constructor.
void append_size(Map& map, std::string_view key, const std::optional<Size>& size) {
    if (size) append(map, key, size->to_value());
}

// {`kind`, `key`: `data`} for an enumeration case that carries data.
template <typename E>
Value kind_with(E kind, std::string_view key, Value data) {
    // Uses `emplace` because `key` can fall on either side of `kind`: "at" and "code" sort before
    // it, "label" and "percent" after it.
    Map map;
    map.emplace(std::string(key), std::move(data));
    map.emplace("kind", Value(enum_word(kind)));
    return Value(std::move(map));
}

// Keeps the order and any repeats, and gives an empty list, not a missing value, for no items.
Value texts(const std::vector<std::string>& items) {
    List list;
    list.reserve(items.size());
    for (const std::string& item : items) list.emplace_back(item);
    return Value(std::move(list));
}

}  // namespace

Value Size::to_value() const {
    Map map;
    // The keys go in by byte order, as `append` expects. The end position is a hint: a key written
    // out of turn would still land in its place, but at the cost of a search.
    append(map, "height", Value(height));
    append(map, "width", Value(width));
    return Value(std::move(map));
}

Value Range::to_value() const {
    Map map;
    // "max" comes before "min" because 'a' sorts before 'i'; keep to the sorted order when adding
    // a key to a map built with `append`.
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

Value InstalledApp::to_value() const {
    Map map;
    append(map, "id", Value(id));
    append(map, "name", Value(name));
    // An app with no known store has no `store` key, which a reader must tell apart from an empty
    // one.
    append_opt(map, "store", store);
    return Value(std::move(map));
}

Value AppLists::to_value() const {
    Map map;
    append(map, "installed", rows_by_id(installed));
    append(map, "open", rows_by_id(open));
    return Value(std::move(map));
}

Value SourceEntry::to_value() const {
    Map map;
    // A source without an app has no `app` key at all, while an app without an icon keeps its map
    // and lacks just `icon`. The inner map is finished first and then moved in whole.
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
    // The field's trailing underscore is there because `protected` is a C++ keyword; the key goes
    // without it.
    append(map, "protected", Value(protected_));
    append(map, "size", size.to_value());
    return Value(std::move(map));
}

Value SourceEntry::rows(const std::vector<SourceEntry>& sources) { return rows_by_id(sources); }

// Gives a map for Paused and Failed and a bare word for the rest, so a reader must accept both
// shapes. A new kind that carries data needs its own case, or the default would render its word
// and drop the data.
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
    // The one optional key here: without a fallback the map has five keys, with one it has six.
    put_opt_text(map, "fallback", fallback);
    map.emplace("checking", Value(checking));
    return Value(std::move(map));
}

Value Update::to_value() const {
    // The part that Available, Downloading and Ready have in common. An absent version becomes
    // empty text here, so `version` and `notes` are present in all three.
    const auto release = [this] {
        Map map = kind_map(stage);
        map.emplace("version", Value(version.value_or(std::string())));
        map.emplace("notes", Value(note));
        return map;
    };
    // No default on purpose of the listing: each stage has its own case, so a compiler that warns
    // about unhandled enumerators can point out a new stage.
    switch (stage) {
        case UpdateStage::None:
        case UpdateStage::Checking:
            return Value(enum_word(stage));
        case UpdateStage::Available:
            return Value(release());
        case UpdateStage::Downloading: {
            Map map = release();
            // Progress is given as the two raw numbers, `done` out of `size`, with no percentage
            // worked out, so a size of zero divides nothing here.
            map.emplace("done", Value(done));
            map.emplace("size", Value(size));
            return Value(std::move(map));
        }
        case UpdateStage::Ready: {
            Map map = release();
            // Left out until a time to install is chosen; install_due_update then falls back on
            // the `update_by_itself` setting.
            if (when) map.emplace("when", Value(enum_word(*when)));
            map.emplace("others_need_it", Value(others_need_it));
            return Value(std::move(map));
        }
        // No notes in this stage: install_due_update replaces the whole record with the stage and
        // the version, so there is no note left to show.
        case UpdateStage::Applying: {
            Map map = kind_map(stage);
            map.emplace("version", Value(version.value_or(std::string())));
            return Value(std::move(map));
        }
        case UpdateStage::Failed: {
            Map map = kind_map(stage);
            map.emplace("code", Value(code));
            // Unlike in the stages above, an absent version leaves the key out here instead of
            // giving empty text.
            put_opt_text(map, "version", version);
            return Value(std::move(map));
        }
    }
    // Reached just when `stage` holds a value outside the enumeration's cases; it then reads as no
    // update.
    return Value(enum_word(UpdateStage::None));
}

// One field, `text`, serves several kinds: it is written as `version` for NeedsUpdate and as
// `code` for NeedsReinstall and Failed. Whoever sets the kind must fill `text` to match it.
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

// The name and the update are handed in by the caller and sit beside the record's own fields, so a
// change to either needs this value rendered again.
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
    // The cap is the first of the sizes, so their order carries meaning: with 1920 by 1080 in
    // front, that is the cap. The check for an empty list must stay, as `front()` on an empty
    // vector is undefined.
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
    // The choice is written as stored and not looked up among `devices`, so a chosen device that
    // is missing from the list still shows, with its name if one was kept.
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
    // Without a current mode the whole `now` map is missing, so its three keys come together or
    // not at all.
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
    // The list follows the order of `playing`, not of `people`. With playing b, x, a and people a
    // = Ann, b = Bo, it becomes Bo, Ann: x matches nobody and is skipped. The `break` ends the
    // scan at the first match, so one id adds at most one name.
    for (const std::string& id : talk.playing) {
        for (const PersonRow& person : people) {
            if (person.id == id) {
                talking.emplace_back(person.name);
                break;
            }
        }
    }
    // Written even when empty, so an empty list says that nobody is talking.
    map.emplace("talking", Value(std::move(talking)));
    put_opt_text(map, "heard_on", talk.heard_on);
    put_opt_text(map, "problem", talk.problem);
    // The field `device` appears under the key `plays_into`; `devices` below is the list of
    // devices on offer.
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
    // Just the kind of each offered setting is shown, not the value it would bring. Two settings
    // of one kind would give the same name twice.
    for (const Setting& setting : offer.settings) names.emplace_back(setting.kind_name());
    return Value(Map{{"from", Value(offer.from)}, {"settings", Value(std::move(names))}});
}

}  // namespace

// `people` is needed solely to turn the ids in `talk_through` into names, so these settings can go
// stale when somebody joins, leaves or is renamed, even if no setting changed.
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
    // Three cases can be told apart: no `keys_as_controller` at all, an empty map when it is there
    // without keys, and a map holding `keys`.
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
    // Present just while there is an offer to import, so the key itself tells a reader whether to
    // show one.
    if (import) map.emplace("import", import_value(*import));
    return Value(std::move(map));
}

// ---- people, links, defaults, rewind, clips, marks, permissions, server ----
//
// No address of any link is read here: the view link and the clip links keep theirs
// out of these renderings.
Value PersonRow::to_value(const PersonReading* reading) const {
    // `reading` may be null, which leaves out `quality` and `route`; the other keys come from the
    // row itself. The optional keys stand at their sorted places, so any of them can be missing
    // without upsetting the order.
    Map map;
    append_opt(map, "account", account);
    if (ask) append(map, "ask", Value(word(*ask)));
    append_opt(map, "behind_s", behind_s);
    append(map, "came_by", Value(word(came_by)));
    append(map, "clipboard", Value(clipboard));
    append(map, "controls_off", Value(controls_off));
    append_opt(map, "face", face);
    append(map, "fixed", Value(fixed));
    append(map, "given_by", Value(word(given_by)));
    append(map, "id", Value(id));
    append(map, "level", Value(word(level)));
    append(map, "microphone", Value(microphone));
    append(map, "name", Value(name));
    append(map, "point_and_draw", Value(point_and_draw));
    if (reading != nullptr && reading->delay_ms) {
        // Both keys or none: the slow flag belongs to the reading that gave the delay.
        Map quality;
        append(quality, "delay_ms", Value(*reading->delay_ms));
        append(quality, "slow", Value(reading->slow));
        append(map, "quality", Value(std::move(quality)));
    }
    // Tested apart from the delay, so a reading that has a route but no delay yet still shows the
    // route. The null check must come first.
    if (reading != nullptr && reading->route) append(map, "route", Value(word(*reading->route)));
    append_opt(map, "waiting_until", waiting_until);
    return Value(std::move(map));
}

Value PersonRow::rows(const std::vector<PersonRow>& people,
                      const std::map<std::string, PersonReading, std::less<>>& readings) {
    Rows rows;
    rows.reserve(people.size());
    for (const PersonRow& person : people) {
        // People decide which rows exist: a reading whose person is not in the list is ignored,
        // and a person without a reading is rendered with a null one. The pointer handed on points
        // into `readings`, which stays unchanged during the loop.
        const auto found = readings.find(person.id);
        rows.push(person.id, person.to_value(found == readings.end() ? nullptr : &found->second));
    }
    return Value(std::move(rows));
}

Value ViewLink::to_value() const {
    Map map;
    append(map, "expires_at", Value(expires_at));
    append(map, "max_viewers", Value(max_viewers));
    // An exception to leaving absent fields out: a reach that is not set reads as Nowhere, so the
    // key is there either way.
    append(map, "reach", Value(word(reach.value_or(ReachMode::Nowhere))));
    append(map, "viewers", Value(viewers));
    return Value(std::move(map));
}

Value RecentlyRemoved::to_value() const {
    Map map;
    append_opt(map, "account", account);
    append(map, "came_by", Value(word(came_by)));
    append(map, "expires_at", Value(expires_at));
    append_opt(map, "face", face);
    append(map, "id", Value(id));
    append(map, "invited", Value(invited));
    // The field is `level_back`, but the key is `level`, the same one PersonRow uses.
    append(map, "level", Value(word(level_back)));
    append(map, "name", Value(name));
    append(map, "rejoin_at", Value(rejoin_at));
    append(map, "removed_at", Value(removed_at));
    append_opt(map, "waiting_until", waiting_until);
    return Value(std::move(map));
}

Value EarlierLink::to_value() const {
    Map map;
    append(map, "gave_control", Value(gave_control));
    append(map, "id", Value(id));
    append(map, "made_at", Value(made_at));
    append(map, "name", Value(name));
    return Value(std::move(map));
}

Value AppsAllowed::to_value() const {
    // Every kind but List becomes a bare word, and whatever is neither List nor Every reads as
    // "open_now"; a new kind would need its own branch. An empty List stays a map with an empty
    // `apps`, distinct from both words.
    if (kind != Kind::List) return Value(kind == Kind::Every ? "every" : "open_now");
    Map map;
    append(map, "apps", texts(apps));
    append(map, "kind", Value("list"));
    return Value(std::move(map));
}

Value Defaults::to_value() const {
    Map map;
    append(map, "apps_guests_may_use", apps_guests_may_use.to_value());
    // The key sets the place, not the field name: `kbps` is written as `bandwidth_kbps` and `fps`
    // as `best_picture_fps`. A shorter key sorts before a longer one that starts with it, so
    // `best_picture` precedes `best_picture_fps`, and that precedes `best_picture_here`.
    append_opt(map, "bandwidth_kbps", kbps);
    append_size(map, "best_picture", best_picture);
    append_opt(map, "best_picture_fps", fps);
    append_size(map, "best_picture_here", best_picture_here);
    Rows rows;
    rows.reserve(friends.size());
    for (const FriendDefault& f : friends) {
        // Each friend is keyed by id and carries the id in the row too, in the same way as the
        // rows made by rows_by_id.
        Map row;
        append(row, "id", Value(f.id));
        append(row, "level", Value(word(f.level)));
        append(row, "point_and_draw", Value(f.point_and_draw));
        rows.push(f.id, Value(std::move(row)));
    }
    append(map, "friends", Value(std::move(rows)));
    append(map, "full_colour", Value(full_colour));
    append(map, "guests_paused", Value(guests_paused));
    append(map, "hdr", Value(hdr));
    append_opt(map, "idle_minutes", idle_minutes);
    append(map, "one_person_plays", Value(one_person_plays));
    append(map, "owner_input_first", Value(owner_input_first));
    append(map, "pause_guests_ms", Value(pause_guests_ms));
    return Value(std::move(map));
}

Value RewindRecord::to_value() const {
    Map map;
    append(map, "before_joined", Value(word(before_joined)));
    append(map, "clips", Value(clips));
    append(map, "held_s", Value(held_s));
    // Two sizes are shown: `kept` is the one in use and `size`, further down, is the owner's
    // choice, the same `chosen` that rewind_outcome hands over. They can differ, so neither may
    // stand in for the other.
    append_size(map, "kept", kept);
    append(map, "length_s", Value(length_s));
    append(map, "lowered", Value(lowered));
    append(map, "memory_mb", Value(memory_mb));
    append(map, "never_recorded", texts(never_recorded));
    append(map, "on", Value(on));
    append_size(map, "size", chosen);
    List sizes;
    sizes.reserve(offered.size());
    for (const RewindSize& s : offered) {
        Map size;
        // A size that does not fit stays in the list with `available` false instead of being
        // dropped, so a reader must check the flag before offering it.
        append(size, "available", Value(s.fits));
        append(size, "fps", Value(s.fps));
        append(size, "height", Value(s.height));
        append(size, "mb_per_minute", Value(s.mb_per_minute));
        append(size, "width", Value(s.width));
        sizes.emplace_back(std::move(size));
    }
    append(map, "sizes", Value(std::move(sizes)));
    append(map, "state", Value(enum_word(state)));
    return Value(std::move(map));
}

Value ClipLinkState::to_value() const {
    Map map;
    append(map, "audience", Value(enum_word(audience)));
    append_opt(map, "expires_at", expires_at);
    // Only the value of `state` varies with the stage: a map with `percent` while uploading, a map
    // with `code` after a failure, otherwise a bare word. The keys around it are written in each
    // case.
    switch (stage) {
        case ClipLinkStage::Uploading:
            append(map, "state", kind_with(stage, "percent", Value(percent)));
            break;
        case ClipLinkStage::Failed:
            append(map, "state", kind_with(stage, "code", Value(code)));
            break;
        default:
            append(map, "state", Value(enum_word(stage)));
    }
    append(map, "views", Value(views));
    return Value(std::move(map));
}

Value ClipEntry::to_value() const {
    Map map;
    append_opt(map, "by", by);
    append(map, "bytes", Value(bytes));
    List cuts_ms;
    cuts_ms.reserve(cuts.size());
    for (const std::int64_t cut : cuts) cuts_ms.emplace_back(cut);
    // A clip without cuts gets an empty list, not a missing key.
    append(map, "cuts_ms", Value(std::move(cuts_ms)));
    append_opt(map, "goes_at", goes_at);
    append(map, "held", Value(held));
    append(map, "id", Value(id));
    append(map, "length_ms", Value(length_ms));
    if (link) append(map, "link", link->to_value());
    append(map, "made_at", Value(made_at));
    // The field `file` is written as `saved`; without a file the key is absent.
    append_opt(map, "saved", file);
    append_opt(map, "title", title);
    return Value(std::move(map));
}

Value ClipsRecord::to_value() const {
    constexpr std::int64_t bytes_per_mb = 1024 * 1024;
    Map map;
    append(map, "default_folder", Value(default_folder));
    Map files;
    append(files, "count", Value(folder_stats.files));
    // Whole megabytes of 1024 * 1024 bytes, rounded down: 1,572,864 bytes give 1 and 1,048,575
    // give 0. So `mb` can be 0 while `count` is not.
    append(files, "mb", Value(folder_stats.bytes / bytes_per_mb));
    append(map, "files", Value(std::move(files)));
    append(map, "folder", Value(folder));
    append(map, "held_s", Value(held_s));
    // Rendered through each clip's own `to_value`, link state included, so progress on one upload
    // changes this whole value.
    append(map, "mine", rows_by_id(mine));
    append(map, "recording", Value(recording));
    append(map, "save_to_disk", Value(save_to_disk));
    return Value(std::move(map));
}

Value MarksSettings::to_value() const {
    Map map;
    append(map, "drawing", Value(drawing));
    append(map, "fade", Value(word(fade)));
    append(map, "keys_taken", Value(keys_taken));
    append(map, "show_on_my_screen", Value(show_on_my_screen));
    return Value(std::move(map));
}

Value PermissionItem::to_value() const {
    Map map;
    append(map, "id", Value(word(which)));
    append(map, "required", Value(required));
    append(map, "state", Value(enum_word(state)));
    return Value(std::move(map));
}

Value PermissionItem::subtree(const std::vector<PermissionItem>& items) {
    Rows rows;
    rows.reserve(items.size());
    // A permission has no id of its own, so the word for `which` serves as the row's key; it
    // equals the `id` inside the row. The list should therefore hold each permission once.
    for (const PermissionItem& item : items) rows.push(std::string(word(item.which)), item.to_value());
    Map map;
    append(map, "items", Value(std::move(rows)));
    return Value(std::move(map));
}

// Each kind with data brings one key of its own: Joining gives a map of `at` and `kind`, Stopped
// one of `code` and `kind`. The other kinds are bare words.
Value ServerLink::to_value() const {
    switch (kind) {
        case Kind::Connected:
            return kind_with(kind, "label", Value(label));
        case Kind::Joining:
            return kind_with(kind, "at", Value(at));
        case Kind::Stopped:
            return kind_with(kind, "code", Value(code));
        default:
            return Value(enum_word(kind));
    }
}

Value ServerRecord::to_value() const {
    Map map;
    append(map, "funnel", Value(funnel));
    append(map, "link", link.to_value());
    // `tailscale` and `upnp` are missing until they have a value, whereas `funnel` is written
    // whatever it holds.
    append_opt(map, "tailscale", tailscale);
    append_opt(map, "upnp", upnp);
    return Value(std::move(map));
}

}  // namespace brindlet_model
