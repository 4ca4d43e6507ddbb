// `Notice`: what the host tells a client about changes during and after its join
// (control frame kind 14). One JSON object whose first key is `type`, followed by
// the variant's keys in order:
//
//   "pending"      timeout_s                   waiting for admission, at most 30 s
//   "permissions"  permissions, role?          input rights and, when given, role
//   "input_gate"   blocked                     whether input is held back
//   "message"      text                        a text for the viewer
//   "host_paused"  paused                      whether sharing is paused
//   "behind"       track, id, from_us          the track is served from the past
//
// The permissions notice leaves `role` out when it carries none; every other key
// is always written.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "brindlet_msp/auth.hpp"
#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp/track_config.hpp"
#include "brindlet_msp/wire.hpp"

namespace brindlet_msp {

struct NoticePending {
  std::uint16_t timeout_s = 0;  // the longest the host will wait, in seconds
  bool operator==(const NoticePending&) const = default;
};
struct NoticePermissions {
  PermissionsJson permissions;
  std::optional<Role> role;
  bool operator==(const NoticePermissions&) const = default;
};
struct NoticeInputGate {
  bool blocked = false;
  bool operator==(const NoticeInputGate&) const = default;
};
struct NoticeMessage {
  std::string text;
  bool operator==(const NoticeMessage&) const = default;
};
struct NoticeHostPaused {
  bool paused = false;
  bool operator==(const NoticeHostPaused&) const = default;
};
// The track (by name and session track id) is served from the past, from the
// host time `from_us` (microseconds).
struct NoticeBehind {
  std::string track;
  std::uint16_t id = 0;
  std::uint64_t from_us = 0;
  bool operator==(const NoticeBehind&) const = default;
};

struct Notice {
  // The longest admission wait a pending notice announces.
  static constexpr std::chrono::seconds max_pending_wait{30};

  std::variant<NoticePending, NoticePermissions, NoticeInputGate, NoticeMessage, NoticeHostPaused,
               NoticeBehind>
      value;

  // The pending notice for an admission wait: whole seconds, at most 30.
  static Notice pending(std::chrono::milliseconds wait);

  // The framed notice; a body longer than `max_body` is not framed
  // ("message too large: {} bytes").
  std::expected<ControlFrameBytes, WireError> serialize(std::size_t max_body = max_control_body) const;
  std::string to_json_text() const;

  bool operator==(const Notice&) const = default;
};

void write_json(std::string& out, const Notice& v);

}  // namespace brindlet_msp
