// The encoder probe the run starts once it serves, when the start found no
// stored probe results for this computer: a thread of its own ("encoder-probe")
// that finds out which encoders there are and how fast they encode, keeps the
// results in `encoders.json`, and puts its encoder choice into the picture plan.
// Until then the host streams with the fallback choice the start made.
#pragma once

#include "brindlet_app_host/program/picture_plan.hpp"

#include <brindlet_enc_vt/encoders.hpp>
#include <brindlet_reports/report.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace brindlet_app_host::run {

/// What the probe thread works on. It holds these for as long as it runs, which
/// may be longer than the run.
struct EncoderProbeInputs {
  /// The program's picture plan: read for the wished size, written once with the
  /// choice.
  std::shared_ptr<PlanCell> plan;
  /// Where `encoders.json` is kept.
  std::filesystem::path data_folder;
  /// The probe up to its choice; the encoders' own probe unless a test gives one.
  std::function<brindlet_enc_vt::encoders::ProbeResult(const brindlet_enc_vt::encoders::ProbeContext&)> probe =
      brindlet_enc_vt::encoders::probe;
  /// Called on the probe thread after the choice changed the plan, so the
  /// program brings its picture facts and the video family in line with it;
  /// must not block (hand the work to the program's own thread).
  std::function<void()> plan_changed;
};

/// The probe's summary as the reports' encoder record; an attempt without a
/// codec (a backend's own line) carries the codec word "any".
brindlet_reports::Encoder encoder_record(const brindlet_enc_vt::encoders::EncoderSummary& summary);

/// The problem reports the probe uses: its choice goes into the reports'
/// process-wide encoder slot, which every later host report carries, and the
/// report it asks for is filed (nothing while reports are not set up or are off).
class FiledProbeReports final : public brindlet_enc_vt::encoders::ProbeReports {
 public:
  bool silenced() const override { return false; }
  void set_encoder_summary(brindlet_enc_vt::encoders::EncoderSummary summary) override;
  void new_report(std::string_view kind, std::string_view cause) override;
};

/// Whether the plan still waits for the probe (read under the plan's read lock).
bool probe_due(PlanCell& plan);

/// The probe thread's body: runs `inputs.probe` for the plan's source size
/// (logging on the target "encoders", reporting through `FiledProbeReports`), then, under the plan's write lock, puts the
/// choice into the plan; when that changed the plan, calls `plan_changed`.
void run_encoder_probe(const EncoderProbeInputs& inputs);

/// Starts a thread: `job` runs on it unjoined; throws `std::system_error` when
/// no thread can be started.
using ThreadStarter = std::function<void(std::function<void()> job)>;

/// A detached `std::thread`.
void start_detached(std::function<void()> job);

/// What `start_encoder_probe` did.
enum class ProbeStart { not_due, started, not_started };

/// When the plan still waits for the probe, starts `run_encoder_probe` on a
/// thread named "encoder-probe" through `start`, unjoined. A thread that cannot
/// be started is logged at warn on the target "encoders" as "the encoder probe
/// did not start: {}" with the error, through `warn` when given; the host goes on
/// with the fallback choice.
ProbeStart start_encoder_probe(EncoderProbeInputs inputs, const ThreadStarter& start = start_detached,
                               const std::function<void(const std::string&)>& warn = {});

}  // namespace brindlet_app_host::run
