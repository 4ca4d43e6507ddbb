// The host's model service as the track families reach it: the host state with its
// model, and the participants of the sessions, each with its facts outlet and the
// facts queued for it. Nobody may exchange the clipboard yet, and only the facts
// that are queued through it go out.
#pragma once

#include "brindlet_pipeline/model_service.hpp"

#include <brindlet_model/host/state.hpp>
#include <brindlet_model/record.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace brindlet_app_host {

/// The picture limits the settings screens show: the sizes a guest can get
/// (largest first), the most frames a second the source allows, whether the
/// picture is smaller than the encoder could take, and whether the shared screen
/// shows HDR.
struct PictureLimits {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
  std::uint32_t fps = 60;
  bool reduced = false;
  bool screen_hdr = false;
  bool operator==(const PictureLimits&) const = default;
};

class HostModelService final : public brindlet_pipeline::ModelService {
 public:
  /// One session's participant.
  struct Participant {
    /// The facts track's outlet, the facts waiting to go out and the count sent.
    brindlet_pipeline::OutletQueue facts;
  };

  /// A service over an empty host state.
  HostModelService() = default;
  /// A service over the host state the program's start built.
  explicit HostModelService(brindlet_model::HostState host) : host_(std::move(host)) {}

  /// The mutex guarding the host state and the participants (the model lock).
  std::mutex& mutex() override { return mutex_; }

  /// The host state with its model. Called with the mutex held.
  brindlet_model::HostState& host() { return host_; }

  /// The picture limits last published. Called with the mutex held.
  PictureLimits& picture_limits() { return picture_limits_; }

  /// The facts outlet of the session's participant, created with the participant when
  /// the session has none. Called with the mutex held.
  brindlet_pipeline::OutletQueue& facts_outlet(const brindlet_pipeline::SessionRights& rights) override;

  /// The facts family's close: the participant of `session`, when there is one, loses
  /// its facts outlet and its facts state (queued facts, the count sent) and stays a
  /// participant; without one nothing changes. Called with the mutex held.
  void close_facts(brindlet_pipeline::SessionId session, const brindlet_pipeline::TrackName& track) override;

  /// False: without the host's model no person has clipboard sharing granted.
  bool clipboard_allowed(std::string_view person_key) override;

  /// Sends every participant's queued facts through its outlet. Called with the mutex
  /// held.
  void flush() override;

  /// Queues a fact record for the session's participant; false (and dropped) when the
  /// session has no participant. Called with the mutex held.
  bool queue_fact(brindlet_pipeline::SessionId session, brindlet_model::ModelRecord record);

  /// The session's participant, or none. Called with the mutex held.
  const Participant* participant(brindlet_pipeline::SessionId session) const;

 private:
  std::mutex mutex_;
  brindlet_model::HostState host_;
  PictureLimits picture_limits_;
  std::map<std::uint64_t, Participant> participants_;
};

}  // namespace brindlet_app_host
