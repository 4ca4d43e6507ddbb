// Session numbers and parsed track names: the keys of the host's track table.
//
// A session asks for a track by name, `family[.variant]` (`video.main`, `audio`,
// `model.state`). The family part picks the track family that serves the name; the
// variant is that family's own business. The grammar is the one of the media stream
// protocol's control messages (brindlet_msp::TrackName::split), checked in one place.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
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
class TrackName {
 public:
  /// Longest family and variant, in bytes.
  static constexpr std::size_t max_family = 16;
  static constexpr std::size_t max_variant = 32;

  /// The name, when `text` is a family of 1 to 16 bytes of `a`-`z`, `0`-`9`, `_`
  /// beginning with a letter, optionally followed by a dot and a variant of 1 to 32
  /// bytes of the same set (which may begin with any of them). Anything else (an
  /// upper-case letter, a second dot, an empty part, a byte outside the set) fails as a
  /// whole with a copy of the text. Never throws on any input.
  [[nodiscard]] static std::expected<TrackName, BadTrackName> parse(std::string_view text);

  /// The whole name, e.g. "video.main"; also its display form.
  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  /// The byte position of the first dot, absent when the name has no variant.
  [[nodiscard]] std::optional<std::size_t> dot() const noexcept { return dot_; }
  /// The text before the dot, or the whole text.
  [[nodiscard]] std::string_view family() const noexcept;
  /// The text after the dot; absent when there is no dot.
  [[nodiscard]] std::optional<std::string_view> variant() const noexcept;

  /// The diagnostic form: `TrackName { text: "video.main", dot: Some(5) }`.
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const TrackName& a, const TrackName& b) noexcept { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const TrackName& a, const TrackName& b) noexcept {
    return compare_text(a.text_, b.text_);
  }
  /// Comparisons with a plain text, so ordered maps keyed by names can be searched by text.
  friend bool operator==(const TrackName& a, std::string_view b) noexcept { return a.text_ == b; }
  friend std::strong_ordering operator<=>(const TrackName& a, std::string_view b) noexcept {
    return compare_text(a.text_, b);
  }

 private:
  TrackName(std::string text, std::optional<std::size_t> dot) : text_(std::move(text)), dot_(dot) {}

  std::string text_;
  std::optional<std::size_t> dot_;
};

}  // namespace brindlet_pipeline
