// A scripted clip service for tests: clips are kept in memory, every operation is
// recorded in `calls`, and each operation's next error can be set.
#pragma once

#include "brindlet_model/host/clip_service.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brindlet_model::testing {

class ClipServiceDouble : public ClipService {
public:
    /// Megabytes a size takes per second of length (width * height / `pixels_per_mb`).
    std::int64_t pixels_per_mb = 100000;
    /// Memory available for Rewind, in megabytes.
    std::int64_t memory_mb = 1 << 20;
    /// The length of the next clip `make` gives (ms); by default seconds * 1000.
    std::optional<std::int64_t> next_length_ms;
    std::optional<std::string> title;
    FolderStats stats;

    /// Errors the next call of each operation answers (then cleared).
    std::optional<CommandError> make_error, trim_error, save_error, link_error;

    /// Clips held, by id.
    std::map<std::string, MadeClip, std::less<>> held_clips;
    /// Clips `make` gave that are not released yet: `trim`, `save_file` and `link`
    /// answer "unknown_clip" for them, as the real service does.
    std::set<std::string, std::less<>> unreleased;
    /// Every call, in order ("make 30", "forget c1", ...).
    std::vector<std::string> calls;

    RewindEstimate estimate_rewind(Size size, std::int64_t length_s) override;
    std::expected<MadeClip, CommandError> make(std::int64_t seconds, std::int64_t now) override;
    void release(std::string_view id) override;
    std::expected<MadeClip, CommandError> trim(std::string_view id, std::int64_t from_ms, std::int64_t to_ms,
                                               std::int64_t now) override;
    std::expected<std::string, CommandError> save_file(std::string_view id) override;
    bool forget(std::string_view id) override;
    void hold(std::string_view id, bool on) override;
    std::expected<ClipAddress, CommandError> link(std::string_view id) override;
    FolderStats folder_stats() override;
    std::optional<std::string> title_candidate() override;

private:
    int next_id_ = 0;
};

}  // namespace brindlet_model::testing
