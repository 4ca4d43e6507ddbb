/*
 * Stands in for the clip service in tests, with clips kept in memory and answers that can be
 * worked out by hand. Most methods first log their call as text, then return an injected error if
 * one is set, then act on the stored clips. A made clip stays unreleased until release is called,
 * and until then trim, save_file and link refuse it as unknown_clip.
 */
#include "clip_double.hpp"

#include "brindlet_model/command_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace brindlet_model::testing {

namespace {

// The slot must hold an error; callers test it first. Emptying it makes the error fire once, so
// the next call goes through.
template <typename T>
std::expected<T, CommandError> take_error(std::optional<CommandError>& slot) {
    CommandError e = std::move(*slot);
    slot.reset();
    return std::unexpected(std::move(e));
}

CommandError unknown_clip(std::string_view id) {
    return command_error::with_text(command_error::make("unknown_clip"), "id", id);
}

}  // namespace

RewindEstimate ClipServiceDouble::estimate_rewind(Size size, std::int64_t length_s) {
    const std::int64_t pixels = size.width * size.height * length_s;
    // Rounds up, so one pixel past a multiple of pixels_per_mb costs a whole further MB, while
    // zero pixels cost none.
    const std::int64_t mb = (pixels + pixels_per_mb - 1) / pixels_per_mb;
    // The comparison is strict: an estimate equal to memory_mb does not set the flag.
    return RewindEstimate{mb > memory_mb, mb};
}

std::expected<MadeClip, CommandError> ClipServiceDouble::make(std::int64_t seconds, std::int64_t now) {
    // Logged before the error check, so a call that fails still shows up in calls.
    calls.push_back(fmt::format("make {}", seconds));
    if (make_error) return take_error<MadeClip>(make_error);
    MadeClip clip;
    // The counter is shared with trim, and a call that fails earlier uses up no number.
    clip.id = fmt::format("clip{}", ++next_id_);
    // A preset length applies to one clip only. Without it, 30 seconds give 30000 ms, 300000 bytes
    // and a to_us of 30000001.
    clip.length_ms = next_length_ms.value_or(seconds * 1000);
    next_length_ms.reset();
    clip.cuts = {0, 2000};
    clip.bytes = clip.length_ms * 10;
    clip.goes_at = now + 600000;
    clip.from_us = 1;
    clip.to_us = 1 + clip.length_ms * 1000;
    held_clips[clip.id] = clip;
    unreleased.insert(clip.id);
    return clip;
}

void ClipServiceDouble::release(std::string_view id) {
    calls.push_back(fmt::format("release {}", id));
    // Releasing an unknown or already released id changes nothing but the log.
    if (auto it = unreleased.find(id); it != unreleased.end()) unreleased.erase(it);
}

std::expected<MadeClip, CommandError> ClipServiceDouble::trim(std::string_view id, std::int64_t from_ms,
                                                              std::int64_t to_ms, std::int64_t now) {
    calls.push_back(fmt::format("trim {} {} {}", id, from_ms, to_ms));
    if (trim_error) return take_error<MadeClip>(trim_error);
    if (!held_clips.contains(id) || unreleased.contains(id)) {
        return std::unexpected(unknown_clip(id));
    }
    // Exactly 5000 ms passes; 4999 is refused with have_ms 4999, and a reversed range gives a
    // negative have_ms.
    if (to_ms - from_ms < 5000) {
        return std::unexpected(command_error::with_int(
            command_error::with_int(command_error::make("too_short"), "have_ms", to_ms - from_ms), "min_ms", 5000));
    }
    MadeClip clip;
    clip.id = fmt::format("clip{}", ++next_id_);
    clip.length_ms = to_ms - from_ms;
    clip.bytes = clip.length_ms * 10;
    clip.goes_at = now + 600000;
    // The trimmed clip is new and the source stays held. It is not put in unreleased, so it can be
    // saved or linked at once.
    held_clips[clip.id] = clip;
    return clip;
}

std::expected<std::string, CommandError> ClipServiceDouble::save_file(std::string_view id) {
    calls.push_back(fmt::format("save {}", id));
    if (save_error) return take_error<std::string>(save_error);
    if (unreleased.contains(id)) return std::unexpected(unknown_clip(id));
    // Counts calls, not distinct clips: saving one id twice adds two files and 200 bytes to what
    // folder_stats returns.
    stats.files += 1;
    stats.bytes += 100;
    return fmt::format("/clips/{}.mp4", id);
}

bool ClipServiceDouble::forget(std::string_view id) {
    calls.push_back(fmt::format("forget {}", id));
    auto it = held_clips.find(id);
    // False means the clip wasn't held, so forgetting the same id again returns false.
    if (it == held_clips.end()) return false;
    held_clips.erase(it);
    return true;
}

void ClipServiceDouble::hold(std::string_view id, bool on) { calls.push_back(fmt::format("hold {} {}", id, on)); }

std::expected<ClipAddress, CommandError> ClipServiceDouble::link(std::string_view id) {
    calls.push_back(fmt::format("link {}", id));
    if (link_error) return take_error<ClipAddress>(link_error);
    if (unreleased.contains(id)) return std::unexpected(unknown_clip(id));
    return ClipAddress{fmt::format("/clip/{}", id), 1234};
}

FolderStats ClipServiceDouble::folder_stats() { return stats; }

std::optional<std::string> ClipServiceDouble::title_candidate() { return title; }

}  // namespace brindlet_model::testing
