// A model service over the model tests' program fixture, with outlets that count and
// keep what they are sent (and can refuse it), and a capture of the service's
// warnings under the host log's targets.
#pragma once

#include "brindlet_host/model_service.hpp"
#include "support/scenario.hpp"

#include <memory>
#include <string>
#include <vector>

namespace brindlet_host::testing {

/// What one outlet was sent, and how it answers the next send.
struct SentLog {
  enum class Mode { accept, full, peer_gone };
  Mode mode = Mode::accept;
  std::vector<brindlet_model::ModelRecord> records;
  std::uint64_t sends = 0;
};

/// A records sender that keeps every record it accepts, decoded again.
class KeepingSender final : public brindlet_pipeline::RecordsSender {
 public:
  explicit KeepingSender(std::shared_ptr<SentLog> log) : log_(std::move(log)) {}
  std::expected<void, brindlet_pipeline::OutletError> send(const brindlet_pipeline::TrackRecord& record) override;

 private:
  std::shared_ptr<SentLog> log_;
};

/// A records outlet over a fresh log, which it also hands back.
brindlet_pipeline::Outlet records_outlet(std::shared_ptr<SentLog>& log);
/// A video outlet, for the refusals of the model's families.
brindlet_pipeline::Outlet video_outlet();

/// Lines the service logged, "<target>: <message>", for as long as it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  [[nodiscard]] std::vector<std::string> take();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

/// The `host` test domain with the program's own commands declared as well
/// ("computer.report", "watching.set").
brindlet_model::DomainSpec host_domain();
/// A `social` domain declaring "friend.add" and "session.join".
brindlet_model::DomainSpec social_domain();

/// A grant for `person` allowing every command, fact and moment and the whole `host`
/// domain.
brindlet_model::Grant everything(std::string person = "owner");

/// A model record as a client sends it.
struct WireRecord {
  std::uint8_t kind = 0;
  brindlet_model::Bytes body;
  [[nodiscard]] brindlet_pipeline::TrackRecord view() const { return {body, 1, kind, 0}; }
};
WireRecord wire(const brindlet_model::ModelRecord& record);

brindlet_pipeline::TrackName track(std::string_view text);

/// A service over a `TestProgram` with `host_domain()`, `device_spec()` and
/// `social_domain()` registered, stamping records with a fixed clock.
struct Service {
  Service();
  brindlet_model::testing::TestProgram* program = nullptr;  ///< owned by `service`
  std::shared_ptr<ModelService> service;
  LogCapture logs;

  /// An owner's-side session (not a guest) with `everything()` as its grant.
  TrackSession owner(std::uint64_t key);
  /// Opens a track with a records outlet; its log.
  std::shared_ptr<SentLog> open(const TrackSession& session, std::string_view name);
  /// Sends one record on a track.
  std::expected<void, brindlet_pipeline::Refusal> send(const TrackSession& session, std::string_view name,
                                                       const brindlet_model::ModelRecord& record);
  /// Renders the `host` domain with {"n": n}, under the mutex, and flushes.
  void set_n(std::int64_t n);
};

/// The kinds of a log's records, e.g. "Domains Snapshot Answer".
std::string kinds(const SentLog& log);

}  // namespace brindlet_host::testing
