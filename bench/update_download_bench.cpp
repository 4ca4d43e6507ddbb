// The package download (the write to disk and the SHA-256 of every byte)
// against reading the same 256 MiB over the same kind of TLS connection from
// the same loopback server without either.
#include <utility>  // before Asio

#include "brindlet_update/download.hpp"

#include "support/client_run.hpp"
#include "support/package_server.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 256u << 20 is 268,435,456 bytes, which still fits the 32-bit unsigned shift. The body, the
// offer's stated size and the baseline's final check all use this one figure, so they change
// together.
constexpr std::size_t package_size = 256u << 20;

struct Fixture {
  fs::path folder = fs::temp_directory_path() / ("update-download-bench-" + std::to_string(::getpid()));
  std::unique_ptr<update_test::TrustedPki> pki;
  std::shared_ptr<const std::string> package;
  std::string sha256;

  Fixture() {
    fs::create_directories(folder);
    pki = std::make_unique<update_test::TrustedPki>(folder / "pki");
    std::string bytes(package_size, '\0');
    std::mt19937_64 random(7);
    // Eight bytes are written a step, and 256 MiB divides evenly by 8, so no tail stays zero. A
    // size that did not would leave up to seven zero bytes. The fixed seed gives the same package
    // on each run.
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t r = random();
      std::memcpy(bytes.data() + i, &r, 8);
    }
    // The digest has to be taken before the next line moves the bytes away.
    sha256 = update_test::sha256_hex(bytes);
    package = std::make_shared<const std::string>(std::move(bytes));
  }
  ~Fixture() {
    pki.reset();
    // The overload with an error code reports a failed removal instead of throwing, which in a
    // destructor would end the program.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // One server for one request, sending in 256 KiB pieces.
  std::unique_ptr<update_test::LoopbackServer> server() const {
    std::vector<update_test::LoopbackServer::Script> scripts{update_test::package_script(
        package, update_test::Serving::ranges, std::make_shared<update_test::Served>(), 0, 256 * 1024)};
    // The server gets a pointer into `pki`, so the fixture has to outlive it.
    return std::make_unique<update_test::LoopbackServer>(std::move(scripts), &pki->pki().server);
  }

  // The port belongs to one server, so an offer is made anew for each server and fits no other.
  brindlet_update::Offer offer(const update_test::LoopbackServer& s) const {
    return {brindlet_update::Version::parse("0.3.9").value(), "",
            brindlet_update::Package{"0.3.9/x.zip", package_size, sha256},
            "https://127.0.0.1:" + std::to_string(s.port()) + "/0.3.9/x.zip", {2, 1, 1}};
  }
};

// Built on the first call, which both benchmarks make before their loops, so generating and
// hashing 256 MiB stays out of the timing. Later calls share it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

const brindlet_update::http::Options options{.extra_roots = {}, .time_limit = 30s, .stop = nullptr, .lookup = {}};

void BM_Download(benchmark::State& state) {
  auto& f = fixture();
  const auto updates = f.folder / "updates";
  for (auto _ : state) {
    state.PauseTiming();
    // Clears what the repetition before left, so this download starts without an earlier package
    // on disk.
    fs::remove_all(updates);
    auto server = f.server();
    const auto offer = f.offer(*server);
    state.ResumeTiming();
    const auto got = update_test::run([&] { return brindlet_update::download(updates, offer, options, {}); });
    if (!got) state.SkipWithError(got.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}

// The baseline: the same GET, its body read and counted, nothing kept.
void BM_ReadOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto server = f.server();
    const auto offer = f.offer(*server);
    state.ResumeTiming();
    const auto count = update_test::run([&]() -> boost::asio::awaitable<std::uint64_t> {
      auto response = co_await brindlet_update::http::get(options, offer.url, 0);
      std::uint64_t n = 0;
      // A failed request counts as 0 bytes, which the size check after the run reports as an
      // error.
      if (!response) co_return n;
      while (true) {
        auto piece = co_await response->body.next_chunk();
        // A read error and the end of the body both leave the loop here; only the total tells them
        // apart.
        if (!piece || !*piece) break;
        n += (*piece)->size();
      }
      co_return n;
    });
    if (count != package_size) state.SkipWithError("the body was cut short");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}

// Each repetition is one whole transfer, and nine of them give the library a spread to summarise.
// Wall time is used because waiting on the socket and disk is not processor time.
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)->UseRealTime();
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)->UseRealTime();

}  // namespace
