/*
 * Turns the values that decide an element's pixels into one 64-bit key. `ContentHash` appends each
 * value to a byte buffer in call order, and `finish` adds the size and scale, runs `siphash13`
 * over the whole buffer and empties it for the next use. Keys compare only between callers that
 * append the same fields in the same order.
 */
#include <bit>
#include <cstring>

#include "brindlet_player/ui/paint.hpp"
#include "canvas.hpp"

namespace brindlet_player::ui {

namespace {

constexpr std::uint64_t sip_rotl(std::uint64_t v, int b) noexcept { return std::rotl(v, b); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;  // the zero key leaves the constants as they are
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() noexcept {
    v0 += v1;
    v1 = sip_rotl(v1, 13);
    v1 ^= v0;
    v0 = sip_rotl(v0, 32);
    v2 += v3;
    v3 = sip_rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = sip_rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = sip_rotl(v1, 17);
    v1 ^= v2;
    v2 = sip_rotl(v2, 32);
  }
  void word(std::uint64_t m) noexcept {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

// `n` must be at most 8, or the shift would pass the word's width.
std::uint64_t sip_load_le(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) noexcept {
  SipState st;
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) st.word(sip_load_le(bytes.data() + i, 8));
  // The tail is at most 7 bytes, so the top byte is free for the length modulo 256: 13 bytes give
  // one whole word, then 5 bytes under a top byte of 13.
  const std::uint64_t last =
      std::uint64_t{bytes.size() & 0xFF} << 56 | sip_load_le(bytes.data() + whole, bytes.size() - whole);
  st.word(last);
  st.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) st.round();  // three finalisation rounds
  return st.v0 ^ st.v1 ^ st.v2 ^ st.v3;
}

ContentHash& ContentHash::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}

ContentHash& ContentHash::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}

ContentHash& ContentHash::f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }

ContentHash& ContentHash::text(std::string_view v) {
  bytes_.insert(bytes_.end(), v.begin(), v.end());
  // 0xFF does not occur in UTF-8, so it marks the text's end: "ab" then "c" differs from "a" then
  // "bc".
  bytes_.push_back(0xFF);
  return *this;
}

std::uint64_t ContentHash::finish(std::uint32_t width, std::uint32_t height, float s) {
  // The scale counts in thousandths, 1.25 as 1250, so finer differences share a key.
  u32(width).u32(height).u32(paint_detail::key_u32(s, 1000.0));
  const std::uint64_t h = siphash13(bytes_);
  bytes_.clear();
  return h;
}

}  // namespace brindlet_player::ui
