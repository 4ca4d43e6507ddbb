// The media sink of one video track of one session. The track pipeline hands
// it every encoded picture, in one piece or in several; the sink cuts the
// bytes into media packets that fit one datagram of the session, groups them
// into parity groups of at most 128 data packets, adds Reed-Solomon parity
// packets, writes the packet headers, seals every packet when the session is
// sealed, and queues each group as one `PacedBatch` for the track's pacer.
// Packets are built in place in the sink's packet ring: the picture's bytes
// are copied once, into the packets, and nothing is copied after the parity.
//
// Before the first piece of every frame the sink writes a frame extension
// (codec, picture size, timing, flags, an optional region) that travels at
// the start of the frame's bytes. In stream mode the sink collects the whole
// frame instead and hands it as one unit to the session's unit-stream task.
//
// Media packet (little-endian), after the session's datagram prefix:
//   plain:  track u16, kind u8 (1 data, 2 parity), flags u8, group index u8,
//           packet index u8, k u16, m u16, frame u32, sequence u32,
//           group length u32, payload (P bytes; 22-byte header)
//   sealed: the first 4 bytes plain, an 8-byte counter, the other 18 header
//           bytes and the payload encrypted, a 16-byte tag (30 + P + 16).
// Packet flags: bit 0 keyframe, bit 1 first group of a frame, bit 2 last group
// of a frame, bits 4-5 the temporal layer (at most 3).
//
// Pieces that come before the track's configuration is published (a replay
// thread may start sending before the session has announced the track) are
// kept when they begin with a key frame, and sent in order, ahead of the next
// piece, once the configuration is there: dropping them would lose the key
// frame the viewer needs and leave it blank until the next one. Pieces without
// a key frame before them are of no use and dropped uncounted.
//
// Threading: one sink per session and video track, used by one thread at a
// time (the pipeline's thread that delivers the track). It shares the track's
// state, the session's flags and the session's seal with other threads.
//
// Lifetime: the sink owns its track's pacer thread and joins it when it goes
// (see `~VideoSink`), so nothing of the sink runs on after it. Whoever holds a
// sink gives it up before the session's runtime ends: the pacer's hold on the
// session's binding, and with it the connection, ends in the sink's destructor.
// The sink holds a lease of its session's `sink_leases` (sink_leases.hpp),
// given back last, for the session's end to wait on.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "brindlet_msp/fec.hpp"
#include "brindlet_msp/seal.hpp"
#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/pacer.hpp"
#include "brindlet_msp_quic/ring.hpp"
#include "brindlet_msp_quic/sink_leases.hpp"
#include "brindlet_msp_quic/unit_channel.hpp"
#include "brindlet_msp_quic/video_track.hpp"
#include "brindlet_reach/wire.hpp"

namespace brindlet_msp_quic::session {
struct SessionShared;
}

namespace brindlet_msp_quic::sink {

/// Why a send failed; the texts are those the track pipeline shows.
struct SendError {
  enum class Kind : std::uint8_t {
    PeerGone,     ///< "peer gone"
    QueueFull,    ///< "send queue full, frame dropped"
    Unsupported,  ///< "not supported by this transport: " + text
    Other,        ///< its own text
  };
  Kind kind = Kind::Other;
  std::string text;

  static SendError peer_gone() { return {Kind::PeerGone, {}}; }
  static SendError queue_full() { return {Kind::QueueFull, {}}; }
  std::string display() const;
  bool operator==(const SendError&) const = default;
};

/// Bits of the flags word of `VideoSink::send`.
inline constexpr std::uint32_t frame_start = 1u << 0;
inline constexpr std::uint32_t frame_end = 1u << 8;
inline constexpr std::uint32_t keyframe_mark = 1u << 16;

/// One encoded piece of a picture as the pipeline hands it.
struct FramePiece {
  std::span<const std::uint8_t> bytes;
  std::uint64_t captured_us = 0;  ///< media clock
  std::uint64_t handed_us = 0;    ///< handed to the encoder
  std::uint64_t encoded_us = 0;   ///< the encoded output was ready
  std::uint32_t frame = 0;
  std::uint8_t layer = 0;  ///< temporal layer; 0 is the base
  bool keyframe = false;
  /// The encoder side's second flag byte; nonzero sets extension flag bit 1.
  std::uint8_t second_flag = 0;
};

/// A sender of pieces of a video track: the face a sink shows the pipeline.
class VideoSender {
 public:
  virtual ~VideoSender() = default;
  /// Hands one piece with its flags word (bit 0 frame start, bit 8 frame end,
  /// bit 16 keyframe mark). Never waits.
  virtual std::expected<void, SendError> send(const FramePiece& piece, std::uint32_t flags) = 0;
};

/// Plain and sealed header sizes, and the seal's extra bytes per packet.
inline constexpr std::size_t plain_header = 22;
inline constexpr std::size_t sealed_header = 30;
inline constexpr std::size_t sealed_overhead = 46;  ///< 22 + counter 8 + tag 16
/// The frame extension's fixed part.
inline constexpr std::size_t extension_fixed = 24;

/// What a sink needs from its session. The session link fills it; tests make
/// their own.
struct SinkParts {
  std::shared_ptr<session::SessionShared> session;
  std::shared_ptr<session::VideoTrackState> track;
  /// The largest datagram payload to packetise for: the smaller of the
  /// binding's and the `Welcome`'s `max_datagram` (see `payload_limit`).
  std::uint16_t max_datagram = 0;
  DatagramPrefix prefix;
  /// The session's sending seal, when the session is sealed.
  std::shared_ptr<brindlet_reach::wire::SealSlot<brindlet_msp::SealSender>> seal;
  /// The join settled forward error correction.
  bool fec = false;
  /// Datagram mode: the pacer's queue. Absent in stream mode.
  std::shared_ptr<pacer::PacerQueue> queue;
  /// The pacer thread, which runs until `queue` is stopped; the sink joins it.
  std::optional<std::thread> pacer;
};

/// The payload limit L of one packet: `max_datagram` − 22, or − 46 when
/// sealed. Nothing when `max_datagram` cannot hold a header and one payload
/// byte: such a session cannot carry video as datagrams.
std::optional<std::uint16_t> payload_limit(std::uint16_t max_datagram, bool sealed);

/// The shape of one group: payload bytes S, data packets k, payload P per
/// packet, parity packets m.
struct GroupShape {
  std::uint64_t offset = 0;
  std::uint32_t bytes = 0;
  std::uint16_t k = 0;
  std::uint32_t payload = 0;
  std::uint16_t m = 0;
  bool operator==(const GroupShape&) const = default;
};

/// See the file comment.
class VideoSink final : public VideoSender {
 public:
  explicit VideoSink(SinkParts parts);
  /// Stops the pacer queue (what the pacer has not sent yet is dropped, and
  /// its waits end at once) and joins the pacer thread, which takes at most
  /// the burst it is sending. Never called on the pacer's own thread: the
  /// pacer holds no reference to its sink.
  ~VideoSink() override;

  std::expected<void, SendError> send(const FramePiece& piece, std::uint32_t flags) override;

  /// The next packet sequence number (for tests).
  std::uint32_t packet_seq() const { return packet_seq_; }

  /// The most an unconfigured sink keeps (see the file comment); beyond it
  /// what is kept is dropped and the sink waits for the next key frame.
  static constexpr std::size_t kept_bytes_limit = 8u << 20;
  static constexpr std::size_t kept_pieces_limit = 256;

 private:
  struct KeptPiece {
    FramePiece piece;  ///< `bytes` points into `data`
    std::vector<std::uint8_t> data;
    std::uint32_t flags = 0;
  };
  std::expected<void, SendError> send_configured(const FramePiece& piece, std::uint32_t flags);
  void keep_unconfigured(const FramePiece& piece, std::uint32_t flags);

  std::expected<void, SendError> begin_frame(const FramePiece& piece);
  void packetize(const FramePiece& piece, bool starts, bool ends);
  std::expected<void, SendError> send_stream(const FramePiece& piece, bool starts, bool ends);
  bool seal_group(std::span<std::uint8_t> lease, std::size_t stride, unsigned packets);

  // First, so it goes last: after everything of the session the parts hold.
  session::SinkLease session_lease_;
  SinkParts parts_;
  bool sealed_ = false;
  std::optional<std::uint16_t> limit_;
  session::PictureConfig config_;
  std::uint64_t config_version_ = 0;
  ring::PacketRing ring_;
  std::array<std::uint8_t, 255> extension_{};
  std::size_t extension_len_ = 0;
  std::uint32_t packet_seq_ = 0;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> last_size_;
  bool dropping_ = false;
  std::uint8_t group_index_ = 0;
  std::vector<std::uint8_t> stream_buffer_;
  std::vector<KeptPiece> kept_;
  std::size_t kept_bytes_ = 0;
  std::vector<brindlet_msp::fec::Group> groups_;
  std::array<const std::uint8_t*, brindlet_msp::fec::max_data> data_ptrs_{};
  std::array<std::uint8_t*, brindlet_msp::fec::max_parity> parity_ptrs_{};
};

}  // namespace brindlet_msp_quic::sink
