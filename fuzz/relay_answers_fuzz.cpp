// A relay's answers to the Player's participant attach, from any bytes on the
// control stream: the attach always ends (the stream ends after the input),
// a refusal becomes "refused:{status}:{error}:{message}", anything else the
// arm's prefix and a text, and the viewer's token never appears in either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "brindlet_msp_quic/race.hpp"
#include "support/streams.hpp"

namespace relay = brindlet_reach::relay;
namespace race = brindlet_msp_quic::race;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  auto script = std::make_shared<reach_test::ScriptedRecv::Script>();
  // The relay's bytes arrive in reads of up to 97 bytes, so frames split.
  for (std::size_t at = 0; at < size; at += 97) {
    script->chunks.emplace_back(data + at, data + std::min(size, at + 97));
  }
  brindlet_reach::wire::Framed channel(
      std::make_unique<reach_test::CollectingSend>(std::make_shared<std::vector<std::uint8_t>>()),
      std::make_unique<reach_test::ScriptedRecv>(script));
  const relay::RelayAsk ask{"slug", relay::RelayRole::Participant, "tok-SECRET", std::nullopt};
  std::optional<std::expected<relay::RelayAttached, relay::AttachError>> result;
  boost::asio::co_spawn(io, relay::attach(channel, ask),
                        [&](std::exception_ptr e, std::expected<relay::RelayAttached, relay::AttachError> r) {
                          if (e) std::abort();
                          result = std::move(r);
                        });
  io.run();
  if (!result) std::abort();
  if (result->has_value()) {
    if ((*result)->v != 1 || !(*result)->peer) std::abort();
    return 0;
  }
  const auto error = race::ArmError::attach_failed(result->error());
  const std::string text = error.race_text("relay quic: ");
  if (text.find("tok-SECRET") != std::string::npos) std::abort();
  if (error.refused()) {
    if (!text.starts_with(fmt::format("refused:{}:", result->error().refuse.status))) std::abort();
  } else if (!text.starts_with("relay quic: ")) {
    std::abort();
  }
  return 0;
}
