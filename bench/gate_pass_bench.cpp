// Admitting passes: `Gate::admit` of fresh passes (base64url, the claims read,
// the Ed25519 check, the gate's checks and the visit it opens) beside the bare
// `EVP_DigestVerify` of the same signatures over the same bytes. The gate's
// goal is at least 0.75 of the baseline's throughput: the signature check is
// the cost, everything around it should be small.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/gate.hpp"

namespace {

using namespace brindlet_admission;

// Compares the time to admit a signed pass with the time to verify its signature alone. Both
// benchmarks read one shared set of passes, signed before the timed loops start, so key generation
// and signing stay out of the figures. The gate consumes each pass once and is replaced after a
// full round, while the bare check simply starts again at the first signature.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr int kPasses = 4096;

// The three vectors run in parallel: entry i of each belongs to the same pass, with texts[i] being
// signed_parts[i], a dot and the encoded signature.
struct Passes {
  PassKey key;
  std::vector<std::string> texts;
  std::vector<std::string> signed_parts;
  std::vector<std::array<std::uint8_t, 64>> signatures;

  Passes() {
    std::array<std::uint8_t, 32> seed{};
    // A fixed seed gives the same key, and as Ed25519 signing is deterministic, the same
    // signatures in every run.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 5 + 2);
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::size_t len = key.key.size();
    EVP_PKEY_get_raw_public_key(pkey, key.key.data(), &len);
    key.name = "k1";
    for (int i = 0; i < kPasses; ++i) {
      // Each pass has its own id, while the person ids repeat every 64 passes. The pass runs from
      // kNow to 60,000 ms later, and admit is called with kNow, so the clock of the machine plays
      // no part.
      const std::string json = R"({"v":1,"kind":"pass","id":"pass-)" + std::to_string(i) +
                               R"(","key":"k1","computer":"comp","person":{"id":"person-)" + std::to_string(i % 64) +
                               R"(","name":"A friend","face":null},"came_by":"friend","iat":)" +
                               std::to_string(kNow) + R"(,"exp":)" + std::to_string(kNow + 60'000) + "}";
      // The signature covers this prefixed base64url text, not the raw JSON, so the baseline must
      // verify exactly these bytes.
      const std::string part =
          "pp1." + base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
      std::array<std::uint8_t, 64> sig{};
      std::size_t n = sig.size();
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
      // Ed25519 takes no separate digest, hence the null type, and signs in one call without
      // update steps.
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey);
      EVP_DigestSign(ctx.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(part.data()), part.size());
      texts.push_back(part + "." + base64url_encode(sig));
      signed_parts.push_back(part);
      signatures.push_back(sig);
    }
    EVP_PKEY_free(pkey);
  }
};

// Built on the first call and then shared, so both benchmarks work on identical passes. Callers
// reach it before their timed loop.
const Passes& passes() {
  static const Passes p;
  return p;
}

std::unique_ptr<Gate> fresh_gate() {
  GateConfig c;
  c.computer_id = "comp";
  c.pass_keys = {passes().key};
  c.scope = Scope::Everyone;
  return std::make_unique<Gate>(c);
}

void BM_GateAdmitPass(benchmark::State& state) {
  const auto& p = passes();
  auto gate = fresh_gate();
  PeerFacts peer;
  peer.address = "10.0.0.2:5000";
  peer.address_class = AddressClass::local_network;
  std::size_t i = 0;
  for (auto _ : state) {
    // With 4096 passes, iteration 4097 finds i at 4096 and starts over. The clock is paused
    // because building a gate is not part of admitting a pass.
    if (i == p.texts.size()) {
      // Every pass admits once: a new gate for the next round.
      state.PauseTiming();
      gate = fresh_gate();
      i = 0;
      state.ResumeTiming();
    }
    auto out = gate->admit(brindlet_msp::Auth{brindlet_msp::AuthPass{p.texts[i++]}}, peer, kNow);
    if (!out) {
      state.SkipWithError("a pass was refused");
      break;
    }
    // Runs inside the timed part, so its cost counts towards the gate's figure.
    gate->forget_visit(out->visit_id);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GateAdmitPass);

void BM_BareDigestVerify(benchmark::State& state) {
  const auto& p = passes();
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, p.key.key.data(), p.key.key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == p.texts.size()) i = 0;
    // The context is reused but set up anew for each signature, and that setup is timed as part of
    // the baseline.
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey);
    const auto& part = p.signed_parts[i];
    const int ok = EVP_DigestVerify(ctx, p.signatures[i].data(), p.signatures[i].size(),
                                    reinterpret_cast<const unsigned char*>(part.data()), part.size());
    // Only 1 means a valid signature; a mismatch gives 0 and other errors may be negative, so a
    // plain truth test would not do.
    if (ok != 1) {
      state.SkipWithError("a signature did not verify");
      break;
    }
    ++i;
    benchmark::DoNotOptimize(ok);
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareDigestVerify);

}  // namespace
