// Sealing: end-to-end confidentiality and integrity of a session, whatever
// carries its bytes.
//
// After the key exchange both sides hold a 32-byte session secret. Every (track,
// direction, carriage) gets its own AES-256-GCM key from it (HKDF-SHA-256). Each
// sealed unit carries an explicit 64-bit counter that is also its nonce (the
// counter's 8 little-endian bytes, then 4 zero bytes), a 16-byte tag, and
// authenticates exactly 4 plain bytes. Receivers refuse replays: datagrams (and
// units of prefixed streams) through a window of 1024 counters, track streams
// and control frames in strict order from 0.
//
// The four sealed forms (all lengths little-endian):
//   datagram:             header(4, plain, AAD) counter(8) ciphertext tag(16)   = n + 24
//   track-stream unit:    u32 (L + 24) counter(8) ciphertext(L) tag(16)          AAD = the
//                         stream's opening header
//   prefixed stream unit: bytes 0..7 plain, u32 (8 + (n - 12) + 16), counter,
//                         ciphertext of bytes 12.., tag; AAD = bytes 0..3         = n + 24
//   control frame:        u16 (b + 26), 0x74, 0, counter, ciphertext of the inner
//                         kind, flags and body (b bytes), tag; AAD = first 4 bytes = b + 28
//
// A session's seal state has a sending half and a receiving half. Each half is
// used only under its own lock (the session's); every seal or open, the lazy
// derivation of a context and the counter's step included, happens under it, so a
// counter is never used twice. Contexts stay until the session ends, also when a
// track closes: a counter never starts again under the same key.
//
// No key, secret or plaintext ever appears in an error text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace brindlet_msp {

// Why a unit could not be sealed or opened.
struct SealError {
  enum class Kind : std::uint8_t {
    OutputTooSmall,    // "output buffer too small"
    TooShort,          // "sealed payload shorter than the seal"
    AuthFailed,        // "authentication failed"
    Replayed,          // "counter {} already seen or too old"
    CounterExhausted,  // "counter exhausted"
    TrackLimit,        // "more tracks than a session seals"
    ControlMalformed,  // "sealed control frame malformed"
    LengthMismatch,    // "sealed unit length does not match the unit"
  };

  Kind kind = Kind::AuthFailed;
  std::uint64_t counter = 0;  // Replayed: the refused counter

  static SealError of(Kind k) { return {k, 0}; }
  static SealError replayed(std::uint64_t c) { return {Kind::Replayed, c}; }

  std::string message() const;

  bool operator==(const SealError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const SealError& e);

template <class T>
using SealResult = std::expected<T, SealError>;

// 32 bytes shared by the two ends of one sealed session. Wiped when destroyed.
class SessionSecret {
 public:
  static constexpr std::size_t size = 32;
  SessionSecret() = default;
  explicit SessionSecret(std::span<const std::uint8_t, size> bytes);
  SessionSecret(const SessionSecret&) = default;
  SessionSecret& operator=(const SessionSecret&) = default;
  ~SessionSecret();

  std::span<const std::uint8_t, size> bytes() const { return bytes_; }
  bool operator==(const SessionSecret&) const = default;

 private:
  std::array<std::uint8_t, size> bytes_{};
};

// Direction bytes of the key derivation, in the order of the track direction
// words: 0 host to client, 1 client to host.
inline constexpr std::uint8_t host_to_client = 0;
inline constexpr std::uint8_t client_to_host = 1;
// Carriage bytes of the key derivation.
enum class Carriage : std::uint8_t { Control = 0, Datagrams = 1, Streams = 2 };

// The per-unit overhead of the seal: counter and tag.
inline constexpr std::size_t seal_overhead = 24;
inline constexpr std::size_t seal_counter_size = 8;
inline constexpr std::size_t seal_tag_size = 16;
// The largest inner body of a sealed control frame (its length field stays
// within 16384).
inline constexpr std::size_t max_sealed_control_inner_body = 16356;
// Each of a half's maps seals at most this many tracks.
inline constexpr std::size_t max_sealed_tracks = 256;

namespace e2e {
// HKDF-SHA-256 with the fixed 8-byte session label as salt, the 32-byte X25519
// shared secret as input keying material and SHA-256(transcript) as info.
// Nothing only when the crypto library fails.
std::optional<SessionSecret> derive_session_secret(std::span<const std::uint8_t, 32> shared,
                                                   std::span<const std::uint8_t> transcript);
}  // namespace e2e

// The fixed 8-byte label that salts the session secret and opens the key
// exchange's transcript.
inline constexpr std::array<std::uint8_t, 8> session_label = {'b', 'r', 'i', 'n', 'd', 'l', 'e', 't'};

// One AES-256-GCM key with its counter: a sending context, or the key part of a
// receiving one. Holds one OpenSSL cipher context, keyed once and reused for
// every unit. Movable, not copyable.
class TrackSeal {
 public:
  // Derives the key for (track, direction, carriage); `next_counter` starts at 0.
  // Nothing only when the crypto library fails.
  static std::optional<TrackSeal> create(const SessionSecret& secret, std::uint16_t track,
                                         std::uint8_t direction, Carriage carriage);

  TrackSeal(TrackSeal&&) noexcept;
  TrackSeal& operator=(TrackSeal&&) noexcept;
  ~TrackSeal();

  // Seals one unit in place. `unit` starts with the 8-byte counter field, then
  // `plain_len` bytes of plaintext, then room for the 16-byte tag (unit.size() ≥
  // plain_len + 24, else `OutputTooSmall`). Takes the counter from
  // `next_counter` (`CounterExhausted` at 2^64 - 1, the state unchanged), writes
  // it, encrypts with `aad` as associated data and appends the tag. Returns the
  // counter used.
  SealResult<std::uint64_t> seal(std::span<const std::uint8_t, 4> aad, std::span<std::uint8_t> unit,
                                 std::size_t plain_len);

  // Seals `plain` into `out` (counter, ciphertext, tag: plain.size() + 24
  // bytes). `plain` and `out` may be the same bytes shifted by 8 or not overlap.
  SealResult<std::uint64_t> seal_to(std::span<const std::uint8_t, 4> aad,
                                    std::span<const std::uint8_t> plain, std::uint8_t* out);

  // Seals the plaintext `head` followed by `body` into `out` (counter, ciphertext
  // of both, tag: head.size() + body.size() + 24 bytes) without joining them
  // first. `head` must not overlap `out`; `body` may sit at its place in `out`
  // (out + 8 + head.size()) or overlap it any other way.
  SealResult<std::uint64_t> seal_to(std::span<const std::uint8_t, 4> aad, std::span<const std::uint8_t> head,
                                    std::span<const std::uint8_t> body, std::uint8_t* out);

  // Decrypts `sealed` (counter, ciphertext, tag) into `out` and checks the tag.
  // Does not look at counters: that is the opener's. On failure `out` is zeroed.
  SealResult<std::size_t> unseal(std::span<const std::uint8_t, 4> aad,
                                 std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

  std::uint64_t next_counter() const { return next_counter_; }

 private:
  struct Ctx;
  explicit TrackSeal(std::unique_ptr<Ctx> ctx);
  std::unique_ptr<Ctx> ctx_;
  std::uint64_t next_counter_ = 0;
};

// One receiving context: the key of the peer's direction plus the replay state.
class TrackOpener {
 public:
  TrackOpener(TrackSeal key, bool strict) : key_(std::move(key)), strict_(strict) {}

  // Opens `sealed` (counter, ciphertext, tag) into `out`. Errors: fewer than 24
  // bytes (`TooShort`), out shorter than the plaintext (`OutputTooSmall`), a bad
  // tag (`AuthFailed`), a counter refused by the replay rules (`Replayed`). The
  // replay state changes only when the unit is accepted; on any failure `out` is
  // zeroed and nothing else changes. Returns the plaintext length.
  SealResult<std::size_t> open(std::span<const std::uint8_t, 4> aad,
                               std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

  // Decrypts and checks the tag only; the replay state is left alone. For callers
  // that check more of the plaintext before accepting the unit.
  SealResult<std::size_t> unseal(std::span<const std::uint8_t, 4> aad, std::span<const std::uint8_t> sealed,
                                 std::span<std::uint8_t> out) {
    return key_.unseal(aad, sealed, out);
  }

  // The replay rules alone: would `counter` be accepted now, and accepting it.
  SealResult<void> check(std::uint64_t counter) const;
  void accept(std::uint64_t counter);

  bool strict() const { return strict_; }
  bool seen_any() const { return seen_any_; }
  std::uint64_t highest() const { return highest_; }

 private:
  static constexpr std::size_t window_bits = 1024;
  TrackSeal key_;
  bool strict_;
  bool seen_any_ = false;
  std::uint64_t highest_ = 0;
  // Bit c mod 1024 set: counter c was accepted (for the 1024 counters up to `highest`).
  std::array<std::uint64_t, window_bits / 64> window_{};
};

// The opened inner message of a sealed control frame.
struct OpenedControl {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::vector<std::uint8_t> body;
};

// The sending half of a session's seal state: this side's direction, the
// control sealer and the datagram and stream sealers by track. Use under the
// session's sending lock.
class SealSender {
 public:
  // `control`: the control sealer of (track 0, `direction`, carriage control).
  SealSender(const SessionSecret& secret, std::uint8_t direction, TrackSeal control);

  // Seals a plain datagram (4-byte unit header first) into `out`, which needs
  // plain.size() + 24 bytes; the key is that of the header's track. `out` may be
  // the buffer of `plain` itself. Returns the sealed length.
  SealResult<std::size_t> seal_datagram(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);

  // Seals one record of a track stream whose opening header is `stream_header`
  // into `out`: u32 (L + 24), counter, ciphertext, tag; L + 28 bytes. The key is
  // that of the header's track, carriage streams.
  SealResult<std::size_t> seal_stream_record(std::span<const std::uint8_t, 4> stream_header,
                                             std::span<const std::uint8_t> record,
                                             std::span<std::uint8_t> out);

  // Seals a unit that opens with 12 plain bytes of its own (4-byte header, 4
  // further bytes, u32 length) into `out` (unit.size() + 24 bytes). A unit
  // shorter than 12 bytes is `TooShort` (the caller drops it).
  SealResult<std::size_t> seal_prefixed_unit(std::span<const std::uint8_t> unit, std::span<std::uint8_t> out);

  // Seals a plain control frame (u16 length b, kind, flags, body) into a frame
  // of kind 0x74 of b + 28 bytes. A frame under 4 bytes, shorter than its length
  // says, or with b outside 2..16384 is `ControlMalformed`; an inner body over
  // 16356 bytes, or `out` too small, is `OutputTooSmall`.
  SealResult<std::size_t> seal_control(std::span<const std::uint8_t> plain_frame, std::span<std::uint8_t> out);
  // The same into a new buffer.
  SealResult<std::vector<std::uint8_t>> seal_control(std::span<const std::uint8_t> plain_frame);
  // Seals the control message (`kind`, `flags`, `body`) straight into a frame of
  // kind 0x74 in `out` (body.size() + 30 bytes), the same bytes as sealing its
  // plain frame, without building the plain frame. A body over 16356 bytes, or
  // `out` too small, is `OutputTooSmall`. `body` may overlap `out`.
  SealResult<std::size_t> seal_control_message(std::uint8_t kind, std::uint8_t flags,
                                               std::span<const std::uint8_t> body, std::span<std::uint8_t> out);

  // The sealer of a track for datagrams or streams, derived and kept on first
  // use; `TrackLimit` when that map already holds 256 other tracks.
  SealResult<TrackSeal*> sealer_for(Carriage carriage, std::uint16_t track);

  std::uint8_t direction() const { return direction_; }

 private:
  SessionSecret secret_;
  std::uint8_t direction_;
  TrackSeal control_;
  std::map<std::uint16_t, TrackSeal> datagrams_;
  std::map<std::uint16_t, TrackSeal> streams_;
};

// The receiving half: the peer's direction, the strict control opener and the
// datagram and stream openers by track. Use under the session's receiving lock.
class SealReceiver {
 public:
  // `control`: the strict opener of (track 0, `peer_direction`, carriage control).
  SealReceiver(const SessionSecret& secret, std::uint8_t peer_direction, TrackOpener control);

  // Opens a sealed datagram (header, counter, ciphertext, tag) into `out` as the
  // plain datagram (header then plaintext: sealed.size() - 24 bytes), through the
  // window opener of the header's track. A datagram under 28 bytes is `TooShort`.
  SealResult<std::size_t> open_datagram(std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

  // Opens one unit of a track stream: `sealed` is what follows the unit's length
  // word (counter, ciphertext, tag), `stream_header` the stream's opening header.
  // Streams of kind 5 use a window opener, all others a strict one. Writes the
  // record into `out`; returns its length.
  SealResult<std::size_t> open_stream_unit(std::span<const std::uint8_t, 4> stream_header,
                                           std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

  // Opens a sealed prefixed unit back into the plain unit (12 plain bytes with
  // the u32 length restored to the payload's length, then the payload):
  // sealed.size() - 24 bytes. Only the unit header is authenticated with the
  // payload, so the plain length word is checked against the unit itself
  // before anything is opened: one that does not say sealed.size() - 12 is
  // `LengthMismatch` (the replay state unchanged). Bytes 4..7 travel
  // unauthenticated; callers must not trust them.
  SealResult<std::size_t> open_prefixed_unit(std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

  // Opens a received control frame given by its kind, flags and body. A kind
  // other than 0x74, or an inner message under 2 bytes, is `ControlMalformed`.
  SealResult<OpenedControl> open_control(std::uint8_t kind, std::uint8_t flags,
                                         std::span<const std::uint8_t> body);
  // The same into `out`, which needs body.size() - 24 bytes (else
  // `OutputTooSmall`): the inner message (kind, flags, body) is written there
  // and its length returned. On any failure `out` holds no plaintext and the
  // opener's state is unchanged.
  SealResult<std::size_t> open_control_to(std::uint8_t kind, std::uint8_t flags, std::span<const std::uint8_t> body,
                                          std::span<std::uint8_t> out);

  // The opener of a track, created on first use with `strict`; later calls
  // return the existing opener unchanged. `TrackLimit` when that map already
  // holds 256 other tracks.
  SealResult<TrackOpener*> opener_for(Carriage carriage, std::uint16_t track, bool strict);

  std::uint8_t peer_direction() const { return peer_direction_; }

 private:
  SessionSecret secret_;
  std::uint8_t peer_direction_;
  TrackOpener control_;
  std::map<std::uint16_t, TrackOpener> datagrams_;
  std::map<std::uint16_t, TrackOpener> streams_;
};

// The seal state of one session, built once right after the key exchange and
// kept until the session ends. The two halves are independent objects so that
// the session can keep each behind its own lock.
struct SessionSeal {
  SealSender sending;
  SealReceiver receiving;

  // The host's side: sends as host to client, receives client to host. Nothing
  // only when the crypto library fails.
  static std::unique_ptr<SessionSeal> create(const SessionSecret& secret);
  // The client's mirror image (the Player, the shell).
  static std::unique_ptr<SessionSeal> create_client(const SessionSecret& secret);
};

}  // namespace brindlet_msp
