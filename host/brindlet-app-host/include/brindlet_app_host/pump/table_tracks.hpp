// The pump's view of the program's track table: each operation takes the table's
// mutex for its own span and releases it before returning.
#pragma once

#include "brindlet_app_host/pump/context.hpp"

#include <brindlet_pipeline/track_table.hpp>

#include <mutex>
#include <string_view>

namespace brindlet_app_host::pump {

/// Whether a subscription of `track` sends the picture to its session: a `video`
/// track with a variant other than `picture` (a bare `video` does not count).
bool receives_picture(std::string_view track) noexcept;

class TableTracks final : public TrackPort {
 public:
  /// `mutex` guards `table`; both outlive this object.
  TableTracks(std::mutex& mutex, brindlet_pipeline::Tracks& table) : mutex_(mutex), table_(table) {}

  std::vector<brindlet_pipeline::TrackEvent> poll_events() override;
  bool any_receiving(std::span<const std::uint64_t> sessions) override;
  void maintain(std::string_view family) override;
  bool knows(std::uint64_t session) override;
  std::expected<void, std::string> subscribe(std::uint64_t session, std::string_view track) override;

 private:
  std::mutex& mutex_;
  brindlet_pipeline::Tracks& table_;
};

}  // namespace brindlet_app_host::pump
