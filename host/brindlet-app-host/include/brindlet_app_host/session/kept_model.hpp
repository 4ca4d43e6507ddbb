// The host model's part that viewer sessions change, kept in memory until the
// host model service carries grants, people and the owner's inbox itself: the
// grants by session, the `people` rows, and the moments told to the owner's
// inbox (also logged, target "session").
#pragma once

#include "brindlet_app_host/session/session_model.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace brindlet_app_host::session {

/// One moment told to the owner's inbox.
struct Moment {
  /// "person.joined" or "person.left".
  std::string name;
  std::int64_t at_ms = 0;
  std::string id;
  std::string person_name;
  bool operator==(const Moment&) const = default;
};

class KeptModel final : public SessionModel {
 public:
  /// `scope`: reads the hosting scope (from the gate's configuration).
  explicit KeptModel(std::function<brindlet_model::Scope()> scope) : scope_(std::move(scope)) {}

  brindlet_model::Scope scope() const override;
  void set_grant(brindlet_pipeline::SessionId session, const ParticipantGrant& grant) override;
  void remove_grant(brindlet_pipeline::SessionId session) override;
  std::optional<PersonRow> person(const std::string& id) const override;
  void arrive(const PersonRow& row) override;
  void leave(const std::string& id, std::int64_t now_ms) override;
  void restore_clipboard_switch(const std::string& id, bool on) override;
  /// False: this model keeps no settings, so clipboard sharing is never on.
  bool clipboard_allowed(const std::string& id) override;

  /// The moments told so far, oldest first.
  std::vector<Moment> moments() const;
  std::optional<ParticipantGrant> grant(brindlet_pipeline::SessionId session) const;

 private:
  std::function<brindlet_model::Scope()> scope_;
  mutable std::mutex mutex_;
  std::map<brindlet_pipeline::SessionId, ParticipantGrant> grants_;
  std::map<std::string, PersonRow> people_;
  std::vector<Moment> moments_;
};

}  // namespace brindlet_app_host::session
