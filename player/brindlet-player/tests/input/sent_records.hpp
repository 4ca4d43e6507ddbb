// Reads back what the input sender put on its channel: each record's lane,
// sequence and items, the items written as short texts from the record bytes
// alone (little-endian, at the layout's offsets):
//   "key v m1 41/1e"   key down, modifier byte 1, vk 0x41, scan 0x1e ("^" up)
//   "move 2 0", "abs 0 65535", "button v 1" (button numbers as on the wire,
//   1 left), "scroll 0 -180", "pad 0 b1000 t0/0 l(0,32767) r(0,0)",
//   "added 1 k2 f5 m3fffff", "removed 1", "battery 0 60 0", "motion 0 2 57.296",
//   "touch 0 f1 a1".
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "brindlet_player/net_channels.hpp"

namespace brindlet_player::testing {

struct SentRecord {
  bool reliable = false;
  std::uint32_t sequence = 0;
  std::uint64_t time = 0;
  std::vector<std::string> items;
};

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::int16_t les16(const std::uint8_t* p) { return static_cast<std::int16_t>(le16(p)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::string item_text(std::uint8_t kind, const std::uint8_t* p, std::size_t len) {
  switch (kind) {
    case 1: return fmt::format("key {} m{} {:x}/{:x}", p[0] != 0 ? "v" : "^", p[1], le16(p + 2), le16(p + 4));
    case 3: return fmt::format("move {} {}", les16(p), les16(p + 2));
    case 4: return fmt::format("abs {} {}", le16(p), le16(p + 2));
    case 5: return fmt::format("button {} {}", p[0] != 0 ? "v" : "^", p[1]);
    case 6: return fmt::format("scroll {} {}", les16(p), les16(p + 2));
    case 16:
      return fmt::format("pad {} b{:x} t{}/{} l({},{}) r({},{})", p[0], le32(p + 1), p[5], p[6], les16(p + 7),
                         les16(p + 9), les16(p + 11), les16(p + 13));
    case 17: return fmt::format("added {} k{} f{:x} m{:x}", p[0], p[1], le16(p + 2), le32(p + 4));
    case 18: return fmt::format("removed {}", p[0]);
    case 19: {
      float x = 0;
      std::memcpy(&x, p + 2, 4);
      return fmt::format("motion {} {} {:.3f}", p[0], p[1], x);
    }
    case 20: return fmt::format("touch {} f{} a{}", p[0], p[1], p[2]);
    case 21: return fmt::format("battery {} {} {}", p[0], p[1], p[2]);
    default: return fmt::format("kind {} length {}", kind, len);
  }
}

inline SentRecord read_record(const InputPacketOut& packet) {
  SentRecord r;
  r.reliable = packet.reliable;
  const auto& b = packet.bytes;
  if (b.size() < 14 || b[0] != 1) return r;
  r.sequence = le32(b.data() + 2);
  r.time = static_cast<std::uint64_t>(le32(b.data() + 6)) | (static_cast<std::uint64_t>(le32(b.data() + 10)) << 32);
  std::size_t at = 14;
  for (std::uint8_t i = 0; i < b[1] && at + 2 <= b.size(); ++i) {
    const std::uint8_t kind = b[at];
    const std::uint8_t len = b[at + 1];
    if (at + 2 + len > b.size()) break;
    r.items.push_back(item_text(kind, b.data() + at + 2, len));
    at += 2 + len;
  }
  return r;
}

/// An input channel of the run's capacity, both ends.
struct InputChannel {
  boost::asio::io_context io;
  std::pair<Tx<InputPacketOut>, Rx<InputPacketOut>> ends =
      brindlet_msp_quic::BoundedChannel<InputPacketOut>::make(io.get_executor(), capacity::input);
  Tx<InputPacketOut>& tx = ends.first;
  Rx<InputPacketOut>& rx = ends.second;
};

/// Every record waiting on `rx`, in order.
inline std::vector<SentRecord> drain(Rx<InputPacketOut>& rx) {
  std::vector<SentRecord> out;
  while (auto packet = rx.try_recv()) out.push_back(read_record(*packet));
  return out;
}

/// Only the items, all records' in order.
inline std::vector<std::string> items_of(const std::vector<SentRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.insert(out.end(), r.items.begin(), r.items.end());
  return out;
}

}  // namespace brindlet_player::testing
