#pragma once
// Status objects: the track table's events told to the rest of the host as JSON
// objects (keys in byte order), sent as records to the status subscribers and
// handed to the session's event sink.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindlet_pipeline/outlet.hpp"
#include "brindlet_pipeline/track_table.hpp"

namespace brindlet_media_host {

/// A JSON object whose keys are kept, and written, in byte order.
using StatusObject = nlohmann::json;

/// Takes one JSON object per event of a session (the driver's events and the
/// status objects); the host writes each to its log as one event line.
using SessionEventSink = std::function<void(const StatusObject&)>;

/// The status object of one table event; none for a `SubscriberLost`.
std::optional<StatusObject> to_status(const brindlet_pipeline::TrackEvent& event);

/// The largest status text sent to subscribers, in bytes.
inline constexpr std::size_t status_record_max = 16384;

/// The record subscribers of status objects, and the failures of those that were
/// removed. Shared by every driver; each member is used under `mutex`.
struct StatusSubscribers {
  struct Subscriber {
    std::optional<std::uint64_t> number;
    std::string name;
    std::unique_ptr<brindlet_pipeline::RecordsSender> sender;
  };
  struct Failure {
    std::uint64_t key = 0;
    std::optional<std::uint64_t> number;
    std::string name;
    std::string error;
  };
  std::mutex mutex;
  std::map<std::uint64_t, Subscriber> subscribers;
  std::vector<Failure> failures;
};

struct MediaSettings;
struct TrackTable;

/// Delivers table events someone has already taken out of the table, whatever
/// `track_events` says: for each in order adds a holds-back mark to the budget,
/// sends its status text (stamped with `now_us`, kind 1, flags 0; texts over 16384
/// bytes are not sent) to every subscriber in key order — a subscriber whose send
/// fails with anything but a full queue is removed and its failure recorded — and
/// hands the object to `sink`. With no budget, no subscribers and no sink it does
/// nothing. For a host where one place drains the table and hands the events to
/// everyone who needs them; takes no lock of the table.
void deliver_track_events(std::span<const brindlet_pipeline::TrackEvent> events, const MediaSettings& settings,
                          const SessionEventSink& sink, brindlet_pipeline::MediaClock now_us);

/// Delivers the table's pending events (all sessions'), when `track_events` is on:
/// polls the table and takes its events in one step, then hands them to
/// `deliver_track_events`. Whoever drains first delivers: a host that drains the
/// table elsewhere leaves `track_events` off and delivers what it drained.
void publish_track_events(TrackTable& table, const MediaSettings& settings, const SessionEventSink& sink,
                          brindlet_pipeline::MediaClock now_us);

}  // namespace brindlet_media_host
