// A session's shared state over a `ScriptedLink`, with offered tracks made live,
// for tests of the session's senders; and a way to run its runtime.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp_quic/session.hpp"
#include "support/scripted_link.hpp"

namespace brindlet_msp_quic::test_support {

struct SessionParts {
  explicit SessionParts(bool sealed = false, DatagramPrefix prefix = {}, std::size_t max_datagram = 1200);

  /// Offers `offer` and makes it live; its track number.
  std::uint16_t live(brindlet_msp::TrackOffer offer, std::uint32_t max_record = 65'536);

  /// Runs the runtime until nothing is left to do or `limit` passed.
  void run(std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Runs the runtime for `span` (handlers due later stay).
  void run_for(std::chrono::milliseconds span);

  /// The kinds of the control frames queued for the peer, in order.
  std::vector<std::uint8_t> control_kinds();

  boost::asio::io_context io;
  std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
  std::shared_ptr<brindlet_msp::SessionSeal> seal;  ///< the host's, when sealed
  std::shared_ptr<session::SessionShared> shared;
};

/// A records offer sent by the host, reliable and ordered, of `priority`.
brindlet_msp::TrackOffer records_offer(std::string name, std::uint8_t priority = 0,
                                       brindlet_msp::Reliability reliability =
                                           brindlet_msp::Reliability::reliable_ordered,
                                       brindlet_msp::Direction direction = brindlet_msp::Direction::host_to_client);

}  // namespace brindlet_msp_quic::test_support
