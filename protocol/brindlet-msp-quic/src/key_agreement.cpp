/*
 * Answers a client's key offer and switches the control channel's reader to sealed frames.
 * signing_identity() turns the configured certificate and key into the signer that answer_offer()
 * takes as host. answer_offer() computes the exchange, writes the answer, attaches the seal made
 * from the shared secret and returns the transcript. A failure on the way comes back as a
 * JoinClose with the code, the reason and a text; closing is left to the caller.
 */
#include "brindlet_msp_quic/key_agreement.hpp"

#include "brindlet_msp_quic/pem.hpp"

namespace brindlet_msp_quic::server {

namespace wire = brindlet_reach::wire;
using brindlet_msp::OfferRefusal;

std::expected<brindlet_msp::SigningIdentity, std::string> signing_identity(const Identity& identity) {
  if (identity.chain.empty()) return std::unexpected("the identity has no certificate");
  // The PEM label has to match how the key bytes are encoded, and PKCS#8 is the default. Only the
  // first certificate of the chain is used, as the one the key belongs to.
  std::string_view label = "PRIVATE KEY";
  if (identity.key.encoding == KeyEncoding::Pkcs1) label = "RSA PRIVATE KEY";
  if (identity.key.encoding == KeyEncoding::Sec1) label = "EC PRIVATE KEY";
  auto made = brindlet_msp::SigningIdentity::from_pem(pem::write_block("CERTIFICATE", identity.chain.front()),
                                                      pem::write_block(label, identity.key.der));
  if (!made) return std::unexpected("the identity key cannot sign with its certificate");
  return std::move(*made);
}

wire::Task<std::expected<std::vector<std::uint8_t>, JoinClose>> answer_offer(
    ControlReader& reader, std::span<const std::uint8_t> offer_body, const brindlet_msp::SigningIdentity& host,
    std::span<const std::uint8_t> binding) {
  auto exchange = brindlet_msp::answer_key_offer(offer_body, host, binding);
  if (!exchange) {
    const OfferRefusal& r = exchange.error();
    std::string reason = r.kind == OfferRefusal::Kind::AboveLimit ? "key offer too large"
                         : r.kind == OfferRefusal::Kind::BadOffer ? "bad key offer"
                                                                  : "key offer refused";
    // The host's own failures (it cannot sign or agree) read like the others.
    std::string text = r.kind == OfferRefusal::Kind::HostFailed ? "KeyOffer refused: " + r.detail : r.message();
    co_return std::unexpected(JoinClose{4, std::move(reason), std::move(text)});
  }
  const std::string body = exchange->answer.to_json();
  // Checked before writing, so an oversized answer ends the join with nothing sent.
  if (body.size() > wire::max_plain_body) {
    co_return std::unexpected(
        JoinClose{4, "protocol error", brindlet_msp::WireError::too_large(body.size()).message(), false});
  }
  // The answer goes out before any seal exists on the reader, since the client needs it to derive
  // the same secret.
  auto written = co_await wire::write_control(
      *reader.channel(), 0x73, 0,
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!written) co_return std::unexpected(JoinClose{4, "protocol error", written.error().message(), false});
  auto seal = brindlet_msp::SessionSeal::create(exchange->secret);
  if (!seal) co_return std::unexpected(JoinClose{4, "key offer refused", "KeyOffer refused: key agreement failed: no seal"});
  // Attached only once the answer is written; a failure before this point leaves the reader
  // without a seal.
  reader.attach_seal(std::shared_ptr<brindlet_msp::SessionSeal>(std::move(seal)));
  co_return std::move(exchange->transcript);
}

}  // namespace brindlet_msp_quic::server
