/*
 * Runs the encoder probe away from the caller and installs its choice in the shared picture plan.
 * start_encoder_probe first checks that a probe is pending, then hands run_encoder_probe to the
 * given starter as a job. While it runs, the probe reads the wished size from the plan and reports
 * through FiledProbeReports; its result goes in under the plan's exclusive lock.
 */
#include "brindlet_app_host/run/encoder_probe.hpp"

#include <brindlet_pipeline/thread_name.hpp>

#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/program/encoder_plan.hpp"

#include <brindlet_reports/filing.hpp>
#include <fmt/format.h>
#include <pthread.h>

#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

namespace brindlet_app_host::run {

namespace enc = brindlet_enc_vt::encoders;

brindlet_reports::Encoder encoder_record(const enc::EncoderSummary& summary) {
  brindlet_reports::Encoder record{summary.chosen, summary.why, {}};
  for (const auto& a : summary.tried) record.tried.push_back({a.backend, a.codec.value_or("any"), a.result});
  return record;
}

void FiledProbeReports::set_encoder_summary(enc::EncoderSummary summary) {
  brindlet_reports::set_encoder_facts(encoder_record(summary));
}

void FiledProbeReports::new_report(std::string_view kind, std::string_view cause) {
  brindlet_reports::ReportDraft draft;
  draft.kind = std::string(kind);
  draft.reason = brindlet_reports::clean_word(cause);
  // A report that cannot be filed leaves only a debug line, so the probe itself goes on.
  if (auto filed = brindlet_reports::new_report(std::move(draft)); !filed) {
    log::debug("reports", filed.error().message());
  }
}

bool probe_due(PlanCell& plan) {
  std::shared_lock lock(plan.mutex);
  return plan.plan.probe_pending;
}

void run_encoder_probe(const EncoderProbeInputs& inputs) {
  FiledProbeReports reports;
  enc::ProbeContext context;
  context.data_dir = inputs.data_folder;
  context.reports = &reports;
  // The size is read when the probe asks for it, so a plan that changed since the start is seen.
  context.wished_size = [plan = inputs.plan] {
    std::shared_lock lock(plan->mutex);
    return enc::Size{plan->plan.tiers.source_width, plan->plan.tiers.source_height};
  };
  context.log = [](std::string_view level, std::string_view text) {
    if (level == "warn") {
      log::warn("encoders", text);
    } else {
      log::info("encoders", text);
    }
  };
  // No plan lock may be held across this call: wished_size locks the same mutex, and a
  // std::shared_mutex must not be locked twice by one thread.
  const auto result = inputs.probe(context);
  bool changed = false;
  {
    std::unique_lock lock(inputs.plan->mutex);
    const PicturePlan before = inputs.plan->plan;
    install_choice(inputs.plan->plan, result.choice);
    changed = !(inputs.plan->plan == before);
  }
  // Called after the lock is released, so the callback can lock the plan itself; an equal plan
  // tells nobody.
  if (changed && inputs.plan_changed) inputs.plan_changed();
}

void start_detached(std::function<void()> job) { std::thread(std::move(job)).detach(); }

ProbeStart start_encoder_probe(EncoderProbeInputs inputs, const ThreadStarter& start,
                               const std::function<void(const std::string&)>& warn) {
  if (!inputs.plan || !probe_due(*inputs.plan)) return ProbeStart::not_due;
  try {
    // The job owns the inputs because a detached thread outlives this call. They are moved from
    // here on, so the catch below must not read them.
    start([inputs = std::move(inputs)] {
      brindlet_pipeline::name_this_thread("encoder-probe");
      run_encoder_probe(inputs);
    });
  } catch (const std::system_error& e) {
    const auto text = fmt::format("the encoder probe did not start: {}", e.what());
    if (warn) {
      warn(text);
    } else {
      log::warn("encoders", text);
    }
    return ProbeStart::not_started;
  }
  return ProbeStart::started;
}

}  // namespace brindlet_app_host::run
