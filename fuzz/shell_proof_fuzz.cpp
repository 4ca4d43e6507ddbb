// The gate's reading of a shell join: the instance, nonce and proof texts and the
// origin come from the client. Layout of the input: one flags byte (bit 0
// relayed, bits 1-2 address class, bit 3 origin present), then instance, nonce,
// proof and origin separated by newlines. Each input runs twice on one gate, so
// the replay and failure-count paths are reached too.
#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/gate.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

class FixedRandom final : public brindlet_admission::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(next_++);
  }

 private:
  std::uint32_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet_admission;
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (fields.size() < 3) {
    const std::size_t end = rest.find('\n', start);
    if (end == std::string_view::npos) break;
    fields.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  fields.emplace_back(rest.substr(std::min(start, rest.size())));
  fields.resize(4);

  // The decoder alone: whatever decodes must encode back to the same text.
  for (const auto& f : fields) {
    if (const auto bytes = base64url_decode(f); bytes && base64url_encode(*bytes) != f) std::abort();
  }

  GateConfig config;
  config.instance = "0123456789abcdef0123456789abcdef";
  config.cert_sha256 = "AB01";
  config.page_origin = "http://127.0.0.1:48300";
  Gate gate(config, std::make_unique<FixedRandom>());
  PeerFacts peer;
  peer.address = "127.0.0.1:1";
  peer.relayed = (flags & 1) != 0;
  peer.address_class = static_cast<AddressClass>((flags >> 1) % 3);
  if ((flags & 8) != 0) peer.origin = fields[3];
  const brindlet_msp::Auth auth{brindlet_msp::AuthShell{fields[0], fields[1], fields[2]}};
  for (int round = 0; round < 2; ++round) {
    const auto out = gate.admit(auth, peer, 1000 + round);
    if (out && round == 1) std::abort();  // a nonce is accepted once
  }
  return 0;
}
