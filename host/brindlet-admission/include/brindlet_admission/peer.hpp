// What the door knows of a joining connection when it asks the gate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brindlet_admission {

/// Where a peer's address lies: this computer (loopback), the local network
/// (private, link-local, shared and unique-local ranges), or elsewhere.
enum class AddressClass : std::uint8_t { this_computer = 0, local_network = 1, elsewhere = 2 };

/// The door's facts about one join.
struct PeerFacts {
  /// The peer's address text; failures are counted per this text without its
  /// port, except for peers on this computer, counted per port.
  std::string address;
  /// The Origin a web client presented; none for native clients.
  std::optional<std::string> origin;
  /// Lower-case hex SHA-256 of the client certificate whose proof the door checked.
  std::optional<std::string> identity;
  /// The join came over a relay leg.
  bool relayed = false;
  AddressClass address_class = AddressClass::elsewhere;
};

}  // namespace brindlet_admission
