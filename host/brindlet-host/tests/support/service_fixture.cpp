/*
 * Builds a ModelService over a test program and lets tests talk to it as a client would. Records
 * are encoded, passed in through accept_records, and whatever the service sends back is decoded
 * into a SentLog the test shares with the outlet. Domains are registered before the service takes
 * the program over, and grants are set before tracks are opened. Log lines are caught by replacing
 * the named spdlog loggers for the life of a LogCapture.
 */
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace brindlet_host::testing {

namespace bm = brindlet_model;
namespace bp = brindlet_pipeline;

std::expected<void, bp::OutletError> KeepingSender::send(const bp::TrackRecord& record) {
  // Counted before the mode is looked at, so refused attempts show in `sends` but not in
  // `records`.
  ++log_->sends;
  if (log_->mode == SentLog::Mode::full) return std::unexpected(bp::OutletError::queue_full());
  if (log_->mode == SentLog::Mode::peer_gone) return std::unexpected(bp::OutletError::peer_gone());
  auto decoded = bm::ModelRecord::decode(record.kind, record.body);
  // A record that does not decode is left out, yet the send still succeeds; compare `sends` with
  // the size of `records` to notice one.
  if (decoded) log_->records.push_back(std::move(*decoded));
  return {};
}

bp::Outlet records_outlet(std::shared_ptr<SentLog>& log) {
  // Points the caller's variable at a new log, which the sender then shares.
  log = std::make_shared<SentLog>();
  return bp::Outlet(std::unique_ptr<bp::RecordsSender>(std::make_unique<KeepingSender>(log)));
}

namespace {

class NoVideo final : public bp::VideoSender {
 public:
  std::expected<void, bp::OutletError> send(const bp::RingItem&, std::uint32_t) override { return {}; }
};

std::uint64_t fixed_clock() { return 1000; }

}  // namespace

bp::Outlet video_outlet() { return bp::Outlet(std::unique_ptr<bp::VideoSender>(std::make_unique<NoVideo>())); }

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> take() {
    // The base sink holds this same mutex while it calls sink_it_, so sink_it_ must not lock it
    // again.
    std::lock_guard lock(mutex_);
    return std::exchange(lines, {});
  }

 private:
  std::vector<std::string> lines;

  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Uses the raw message without the formatter, so lines have no time or level and can be
    // compared exactly.
    lines.push_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                    std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  for (const char* target : {"model", "host", "brindlet_host::social"}) {
    // Registering a name that already exists throws, so the old logger goes first. The newest
    // capture therefore takes over these targets.
    spdlog::drop(target);
    spdlog::register_logger(std::make_shared<spdlog::logger>(target, sink_));
  }
}

LogCapture::~LogCapture() {
  for (const char* target : {"model", "host", "brindlet_host::social"}) spdlog::drop(target);
}

std::vector<std::string> LogCapture::take() { return sink_->take(); }

bm::DomainSpec host_domain() {
  bm::DomainSpec spec = bm::testing::host_spec();
  spec.commands.push_back({"computer.report", false, std::nullopt});
  spec.commands.push_back({"watching.set", false, std::nullopt});
  return spec;
}

bm::DomainSpec social_domain() {
  bm::DomainSpec spec;
  spec.name = "social";
  spec.version = 1;
  spec.commands = {{"friend.add", false, std::nullopt}, {"session.join", false, std::nullopt}};
  return spec;
}

bm::Grant everything(std::string person) {
  return bm::testing::grant_of(std::move(person), {{"host", {""}}}, {"*"}, {"*"}, {"*"});
}

WireRecord wire(const bm::ModelRecord& record) {
  auto encoded = record.encode();
  return WireRecord{encoded.kind, std::move(encoded.body)};
}

bp::TrackName track(std::string_view text) { return *bp::TrackName::parse(text); }

Service::Service() {
  auto made = std::make_unique<bm::testing::TestProgram>();
  // Kept before the move below, after which the service owns the program.
  program = made.get();
  program->state.model.register_domain(host_domain());
  program->state.model.register_domain(bm::testing::device_spec());
  program->state.model.register_domain(social_domain());
  service = std::make_shared<ModelService>(std::move(made), &fixed_clock);
}

TrackSession Service::owner(std::uint64_t key) {
  std::lock_guard lock(service->mutex());
  service->set_grant_override(SessionId{key}, everything());
  return TrackSession{SessionId{key}, false, std::nullopt};
}

std::shared_ptr<SentLog> Service::open(const TrackSession& session, std::string_view name) {
  std::shared_ptr<SentLog> log;
  auto opened = service->open(session, track(name), records_outlet(log));
  EXPECT_TRUE(opened.has_value()) << name;
  // The log is returned even when opening was refused; the failed expectation does not stop the
  // test.
  return log;
}

std::expected<void, bp::Refusal> Service::send(const TrackSession& session, std::string_view name,
                                               const bm::ModelRecord& record) {
  const WireRecord w = wire(record);
  return service->accept_records(session, track(name), w.view());
}

void Service::set_n(std::int64_t n) {
  std::lock_guard lock(service->mutex());
  // Starts from an empty map, so keys from earlier calls do not linger.
  program->extra = bm::Map{};
  program->extra.insert_or_assign("n", bm::Value(n));
  program->refresh_model();
  service->flush();
}

std::string kinds(const SentLog& log) {
  static constexpr const char* names[] = {"Domains", "Snapshot", "Patch",   "Moment", "Open",
                                          "Close",   "Ack",      "Command", "Answer", "Fact"};
  std::string out;
  for (const bm::ModelRecord& record : log.records) {
    if (!out.empty()) out += " ";
    // The names follow the order of the record variant's alternatives and must change along with
    // it.
    out += names[record.variant().index()];
  }
  return out;
}

}  // namespace brindlet_host::testing
