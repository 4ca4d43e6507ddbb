/*
 * Runs the client's half of a join in lockstep with the host, each step using the result of the
 * one before: `finish` yields both the secret that seals `control` and the transcript that the
 * identity proof is made over. A failed step ends the coroutine with an error text naming it. A
 * host frame of another kind is no error but is handed back as the answer, so that a test can
 * examine it.
 */
#include "support/test_join.hpp"

#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp/key_exchange.hpp"
#include "brindlet_msp_quic/race.hpp"

namespace brindlet_msp_quic::test_support {

namespace wire = brindlet_reach::wire;
namespace msp = brindlet_msp;

namespace {

// Views the string without copying it. A temporary passed here lives until the end of the full
// expression, so it outlasts the `co_await` that sends it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

boost::asio::awaitable<std::expected<JoinAnswer, std::string>> test_join(wire::Framed& control, std::string pin,
                                                                         brindlet_reach::tls::ClientIdentity identity,
                                                                         msp::Hello hello, std::string binding) {
  using Result = std::expected<JoinAnswer, std::string>;
  auto kx = msp::ClientKeyExchange::start();
  if (!kx) co_return Result(std::unexpect, "no key pair");
  if (auto sent = co_await wire::write_control(control, 0x72, 0, bytes_of(kx->offer().to_json())); !sent) {
    co_return Result(std::unexpect, "offer: " + sent.error().message());
  }
  auto frame = co_await wire::read_control(control);
  if (!frame || !*frame) co_return Result(std::unexpect, "no key answer");
  // The host may answer the offer with something else, such as a refusal; that frame comes back as
  // it is, and the channel is still unsealed then.
  if ((*frame)->kind != static_cast<std::uint8_t>(msp::ControlKind::key_answer)) {
    co_return JoinAnswer{(*frame)->kind, std::string((*frame)->body.begin(), (*frame)->body.end())};
  }
  auto answer = msp::KeyAnswer::deserialize(std::string((*frame)->body.begin(), (*frame)->body.end()));
  auto pin_bytes = msp::relay::decode_hex(pin);
  // The size check must precede the fixed-size span below, which needs exactly 32 bytes: 64 hex
  // digits decode to 32.
  if (!answer || !pin_bytes || pin_bytes->size() != 32) co_return Result(std::unexpect, "unreadable key answer");
  auto agreed = kx->finish(*answer, std::span<const std::uint8_t, 32>(pin_bytes->data(), 32), bytes_of(binding));
  if (!agreed) co_return Result(std::unexpect, "key answer: " + agreed.error().message());
  // The seal goes on after the key answer was read and before the `Hello` is written, so the
  // `Hello` and its reply are the first frames to use it.
  if (!race::install_seal(control, agreed->secret)) co_return Result(std::unexpect, "no seal");
  auto proof = race::identity_proof(identity, agreed->transcript);
  if (!proof) co_return Result(std::unexpect, "proof: " + proof.error().message());
  hello.identity = std::move(*proof);
  if (auto sent = co_await wire::write_control(control, 0x01, 0, bytes_of(hello.serialize())); !sent) {
    co_return Result(std::unexpect, "hello: " + sent.error().message());
  }
  auto reply = co_await wire::read_control(control);
  if (!reply) co_return Result(std::unexpect, "reply: " + reply.error().message());
  if (!*reply) co_return Result(std::unexpect, "the host ended the stream");
  co_return JoinAnswer{(*reply)->kind, std::string((*reply)->body.begin(), (*reply)->body.end())};
}

}  // namespace brindlet_msp_quic::test_support
