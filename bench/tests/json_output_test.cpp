// Every bench's --benchmark_format=json output is JSON and nothing else:
// whatever the measured code logs (the rate controller's "FEC 20% → 15%"
// during a long run, for one) belongs on standard error.
#include "support/child_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using brindlet_msp_quic::test_support::ChildProcess;

struct BenchRun {
  std::string bench;              ///< the binary's name in the bench folder
  std::vector<std::string> args;  ///< beside --benchmark_format=json
};

void PrintTo(const BenchRun& run, std::ostream* os) { *os << run.bench; }

class BenchJson : public ::testing::TestWithParam<BenchRun> {};

TEST_P(BenchJson, StandardOutputParsesAsTheResultsAlone) {
  const auto& run = GetParam();
  std::vector<std::string> argv{std::string(BRINDLET_BENCH_DIR) + "/" + run.bench, "--benchmark_format=json"};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  ChildProcess child(argv);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  std::optional<int> status;
  while (!(status = child.poll()) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(status) << run.bench << " did not end";
  ASSERT_EQ(*status, 0) << child.err();
  const auto out = child.out();
  nlohmann::json results;
  ASSERT_NO_THROW(results = nlohmann::json::parse(out)) << out;
  ASSERT_TRUE(results.contains("benchmarks"));
  EXPECT_FALSE(results["benchmarks"].empty());
  EXPECT_EQ(out.find("[info]"), std::string::npos);
}

// The end-to-end bench runs whole: its rate controller only changes the parity
// (and logs it) some seconds into the session.
INSTANTIATE_TEST_SUITE_P(
    Benches, BenchJson,
    ::testing::Values(BenchRun{"bench-e2e-latency", {"--benchmark_filter=BM_E2E_1080p60"}},
                      BenchRun{"bench-quic", {"--benchmark_min_time=0.01"}},
                      BenchRun{"bench-sink", {"--benchmark_min_time=0.01"}},
                      BenchRun{"bench-records-sink", {"--benchmark_min_time=0.01"}},
                      BenchRun{"bench-impair", {"--benchmark_min_time=0.01"}},
                      // Ends its door thread after the measured run: a crash there
                      // would cut the output short.
                      BenchRun{"bench-wt-datagrams", {"--benchmark_min_time=0.01"}}),
    [](const auto& info) {
      std::string name = info.param.bench.substr(std::string("bench-").size());
      for (auto& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

}  // namespace
