// The join with the service's model, apart from the network: the Hello the link
// sends, cut into carrier frames, and the reading of what the service answers
// until a Welcome and the numbers of both model tracks are known.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <brindlet_msp/hello.hpp>
#include <brindlet_msp/welcome.hpp>

#include "brindlet_link/error.hpp"

namespace brindlet_link {

/// The track names the link needs.
inline constexpr std::string_view state_track_name = "model.state";
inline constexpr std::string_view commands_track_name = "model.commands";
/// The most control-stream bytes held while joining.
inline constexpr std::size_t max_join_buffer = 32772;

/// The Hello of a link with the client name `name`: version 2, client
/// {name, "brindlet-link", "0.4.3", "linux"}, auth "account", the model family
/// at version 1 as the only capability, an empty display, and subscriptions to
/// model.state and model.commands.
brindlet_msp::Hello link_hello(std::string_view name);

/// The carrier frames (identifier 0, kind 0, payloads of at most 1200 bytes)
/// that carry `hello` as one control frame of kind 1. A JSON text over 16382
/// bytes fails with `Protocol` "message too large: {size} bytes".
std::expected<std::vector<std::vector<std::uint8_t>>, LinkError> hello_frames(const brindlet_msp::Hello& hello);

/// What the join has read so far.
class Join {
 public:
  /// Takes one binary message. True once the join is complete (a Welcome was
  /// read and both model tracks are mapped); errors end the join.
  std::expected<bool, LinkError> feed(std::span<const std::uint8_t> message);

  bool complete() const;
  /// The last Welcome read (a later one replaces an earlier one).
  const std::optional<brindlet_msp::Welcome>& welcome() const { return welcome_; }
  /// A track's number from the TrackConfigs read (the last one of a name counts).
  std::optional<std::uint16_t> track(std::string_view name) const;
  /// Whole frames that came on any stream other than the control stream, in
  /// arrival order; the running link reads them first.
  std::vector<std::vector<std::uint8_t>> take_early_frames() { return std::move(early_); }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::expected<void, LinkError> cut_control_frames();

  std::vector<std::uint8_t> buffer_;
  std::optional<brindlet_msp::Welcome> welcome_;
  std::map<std::string, std::uint16_t, std::less<>> tracks_;
  std::vector<std::vector<std::uint8_t>> early_;
};

}  // namespace brindlet_link
