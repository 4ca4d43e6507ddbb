/*
 * Encrypts and authenticates a session's datagrams, stream records and control messages with
 * AES-256-GCM, using a separate key for each track, direction and carriage, derived from one
 * session secret. A sealed unit is an 8-byte counter, the ciphertext and a 16-byte tag; the
 * counter also forms the nonce. The sending side finds or creates the track's sealer, which
 * numbers its units, and puts the clear header in front. The receiving side verifies the tag
 * first, then the counter against replay, and only then moves its replay state. Host and client
 * hold mirrored pairs of directions.
 */
#include "brindlet_msp/seal.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "brindlet_msp/wire.hpp"

namespace brindlet_msp {
namespace {

// Fixed labels of the derivations; both ends of a session use the same bytes.
constexpr std::array<std::uint8_t, 9> seal_salt = {'b', 'd', 'l', 't', '-', 's', 'e', 'a', 'l'};
// These five bytes fill the start of the derivation info in create, which places the track number
// at offset 5; a word of another length would need new offsets there.
constexpr std::array<std::uint8_t, 5> track_word = {'t', 'r', 'a', 'c', 'k'};

// AES-GCM refuses longer plaintexts (NIST SP 800-38D).
constexpr std::uint64_t max_plaintext = std::uint64_t{1} << 36;
// EVP takes int lengths; longer inputs go through in pieces.
constexpr std::size_t evp_chunk = std::size_t{1} << 30;

constexpr std::uint8_t sealed_control_kind = 0x74;
// Control messages up to this size (kind and flags included) are sealed from one
// copy on the stack; past it a copy costs more than a second cipher call.
constexpr std::size_t control_in_one_piece = 2048;
// The receiver reads this kind byte to choose the replay rule: streams of this kind use the
// sliding window, other kinds must arrive strictly in order.
constexpr std::uint8_t prefixed_stream_kind = 5;

// Runs extract and expand in one derivation. The chain stops at the first failing step, and a
// result of another length than out counts as failure. Sizes are narrowed to int, so inputs must
// stay well below 2 GiB.
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (pctx == nullptr) return false;
  std::size_t len = out.size();
  const bool ok = EVP_PKEY_derive_init(pctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(pctx, salt.data(), static_cast<int>(salt.size())) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(pctx, ikm.data(), static_cast<int>(ikm.size())) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(pctx, info.data(), static_cast<int>(info.size())) > 0 &&
                  EVP_PKEY_derive(pctx, out.data(), &len) > 0 && len == out.size();
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

// The counter fills the first 8 bytes of the 12-byte GCM nonce and the last 4 stay zero. GCM loses
// its protection if a nonce repeats under one key, so a counter value must be used for one sealing
// only.
std::array<std::uint8_t, 12> nonce_of(std::uint64_t counter) {
  std::array<std::uint8_t, 12> iv{};
  store_u64(iv.data(), counter);
  return iv;
}

// Treats both ranges as half open, so neighbours that only touch do not overlap: [0, 8) and [8,
// 16) give 8 < 8, which is false.
bool overlaps(const std::uint8_t* a, std::size_t a_len, const std::uint8_t* b, std::size_t b_len) {
  return a < b + b_len && b < a + a_len;
}

}  // namespace

std::string SealError::message() const {
  switch (kind) {
    case Kind::OutputTooSmall:
      return "output buffer too small";
    case Kind::TooShort:
      return "sealed payload shorter than the seal";
    case Kind::AuthFailed:
      return "authentication failed";
    case Kind::Replayed:
      return fmt::format("counter {} already seen or too old", counter);
    case Kind::CounterExhausted:
      return "counter exhausted";
    case Kind::TrackLimit:
      return "more tracks than a session seals";
    case Kind::ControlMalformed:
      return "sealed control frame malformed";
    case Kind::LengthMismatch:
      return "sealed unit length does not match the unit";
  }
  return "authentication failed";
}

std::ostream& operator<<(std::ostream& os, const SealError& e) { return os << e.message(); }

SessionSecret::SessionSecret(std::span<const std::uint8_t, size> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// OPENSSL_cleanse is used because an ordinary fill of memory about to be released may be optimised
// away.
SessionSecret::~SessionSecret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

namespace e2e {

// The shared value is the key material and the SHA-256 digest of the transcript is the info, so
// both shape the secret. Two ends that saw different transcripts get different secrets, and their
// seals then fail to open. An OpenSSL failure gives nullopt.
std::optional<SessionSecret> derive_session_secret(std::span<const std::uint8_t, 32> shared,
                                                   std::span<const std::uint8_t> transcript) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  if (EVP_Digest(transcript.data(), transcript.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::array<std::uint8_t, SessionSecret::size> out{};
  if (!hkdf_sha256(session_label, shared, digest, out)) return std::nullopt;
  SessionSecret secret(out);
  // SessionSecret keeps its own copy, so this one on the stack is wiped once that exists.
  OPENSSL_cleanse(out.data(), out.size());
  return secret;
}

}  // namespace e2e

// ---- TrackSeal ---------------------------------------------------------------

struct TrackSeal::Ctx {
  // May still be null when create fails early; EVP_CIPHER_CTX_free accepts null.
  EVP_CIPHER_CTX* evp = nullptr;
  ~Ctx() { EVP_CIPHER_CTX_free(evp); }
};

TrackSeal::TrackSeal(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
// The moves and the destructor are defaulted here, below Ctx, because unique_ptr needs the
// complete type to delete it. A sealer that has been moved from has no context and must not be
// used.
TrackSeal::TrackSeal(TrackSeal&&) noexcept = default;
TrackSeal& TrackSeal::operator=(TrackSeal&&) noexcept = default;
TrackSeal::~TrackSeal() = default;

// Derives the key for one track, direction and carriage. Because the keys differ, different tracks
// can use the same counter value without repeating a nonce under one key. Two sealers made for the
// same three values would share a key and could repeat nonces, so a sender must keep and reuse the
// one it has.
std::optional<TrackSeal> TrackSeal::create(const SessionSecret& secret, std::uint16_t track,
                                           std::uint8_t direction, Carriage carriage) {
  std::array<std::uint8_t, 13> info{};
  std::copy(track_word.begin(), track_word.end(), info.begin());
  // The info is laid out as bytes 0 to 4 for the word, 5 and 6 for the track, 7 for the direction
  // and 8 for the carriage; 9 to 12 stay zero. Both ends must build it identically or their keys
  // differ.
  store_u16(info.data() + 5, track);
  info[7] = direction;
  info[8] = static_cast<std::uint8_t>(carriage);

  std::array<std::uint8_t, 32> key{};
  if (!hkdf_sha256(seal_salt, secret.bytes(), info, key)) return std::nullopt;
  auto ctx = std::make_unique<Ctx>();
  ctx->evp = EVP_CIPHER_CTX_new();
  // The key schedule (and the GHASH key) is computed here once; every unit after
  // this only sets a new nonce on the same context.
  const bool ok = ctx->evp != nullptr &&
                  EVP_EncryptInit_ex(ctx->evp, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) == 1;
  // Wiped before the result is tested, so the key leaves the stack on both paths.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return std::nullopt;
  return TrackSeal(std::move(ctx));
}

SealResult<std::uint64_t> TrackSeal::seal_to(std::span<const std::uint8_t, 4> aad,
                                             std::span<const std::uint8_t> plain, std::uint8_t* out) {
  return seal_to(aad, {}, plain, out);
}

// Encrypts head and body as one continuous plaintext and returns the counter used. The pointer out
// carries no size: the caller must have made sure of head + body + 24 bytes there.
SealResult<std::uint64_t> TrackSeal::seal_to(std::span<const std::uint8_t, 4> aad, std::span<const std::uint8_t> head,
                                             std::span<const std::uint8_t> body, std::uint8_t* out) {
  // The last counter value is never used, so the increment below cannot wrap to 0 and start
  // repeating nonces.
  if (next_counter_ == UINT64_MAX) return std::unexpected(SealError::of(SealError::Kind::CounterExhausted));
  const std::size_t total = head.size() + body.size();
  if (total > max_plaintext) return std::unexpected(SealError::of(SealError::Kind::AuthFailed));
  const std::uint64_t c = next_counter_;
  // Advanced before the cipher runs, so an attempt that fails still uses up its counter and the
  // nonce is not tried again with other data.
  next_counter_ = c + 1;

  std::uint8_t* cipher = out + seal_counter_size;
  std::uint8_t* body_out = cipher + head.size();
  const std::uint8_t* src = body.data();
  // Encrypting works on identical or separate buffers only; any other overlap
  // moves the body to its place first.
  if (src != body_out && overlaps(src, body.size(), out, total + seal_overhead)) {
    std::memmove(body_out, src, body.size());
    src = body_out;
  }
  const std::array<std::uint8_t, 4> ad = {aad[0], aad[1], aad[2], aad[3]};
  const auto iv = nonce_of(c);
  EVP_CIPHER_CTX* ctx = ctx_->evp;
  int len = 0;
  // A null output pointer makes OpenSSL take the bytes as associated data: covered by the tag but
  // not encrypted. This has to come before the plaintext.
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  // `head` is small (a few bytes of a message's own header): one piece.
  if (ok && !head.empty()) {
    ok = EVP_EncryptUpdate(ctx, cipher, &len, head.data(), static_cast<int>(head.size())) == 1;
  }
  // A body of 2.5 GiB goes through as 1, 1 and 0.5 GiB. An empty body skips the loop and still
  // gets a tag.
  for (std::size_t done = 0; ok && done < body.size();) {
    const std::size_t piece = std::min(evp_chunk, body.size() - done);
    ok = EVP_EncryptUpdate(ctx, body_out + done, &len, src + done, static_cast<int>(piece)) == 1;
    done += piece;
  }
  // The tag can be fetched only after the final step; it goes directly behind the ciphertext.
  ok = ok && EVP_EncryptFinal_ex(ctx, cipher + total, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(seal_tag_size), cipher + total) == 1;
  if (!ok) {
    // Clears the whole output range, so no half-finished unit remains. When sealing in place this
    // destroys the plaintext too.
    OPENSSL_cleanse(out, total + seal_overhead);
    return std::unexpected(SealError::of(SealError::Kind::AuthFailed));
  }
  store_u64(out, c);
  return c;
}

// Seals in place: the caller has already put the plaintext at offset seal_counter_size, leaving
// room for the counter before it and the tag after it.
SealResult<std::uint64_t> TrackSeal::seal(std::span<const std::uint8_t, 4> aad, std::span<std::uint8_t> unit,
                                          std::size_t plain_len) {
  // The first test keeps the subtraction from wrapping. For 100 plaintext bytes, a unit of 124
  // passes and one of 123 is refused.
  if (unit.size() < seal_overhead || unit.size() - seal_overhead < plain_len) {
    return std::unexpected(SealError::of(SealError::Kind::OutputTooSmall));
  }
  return seal_to(aad, unit.subspan(seal_counter_size, plain_len), unit.data());
}

// Checks the tag but not the counter's freshness; replay is up to the caller, through check and
// accept. Returns the plaintext length, 24 less than the sealed length.
SealResult<std::size_t> TrackSeal::unseal(std::span<const std::uint8_t, 4> aad,
                                          std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (sealed.size() < seal_overhead) return std::unexpected(SealError::of(SealError::Kind::TooShort));
  const std::size_t n = sealed.size() - seal_overhead;
  if (out.size() < n) return std::unexpected(SealError::of(SealError::Kind::OutputTooSmall));
  if (n > max_plaintext + 16) return std::unexpected(SealError::of(SealError::Kind::AuthFailed));

  // The counter is not part of the associated data, but it forms the nonce, so a changed counter
  // makes the tag check fail.
  const std::uint64_t c = load_u64(sealed.data());
  // The tag is taken after the body has been read, when that reading has
  // brought its cache line in; taking it first stalls on a line not yet
  // loaded. Only an `out` that reaches over the tag needs the copy first.
  const std::uint8_t* const tag_at = sealed.data() + seal_counter_size + n;
  std::array<std::uint8_t, seal_tag_size> tag;
  const bool tag_first = overlaps(out.data(), n, tag_at, tag.size());
  if (tag_first) std::memcpy(tag.data(), tag_at, tag.size());
  const std::array<std::uint8_t, 4> ad = {aad[0], aad[1], aad[2], aad[3]};
  const std::uint8_t* src = sealed.data() + seal_counter_size;
  // When out is the start of the sealed unit, the ciphertext lies 8 bytes further on and is moved
  // down first, because the cipher accepts identical or separate buffers only. Decrypting exactly
  // over the ciphertext needs no move.
  if (src != out.data() && overlaps(src, n, out.data(), n)) {
    std::memmove(out.data(), src, n);
    src = out.data();
  }
  const auto iv = nonce_of(c);
  EVP_CIPHER_CTX* ctx = ctx_->evp;
  int len = 0;
  // The context was set up for encryption, yet it needs no new key here: GCM runs the block cipher
  // forwards in both directions, so only the direction and the nonce change.
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  // Plaintext reaches out before the tag is verified, so nothing may read it until this method has
  // returned success.
  for (std::size_t done = 0; ok && done < n;) {
    const std::size_t piece = std::min(evp_chunk, n - done);
    ok = EVP_DecryptUpdate(ctx, out.data() + done, &len, src + done, static_cast<int>(piece)) == 1;
    done += piece;
  }
  if (!tag_first) std::memcpy(tag.data(), tag_at, tag.size());
  // The tag is compared in constant time inside OpenSSL's final step.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx, out.data() + n, &len) == 1;
  if (!ok) {
    // Removes plaintext that failed authentication, so a caller that ignores the error does not
    // find it in its buffer.
    OPENSSL_cleanse(out.data(), n);
    return std::unexpected(SealError::of(SealError::Kind::AuthFailed));
  }
  return n;
}

// ---- TrackOpener -------------------------------------------------------------

// The window is kept as a ring: bit (c mod 1024) stands for counter c while c
// lies within the 1024 counters up to `highest`, so sliding forward only clears
// the bits of the counters skipped over, instead of shifting the whole map.
SealResult<void> TrackOpener::check(std::uint64_t c) const {
  // The strict rule accepts exactly the next counter: 0 first, then highest_ + 1, with no gaps.
  // The UINT64_MAX test stops that sum from wrapping and letting 0 in again.
  if (strict_) {
    const bool next = seen_any_ ? (highest_ != UINT64_MAX && c == highest_ + 1) : c == 0;
    if (!next) return std::unexpected(SealError::replayed(c));
    return {};
  }
  // Under the window rule, a first counter of whatever value passes, and so does one above the
  // highest, however far ahead.
  if (!seen_any_ || c > highest_) return {};
  const std::uint64_t d = highest_ - c;
  const std::size_t bit = c % window_bits;
  // With highest_ 2000, counter 977 is 1023 behind and passes if its bit (word 15, bit 17) is
  // clear. Counter 976 is 1024 behind and is refused without a look at the map, as its bit now
  // stands for counter 2000.
  if (d >= window_bits || (window_[bit / 64] >> (bit % 64) & 1u) != 0) {
    return std::unexpected(SealError::replayed(c));
  }
  return {};
}

// Records a counter that check has just passed and whose tag has been verified; it does not test
// again. Calling it for an unverified unit would let a forged high counter push genuine units out
// of the window.
void TrackOpener::accept(std::uint64_t c) {
  if (strict_) {
    seen_any_ = true;
    highest_ = c;
    return;
  }
  if (!seen_any_) {
    window_.fill(0);
    highest_ = c;
    seen_any_ = true;
  } else if (c > highest_) {
    if (c - highest_ >= window_bits) {
      // Every remembered counter is now too old.
      window_.fill(0);
    } else {
      // Forget the counters highest + 1 .. c, whose bits still hold counters 1024 older.
      std::uint64_t next = highest_ + 1;
      std::uint64_t left = c - highest_;
      // Clears up to one 64-bit word per turn. Going from 1000 to 1030 leaves 30 to clear: bit
      // 1001 is at offset 41 of word 15, so 23 bits go there, then 7 at the start of word 0.
      while (left != 0) {
        const std::size_t bit = next % window_bits;
        const std::size_t off = bit % 64;
        const std::uint64_t take = std::min<std::uint64_t>(64 - off, left);
        // Shifting a 64-bit value by 64 is undefined, so a full word gets its mask directly.
        const std::uint64_t mask = take == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << take) - 1) << off;
        window_[bit / 64] &= ~mask;
        next += take;
        left -= take;
      }
    }
    highest_ = c;
  }
  // Set after the clearing above, because the cleared range includes the bit of c itself. For an
  // older counter inside the window this is the only change.
  const std::size_t bit = c % window_bits;
  window_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

// Authenticates first and tests for replay second, so the counter that check sees is one the
// sender really sealed. A replayed unit decrypts correctly, which is why its plaintext is wiped
// before the error is returned. The replay state moves only when both tests pass.
SealResult<std::size_t> TrackOpener::open(std::span<const std::uint8_t, 4> aad,
                                          std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  auto n = key_.unseal(aad, sealed, out);
  if (!n) return std::unexpected(n.error());
  const std::uint64_t c = load_u64(sealed.data());
  if (auto ok = check(c); !ok) {
    OPENSSL_cleanse(out.data(), *n);
    return std::unexpected(ok.error());
  }
  accept(c);
  // The length alone is returned, not the whole result of `unseal` copied
  // back: that copy read it from the stack in one wide load over narrower
  // stores just made, which stalls once per unit.
  return *n;
}

// ---- SealSender --------------------------------------------------------------

SealSender::SealSender(const SessionSecret& secret, std::uint8_t direction, TrackSeal control)
    : secret_(secret), direction_(direction), control_(std::move(control)) {}

// Creates a track's sealer at first use and keeps it, so the counter carries on from unit to unit.
// Datagrams and streams have separate maps, and the limit applies to each. It is tested after the
// lookup, so known tracks go on working when a map is full.
SealResult<TrackSeal*> SealSender::sealer_for(Carriage carriage, std::uint16_t track) {
  auto& map = carriage == Carriage::Datagrams ? datagrams_ : streams_;
  if (auto it = map.find(track); it != map.end()) return &it->second;
  if (map.size() >= max_sealed_tracks) return std::unexpected(SealError::of(SealError::Kind::TrackLimit));
  auto seal = TrackSeal::create(secret_, track, direction_, carriage);
  if (!seal) return std::unexpected(SealError::of(SealError::Kind::AuthFailed));
  return &map.emplace(track, std::move(*seal)).first->second;
}

// The 4-byte header stays readable and is covered by the tag as associated data. A datagram of
// 1204 bytes becomes 1228: header, counter, 1200 bytes of ciphertext, tag.
SealResult<std::size_t> SealSender::seal_datagram(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
  if (plain.size() < UnitHeader::size) return std::unexpected(SealError::of(SealError::Kind::TooShort));
  if (out.size() < plain.size() + seal_overhead) {
    return std::unexpected(SealError::of(SealError::Kind::OutputTooSmall));
  }
  // Copied out first, because out may share memory with plain and sealing may overwrite it.
  const std::array<std::uint8_t, 4> header = {plain[0], plain[1], plain[2], plain[3]};
  auto sealer = sealer_for(Carriage::Datagrams, load_u16(header.data()));
  if (!sealer) return std::unexpected(sealer.error());
  auto c = (*sealer)->seal_to(header, plain.subspan(UnitHeader::size), out.data() + UnitHeader::size);
  if (!c) return std::unexpected(c.error());
  std::memcpy(out.data(), header.data(), header.size());
  return plain.size() + seal_overhead;
}

// Writes a length word and the sealed record, but not the stream header, which is only associated
// data here; the receiver must supply the same four bytes to open the record.
SealResult<std::size_t> SealSender::seal_stream_record(std::span<const std::uint8_t, 4> stream_header,
                                                       std::span<const std::uint8_t> record,
                                                       std::span<std::uint8_t> out) {
  // The length word counts the sealed record and must fit its 32 bits.
  if (record.size() > UINT32_MAX - seal_overhead) return std::unexpected(SealError::of(SealError::Kind::AuthFailed));
  const std::size_t total = 4 + record.size() + seal_overhead;
  if (out.size() < total) return std::unexpected(SealError::of(SealError::Kind::OutputTooSmall));
  auto sealer = sealer_for(Carriage::Streams, load_u16(stream_header.data()));
  if (!sealer) return std::unexpected(sealer.error());
  auto c = (*sealer)->seal_to(stream_header, record, out.data() + 4);
  if (!c) return std::unexpected(c.error());
  // A 100-byte record gives a length word of 124 and a return value of 128, as the word does not
  // count itself. It is written after sealing, so it cannot overwrite a record that shares the
  // buffer.
  store_u32(out.data(), static_cast<std::uint32_t>(record.size() + seal_overhead));
  return total;
}

// Seals a unit that starts with 8 header bytes and a 4-byte length word. The header bytes are
// copied in the clear, the first four also serve as associated data, and only what follows the
// prefix is encrypted.
SealResult<std::size_t> SealSender::seal_prefixed_unit(std::span<const std::uint8_t> unit,
                                                       std::span<std::uint8_t> out) {
  constexpr std::size_t prefix = 12;
  if (unit.size() < prefix) return std::unexpected(SealError::of(SealError::Kind::TooShort));
  if (unit.size() - prefix > UINT32_MAX - 8 - seal_tag_size) {
    return std::unexpected(SealError::of(SealError::Kind::AuthFailed));
  }
  if (out.size() < unit.size() + seal_overhead) {
    return std::unexpected(SealError::of(SealError::Kind::OutputTooSmall));
  }
  std::array<std::uint8_t, 8> head;
  std::memcpy(head.data(), unit.data(), head.size());
  const std::array<std::uint8_t, 4> aad = {head[0], head[1], head[2], head[3]};
  auto sealer = sealer_for(Carriage::Streams, load_u16(head.data()));
  if (!sealer) return std::unexpected(sealer.error());
  auto c = (*sealer)->seal_to(aad, unit.subspan(prefix), out.data() + prefix);
  if (!c) return std::unexpected(c.error());
  std::memcpy(out.data(), head.data(), head.size());
  // The length word is rewritten to the sealed size: a 112-byte unit with 100 bytes behind the
  // prefix becomes 136 bytes and says 124. The incoming length word is not consulted.
  store_u32(out.data() + 8, static_cast<std::uint32_t>(8 + (unit.size() - prefix) + seal_tag_size));
  return unit.size() + seal_overhead;
}

// Takes a plain frame whose leading 16-bit length counts kind, flags and body but not itself.
// Bytes beyond that length are ignored.
SealResult<std::size_t> SealSender::seal_control(std::span<const std::uint8_t> plain_frame,
                                                 std::span<std::uint8_t> out) {
  const auto malformed = SealError::of(SealError::Kind::ControlMalformed);
  if (plain_frame.size() < 4) return std::unexpected(malformed);
  const std::size_t b = load_u16(plain_frame.data());
  // The lower bound makes sure that kind and flags exist and keeps b - 2 from wrapping. A length
  // of 12 needs a 14-byte frame and leaves a 10-byte body.
  if (b < 2 || b > 16384 || plain_frame.size() < b + 2) return std::unexpected(malformed);
  return seal_control_message(plain_frame[2], plain_frame[3], plain_frame.subspan(4, b - 2), out);
}

SealResult<std::size_t> SealSender::seal_control_message(std::uint8_t kind, std::uint8_t flags,
                                                         std::span<const std::uint8_t> body,
                                                         std::span<std::uint8_t> out) {
  // The inner frame's length b counts kind, flags and body; the sealed frame is b + 28 bytes.
  const std::size_t b = body.size() + 2;
  if (body.size() > max_sealed_control_inner_body || out.size() < b + 28) {
    return std::unexpected(SealError::of(SealError::Kind::OutputTooSmall));
  }
  std::array<std::uint8_t, 4> head{};
  // The outer length leaves out its own two bytes. A 100-byte body gives b = 102, a length of 128
  // and 130 bytes in all: 4 of header, 8 of counter, 102 of ciphertext and 16 of tag. The header
  // is built before sealing because all four bytes are associated data.
  store_u16(head.data(), static_cast<std::uint16_t>(b + 26));
  head[2] = sealed_control_kind;
  head[3] = 0;
  // A short message goes to the cipher in one piece, copied together on the
  // stack. A longer one goes in two: its first cipher block (kind, flags and 14
  // body bytes), then the rest of the body where it lies, starting on a block
  // boundary, so the bulk is never copied and never split inside a block.
  SealResult<std::uint64_t> c;
  if (b <= control_in_one_piece) {
    std::array<std::uint8_t, control_in_one_piece> plain;
    plain[0] = kind;
    plain[1] = flags;
    if (!body.empty()) std::memcpy(plain.data() + 2, body.data(), body.size());
    c = control_.seal_to(head, std::span<const std::uint8_t>(plain.data(), b), out.data() + 4);
  } else {
    std::array<std::uint8_t, 16> first;
    first[0] = kind;
    first[1] = flags;
    // The body has more than 2046 bytes on this branch, so the 14 taken here exist. They are
    // copied before seal_to can move the body or write over it.
    std::memcpy(first.data() + 2, body.data(), first.size() - 2);
    c = control_.seal_to(head, first, body.subspan(first.size() - 2), out.data() + 4);
  }
  if (!c) return std::unexpected(c.error());
  std::memcpy(out.data(), head.data(), head.size());
  return b + 28;
}

// Sizes the result from the frame's own length, so 12 gives 40 bytes. A frame too short to hold a
// length gives an empty buffer, and the call below reports it as malformed.
SealResult<std::vector<std::uint8_t>> SealSender::seal_control(std::span<const std::uint8_t> plain_frame) {
  std::vector<std::uint8_t> out(plain_frame.size() >= 2 ? load_u16(plain_frame.data()) + 28u : 0u);
  auto n = seal_control(plain_frame, out);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

// ---- SealReceiver ------------------------------------------------------------

SealReceiver::SealReceiver(const SessionSecret& secret, std::uint8_t peer_direction, TrackOpener control)
    : secret_(secret), peer_direction_(peer_direction), control_(std::move(control)) {}

SealResult<TrackOpener*> SealReceiver::opener_for(Carriage carriage, std::uint16_t track, bool strict) {
  auto& map = carriage == Carriage::Datagrams ? datagrams_ : streams_;
  if (auto it = map.find(track); it != map.end()) return &it->second;
  if (map.size() >= max_sealed_tracks) return std::unexpected(SealError::of(SealError::Kind::TrackLimit));
  auto key = TrackSeal::create(secret_, track, peer_direction_, carriage);
  if (!key) return std::unexpected(SealError::of(SealError::Kind::AuthFailed));
  return &map.emplace(track, TrackOpener(std::move(*key), strict)).first->second;
}

namespace {

// Opens through the track's opener. A track seen for the first time gets its
// opener kept only once a unit of it has opened, so forged units naming new
// track ids cannot use up the session's 256 tracks: a failed open changes
// nothing.
SealResult<std::size_t> open_on(std::map<std::uint16_t, TrackOpener>& map, const SessionSecret& secret,
                                std::uint8_t direction, Carriage carriage, std::uint16_t track, bool strict,
                                std::span<const std::uint8_t, 4> aad, std::span<const std::uint8_t> sealed,
                                std::span<std::uint8_t> out) {
  // A kept opener goes on with the replay rule it was created with; strict matters only for a
  // track's first unit.
  if (auto it = map.find(track); it != map.end()) return it->second.open(aad, sealed, out);
  if (map.size() >= max_sealed_tracks) return std::unexpected(SealError::of(SealError::Kind::TrackLimit));
  // Size errors are caught before create, so a unit that cannot open does not cost a key
  // derivation.
  if (sealed.size() < seal_overhead) return std::unexpected(SealError::of(SealError::Kind::TooShort));
  if (out.size() < sealed.size() - seal_overhead) {
    return std::unexpected(SealError::of(SealError::Kind::OutputTooSmall));
  }
  auto key = TrackSeal::create(secret, track, direction, carriage);
  if (!key) return std::unexpected(SealError::of(SealError::Kind::AuthFailed));
  TrackOpener opener(std::move(*key), strict);
  auto n = opener.open(aad, sealed, out);
  if (n) map.emplace(track, std::move(opener));
  return n;
}

}  // namespace

// Opens with the window rule, because datagrams can be lost or arrive out of order. The returned
// size includes the clear header, which is copied to out only after the rest has opened.
SealResult<std::size_t> SealReceiver::open_datagram(std::span<const std::uint8_t> sealed,
                                                    std::span<std::uint8_t> out) {
  if (sealed.size() < UnitHeader::size + seal_overhead) {
    return std::unexpected(SealError::of(SealError::Kind::TooShort));
  }
  const std::size_t n = sealed.size() - seal_overhead;
  if (out.size() < n) return std::unexpected(SealError::of(SealError::Kind::OutputTooSmall));
  const std::array<std::uint8_t, 4> header = {sealed[0], sealed[1], sealed[2], sealed[3]};
  auto opened = open_on(datagrams_, secret_, peer_direction_, Carriage::Datagrams, load_u16(header.data()),
                        false, header, sealed.subspan(UnitHeader::size), out.subspan(UnitHeader::size));
  if (!opened) return std::unexpected(opened.error());
  std::memcpy(out.data(), header.data(), header.size());
  return n;
}

SealResult<std::size_t> SealReceiver::open_stream_unit(std::span<const std::uint8_t, 4> stream_header,
                                                       std::span<const std::uint8_t> sealed,
                                                       std::span<std::uint8_t> out) {
  // Kinds other than the prefixed one must begin at counter 0 and follow without gaps, so a
  // dropped or reordered record is refused.
  const bool strict = stream_header[2] != prefixed_stream_kind;
  return open_on(streams_, secret_, peer_direction_, Carriage::Streams, load_u16(stream_header.data()), strict,
                 stream_header, sealed, out);
}

SealResult<std::size_t> SealReceiver::open_prefixed_unit(std::span<const std::uint8_t> sealed,
                                                         std::span<std::uint8_t> out) {
  constexpr std::size_t prefix = 12;
  if (sealed.size() < prefix + seal_overhead) return std::unexpected(SealError::of(SealError::Kind::TooShort));
  // Counts the 12-byte prefix as well as the plaintext: 136 sealed bytes give 112.
  const std::size_t n = sealed.size() - seal_overhead;
  // The length word is outside the seal: a relay could rewrite it unnoticed.
  if (load_u32(sealed.data() + 8) != sealed.size() - prefix) {
    return std::unexpected(SealError::of(SealError::Kind::LengthMismatch));
  }
  if (out.size() < n) return std::unexpected(SealError::of(SealError::Kind::OutputTooSmall));
  std::array<std::uint8_t, 8> head;
  std::memcpy(head.data(), sealed.data(), head.size());
  const std::array<std::uint8_t, 4> aad = {head[0], head[1], head[2], head[3]};
  const bool strict = head[2] != prefixed_stream_kind;
  auto opened = open_on(streams_, secret_, peer_direction_, Carriage::Streams, load_u16(head.data()), strict,
                        aad, sealed.subspan(prefix), out.subspan(prefix));
  if (!opened) return std::unexpected(opened.error());
  std::memcpy(out.data(), head.data(), head.size());
  // Restores the plaintext length the sender had replaced: the sealed word of 124 becomes 100
  // again.
  store_u32(out.data() + 8, static_cast<std::uint32_t>(*opened));
  return n;
}

// Opens a control frame whose outer kind and flags have already been split off, leaving the inner
// kind, flags and body in out. It takes the steps of TrackOpener::open one by one so that the
// shape test fits in before accept.
SealResult<std::size_t> SealReceiver::open_control_to(std::uint8_t kind, std::uint8_t flags,
                                                      std::span<const std::uint8_t> body,
                                                      std::span<std::uint8_t> out) {
  if (kind != sealed_control_kind) return std::unexpected(SealError::of(SealError::Kind::ControlMalformed));
  std::array<std::uint8_t, 4> aad{};
  // Rebuilds the header the sender authenticated: the length of the sealed body plus 2 for kind
  // and flags. The sender sets the flags to 0, so another value here fails the tag check.
  store_u16(aad.data(), static_cast<std::uint16_t>(body.size() + 2));
  aad[2] = sealed_control_kind;
  aad[3] = flags;
  if (body.size() < seal_overhead) return std::unexpected(SealError::of(SealError::Kind::TooShort));
  // Tag, replay rule and shape are all checked before the opener's state moves.
  auto n = control_.unseal(aad, body, out);
  if (!n) return std::unexpected(n.error());
  const std::uint64_t c = load_u64(body.data());
  if (auto ok = control_.check(c); !ok) {
    OPENSSL_cleanse(out.data(), *n);
    return std::unexpected(ok.error());
  }
  // The inner message must hold at least its kind and flags. A 25-byte body opens to a single byte
  // and is refused, with the expected counter unchanged.
  if (*n < 2) {
    OPENSSL_cleanse(out.data(), *n);
    return std::unexpected(SealError::of(SealError::Kind::ControlMalformed));
  }
  control_.accept(c);
  return *n;
}

SealResult<OpenedControl> SealReceiver::open_control(std::uint8_t kind, std::uint8_t flags,
                                                     std::span<const std::uint8_t> body) {
  // A body shorter than the seal gets an empty buffer, and open_control_to then returns the error.
  // After success there are at least two bytes, so the reads of plain[0] and plain[1] stay in
  // range.
  std::vector<std::uint8_t> plain(body.size() >= seal_overhead ? body.size() - seal_overhead : 0);
  auto n = open_control_to(kind, flags, body, plain);
  if (!n) return std::unexpected(n.error());
  OpenedControl opened;
  opened.kind = plain[0];
  opened.flags = plain[1];
  opened.body.assign(plain.begin() + 2, plain.end());
  // Wipes the working copy before its memory is freed; the copy in opened belongs to the caller.
  OPENSSL_cleanse(plain.data(), plain.size());
  return opened;
}

// ---- SessionSeal -------------------------------------------------------------

namespace {

// Control uses track 0 with a carriage of its own, which gives it a different key from a datagram
// or stream track numbered 0. The opener is strict, so control frames must arrive complete and in
// order. Returns null if either key cannot be made.
std::unique_ptr<SessionSeal> make_seal(const SessionSecret& secret, std::uint8_t send, std::uint8_t receive) {
  auto sealer = TrackSeal::create(secret, 0, send, Carriage::Control);
  auto opener = TrackSeal::create(secret, 0, receive, Carriage::Control);
  if (!sealer || !opener) return nullptr;
  return std::unique_ptr<SessionSeal>(new SessionSeal{SealSender(secret, send, std::move(*sealer)),
                                                      SealReceiver(secret, receive,
                                                                   TrackOpener(std::move(*opener), true))});
}

}  // namespace

// The host's end. Its sending direction is the client's receiving one, so each opener derives the
// key its peer seals with. Separate directions also keep the two ends from using one key with the
// same counters.
std::unique_ptr<SessionSeal> SessionSeal::create(const SessionSecret& secret) {
  return make_seal(secret, host_to_client, client_to_host);
}

std::unique_ptr<SessionSeal> SessionSeal::create_client(const SessionSecret& secret) {
  return make_seal(secret, client_to_host, host_to_client);
}

}  // namespace brindlet_msp
