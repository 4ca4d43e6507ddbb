// Pictures of the source list and app icons: which results of the source
// pictures worker the model keeps, and how they go out to the participants that
// watch the list, in 900-byte parts and at most 12,288 bytes per pass.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::pump {

/// The largest source picture kept.
inline constexpr std::size_t kMaxPictureBytes = 49'152;
/// The longest icon key kept.
inline constexpr std::size_t kMaxIconKeyBytes = 16'384;
/// The size of one part of a picture or icon fact.
inline constexpr std::size_t kPartBytes = 900;
/// Sending stops for a pass once this many bytes went out in it.
inline constexpr std::size_t kBytesPerPass = 12'288;

/// One result of the source pictures worker.
struct PictureResult {
  enum class Tag : std::uint8_t { picture = 0, icon = 1, end = 2 };
  Tag tag = Tag::end;
  std::string key;  ///< the source id of a picture, the app id of an icon
  std::optional<std::vector<std::uint8_t>> bytes;
};

/// One fact that carries a part of a picture ("source.picture": `id`, `n`) or an
/// icon ("source.icon": `icon`).
struct PictureFact {
  std::string_view kind;  ///< "source.picture" or "source.icon"
  std::string key;        ///< `id` or `icon`
  std::uint64_t n = 0;    ///< the picture number; 0 for icons
  std::uint32_t part = 0;
  std::uint32_t parts = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const PictureFact&) const = default;
};

/// The number of 900-byte parts of `length` bytes (at least 1).
std::uint32_t part_count(std::size_t length) noexcept;

/// The model's kept pictures and icons, and what each participant received.
struct PictureBook {
  struct Kept {
    std::uint64_t n = 0;
    std::vector<std::uint8_t> bytes;
  };
  /// The picture counter; only grows.
  std::uint64_t counter = 0;
  std::map<std::string, Kept, std::less<>> pictures;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> icons;
  /// The app ids whose icons were asked for.
  std::set<std::string, std::less<>> icons_asked;
  /// Per participant: the picture number received for each key, and the icons sent.
  struct Received {
    std::map<std::string, std::uint64_t, std::less<>> pictures;
    std::set<std::string, std::less<>> icons;
  };
  std::map<std::uint64_t, Received> received;

  /// Keeps the results up to the first end tag. A picture is kept only when the list
  /// is present (`listed` non-null), lists its key, and it has 1..49,152 bytes;
  /// bytes equal to the kept ones change nothing, other bytes get the next number.
  /// An icon is kept only with the list present, a key of 1..16,384 bytes and its
  /// icon asked for. Everything else is dropped silently.
  void keep(std::vector<PictureResult>& results, const std::set<std::string, std::less<>>* listed);

  /// Sends, for each participant in `watchers` in order, the kept pictures whose
  /// number it has not received and the icons it has not received, each cut in
  /// 900-byte parts, through `send`; stops once the bytes sent in this call reach
  /// 12,288 (each picture or icon counting at least 1). Returns the bytes sent.
  std::size_t send(const std::vector<std::uint64_t>& watchers,
                   const std::function<void(std::uint64_t participant, PictureFact fact)>& send_fact);
};

}  // namespace brindlet_app_host::pump
