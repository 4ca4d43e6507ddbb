// The acceptor's decision for one join against the gate's alone: the same gate
// double (it answers the shell's admission, copying the record as a gate does)
// asked directly, and through `Acceptor::accept` with everything the acceptor
// adds: the peer's class and text, the admissions map, the new session in the
// track table and its confirmation, the pending admission and the Admitted
// answer. Throughput of joins; the sessions are cleared out of the table every
// 512 joins with the timer stopped, as their session tasks would take them.
// `BM_AcceptWithExpiryTimer` adds what the host adds: the expiry timer on its
// executor.
#include <benchmark/benchmark.h>

#include "brindlet_app_host/session/acceptor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

namespace {

namespace bp = brindlet_pipeline;
namespace ba = brindlet_admission;
namespace bs = brindlet_app_host::session;

class GateDouble final : public bs::AdmissionGate {
 public:
  GateDouble() {
    ba::Admission a;
    a.grant = {ba::Grant::Standing::full, 0};
    a.level = ba::Level::MouseAndKeys;
    a.device.kind = ba::DeviceStanding::Kind::owner;
    a.kind = ba::ShellKind{"instance-0123456789"};
    result_ = {a, "visit-AAAAAAAAAAA", "secret-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", "owner", false};
  }
  bs::GateAnswer admit(const brindlet_msp::Auth&, const ba::PeerFacts&, std::int64_t) override { return result_; }
  void forget_visit(const std::string&) override {}

 private:
  ba::AdmissionResult result_;
};

struct JoinParts {
  boost::asio::ip::udp::endpoint peer{boost::asio::ip::make_address("192.168.1.20"), 50123};
  brindlet_msp::Hello hello;
  brindlet_msp::Caps caps;
  std::optional<std::string> identity = std::string(64, 'a');
  std::optional<std::string> none;
  brindlet_msp_quic::JoinRequest request() const {
    return brindlet_msp_quic::JoinRequest{peer, hello, caps, identity, none, none, false, false, true};
  }
};

constexpr int batch = 512;

void BM_GateDoubleAlone(benchmark::State& state) {
  GateDouble gate;
  JoinParts join;
  const ba::PeerFacts peer{"192.168.1.20:50123", std::nullopt, join.identity, false,
                           ba::AddressClass::local_network};
  for (auto _ : state) {
    auto answer = gate.admit(join.hello.auth, peer, 1'700'000'000'000);
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GateDoubleAlone);

// Joins admitted one after another through `parts`; between batches, with the
// timer stopped, the sessions are taken and dropped and `between` runs.
template <class Between>
void run_joins(benchmark::State& state, bs::AcceptorParts parts, Between between) {
  auto table = parts.table;
  auto acceptor = bs::Acceptor::make(std::move(parts));
  acceptor->set_gate(std::make_shared<GateDouble>());
  JoinParts join;
  const auto request = join.request();
  std::vector<std::uint16_t> numbers;
  numbers.reserve(batch);
  for (auto _ : state) {
    auto outcome = acceptor->accept(request);
    numbers.push_back(std::get<brindlet_msp_quic::Admitted>(outcome).session_number);
    benchmark::DoNotOptimize(outcome);
    if (numbers.size() == batch) {
      state.PauseTiming();
      for (const auto n : numbers) {
        (void)acceptor->take_pending(bp::SessionId{n});
        table->with([&](bp::Tracks& t) { t.drop_session(bp::SessionId{n}, bp::EndReason::ClientQuit); });
      }
      table->with([](bp::Tracks& t) { (void)t.drain_events(); });
      numbers.clear();
      between();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

bs::AcceptorParts table_parts() {
  bs::AcceptorParts parts;
  parts.table = std::make_shared<brindlet_media_host::TrackTable>(std::make_shared<bp::TrackGate>());
  return parts;
}

void BM_Accept(benchmark::State& state) {
  run_joins(state, table_parts(), [] {});
}
BENCHMARK(BM_Accept);

// As the host runs it: with an executor, so that every admission also sees to
// the timer that expires it. The executor's ready work runs between batches.
void BM_AcceptWithExpiryTimer(benchmark::State& state) {
  boost::asio::io_context io;
  auto parts = table_parts();
  parts.executor = io.get_executor();
  run_joins(state, std::move(parts), [&] { io.poll(); });
}
BENCHMARK(BM_AcceptWithExpiryTimer);

}  // namespace
