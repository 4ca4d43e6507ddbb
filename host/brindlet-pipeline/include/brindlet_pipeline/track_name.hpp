// Session numbers and parsed track names: the keys of the host's track table.
//
// A session asks for a track by name, `family[.variant]` (`video.main`, `audio`,
// `model.state`). The family part picks the track family that serves the name; the
// variant is that family's own business. The grammar is the one of the media stream
// protocol's control messages (brindlet_msp::TrackName::split), checked in one place.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_pipeline {

/// The number of a session in the track table, handed out by the session creator from
/// a counter that grows by one per session.
struct SessionId {
  std::uint64_t value = 0;

  friend auto operator<=>(const SessionId&, const SessionId&) = default;
};

/// The diagnostic form used inside error texts: "SessionId(7)".
[[nodiscard]] std::string debug_text(SessionId id);

/// Byte order of two texts, as `std::string_view::compare`, inline: names are short
/// and mostly differ in their first bytes, where a library call would cost more than
/// the comparison.
[[nodiscard]] constexpr std::strong_ordering compare_text(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? std::strong_ordering::less
                                                                                : std::strong_ordering::greater;
    }
  }
  return a.size() <=> b.size();
}

/// A transparent less-than over texts by `compare_text`, for ordered maps keyed by
/// names.
struct TextLess {
  using is_transparent = void;
  template <typename A, typename B>
  [[nodiscard]] constexpr bool operator()(const A& a, const B& b) const noexcept {
    return std::is_lt(compare_text(text_of(a), text_of(b)));
  }

 private:
  static constexpr std::string_view text_of(std::string_view text) noexcept { return text; }
  static constexpr std::string_view text_of(const std::string& text) noexcept { return text; }
  template <typename T>
  static constexpr std::string_view text_of(const T& name) noexcept {
    return name.text();
  }
};

/// Why a text is no track name: it carries a copy of the whole text.
struct BadTrackName {
  std::string text;

  friend bool operator==(const BadTrackName&, const BadTrackName&) = default;
};

/// A parsed track name: the whole text and the position of its first dot. Two names
/// are equal when their texts are, and order by the bytes of their texts (since "." sorts
/// before every character a name may hold, that is also family order, then variant).
///
/// The text is kept inline, zero-padded, so a name is a plain value: copying one never
/// allocates or branches, and two names compare eight bytes at a time (names hold no
/// zero byte, so the padding orders a name before every longer name it begins).
class alignas(8) TrackName {
 public:
  /// Longest family and variant, in bytes.
  static constexpr std::size_t max_family = 16;
  static constexpr std::size_t max_variant = 32;
  /// Longest whole name, in bytes.
  static constexpr std::size_t max_text = max_family + 1 + max_variant;

  /// The name, when `text` is a family of 1 to 16 bytes of `a`-`z`, `0`-`9`, `_`
  /// beginning with a letter, optionally followed by a dot and a variant of 1 to 32
  /// bytes of the same set (which may begin with any of them). Anything else (an
  /// upper-case letter, a second dot, an empty part, a byte outside the set) fails as a
  /// whole with a copy of the text. Never throws on any input.
  [[nodiscard]] static std::expected<TrackName, BadTrackName> parse(std::string_view text);

  /// The whole name, e.g. "video.main"; also its display form.
  [[nodiscard]] std::string_view text() const noexcept {
    return {bytes_.data(), static_cast<std::size_t>(bytes_[size_at])};
  }
  /// The byte position of the first dot, absent when the name has no variant.
  [[nodiscard]] std::optional<std::size_t> dot() const noexcept {
    if (bytes_[dot_at] == no_dot) return std::nullopt;
    return static_cast<std::size_t>(bytes_[dot_at]);
  }
  /// The text before the dot, or the whole text.
  [[nodiscard]] std::string_view family() const noexcept {
    return {bytes_.data(), static_cast<std::size_t>(bytes_[bytes_[dot_at] == no_dot ? size_at : dot_at])};
  }
  /// The text after the dot; absent when there is no dot.
  [[nodiscard]] std::optional<std::string_view> variant() const noexcept {
    if (bytes_[dot_at] == no_dot) return std::nullopt;
    return text().substr(static_cast<std::size_t>(bytes_[dot_at]) + 1);
  }

  /// The family part as a fixed-size key: its bytes, zero-padded to `max_family`.
  /// Two names have the same family exactly when their keys are equal; the order of
  /// keys is not the order of texts. For looking families up without comparing texts.
  struct FamilyKey {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    friend auto operator<=>(const FamilyKey&, const FamilyKey&) = default;
  };
  [[nodiscard]] FamilyKey family_key() const noexcept {
    const auto n = static_cast<std::size_t>(bytes_[bytes_[dot_at] == no_dot ? size_at : dot_at]);
    if constexpr (std::endian::native == std::endian::little) {
      // The low `bytes` bytes of a word are its first `bytes` bytes of text.
      const auto keep = [](std::size_t bytes) -> std::uint64_t {
        return bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
      };
      return {word(0) & keep(n), word(1) & keep(n > 8 ? n - 8 : 0)};
    } else {
      std::array<char, 16> padded{};
      std::memcpy(padded.data(), bytes_.data(), n);
      FamilyKey key;
      std::memcpy(&key.first, padded.data(), 8);
      std::memcpy(&key.second, padded.data() + 8, 8);
      return key;
    }
  }

  /// The diagnostic form: `TrackName { text: "video.main", dot: Some(5) }`.
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const TrackName& a, const TrackName& b) noexcept {
    for (std::size_t i = 0; i < words; ++i) {
      if (a.word(i) != b.word(i)) return false;
    }
    return true;
  }
  friend std::strong_ordering operator<=>(const TrackName& a, const TrackName& b) noexcept {
    // Only the words up to the end of the longer text can differ.
    // Most names differ in their first eight bytes.
    if (a.word(0) != b.word(0)) return in_text_order(a.word(0)) <=> in_text_order(b.word(0));
    const std::size_t used = (static_cast<std::size_t>(std::max(a.bytes_[size_at], b.bytes_[size_at])) + 7) / 8;
    for (std::size_t i = 1; i < used; ++i) {
      const std::uint64_t x = a.word(i), y = b.word(i);
      if (x != y) return in_text_order(x) <=> in_text_order(y);
    }
    return std::strong_ordering::equal;
  }
  /// Comparisons with a plain text, so ordered maps keyed by names can be searched by text.
  friend bool operator==(const TrackName& a, std::string_view b) noexcept { return a.text() == b; }
  friend std::strong_ordering operator<=>(const TrackName& a, std::string_view b) noexcept {
    return compare_text(a.text(), b);
  }

 private:
  // Layout of bytes_: the text from 0, zeros up to dot_at, then the dot's position
  // (no_dot when none) and the text's size.
  static constexpr std::size_t words = 7;
  static constexpr std::size_t dot_at = words * 8 - 2;
  static constexpr std::size_t size_at = words * 8 - 1;
  static constexpr char no_dot = static_cast<char>(0x7f);
  static_assert(max_text <= dot_at && max_text < no_dot && max_family <= 16);

  TrackName() = default;

  [[nodiscard]] std::uint64_t word(std::size_t i) const noexcept {
    std::uint64_t w;
    std::memcpy(&w, bytes_.data() + i * 8, 8);
    return w;
  }
  // A word loaded from the text, turned so that integer order is byte order.
  [[nodiscard]] static constexpr std::uint64_t in_text_order(std::uint64_t w) noexcept {
    if constexpr (std::endian::native == std::endian::little) return std::byteswap(w);
    return w;
  }

  std::array<char, words * 8> bytes_{};
};

}  // namespace brindlet_pipeline
