// What the track pipeline needs of the host's model service: the participants' facts
// outlets, the clipboard allowance, and the flush of queued records. The model
// service owns its participants and their records outlets (as `OutletQueue`s); every
// operation below runs with its mutex held, taken after the track table's mutex when
// both are needed and never the other way round.
#pragma once

#include <mutex>
#include <string_view>

#include "brindlet_pipeline/outlet.hpp"
#include "brindlet_pipeline/track_info.hpp"
#include "brindlet_pipeline/track_name.hpp"

namespace brindlet_pipeline {

class ModelService {
 public:
  virtual ~ModelService() = default;

  /// The mutex that guards the model and its participants.
  [[nodiscard]] virtual std::mutex& mutex() = 0;

  /// The facts outlet of the session's participant, which is created when new (the
  /// participant is found by `rights.session`). Called with the mutex held.
  [[nodiscard]] virtual OutletQueue& facts_outlet(const SessionRights& rights) = 0;

  /// Ends the participant's facts track (the facts family's close). Called with the
  /// mutex held; closing what is not open does nothing.
  virtual void close_facts(SessionId session, const TrackName& track) = 0;

  /// Whether the host's clipboard sharing is on and the person's row in the host's
  /// model lets the person exchange the clipboard. Called with the mutex held.
  [[nodiscard]] virtual bool clipboard_allowed(std::string_view person_key) = 0;

  /// Moves the model's queued records into the participants' outlet queues and sends
  /// them. Called with the mutex held.
  virtual void flush() = 0;
};

}  // namespace brindlet_pipeline
