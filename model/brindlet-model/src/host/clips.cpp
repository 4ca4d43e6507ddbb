// Rewind settings against memory, making clips, and the clip list.
#include "brindlet_model/host/clips.hpp"

#include "brindlet_model/command_error.hpp"
#include "brindlet_model/host/state.hpp"
#include "unicode_text.hpp"

#include <algorithm>
#include <utility>

namespace brindlet_model {

namespace {

CommandError out_of_range(std::string_view field) {
    return command_error::with_text(command_error::make("out_of_range"), "field", field);
}

CommandError bad_args(const FieldError& e) {
    return command_error::with_text(command_error::make("bad_args"), "field", e.to_text());
}

bool same_size(const RewindSize& offered, const Size& size) {
    return offered.width == size.width && offered.height == size.height;
}

Size size_of(const RewindSize& offered) { return Size{offered.width, offered.height}; }

}  // namespace

ClipEntry* ClipsRecord::find(std::string_view id) noexcept {
    auto it = std::ranges::find_if(mine, [&](const ClipEntry& c) { return c.id == id; });
    return it == mine.end() ? nullptr : &*it;
}

std::optional<ClipEntry> ClipsRecord::take(std::string_view id) {
    auto it = std::ranges::find_if(mine, [&](const ClipEntry& c) { return c.id == id; });
    if (it == mine.end()) return std::nullopt;
    ClipEntry out = std::move(*it);
    mine.erase(it);
    return out;
}

void ClipsRecord::put(ClipEntry entry) {
    if (ClipEntry* old = find(entry.id)) {
        *old = std::move(entry);
    } else {
        mine.push_back(std::move(entry));
    }
}

std::expected<std::optional<std::vector<std::string>>, FieldError> read_never_recorded(const Map* args) {
    const Value* v = nullptr;
    if (args != nullptr) {
        if (auto it = args->find("never_recorded"); it != args->end()) v = &it->second;
    }
    if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>{};
    auto list = read_text_list(*v);
    if (!list) return std::unexpected(list.error().in_field("never_recorded"));
    return std::optional<std::vector<std::string>>(std::move(*list));
}

std::expected<RewindSetArgs, CommandError> RewindSetArgs::from_value(const Value& args) {
    if (!args.is_null() && !args.is_map()) return std::unexpected(bad_args(FieldError::expected("map")));
    const Map* m = args.if_map();
    RewindSetArgs out;
    auto on = node::read_opt_bool(m, "on");
    if (!on) return std::unexpected(bad_args(on.error()));
    out.on = *on;
    auto length = node::read_opt_int(m, "length_s");
    if (!length) return std::unexpected(bad_args(length.error()));
    out.length_s = *length;
    auto size = node::read_size(m, "size");
    if (!size) return std::unexpected(bad_args(size.error()));
    out.size = *size;
    auto before = read_opt_enum<BeforeJoined>(m, "before_joined");
    if (!before) return std::unexpected(bad_args(before.error()));
    out.before_joined = *before;
    auto clips = node::read_opt_bool(m, "clips");
    if (!clips) return std::unexpected(bad_args(clips.error()));
    out.clips = *clips;
    auto never = read_never_recorded(m);
    if (!never) return std::unexpected(bad_args(never.error()));
    out.never_recorded = std::move(*never);
    return out;
}

std::optional<std::string> first_non_blank(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    for (const auto* text : {&a, &b}) {
        if (!*text) continue;
        const std::string_view t = unicode_text::trim(**text);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

std::expected<void, CommandError> Rewind::apply_set(RewindRecord& record, const RewindSetArgs& args,
                                                    ClipService& service) {
    const std::int64_t length = args.length_s.value_or(record.length_s);
    if (length != 30 && length != 60 && length != 120) return std::unexpected(out_of_range("length_s"));
    const bool on = args.on.value_or(record.on);

    if (args.size) {
        const bool offered = std::ranges::any_of(record.offered, [&](const RewindSize& s) { return same_size(s, *args.size); });
        if (!offered) return std::unexpected(out_of_range("size"));
    }
    const std::optional<Size> chosen = args.size ? args.size : record.chosen;

    std::optional<Size> kept;
    bool lowered = false;
    const auto& offered = record.offered;
    if (!offered.empty()) {
        const std::size_t last = offered.size() - 1;
        std::size_t start = 0;
        if (chosen) {
            start = last;
            for (std::size_t i = 0; i < offered.size(); ++i) {
                if (offered[i].width <= chosen->width && offered[i].height <= chosen->height) {
                    start = i;
                    break;
                }
            }
        }
        std::optional<std::size_t> fitted;
        for (std::size_t i = start; i < offered.size(); ++i) {
            if (!service.estimate_rewind(size_of(offered[i]), length).cannot_hold) {
                fitted = i;
                break;
            }
        }
        kept = size_of(offered[fitted.value_or(last)]);
        lowered = chosen.has_value() && (fitted ? *fitted != start : start != last);
        if (on) {
            const RewindEstimate need = service.estimate_rewind(*kept, length);
            if (need.cannot_hold) {
                return std::unexpected(command_error::with_int(command_error::make("no_memory"), "mb", need.mb));
            }
        }
    } else if (on) {
        return std::unexpected(out_of_range("size"));
    }

    if (args.never_recorded) {
        for (const std::string& id : *args.never_recorded) {
            if (unicode_text::trim(id).empty() || id.size() > 255) {
                return std::unexpected(out_of_range("never_recorded"));
            }
        }
    }

    // Every check passed: store.
    record.on = on;
    record.length_s = length;
    record.chosen = chosen;
    record.kept = kept;
    record.lowered = lowered;
    if (args.never_recorded) record.never_recorded = *args.never_recorded;
    for (RewindSize& s : record.offered) s.fits = !service.estimate_rewind(size_of(s), length).cannot_hold;
    record.memory_mb = kept ? service.estimate_rewind(*kept, length).mb : 0;
    if (args.before_joined) record.before_joined = *args.before_joined;
    if (args.clips) record.clips = *args.clips;
    if (!on) record.state = RewindState::Off;
    return {};
}

void HostState::put_clip(const MadeClip& clip, std::optional<std::string> by, std::optional<std::string> title,
                         std::int64_t now) {
    if (!clips) return;
    ClipEntry entry;
    entry.id = clip.id;
    entry.made_at = now;
    entry.by = std::move(by);
    entry.title = std::move(title);
    entry.length_ms = clip.length_ms;
    entry.cuts = clip.cuts;
    entry.bytes = clip.bytes;
    entry.goes_at = clip.goes_at;
    clips->put(std::move(entry));
}

namespace clip {

std::expected<Made, CommandError> make(HostState& state, std::string_view person, std::int64_t seconds,
                                       std::int64_t now) {
    if (seconds < 5 || seconds > 120) return std::unexpected(out_of_range("seconds"));
    const bool owner = person == "owner";
    const bool rewind_on = state.rewind && state.rewind->on;
    if (rewind_on && !state.rewind->clips && !owner) return std::unexpected(command_error::make("clips_off"));
    const bool own_keeping = owner && state.clips && state.clips->recording;
    if (!rewind_on && !own_keeping) return std::unexpected(command_error::make("nothing_kept"));

    std::optional<std::string> maker;
    if (!owner) {
        const PersonRow* row = state.find_person(person);
        maker = row != nullptr ? row->name : std::string();
    }
    if (!state.clip_service) return std::unexpected(command_error::with_text(command_error::make("absent"), "path", "rewind"));
    ClipService& service = *state.clip_service;

    auto made = service.make(seconds, now);
    if (!made) return std::unexpected(std::move(made.error()));
    service.release(made->id);

    Made out{std::move(*made), std::nullopt};
    if (!owner) {
        auto address = service.link(out.clip.id);
        if (!address) return std::unexpected(std::move(address.error()));
        out.address = std::move(address->address);
    }

    std::optional<std::string> title;
    if (state.share.source) title = first_non_blank(state.share.source->name, service.title_candidate());

    std::optional<std::string> file;
    if (owner && state.clips && state.clips->save_to_disk) {
        auto saved = service.save_file(out.clip.id);
        if (!saved) return std::unexpected(std::move(saved.error()));
        file = std::move(*saved);
    }

    if (state.clips) {
        state.put_clip(out.clip, maker, std::move(title), now);
        if (file) {
            state.clips->find(out.clip.id)->file = std::move(file);
            state.clips->folder_stats = service.folder_stats();
        }
    }

    // Told last, once nothing can fail any more.
    if (!owner) {
        Map data;
        data.emplace("id", Value(out.clip.id));
        data.emplace("by", Value(*maker));
        data.emplace("length_s", Value((out.clip.length_ms + 500) / 1000));
        data.emplace("watch", Value("maker"));
        state.model.tell_moment("owner", "clip.made_of_my_screen", now, Value(std::move(data)));
    }
    return out;
}

}  // namespace clip

}  // namespace brindlet_model
