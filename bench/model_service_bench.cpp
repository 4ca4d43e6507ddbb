// The model service's flush: 10,000 Patch records queued by the Model for 100
// participants (100 changes of the `host` domain, each published to everyone) moved
// into their state slots and sent into outlets that only count, against the baseline
// of `ModelRecord::encode` of the same 10,000 records, which any sending must do at
// least. Making the changes is left out of both timings.
#include "brindlet_host/model_service.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

namespace bm = brindlet_model;
namespace bp = brindlet_pipeline;
using namespace brindlet_host;

constexpr int participants = 100;
constexpr int changes = 100;

class CountingSender final : public bp::RecordsSender {
 public:
  explicit CountingSender(std::uint64_t& bytes) : bytes_(bytes) {}
  std::expected<void, bp::OutletError> send(const bp::TrackRecord& record) override {
    bytes_ += record.body.size();
    return {};
  }

 private:
  std::uint64_t& bytes_;
};

std::uint64_t clock_us() { return 1; }

struct Setup {
  std::shared_ptr<ModelService> service;
  bm::BareProgram* program = nullptr;
  std::uint64_t bytes = 0;
  std::int64_t round = 0;

  Setup() {
    auto made = std::make_unique<bm::BareProgram>();
    program = made.get();
    bm::DomainSpec host;
    host.name = "host";
    host.version = 1;
    program->state.model.register_domain(std::move(host));
    service = std::make_shared<ModelService>(std::move(made), &clock_us);
    const auto state = *bp::TrackName::parse("model.state");
    for (int i = 0; i < participants; ++i) {
      const TrackSession session{SessionId{static_cast<std::uint64_t>(i)}, false, std::nullopt};
      {
        std::lock_guard lock(service->mutex());
        service->set_grant_override(session.session, bm::host::owner_grant());
      }
      (void)service->open(session, state,
                          bp::Outlet(std::unique_ptr<bp::RecordsSender>(std::make_unique<CountingSender>(bytes))));
      const bm::ModelRecord open = bm::ModelRecord::Open{"host", {""}, std::nullopt, std::nullopt, false};
      const auto wire = open.encode();
      (void)service->accept_records(session, state, bp::TrackRecord{wire.body, 1, wire.kind, 0});
    }
  }

  /// Queues one Patch per participant per change in the Model, unflushed.
  void make_changes() {
    for (int c = 0; c < changes; ++c, ++round) {
      bm::Map value;
      value.emplace("n", bm::Value(round));
      value.emplace("name", bm::Value(std::string("computer ") + std::to_string(round % 7)));
      program->state.model.set_value("host", bm::Value(std::move(value)));
    }
  }
};

void BM_Flush(benchmark::State& st) {
  Setup setup;
  std::size_t records = 0;
  for (auto _ : st) {
    st.PauseTiming();
    std::lock_guard lock(setup.service->mutex());
    setup.make_changes();
    records = setup.program->state.model.outbox().size();
    st.ResumeTiming();
    setup.service->flush();
  }
  st.counters["records"] = static_cast<double>(records);
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * records));
}
BENCHMARK(BM_Flush)->Unit(benchmark::kMicrosecond);

void BM_Baseline_Encode(benchmark::State& st) {
  Setup setup;
  std::size_t records = 0;
  std::uint64_t bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<bm::Outgoing> out;
    {
      std::lock_guard lock(setup.service->mutex());
      setup.make_changes();
      out = setup.program->state.model.take_outbox();
    }
    records = out.size();
    st.ResumeTiming();
    for (const bm::Outgoing& outgoing : out) {
      const auto encoded = outgoing.record.encode();
      bytes += encoded.body.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["records"] = static_cast<double>(records);
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * records));
}
BENCHMARK(BM_Baseline_Encode)->Unit(benchmark::kMicrosecond);

}  // namespace
