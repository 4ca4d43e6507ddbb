/*
 * Joins a host as its owner, using the launch file, then sends model commands and pairs each
 * answer with its command by id. Nothing runs in the background: turn() does the connection's
 * pending work and files answers in answers_, and keep() repeats it for a span. join() and
 * command() loop over keep() until what they wait for arrives, the connection closes or their
 * limit passes.
 */
#include "owner_side.hpp"

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/shell_proof.hpp"
#include "support/view_client.hpp"

namespace brindlet_bench {

namespace ts = brindlet_app_host::test_support;
namespace bm = brindlet_model;
using SteadyClock = std::chrono::steady_clock;

// Constructor and destructor are defined here because the header only declares ViewClient, and
// unique_ptr needs the complete type to delete it.
OwnerSide::OwnerSide() = default;
OwnerSide::~OwnerSide() = default;

std::expected<std::unique_ptr<OwnerSide>, std::string> OwnerSide::join(const std::filesystem::path& launch_file,
                                                                       std::chrono::milliseconds limit) {
  nlohmann::json launch;
  try {
    std::ifstream in(launch_file);
    // A file that did not open reads as empty, which parse rejects by throwing, so that case also
    // returns an error.
    launch = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    return std::unexpected(launch_file.string() + ": " + e.what());
  }
  if (!launch.contains("native") || !launch.contains("native_cert_sha256") || !launch.contains("secret"))
    return std::unexpected(launch_file.string() + ": no native door in the launch file");
  const auto native = launch.at("native").get<std::string>();
  // The last colon marks the port, so "[::1]:4433" yields 4433.
  const auto colon = native.rfind(':');
  if (colon == std::string::npos) return std::unexpected("a native door without a port: " + native);

  ts::ViewOptions options;
  options.port = static_cast<std::uint16_t>(std::stoi(native.substr(colon + 1)));
  options.pin = launch.at("native_cert_sha256").get<std::string>();
  // A nonce of its own: the link tool that ran before used another, and the
  // host refuses one it has seen.
  options.auth.value = ts::shell_auth(launch, 41);
  options.track.clear();
  options.records = {"model.state", "model.commands"};
  options.name = "owner";
  options.report_every.reset();

  std::unique_ptr<OwnerSide> owner(new OwnerSide());
  owner->client_ = std::make_unique<ts::ViewClient>(owner->io_, std::move(options));
  const auto end = SteadyClock::now() + limit;
  while (!owner->client_->records_configs().contains("model.commands")) {
    if (owner->client_->closed()) {
      const std::string reason = owner->client_->closed()->reason;
      return std::unexpected("the host refused the owner" + (reason.empty() ? std::string() : ": " + reason));
    }
    if (SteadyClock::now() >= end) return std::unexpected("the host did not open its model commands to the owner");
    owner->keep(std::chrono::milliseconds(20));
  }
  return owner;
}

void OwnerSide::turn() {
  // Running out of work leaves the context stopped, and poll() would then run nothing until
  // restarted.
  io_.restart();
  io_.poll();
  client_->step();
  while (auto r = client_->take_record()) {
    auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
    if (!decoded) continue;
    if (const auto* answer = decoded->get_if<bm::ModelRecord::Answer>()) answers_.insert_or_assign(answer->id, *answer);
  }
}

bool OwnerSide::keep(std::chrono::milliseconds length) {
  const auto end = SteadyClock::now() + length;
  for (;;) {
    turn();
    // Checked after a turn, so even a zero length does one pass.
    if (client_->closed()) return false;
    const auto now = SteadyClock::now();
    if (now >= end) return true;
    // Sleeps while the connection has nothing to do, woken by its socket or
    // its timers; out of work altogether the context returns at once.
    io_.restart();
    const auto wait = std::min<SteadyClock::duration>(end - now, std::chrono::milliseconds(10));
    // Zero with a stopped context means no work was left, not that the wait elapsed; sleeping
    // keeps the loop from spinning.
    if (io_.run_one_for(wait) == 0 && io_.stopped()) std::this_thread::sleep_for(wait);
  }
}

std::expected<bm::Value, std::string> OwnerSide::command(const std::string& name, bm::Value args,
                                                         std::chrono::milliseconds limit) {
  const std::uint64_t id = next_id_++;
  if (!client_->send_model("model.commands", bm::ModelRecord::Command{id, name, std::move(args), {}}))
    return std::unexpected("could not send " + name);
  const auto end = SteadyClock::now() + limit;
  for (;;) {
    // Looked up before the closed and deadline checks, so an answer filed during the last keep()
    // still counts.
    if (auto it = answers_.find(id); it != answers_.end()) {
      const auto answer = std::move(it->second);
      answers_.erase(it);
      if (!answer.result) return std::unexpected(answer.result.error().code);
      return *answer.result;
    }
    if (client_->closed()) return std::unexpected("closed");
    if (SteadyClock::now() >= end) return std::unexpected("no answer");
    keep(std::chrono::milliseconds(20));
  }
}

}  // namespace brindlet_bench
