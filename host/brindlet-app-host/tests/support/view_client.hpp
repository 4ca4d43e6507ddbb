// A native test viewer: what a viewer of ours does on the native door, small
// enough for tests. It connects over QUIC with the door's certificate pinned,
// agrees a session key, sends a sealed Hello with the given proof, subscribes
// one video track, rebuilds access units from the video datagrams (opening the
// seal, repairing groups from parity), asks for a key frame after a loss that
// parity could not repair, and decodes pictures with libavcodec. While it
// watches it sends receiver reports of the track (what arrived, what was lost
// before repair) as a viewer of ours does, so the host's rate controller sees
// the path.
//
// Threading: a client belongs to one single-threaded io_context; the test turns
// it and calls `step()` between turns.
//
// Besides the picture it may subscribe records tracks (the model's
// `model.state` and `model.commands`, `facts`): it reads each one-way stream
// the host opens for them (a 4-byte stream header of kind 6 naming the track,
// then sealed length-prefixed records) and sends its own records of a track on
// one one-way stream of its own, opened at its first record. Records of lossy
// records tracks (facts) come as sealed datagrams, one record each.
//
// It may also subscribe the host's sound (`audio`): each sound datagram is
// opened and its newest packet kept (sequence number, time, Opus bytes); the
// redundant copies of earlier packets it carries are skipped.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_model/record.hpp"
#include "brindlet_msp/hello.hpp"
#include "brindlet_msp/key_exchange.hpp"
#include "brindlet_msp/record.hpp"
#include "brindlet_msp/track_config.hpp"
#include "brindlet_msp/welcome.hpp"
#include "brindlet_msp_quic/quic.hpp"

namespace brindlet_msp {
struct SessionSeal;
class ClientKeyExchange;
}  // namespace brindlet_msp

namespace brindlet_app_host::test_support {

using ViewClock = std::chrono::steady_clock;
using ViewBytes = std::vector<std::uint8_t>;

/// One access unit rebuilt from a frame's media packets.
struct AccessUnit {
  std::uint32_t frame = 0;      ///< the frame field of its packets
  bool keyframe = false;        ///< packet flag bit 0
  std::uint64_t capture_us = 0; ///< the frame extension's capture time (host media clock)
  std::uint32_t encode_us = 0;  ///< the extension's encoded-minus-captured time
  std::uint16_t width = 0;      ///< the extension's picture size
  std::uint16_t height = 0;
  /// False when a loss before it broke its references: it follows an
  /// unrepairable loss and no key frame came since.
  bool decodable = true;
  ViewBytes bytes;              ///< the encoded picture, extension removed
  ViewClock::time_point done_at;  ///< when its last needed packet arrived
};

/// Rebuilds access units from plain media packets (22-byte header, payload).
/// Frames complete in the order their last packet arrives; a frame still
/// incomplete when a later one completes is lost, and so is every packet
/// number between two completed frames that neither of them holds.
class FrameAssembler {
 public:
  /// Takes one plain packet of the video track. Malformed packets are counted
  /// and dropped.
  void add(std::span<const std::uint8_t> packet, ViewClock::time_point now);
  /// The next whole unit, in completion order.
  std::optional<AccessUnit> take();

  /// A loss no parity repaired happened since the last call (and clears it).
  bool take_loss();
  /// Units are undecodable until a key frame comes (also before the first).
  bool waiting_for_keyframe() const { return broken_; }
  /// Starts over on another track (the host moved the picture to another tier):
  /// its frame and packet numbers are its own, and it begins with a key frame.
  /// Units already whole stay, and so do the counters.
  void restart() {
    pending_.clear();
    last_done_.reset();
    next_seq_.reset();
    broken_ = true;
  }

  std::uint64_t packets = 0;          ///< packets taken
  std::uint64_t malformed = 0;        ///< packets dropped as malformed, and frames whose groups do not follow each other
  std::uint64_t groups_repaired = 0;  ///< groups that needed parity and got it back
  std::uint64_t frames = 0;           ///< units completed
  std::uint64_t losses = 0;           ///< unrepairable losses seen (a lost run counts once)
  std::uint64_t undecodable = 0;      ///< units handed out with `decodable` false

 private:
  struct Group {
    std::uint16_t k = 0, m = 0;
    std::uint32_t bytes = 0, n = 0;
    std::uint32_t first_seq = 0;
    std::vector<std::optional<ViewBytes>> packets;
    unsigned have = 0;
    bool done = false;
    ViewBytes data;
  };
  struct Pending {
    std::map<std::uint8_t, Group> groups;
    std::optional<std::uint8_t> last_group;
    bool keyframe = false;
  };
  void complete(std::uint32_t frame, Pending& p, ViewClock::time_point now);

  std::map<std::uint32_t, Pending> pending_;
  std::deque<AccessUnit> ready_;
  std::optional<std::uint32_t> last_done_;      ///< frame number of the last completed frame
  std::optional<std::uint32_t> next_seq_;       ///< packet number after the last completed frame
  bool broken_ = true;   ///< references broken until a key frame (true before the first)
  bool loss_flag_ = false;
};

/// A decoded picture's luma plane (tightly packed).
struct DecodedPicture {
  int width = 0;
  int height = 0;
  ViewBytes luma;
  bool corrupt = false;
};

/// One packet of the host's sound, as its datagram carried it.
struct SoundPacket {
  std::uint16_t sequence = 0;  ///< the packet's sequence number
  std::uint64_t time_us = 0;   ///< its block's time on the host's media clock
  ViewBytes payload;           ///< the Opus packet
  std::uint8_t copies = 0;     ///< earlier packets the datagram repeated
};

/// Reads a plain sound datagram body (the 16-byte header, the payload, then the
/// copies); nothing when it is not one or its lengths do not add up.
std::optional<SoundPacket> read_sound_datagram(std::span<const std::uint8_t> plain);

/// A libavcodec decoder of one codec ("h264" or "hevc").
class PictureDecoder {
 public:
  explicit PictureDecoder(const std::string& codec = "h264");
  ~PictureDecoder();
  PictureDecoder(const PictureDecoder&) = delete;
  PictureDecoder& operator=(const PictureDecoder&) = delete;

  /// Decodes one access unit; gives the pictures that came out of it.
  std::vector<DecodedPicture> decode(std::span<const std::uint8_t> unit);

  std::uint64_t pictures = 0;  ///< pictures out
  std::uint64_t corrupt = 0;   ///< pictures flagged corrupt or with decode errors
  std::uint64_t errors = 0;    ///< units the decoder refused

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The frame code the test pattern draws in its top rows: 32 blocks, most
/// significant bit first, bright for 1. `source_width` is the width the pattern
/// was drawn at (the picture may be scaled); 0 takes the picture's own width. A
/// pattern drawn narrower than 512 pixels reads as the 512-wide one scaled down.
/// Nothing when a block is neither clearly bright nor clearly dark.
std::optional<std::uint32_t> pattern_code(const DecodedPicture& picture, int source_width = 0);

/// What a test viewer asks for.
struct ViewOptions {
  std::uint16_t port = 0;         ///< the native door on 127.0.0.1
  std::string pin;                ///< the door certificate's SHA-256 (hex)
  brindlet_msp::Auth auth;        ///< the Hello's proof
  /// The picture track it subscribes; empty: none.
  std::string track = "video.main";
  /// Records tracks it subscribes besides the picture ("model.state",
  /// "model.commands", "facts"); their families are announced at version 1.
  std::vector<std::string> records;
  /// Subscribes the host's sound (`audio`) besides the rest.
  bool audio = false;
  bool fec = true;                ///< tell the host this viewer repairs from parity
  std::string name = "test viewer";
  /// The refresh rate of the display it announces (1920×1080): the host sends
  /// no more pictures a second than the fastest display watching shows.
  float display_hz = 60.0f;
  /// The picture height it asks for with its subscription; none: any.
  std::optional<std::uint32_t> wish_height;
  std::optional<std::chrono::milliseconds> idle_timeout;
  /// How often it reports what it received; nothing: it never reports.
  std::optional<std::chrono::milliseconds> report_every = std::chrono::milliseconds(250);
  /// The client certificate it proves in its Hello; none: it proves none.
  std::shared_ptr<const brindlet_msp::SigningIdentity> identity;
};

/// The viewer's figures.
struct ViewStats {
  std::uint64_t datagrams = 0;           ///< datagrams received
  std::uint64_t unseal_failures = 0;     ///< datagrams whose seal did not open
  std::uint64_t keyframe_requests = 0;   ///< key frame requests sent
  std::uint64_t reports_sent = 0;        ///< receiver reports sent
  std::uint64_t packets_expected = 0;    ///< packets its reports accounted for
  std::uint64_t packets_lost = 0;        ///< of them, packets that never came (before any repair)
  std::uint64_t records_received = 0;    ///< records read from the host's record streams
  std::uint64_t records_sent = 0;        ///< records written on its own record streams
  /// Host streams given up: not a records stream of a subscribed track, a unit
  /// that did not open or a record that did not read.
  std::uint64_t bad_record_streams = 0;
  std::uint64_t sound_packets = 0;    ///< sound datagrams opened and read
  std::uint64_t sound_malformed = 0;  ///< sound datagrams that did not read
};

/// One record that came on a host stream of a records track.
struct ReceivedRecord {
  std::string track;  ///< the track's name as configured ("model.state", "facts")
  brindlet_msp::Record record;
};

/// What a receiver report tells the host about one span of a video track: the
/// span's length, the bytes that arrived, the packets the span's packet numbers
/// account for and how many of those never came. Parity packets count like
/// data packets: the loss is the path's, before repair.
struct ReceiverReport {
  std::uint16_t track = 0;
  std::uint16_t interval_ms = 1;
  std::uint32_t received_bytes = 0;
  std::uint32_t packets = 0;
  std::uint32_t lost = 0;
  /// Units given up in the span: losses no parity repaired.
  std::uint32_t abandoned = 0;
  /// The 48-byte report datagram (kind 32), unsealed: the packets received
  /// and lost, and the units given up, where the host reads them.
  std::array<std::uint8_t, 48> encode() const;
};

/// Counts what arrives of one track between reports, from the packet numbers.
/// A packet number above the highest seen widens the span; packets that come
/// late (below it) still count as received, so reordering is not loss.
class ReceiveTally {
 public:
  /// Takes a packet numbered `packet` that came as `wire_bytes` bytes.
  void add(std::uint32_t packet, std::size_t wire_bytes);
  /// The report of the span since the last one (`interval` long) and starts
  /// the next; nothing before the first packet.
  std::optional<ReceiverReport> take(std::uint16_t track, std::chrono::milliseconds interval);

 private:
  std::optional<std::uint32_t> highest_;   ///< highest packet number seen
  std::optional<std::uint32_t> reported_;  ///< highest number the last report covered
  std::uint64_t packets_ = 0;
  std::uint64_t bytes_ = 0;
};

class ViewClient {
 public:
  enum class Phase { connecting, keying, joining, viewing, closed };

  ViewClient(boost::asio::io_context& io, ViewOptions options);
  ~ViewClient();
  ViewClient(const ViewClient&) = delete;
  ViewClient& operator=(const ViewClient&) = delete;

  /// Moves the join on and takes what arrived: control frames, datagrams.
  void step();

  Phase phase() const { return phase_; }
  const std::optional<brindlet_msp::Welcome>& welcome() const { return welcome_; }
  const std::optional<brindlet_msp::TrackConfig>& config() const { return config_; }
  const std::optional<brindlet_msp_quic::quic::CloseInfo>& closed() const { return closed_; }
  /// The code of the host's close message (kind 0x7F), when one came.
  const std::optional<std::uint8_t>& close_code() const { return close_code_; }
  /// Kinds and texts of the control messages received, for failure messages.
  const std::vector<std::string>& seen() const { return seen_; }
  const ViewStats& stats() const { return stats_; }
  const FrameAssembler& assembler() const { return assembler_; }

  /// The next whole access unit of the subscribed track.
  std::optional<AccessUnit> take_unit() { return assembler_.take(); }

  /// The sound track's configuration, once the host sent it.
  const std::optional<brindlet_msp::TrackConfig>& sound_config() const { return sound_config_; }
  /// The next sound packet, in the order the datagrams came.
  std::optional<SoundPacket> take_sound() {
    if (sound_.empty()) return std::nullopt;
    auto p = std::move(sound_.front());
    sound_.pop_front();
    return p;
  }

  /// The records tracks the host configured, by name (a closed one is removed).
  const std::map<std::string, brindlet_msp::TrackConfig, std::less<>>& records_configs() const {
    return records_configs_;
  }
  /// The next record from the host on a track of `ViewOptions::records`: of a track stream in the order the stream
  /// delivered it, of a lossy records track (facts) as its datagram came;
  /// records of different streams and datagrams in the order they were read.
  std::optional<ReceivedRecord> take_record();
  /// Sends a record of `kind` with `body` on the records track `track`, on the
  /// viewer's own stream of it (opened at the first record, sealed). False when
  /// the host has not configured that track or the stream cannot be written.
  bool send_record(std::string_view track, std::uint8_t kind, std::span<const std::uint8_t> body);
  /// Sends a model record on `track` as the model's codec writes it.
  bool send_model(std::string_view track, const brindlet_model::ModelRecord& record);
  /// The audio tracks the viewer sends on (its voice), as the host configured them.
  const std::map<std::string, brindlet_msp::TrackConfig, std::less<>>& voice_configs() const {
    return voice_configs_;
  }
  /// Sends one packet on the configured voice track `track` as a sealed audio
  /// datagram without redundant copies, as a Player's voice sender writes it.
  /// False when the host has not configured that track or the packet cannot be
  /// written.
  bool send_voice(std::string_view track, std::uint16_t sequence, std::uint64_t sent_us,
                  std::span<const std::uint8_t> payload);
  /// Asks for the records track `track` with `Subscribe` (after the join;
  /// the Hello subscribes `ViewOptions::records`).
  void subscribe(std::string_view track);
  /// Gives up `track` with `Unsubscribe`; the host answers with `TrackClosed`.
  void unsubscribe(std::string_view track);
  /// Asks for the picture track `track` from the moment `at_us` of the host's
  /// media clock (a `Subscribe` with that time; none: live). From the past the
  /// host closes what this viewer watches of it, configures the track again and
  /// sends it from what it kept. The viewer follows that track from its next
  /// configuration on; to leave another picture track for it, give that one up
  /// first (`unsubscribe`).
  void subscribe_from(std::string_view track, std::optional<std::uint64_t> at_us);

  /// Asks the host for a key frame of the subscribed track.
  void request_keyframe();
  /// Sends `body` as a control message of `kind` (sealed once keyed).
  void send_frame(std::uint8_t kind, std::string_view body);
  /// Writes raw bytes on the control stream, as they are.
  void send_raw(std::span<const std::uint8_t> bytes);
  /// Sends one datagram as it is.
  void send_datagram(std::span<const std::uint8_t> bytes);
  /// Says goodbye with a QUIC close of `code`.
  void close(std::uint64_t code);
  /// Falls silent: from now on nothing leaves its socket, a close included,
  /// and the socket is closed. The host only learns from the silence.
  void vanish();
  /// The UDP port its socket is bound to on 127.0.0.1 (0 once it vanished).
  std::uint16_t local_port() const { return port_; }

 private:
  void on_control(std::uint8_t kind, const ViewBytes& body);
  void send_hello();
  /// Takes a datagram of the picture track followed now (of_picture).
  void take_datagram(ViewBytes datagram, ViewClock::time_point now);
  /// A datagram of the picture track followed now; of one followed before.
  bool of_picture(const ViewBytes& datagram) const;
  bool of_left_picture(const ViewBytes& datagram) const;
  /// Follows the picture track `config` configures; a track followed until
  /// now is left (leave_picture).
  void follow_picture(brindlet_msp::TrackConfig config);
  /// Leaves the picture track followed: its frames start over, and its
  /// datagrams still on their way are dropped.
  void leave_picture();
  void send_report(ViewClock::time_point now);
  void take_stream_bytes(std::int64_t stream, std::span<const std::uint8_t> data);
  void read_record_streams();
  /// Takes a datagram of a configured records track (false: not one).
  bool take_record_datagram(const ViewBytes& datagram);
  /// Takes a datagram of the configured sound track (false: not one).
  bool take_sound_datagram(const ViewBytes& datagram);
  /// The name of the configured records track numbered `id`; null for none.
  const std::string* records_track(std::uint16_t id) const;
  void keep_record(const std::string& track, const brindlet_msp::RecordView& record);

  /// A one-way stream the host opened: its opening header, then sealed units.
  struct HostStream {
    ViewBytes bytes;        ///< what came and was not cut yet
    bool given_up = false;  ///< not read any further
  };
  /// The viewer's own stream of one records track.
  struct OwnStream {
    std::int64_t id = -1;
    std::uint16_t sequence = 0;
  };

  ViewOptions options_;
  std::shared_ptr<brindlet_msp_quic::quic::Endpoint> endpoint_;
  std::shared_ptr<brindlet_msp_quic::quic::Connection> conn_;
  std::shared_ptr<bool> mute_;
  std::uint16_t port_ = 0;
  std::int64_t stream_ = -1;
  bool up_ = false;
  ViewBytes in_;
  std::size_t taken_ = 0;
  Phase phase_ = Phase::connecting;
  std::unique_ptr<brindlet_msp::ClientKeyExchange> kx_;
  std::unique_ptr<brindlet_msp::SessionSeal> seal_;
  std::vector<std::uint8_t> transcript_;
  std::optional<brindlet_msp::Welcome> welcome_;
  std::optional<brindlet_msp::TrackConfig> config_;
  std::optional<brindlet_msp_quic::quic::CloseInfo> closed_;
  std::vector<std::string> seen_;
  std::optional<std::uint8_t> close_code_;
  ViewStats stats_;
  FrameAssembler assembler_;
  std::optional<ViewClock::time_point> asked_at_;
  ReceiveTally tally_;
  std::uint64_t reported_losses_ = 0;  ///< the assembler's losses the last report covered
  std::optional<ViewClock::time_point> reported_at_;
  bool moved_ = false;  ///< the picture's track was closed: follow the next one opened
  /// Another picture track configured while this one still runs: where a move
  /// of the picture goes once this one is closed.
  std::optional<brindlet_msp::TrackConfig> next_picture_;
  std::vector<ViewBytes> early_;  ///< datagrams that came before their track's configuration
  std::set<std::uint16_t> left_pictures_;  ///< ids of the picture tracks followed before this one
  std::map<std::string, brindlet_msp::TrackConfig, std::less<>> records_configs_;
  std::map<std::string, brindlet_msp::TrackConfig, std::less<>> voice_configs_;
  std::map<std::int64_t, HostStream> host_streams_;
  std::map<std::uint16_t, OwnStream> own_streams_;  ///< by track id
  std::deque<ReceivedRecord> records_;
  std::optional<brindlet_msp::TrackConfig> sound_config_;
  std::deque<SoundPacket> sound_;
};

}  // namespace brindlet_app_host::test_support
