/*
 * Hands a changing WtOffer from a writer to its readers and renews the TLS certificate behind it
 * on a timer. Writer and readers share one OfferState: publish stores a value, raises the version
 * and wakes the waiting readers, and each reader compares that version with the last one it saw.
 * rotate_certificates calls rotate_once on each tick, which makes an identity, installs it in the
 * TlsHolder and then publishes its fingerprint. The shared state has no lock, so its users must
 * not run at the same time.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_msp_quic/log.hpp"
#include "brindlet_msp_quic/wt_offer.hpp"

namespace brindlet_msp_quic::wt {

namespace asio = boost::asio;

struct OfferState {
  WtOffer value;
  std::uint64_t version = 1;
  // Counts live OfferReader objects, copies included; at zero the rotation loop ends.
  std::size_t readers = 0;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
};

OfferReader::OfferReader(std::shared_ptr<OfferState> state) : state_(std::move(state)) {
  ++state_->readers;
  seen_ = state_->version;
}
// The copy inherits seen_, so a change the source has not yet taken is still new to the copy.
OfferReader::OfferReader(const OfferReader& other) : state_(other.state_), seen_(other.seen_) { ++state_->readers; }
OfferReader& OfferReader::operator=(const OfferReader& other) {
  if (this != &other) {
    --state_->readers;
    state_ = other.state_;
    seen_ = other.seen_;
    ++state_->readers;
  }
  return *this;
}
OfferReader::~OfferReader() { --state_->readers; }

const WtOffer& OfferReader::current() const { return state_->value; }

asio::awaitable<WtOffer> OfferReader::changed() {
  // The local pointer keeps the state alive while suspended, but seen_ is a member, so the reader
  // must outlive the wait.
  auto state = state_;
  while (state->version == seen_) {
    // A timer set to the maximum time is in effect a signal: it is publish's cancel that ends the
    // wait.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    state->waiters.push_back(timer);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase(state->waiters, timer);
  }
  // Publishes made in between collapse: going from version 2 to 4 returns just the latest value.
  seen_ = state->version;
  co_return state->value;
}

void OfferWriter::publish(WtOffer offer) {
  state_->value = std::move(offer);
  ++state_->version;
  // Value and version are set before the wake-up, because a woken reader tests the version again.
  for (auto& w : state_->waiters) w->cancel();
}

std::size_t OfferWriter::readers() const { return state_->readers; }

std::pair<OfferWriter, OfferReader> offer_channel(WtOffer first) {
  auto state = std::make_shared<OfferState>();
  state->value = std::move(first);
  // The reader starts at the current version, so its first changed() waits for a later publish.
  return {OfferWriter(state), OfferReader(state)};
}

std::expected<std::shared_ptr<const quic::ServerTls>, DoorError> tls_config(const WtIdentity& identity) {
  quic::ServerOptions options;
  options.chain = identity.chain;
  options.key = PrivateKeyDer{identity.key, KeyEncoding::Pkcs8};
  options.alpn = {std::string(alpn)};
  options.client_certificates = quic::ClientCertificates::None;
  return quic::server_tls(options);
}

Rotation rotate_once(TlsHolder& holder, OfferWriter& offer, std::uint16_t port, std::chrono::sys_seconds now) {
  auto logger = log::to(log::wt_target);
  auto identity = make_identity(now);
  if (!identity) {
    logger->warn("webtransport: certificate rotation failed: {}", identity.error().text());
    return Rotation::Failed;
  }
  auto config = tls_config(*identity);
  if (!config) {
    logger->warn("webtransport: certificate rotation failed: {}", config.error().text());
    return Rotation::Failed;
  }
  // The certificate is installed before its fingerprint is published, so no reader learns of one
  // not yet in use.
  holder.replace(std::move(*config));
  logger->info("webtransport: certificate rotated ({})", identity->fingerprint);
  if (offer.readers() == 0) return Rotation::ReadersGone;
  offer.publish(WtOffer{identity->fingerprint, identity->not_after, port});
  return Rotation::Rotated;
}

asio::awaitable<void> rotate_certificates(std::shared_ptr<TlsHolder> holder, OfferWriter offer, std::uint16_t port,
                                          RotationClock clock) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t tick = 1;; ++tick) {
    // Deadlines count from a fixed start, so slow rotations add no drift: a period of 10 gives 10,
    // 20, 30. A failed rotation is tried again at the next tick.
    timer.expires_at(start + clock.period * static_cast<std::int64_t>(tick));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (rotate_once(*holder, offer, port, clock.wall()) == Rotation::ReadersGone) co_return;
  }
}

}  // namespace brindlet_msp_quic::wt
