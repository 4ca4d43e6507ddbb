// The renderings of the people, links, defaults, rewind, clips, marks, permissions and
// server parts of the host state as model values, for the `host` domain's subtrees.
//
// Like the other renderings, each copies out of its record and changes nothing: an
// absent field is left out of its map, an enumeration without data is its word and one
// with data a map holding `kind` and the data's keys. Keys are written in byte order so
// that every insertion lands at the map's end. No address of any link is ever read
// here: the view link and the clip links keep theirs out of these records' renderings.
#include "brindlet_model/host/clips.hpp"
#include "brindlet_model/host/sections.hpp"
#include "brindlet_model/host/state.hpp"

#include <utility>

namespace brindlet_model {

namespace {

// The hint names the end as the place for the key and checks nothing, so callers must add keys in
// rising byte order themselves. A new key goes where its output name sorts, not where its field
// stands in the record.
void append(Map& map, std::string_view key, Value value) { map.emplace_hint(map.end(), key, std::move(value)); }

// Emptiness of the optional decides, not the value inside it: a held 0 or false is still written,
// and an empty optional adds no key at all.
template <typename T>
void append_opt(Map& map, std::string_view key, const std::optional<T>& value) {
    if (value) append(map, key, Value(*value));
}

// Sizes need their own helper because they become a value through `Size::to_value`, where
// `append_opt` builds the `Value` directly from the held data.
void append_size(Map& map, std::string_view key, const std::optional<Size>& size) {
    if (size) append(map, key, size->to_value());
}

// {`kind`, `key`: `data`} for an enumeration case that carries data.
template <typename E>
Value kind_with(E kind, std::string_view key, Value data) {
    // Plain `emplace` is used here because the data's key may sort on either side of `kind`: `at`
    // and `code` come before it, `label` and `percent` after it.
    Map map;
    map.emplace(std::string(key), std::move(data));
    map.emplace("kind", Value(enum_word(kind)));
    return Value(std::move(map));
}

// Order and duplicates are kept. An empty vector gives an empty list, so a key filled from here is
// present even when there is nothing to name.
Value texts(const std::vector<std::string>& items) {
    List list;
    list.reserve(items.size());
    for (const std::string& item : items) list.emplace_back(item);
    return Value(std::move(list));
}

}  // namespace

// Joins the stored row with a separate reading, which may be null. Without a reading the row is
// still complete except for `quality` and `route`, the two keys that come from it.
Value PersonRow::to_value(const PersonReading* reading) const {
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
    // A reading without a delay writes no `quality`, even when its slow flag is set.
    if (reading != nullptr && reading->delay_ms) {
        // Both keys or none: the slow flag belongs to the reading that gave the delay.
        Map quality;
        append(quality, "delay_ms", Value(*reading->delay_ms));
        append(quality, "slow", Value(reading->slow));
        append(map, "quality", Value(std::move(quality)));
    }
    // The route is tested apart from the delay, so a reading that knows the route but has no delay
    // yet gives `route` without `quality`.
    if (reading != nullptr && reading->route) append(map, "route", Value(word(*reading->route)));
    append_opt(map, "waiting_until", waiting_until);
    return Value(std::move(map));
}

// Rows follow the order of `people`, each under the person's id. Readings are looked up by that
// same id, so one whose id matches no person is left out of the result.
Value PersonRow::rows(const std::vector<PersonRow>& people,
                      const std::map<std::string, PersonReading, std::less<>>& readings) {
    Rows rows;
    rows.reserve(people.size());
    for (const PersonRow& person : people) {
        const auto found = readings.find(person.id);
        // The pointer leads straight into `readings` and is used only during this call, so no
        // reading is copied.
        rows.push(person.id, person.to_value(found == readings.end() ? nullptr : &found->second));
    }
    return Value(std::move(rows));
}

Value ViewLink::to_value() const {
    Map map;
    append(map, "expires_at", Value(expires_at));
    append(map, "max_viewers", Value(max_viewers));
    // An unset reach is written as the word for `Nowhere` instead of being left out, so readers of
    // this map find `reach` present in both cases.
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
    // The key is `level`, as in a person's row, but the value comes from `level_back`.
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
    // Only `List` carries data. `Every` has its own word and whatever else remains falls to
    // `open_now`, so a kind added later would be written as `open_now` until it gets a case here.
    // A list with no apps still becomes a map, with `apps` empty.
    if (kind != Kind::List) return Value(kind == Kind::Every ? "every" : "open_now");
    Map map;
    append(map, "apps", texts(apps));
    append(map, "kind", Value("list"));
    return Value(std::move(map));
}

Value Defaults::to_value() const {
    Map map;
    append(map, "apps_guests_may_use", apps_guests_may_use.to_value());
    // The output name differs from the field's: `kbps` is written as `bandwidth_kbps` and, below,
    // `fps` as `best_picture_fps`. The order of these lines follows the output names.
    append_opt(map, "bandwidth_kbps", kbps);
    append_size(map, "best_picture", best_picture);
    append_opt(map, "best_picture_fps", fps);
    // Present when the chosen size is not among those offered here and another stands in for it;
    // the function `best_picture_here` works it out when the best picture is set.
    append_size(map, "best_picture_here", best_picture_here);
    Rows rows;
    rows.reserve(friends.size());
    // Friends become rows under their ids, and the id is repeated inside each row.
    for (const FriendDefault& f : friends) {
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
    append_size(map, "kept", kept);
    append(map, "length_s", Value(length_s));
    append(map, "lowered", Value(lowered));
    append(map, "memory_mb", Value(memory_mb));
    append(map, "never_recorded", texts(never_recorded));
    append(map, "on", Value(on));
    // `size` holds the chosen size and `sizes`, further down, what is on offer. The shorter name
    // sorts first, being a prefix of the longer.
    append_size(map, "size", chosen);
    List sizes;
    sizes.reserve(offered.size());
    // These entries go into a plain list in the order offered, with no row key. One that does not
    // fit stays in the list with `available` false instead of being dropped.
    for (const RewindSize& s : offered) {
        Map size;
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
    // The percent and the code are written only in the stage they belong to. While uploading with
    // `percent` at 40, `state` is a map with `percent` 40 and the stage's word under `kind`; a
    // percent left over in another stage does not show.
    switch (stage) {
        case ClipLinkStage::Uploading:
            append(map, "state", kind_with(stage, "percent", Value(percent)));
            break;
        case ClipLinkStage::Failed:
            append(map, "state", kind_with(stage, "code", Value(code)));
            break;
        // The remaining stages carry no data and are written as the bare word, so a new stage that
        // has data needs its own case above.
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
    // The list is written even when there are no cuts, unlike the optional keys around it.
    for (const std::int64_t cut : cuts) cuts_ms.emplace_back(cut);
    append(map, "cuts_ms", Value(std::move(cuts_ms)));
    append_opt(map, "goes_at", goes_at);
    append(map, "held", Value(held));
    append(map, "id", Value(id));
    append(map, "length_ms", Value(length_ms));
    if (link) append(map, "link", link->to_value());
    append(map, "made_at", Value(made_at));
    // The `file` field appears under the key `saved`, which is why it stands between `made_at` and
    // `title`.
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
    // Whole-number division rounds down: 1,572,864 bytes give 1, and a folder holding less than
    // 1,048,576 bytes shows 0 while `count` can still be above zero.
    append(files, "mb", Value(folder_stats.bytes / bytes_per_mb));
    append(map, "files", Value(std::move(files)));
    append(map, "folder", Value(folder));
    append(map, "held_s", Value(held_s));
    Rows rows;
    rows.reserve(mine.size());
    // Each clip is rendered by `ClipEntry::to_value`, which also brings in its link, and is keyed
    // by its id.
    for (const ClipEntry& clip : mine) rows.push(clip.id, clip.to_value());
    append(map, "mine", Value(std::move(rows)));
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
    // The row key and the item's own `id` are the same word, both made from `which`, so the two
    // must change together.
    for (const PermissionItem& item : items) rows.push(std::string(word(item.which)), item.to_value());
    Map map;
    append(map, "items", Value(std::move(rows)));
    return Value(std::move(map));
}

Value ServerLink::to_value() const {
    // Each of these kinds has one field of its own, and fields belonging to another kind are not
    // written. `Joining` gives `at` and `kind`; a kind not named here gives its bare word.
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
    // Leaving out `tailscale` or `upnp` says the record holds nothing for it, which differs from a
    // held value; `funnel` is written in either case.
    append_opt(map, "tailscale", tailscale);
    append_opt(map, "upnp", upnp);
    return Value(std::move(map));
}

}  // namespace brindlet_model
