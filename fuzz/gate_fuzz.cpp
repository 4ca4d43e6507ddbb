// The gate under sequences of joins and asks. The gate has a pass key, a
// living view link and room for visits; each input byte pair is one step:
// an admit of a pass (one of a pool of signed passes, some for another
// computer, some pinned, some for a squad), of the view link (as made, or
// with one character changed), of a visit or visit-status ask (with a visit
// handed out earlier, its secret sometimes changed), of a kind never admitted;
// a visit-status text; the owner removing or inviting back a person; a scope
// or reach change; the clock moving on. After every step:
//   - visits and held-out records together stay at most 256;
//   - a pass id admits at most once;
//   - a refusal records nothing but a failure: no visit, held-out visit or
//     used pass id is added (a visit ask may only drop its own visit; the
//     pruning of used pass ids and of lost held-out visits may drop others);
//   - a visit-status text changes nothing at all.
#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/gate.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace brindlet_admission;
using namespace brindlet_msp;

constexpr std::int64_t kStart = 1'700'000'000'000;

class FixedRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>((next_ = next_ * 1103515245u + 12345u) >> 16);
  }

 private:
  std::uint32_t next_ = 1;
};

struct Pool {
  PassKey key;
  std::vector<std::string> passes;
  Pool() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 3);
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::size_t len = key.key.size();
    if (pkey == nullptr || EVP_PKEY_get_raw_public_key(pkey, key.key.data(), &len) != 1) std::abort();
    key.name = "k1";
    const auto sign = [&](const std::string& json) {
      const std::string part =
          "pp1." + base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
      std::array<std::uint8_t, 64> sig{};
      std::size_t n = sig.size();
      if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey) != 1 ||
          EVP_DigestSign(ctx.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(part.data()),
                         part.size()) != 1) {
        std::abort();
      }
      return part + "." + base64url_encode(sig);
    };
    const char* people[] = {"alice", "bob", "carol"};
    for (int i = 0; i < 24; ++i) {
      const std::string id = "p" + std::to_string(i);
      const std::string person = people[i % 3];
      const std::int64_t iat = kStart + (i % 4) * 20'000;
      std::string json = R"({"v":1,"kind":"pass","id":")" + id + R"(","key":"k1","computer":")" +
                         (i % 7 == 6 ? "other" : "comp") + R"(","person":{"id":")" + person + R"(","name":"N"},)";
      switch (i % 3) {
        case 0: json += R"("came_by":"friend",)"; break;
        case 1: json += R"("came_by":"own_device","device":{"id":"d)" + person + R"(","name":"L","waiting_until":)" +
                        std::to_string(kStart + 30'000) + "},"; break;
        case 2: json += R"("came_by":"squad","squad":{"id":"s","name":"S","share":)" +
                        std::string(i % 2 ? "\"owner\"" : "\"other\"") + "},"; break;
      }
      if (i % 5 == 4) json += R"("cert_sha256":")" + std::string(64, 'c') + "\",";
      json += R"("iat":)" + std::to_string(iat) + R"(,"exp":)" + std::to_string(iat + 60'000) + "}";
      passes.push_back(sign(json));
    }
    EVP_PKEY_free(pkey);
  }
};

const Pool& pool() {
  static const Pool p;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  GateConfig config;
  config.computer_id = "comp";
  config.link_pin = "0123456789abcdef";
  config.instance = "i";
  config.link_address = "10.0.0.1:48300";
  config.pass_keys = {pool().key};
  config.scope = Scope::Everyone;
  config.reach = ReachMode::Anywhere;
  Gate gate(config, std::make_unique<FixedRandom>());
  (void)gate.set_squad_share(std::string("owner"));
  gate.set_level("alice", Level::Controller);
  std::int64_t now = kStart;
  auto made = gate.make_link(now);
  if (!made) std::abort();
  std::string link = made->text.substr(made->text.find("/v/") + 3);
  link[link.find('#')] = '.';

  std::vector<std::pair<std::string, std::string>> tokens;
  std::set<std::string> admitted_passes;
  std::size_t at = 0;
  while (at + 1 < size) {
    const std::uint8_t op = data[at];
    const std::uint8_t arg = data[at + 1];
    at += 2;
    PeerFacts peer;
    peer.address = "10.0.0." + std::to_string(arg % 4) + ":1";
    peer.address_class = static_cast<AddressClass>(arg % 3);
    peer.relayed = (arg & 0x40) != 0;
    if (arg & 0x80) peer.identity = std::string(64, 'c');

    const std::size_t visits_before = gate.visit_count();
    const std::size_t held_before = gate.held_out().size();
    const auto used_before = gate.used_pass_ids();
    std::optional<Auth> auth;
    std::optional<std::string> pass_id;
    bool visit_ask = false;
    switch (op % 12) {
      case 0: {
        const std::size_t i = arg % pool().passes.size();
        auth = Auth{AuthPass{pool().passes[i]}};
        pass_id = "p" + std::to_string(i);
        break;
      }
      case 1: {
        std::string t = link;
        if (arg & 1) t[arg % t.size()] ^= 1;
        auth = Auth{AuthLink{t}};
        break;
      }
      case 2:
      case 3:
        if (!tokens.empty()) {
          auto [id, secret] = tokens[arg % tokens.size()];
          if (arg & 0x20) secret[0] ^= 1;
          auth = op % 12 == 2 ? Auth{AuthVisit{id, secret}} : Auth{AuthVisitStatus{id, secret}};
          visit_ask = op % 12 == 2;
        }
        break;
      case 4: auth = Auth{AuthCert{}}; break;
      case 5: {
        // A visit-status text: one of the known forms or the input's own bytes.
        const std::size_t n = std::min<std::size_t>(arg % 64, size - at);
        std::string text(reinterpret_cast<const char*>(data + at), n);
        at += n;
        if (!tokens.empty() && (arg & 1)) text = ((arg & 2) ? "visit:" : "visit-status:") + tokens[arg % tokens.size()].first;
        if (arg & 4) text = pool().passes[arg % pool().passes.size()];
        if (arg & 8) text = link.substr(0, 28);
        const auto visits = gate.visit_count();
        const auto held = gate.held_out().size();
        const auto used = gate.used_pass_ids().size();
        (void)gate.visit_status(text, now);
        if (gate.visit_count() != visits || gate.held_out().size() != held || gate.used_pass_ids().size() != used) {
          std::abort();
        }
        break;
      }
      case 6: (void)gate.remove_person(std::string(arg % 2 ? "alice" : "bob"), now); break;
      case 7: (void)gate.invite_back(std::string(arg % 2 ? "alice" : "bob"), now); break;
      case 8: (void)gate.set_scope(static_cast<Scope>(arg % 3), now); break;
      case 9: (void)gate.set_reach(static_cast<ReachMode>(arg % 3)); break;
      case 10: now += static_cast<std::int64_t>(arg) * 1000; break;
      case 11:
        if (!tokens.empty()) gate.forget_visit(tokens[arg % tokens.size()].first);
        break;
    }
    if (auth) {
      const auto out = gate.admit(*auth, peer, now);
      if (out) {
        tokens.emplace_back(out->visit_id, out->visit_secret);
        if (pass_id && !admitted_passes.insert(*pass_id).second) std::abort();
      } else {
        // Pruning may drop used pass ids past their keeping time, and a full
        // gate may forget held-out visits that can no longer come back; a
        // refusal never adds anything.
        const bool dropped_own = visit_ask && gate.visit_count() + 1 == visits_before;
        if ((gate.visit_count() != visits_before && !dropped_own) || gate.held_out().size() > held_before) {
          std::abort();
        }
        for (const auto& [id, exp] : gate.used_pass_ids()) {
          if (!used_before.contains(id)) std::abort();
        }
      }
    }
    if (gate.visit_count() + gate.held_out().size() > kMaxVisits) std::abort();
  }
  return 0;
}
