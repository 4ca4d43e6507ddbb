#include "brindlet_app_host/program.hpp"

#include "brindlet_app_host/files.hpp"
#include "brindlet_app_host/instance.hpp"
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/program/start_parts.hpp"
#include "brindlet_admission/base64url.hpp"

#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <unistd.h>

namespace brindlet_app_host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "brindlet_app_host::program";

std::int64_t wall_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

// Holds the place of the program object until the host program is built.
class StandInProgram final : public Program,
                             public std::enable_shared_from_this<StandInProgram> {
 public:
  StandInProgram(const HostOptions& options, std::shared_ptr<platform::HostPlatform> platform, std::string instance,
                 StartParts parts)
      : options_(options),
        platform_(std::move(platform)),
        instance_(std::move(instance)),
        state_(std::make_shared<restart::RestartState>()),
        parts_(std::move(parts)) {}

  const fs::path& data_folder() const override { return options_.data_folder; }
  const std::string& instance() const override { return instance_; }
  std::shared_ptr<restart::RestartState> restart_state() const override { return state_; }

  void run(boost::asio::io_context& io,
           std::function<void(std::expected<RunOutcome, std::string>)> done) override {
    signals_ = std::make_unique<boost::asio::signal_set>(io, SIGTERM, SIGINT, SIGHUP);
    instance::LaunchFile launch;
    launch.instance = instance_;
    launch.pid = static_cast<std::uint32_t>(::getpid());
    launch.url = fmt::format("https://127.0.0.1:{}/msp", options_.wt_port);
    launch.native = fmt::format("127.0.0.1:{}", options_.native_port);
    // No door is open yet, so there is no certificate to name.
    launch.started_at = wall_ms_now();
    {
      // The gate's key: the shell proves with it that it could read this file.
      std::lock_guard lock(parts_.gate->mutex);
      launch.secret = brindlet_admission::base64url_encode(parts_.gate->gate.gate_key());
    }
    if (auto r = instance::write_launch_file(launch, options_.data_folder); !r) {
      done(std::unexpected("launch file: " + r.error().message()));
      return;
    }
    log::info(log_target,
              "the host program is not part of this build: this host holds its lock and "
              "launch file until it is stopped");
    auto self = shared_from_this();
    signals_->async_wait([self, done = std::move(done)](const boost::system::error_code& ec,
                                                        int sig) {
      std::error_code ignored;
      fs::remove(self->options_.data_folder / "shell.launch", ignored);
      if (ec) {
        done(std::unexpected(ec.message()));
        return;
      }
      RunOutcome outcome = sig == SIGHUP ? RunOutcome::restart : RunOutcome::stop;
      if (outcome != RunOutcome::restart) {
        // No stale record may outlive a run that did not restart.
        fs::remove(self->options_.data_folder / "restart.json", ignored);
      } else {
        restart::write_record(
            restart::RestartSource{self->options_.data_folder, self->instance_, self->state_});
      }
      done(outcome);
    });
  }

 private:
  HostOptions options_;
  std::shared_ptr<platform::HostPlatform> platform_;
  std::string instance_;
  std::shared_ptr<restart::RestartState> state_;
  StartParts parts_;
  std::unique_ptr<boost::asio::signal_set> signals_;
};

}  // namespace

std::string_view run_outcome_name(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::stop: return "Stop";
    case RunOutcome::restart: return "Restart";
    case RunOutcome::update: return "Update";
  }
  return "Stop";
}

std::expected<std::shared_ptr<Program>, std::string> start_program(
    const HostOptions& options, std::shared_ptr<platform::HostPlatform> platform) {
  const auto started = std::chrono::steady_clock::now();
  if (auto r = files::ensure_private_dir(options.data_folder); !r) {
    return std::unexpected(r.error());
  }
  auto outcome = restart::take_record(options.data_folder, restart::clocks_now());
  if (const auto* rejection = std::get_if<restart::Rejection>(&outcome)) {
    log::info("host", fmt::format("a restart record was not honoured: {}", rejection->text()));
  } else if (const auto* honoured = std::get_if<restart::Honoured>(&outcome)) {
    const auto scope_name = honoured->scope == restart::Scope::Off       ? "Off"
                            : honoured->scope == restart::Scope::OnlyMe ? "OnlyMe"
                                                                        : "Everyone";
    log::info("host", fmt::format("returning from a restart of {}: scope {}, view link {}", honoured->instance,
                                  scope_name, honoured->link ? "kept" : "none"));
  }
  std::string instance = instance::new_instance_id(16);
  auto parts = build_start_parts(options, *platform, instance, started);
  if (!parts) return std::unexpected(parts.error());
  auto program = std::make_shared<StandInProgram>(options, std::move(platform), std::move(instance), std::move(*parts));
  if (const auto* honoured = std::get_if<restart::Honoured>(&outcome)) {
    std::lock_guard lock(program->restart_state()->mutex);
    program->restart_state()->scope = honoured->scope;
    program->restart_state()->link = honoured->link;
  }
  return program;
}

}  // namespace brindlet_app_host
