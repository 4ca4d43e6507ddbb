// The Player's datagrams of one connection, both ways: `DatagramOut` seals
// (when the session is sealed) and sends the Player's own datagrams,
// `DatagramIntake` opens what arrives. Each keeps one buffer, sized once, so
// that no datagram costs an allocation.
//
// Beside them, the writers of what the Player sends the host besides
// subscriptions: the record header of its input, marks and clipboard records,
// the voice datagram, the receiver report, the frame acknowledgement and the
// recovery request's body. Every integer is little-endian; every datagram
// opens with the unit header (track, kind, flags).
//
// Threading: the net thread alone; the seal halves are used under their
// slots' locks, which the control channel shares. The writers are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <array>
#include <string>

#include "brindlet_msp/record.hpp"
#include "brindlet_msp/seal.hpp"
#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_player/frame_mailbox.hpp"
#include "brindlet_player/net_channels.hpp"
#include "brindlet_player/video.hpp"
#include "brindlet_reach/wire.hpp"

namespace brindlet_player::net {

/// The Player's outgoing datagrams of one connection, sealed when the session
/// is: one buffer, sized once.
class DatagramOut {
 public:
  DatagramOut(std::shared_ptr<brindlet_msp_quic::binding::Link> link,
              std::shared_ptr<brindlet_reach::wire::SealSlot<brindlet_msp::SealSender>> seal);
  /// Sends one plain datagram (unit header first); failures are ignored, as
  /// the session ignores them.
  void send(std::span<const std::uint8_t> datagram);

 private:
  std::shared_ptr<brindlet_msp_quic::binding::Link> link_;
  std::shared_ptr<brindlet_reach::wire::SealSlot<brindlet_msp::SealSender>> seal_;
  std::vector<std::uint8_t> buffer_;
};

/// Incoming datagrams of one connection: opened when the session is sealed,
/// into one buffer sized once; a datagram that does not open is refused and
/// counted, never an end of the session.
class DatagramIntake {
 public:
  /// `seal`: the receiving half; null for a plain session.
  explicit DatagramIntake(std::shared_ptr<brindlet_reach::wire::SealSlot<brindlet_msp::SealReceiver>> seal);
  /// The plain datagram (a view of the intake's buffer when sealed, valid
  /// until the next call), or nothing when it did not open.
  std::optional<std::span<const std::uint8_t>> open(std::span<const std::uint8_t> datagram);
  std::uint64_t refused() const { return refused_; }

 private:
  std::shared_ptr<brindlet_reach::wire::SealSlot<brindlet_msp::SealReceiver>> seal_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t refused_ = 0;
};

/// The classes of records, by the track they are on. Outgoing input and marks
/// records say in their flags whether their time is the host's; clipboard
/// records never do.
enum class RecordClass : std::uint8_t { Model, Marks, Shapes, Clipboard, Input };

/// The schema of every record the Player writes.
inline constexpr std::uint8_t player_record_schema = 1;

/// The host-clock time of `player_us` (Player clock + the published offset,
/// 0 when that is negative), or nothing while the host's clock is unknown.
std::optional<std::uint64_t> host_time_us(std::int64_t offset_us, bool clock_known, std::uint64_t player_us);

/// The 16-byte header of one record the Player writes: unit kind 4, schema 1,
/// the time field the host time or 0; flags bit 0 when an input or marks
/// record's time is the host's, always 0 for a clipboard record.
brindlet_msp::RecordHeader player_record_header(std::uint16_t track, RecordClass what, std::uint8_t kind,
                                                std::uint16_t sequence, std::optional<std::uint64_t> host_time);

/// The two record sequence counters of one connection: one for `input`, one
/// shared by `clipboard` and `marks`. Each starts at 0 and wraps.
struct RecordSequences {
  std::uint16_t input = 0;
  std::uint16_t clipboard_marks = 0;
  /// The counter's next number, then +1.
  std::uint16_t next(RecordClass what) { return what == RecordClass::Input ? input++ : clipboard_marks++; }
};

/// The voice datagram (unit kind 3, flags 0: no redundant frames): track,
/// sequence, the packet's time, payload length, payload.
inline constexpr std::size_t voice_datagram_max = 16 + VoicePacket::max_len;
/// Writes it into `out`; its size, or 0 for a packet whose length is above
/// 1,275 bytes (nothing is written then).
std::size_t write_voice_datagram(std::uint16_t track, const VoicePacket& packet,
                                 std::span<std::uint8_t, voice_datagram_max> out);

/// The receiver report (unit kind 0x20, 48 bytes): how the picture arrives,
/// since the previous report. Fields hold the values as they go on the wire;
/// `fill` makes them from the wider figures with the caps the layout needs.
struct ReceiverReport {
  static constexpr std::size_t size = 48;
  static constexpr std::uint8_t kind = 0x20;

  std::uint16_t track = 0;             ///< the video track; 0 when there is none
  std::uint16_t interval_ms = 0;       ///< since the previous report, at most 65,535
  std::uint16_t decode_100us = 0;      ///< mean decode time, units of 100 µs
  std::uint32_t bytes = 0;             ///< video bytes received
  std::uint32_t packets_received = 0;  ///< video packets received
  std::uint32_t packets_lost = 0;      ///< video packets lost
  std::uint32_t units_completed = 0;
  std::uint32_t units_abandoned = 0;
  std::uint32_t keyframes = 0;         ///< keyframes completed
  std::uint32_t rtt_us = 0;            ///< 0 when none is known
  std::uint32_t jitter_us = 0;
  std::uint16_t present_100us = 0;     ///< mean present time, units of 100 µs
  std::uint16_t dropped_pictures = 0;  ///< dropped by the Player
  std::uint32_t newest_unit = 0;       ///< the newest delivered unit's number

  /// Flags bit 0: the Player dropped pictures since the last report.
  std::uint8_t flags() const { return dropped_pictures != 0 ? 1 : 0; }
  std::array<std::uint8_t, size> bytes_le() const;
  bool operator==(const ReceiverReport&) const = default;
};

/// The 16-bit figure of a mean in units of 100 µs: sum ÷ count ÷ 100 (0 for
/// no count), at most 65,535.
std::uint16_t mean_100us(double sum_us, std::uint64_t count);
/// `interval_ms` between two reports on the Player clock (µs): at most
/// 65,535, 0 when the clock went backwards.
std::uint16_t report_interval_ms(std::uint64_t previous_us, std::uint64_t now_us);

/// The frame acknowledgement (unit kind 0x21, 32 bytes) of one presented
/// picture: the record's flags byte, unit number, its two times and its two
/// durations in the record's order.
inline constexpr std::uint8_t frame_ack_kind = 0x21;
std::array<std::uint8_t, 32> frame_ack(std::uint16_t video_track, const video::PresentedFrame& frame);

/// The recovery request (control frame kind 7) and its 11-byte body: track,
/// type (1 keyframe, 2 the range was lost), first, last.
inline constexpr std::uint8_t recovery_frame_kind = 7;
inline constexpr std::uint8_t recovery_keyframe = 1;
inline constexpr std::uint8_t recovery_range = 2;
/// The body for `request`: a lost range that is one unit, or runs forwards
/// less than 65,536 units, asks for that range; a range that wraps through 0
/// asks for nothing (no body); anything else asks for a keyframe.
std::optional<std::array<std::uint8_t, 11>> recovery_body(std::uint16_t video_track,
                                                          const video::RecoveryRequest& request);
/// The request in the trace's notation: "Keyframe", or
/// "Invalidate { first: 100, last: 100 }".
std::string recovery_text(const video::RecoveryRequest& request);

}  // namespace brindlet_player::net
