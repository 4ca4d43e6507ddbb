// The sessions the doors handed to the program while they run, and the one-line
// description of them that the run's end and the pump watchdog log.
#pragma once

#include "brindlet_msp_quic/control_sender.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace brindlet_app_host::run {

/// What the description says of one connection.
struct ConnectionFacts {
  std::uint64_t id = 0;
  std::uint64_t records_out = 0;
  std::uint64_t records_in = 0;
  std::chrono::nanoseconds round_trip{0};
  /// "tcp", or for QUIC "streams {} lost {} cwnd {}".
  std::string transport;
  bool closing = false;
};

/// "s{id} records {out}/{in} rtt {ms} ms {transport}" and " (closed)" when
/// closing; the pieces joined with "; ", empty without connections.
std::string connections_text(const std::vector<ConnectionFacts>& facts);

/// The live sessions by session id.
class LiveSessions {
 public:
  void add(const brindlet_msp_quic::session::SessionHandle& handle);
  void remove(std::uint64_t id);
  /// Copies of the handles in session-id order.
  std::vector<brindlet_msp_quic::session::SessionHandle> handles() const;
  std::size_t size() const;
  /// The description of every connection; "(the host's state is held)" at once
  /// when another holder has the table.
  std::string text() const;

  /// Held by whoever changes or reads the table (tests hold it to show `text`
  /// does not wait).
  mutable std::mutex mutex;

 private:
  std::map<std::uint64_t, brindlet_msp_quic::session::SessionHandle> sessions_;
};

}  // namespace brindlet_app_host::run
