// The relay's ask on the idle leg, read from any body: reading never crashes,
// and an ask that reads is decided and answered with compact JSON that names
// its leg number; a refusal holds no gate place, an acceptance exactly one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "brindlet_msp_quic/relay_leg.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::relay_leg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ask = RelayLegAsk::parse({data, size});
  if (!ask) return 0;
  auto gate = HandshakeGate::make();
  VisitCheck check = [](std::string_view token, std::string_view) -> std::optional<std::string> {
    if (token.starts_with("x")) return std::string(token.substr(0, 8));
    return std::nullopt;
  };
  auto d = decide(*ask, *gate, check);
  const std::string json = d.answer.to_json();
  if (!json.starts_with(fmt::format("{{\"v\":1,\"leg\":{},\"ok\":", ask->leg))) std::abort();
  if (d.answer.ok != d.permit.has_value()) std::abort();
  if (gate->total() != (d.permit ? 1u : 0u)) std::abort();
  if (d.answer.ok && !parse_socket_address(ask->address)) std::abort();
  return 0;
}
