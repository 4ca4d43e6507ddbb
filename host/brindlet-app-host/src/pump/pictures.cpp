/*
 * Keeps the latest source pictures and icons and sends each watcher those it lacks, in parts and
 * within a byte budget per pass. `keep` gives a changed picture a new number, and `send` compares
 * that number with the one noted for the participant, so a changed picture goes out again while an
 * icon goes out once per key. What was sent is noted at once, so a later call goes on where the
 * budget ran out.
 */
#include "brindlet_app_host/pump/pictures.hpp"

#include <algorithm>

namespace brindlet_app_host::pump {

// Rounds up, and gives an empty payload one part so that a fact still goes out for it. If
// `kPartBytes` were 1000, 2500 bytes would give 3499 / 1000 = 3 parts.
std::uint32_t part_count(std::size_t length) noexcept {
  if (length == 0) return 1;
  return static_cast<std::uint32_t>((length + kPartBytes - 1) / kPartBytes);
}

void PictureBook::keep(std::vector<PictureResult>& results, const std::set<std::string, std::less<>>* listed) {
  for (PictureResult& result : results) {
    if (result.tag == PictureResult::Tag::end) break;
    if (listed == nullptr) continue;
    if (result.tag == PictureResult::Tag::picture) {
      if (!listed->contains(result.key) || !result.bytes || result.bytes->empty() ||
          result.bytes->size() > kMaxPictureBytes) {
        continue;
      }
      auto it = pictures.find(result.key);
      // Equal bytes keep their number, so watchers who have the picture are not sent it again.
      if (it != pictures.end() && it->second.bytes == *result.bytes) continue;
      ++counter;
      pictures.insert_or_assign(result.key, Kept{counter, std::move(*result.bytes)});
    } else {
      // Only icons that were asked for are kept; unlike a picture, an icon may have empty bytes.
      if (result.key.empty() || result.key.size() > kMaxIconKeyBytes || !icons_asked.contains(result.key) ||
          !result.bytes) {
        continue;
      }
      icons.insert_or_assign(result.key, std::move(*result.bytes));
    }
  }
}

namespace {
// Sends `bytes` in parts; returns the bytes counted against the pass's budget.
std::size_t send_parts(std::uint64_t participant, std::string_view kind, const std::string& key, std::uint64_t n,
                       const std::vector<std::uint8_t>& bytes,
                       const std::function<void(std::uint64_t, PictureFact)>& send_fact) {
  const std::uint32_t parts = part_count(bytes.size());
  for (std::uint32_t part = 0; part < parts; ++part) {
    const std::size_t from = std::size_t{part} * kPartBytes;
    const std::size_t to = std::min(bytes.size(), from + kPartBytes);
    PictureFact fact{kind, key, n, part, parts, {}};
    fact.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(from, bytes.size())),
                      bytes.begin() + static_cast<std::ptrdiff_t>(to));
    send_fact(participant, std::move(fact));
  }
  // An empty payload counts as 1, so that a run of them still uses up the budget.
  return std::max<std::size_t>(bytes.size(), 1);
}
}  // namespace

std::size_t PictureBook::send(const std::vector<std::uint64_t>& watchers,
                              const std::function<void(std::uint64_t participant, PictureFact fact)>& send_fact) {
  std::size_t sent = 0;
  for (const std::uint64_t participant : watchers) {
    Received& got = received[participant];
    for (const auto& [key, kept] : pictures) {
      // The budget is checked between items and never cuts one short, so the last item may take
      // the total past it.
      if (sent >= kBytesPerPass) return sent;
      auto it = got.pictures.find(key);
      if (it != got.pictures.end() && it->second == kept.n) continue;
      sent += send_parts(participant, "source.picture", key, kept.n, kept.bytes, send_fact);
      got.pictures.insert_or_assign(key, kept.n);
    }
    for (const auto& [key, bytes] : icons) {
      if (sent >= kBytesPerPass) return sent;
      if (got.icons.contains(key)) continue;
      sent += send_parts(participant, "source.icon", key, 0, bytes, send_fact);
      got.icons.insert(key);
    }
  }
  return sent;
}

}  // namespace brindlet_app_host::pump
