// What viewer sessions change in the host's model service: the `people` rows of
// its host state, the moments told to the owner's inbox (`person.joined`,
// `person.left`) and the participants' grants. Each call takes the service's
// mutex, makes its change, rebuilds the host tree and flushes the service before
// it lets go.
#pragma once

#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/session/session_model.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace brindlet_app_host::session {

class ServiceModel final : public SessionModel {
 public:
  /// `scope` reads the hosting scope (the gate's, which decides joins); it is
  /// called without the service's mutex.
  ServiceModel(std::shared_ptr<HostModelService> service, std::function<brindlet_model::Scope()> scope);

  brindlet_model::Scope scope() const override;
  void set_grant(brindlet_pipeline::SessionId session, const ParticipantGrant& grant) override;
  void remove_grant(brindlet_pipeline::SessionId session) override;
  std::optional<PersonRow> person(const std::string& id) const override;
  /// Replaces the row with the same id or appends it, drops the person's kept
  /// session entry (and with the new row any ask the old one held), raises the view
  /// link's viewer count for one who came by link while a link exists, and
  /// tells the owner `person.joined` {id, name, came_by} at the arrival time.
  void arrive(const PersonRow& row) override;
  /// The model's own leaving: the row and kept session entry go, the view link's count
  /// drops for a link visitor, and the owner is told `person.left` (why "left").
  void leave(const std::string& id, std::int64_t now_ms) override;
  /// The row's clipboard flag, then `PersonRights` queued for the program.
  void restore_clipboard_switch(const std::string& id, bool on) override;
  /// The model service's answer for the person, under its mutex; the service
  /// flushes before the mutex is released.
  bool clipboard_allowed(const std::string& id) override;

  /// The session's grant, if it has one.
  std::optional<ParticipantGrant> grant(brindlet_pipeline::SessionId session) const;

 private:
  std::shared_ptr<HostModelService> service_;
  std::function<brindlet_model::Scope()> scope_;
  /// Guarded by the service's mutex.
  std::map<brindlet_pipeline::SessionId, ParticipantGrant> grants_;
};

}  // namespace brindlet_app_host::session
