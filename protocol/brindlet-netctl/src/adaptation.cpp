/*
 * Keeps a short history of rate-control changes and turns each entry into one readable sentence.
 * Recording either folds a change into the newest entry of its kind or appends it and drops the
 * oldest entries beyond the ring's size. Both paths take a fresh number from the caller's counter,
 * so a reader that watches sequence numbers also notices a folded change. Formatting picks the
 * opening words by kind and the explanation by reason number, then limits the length in bytes. No
 * lock is taken here, so calls sharing a ring and counter must not overlap.
 */
#include "brindlet_netctl/adaptation.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "text_detail.hpp"

namespace brindlet_netctl {
namespace {

constexpr auto fold_window = std::chrono::seconds(2);

std::string reason_text(const Adaptation& a) {
  const double x = a.values[0];
  const double y = a.values[1];
  const double z = a.values[2];
  switch (a.reason) {
    case 0:
      return fmt::format("heavy loss, {:.1f}% of packets lost in 250 ms and frames could not be repaired", x * 100);
    case 1:
      return fmt::format("{:.0f} frame(s) could not be repaired", x);
    case 2:
      return fmt::format("loss of {:.1f}% while the delay rose by {:.0f} ms", x * 100, y);
    case 3:
      return fmt::format("delay rose {:.0f} ms above the {:.0f} ms baseline (a queue is building)", x, y);
    case 4:
      return fmt::format("a frame waited {:.0f} ms in the host's sender", x);
    case 5:
      return "clean, raising 8 %/s";
    case 6:
      return fmt::format("clean for {:.0f} s, probing carefully past {:.0f} kbps where it last congested", x, y);
    case 7:
      return fmt::format("FEC now {:.0f}%; video and parity stay within the client's bitrate", x);
    case 8:
      return fmt::format("recent loss peaked at {:.2f}%, more parity to repair it", x * 100);
    case 9:
      return fmt::format("{:.0f} frame(s) could not be repaired", x);
    case 10:
      return fmt::format("loss has eased (peak {:.2f}%), parity goes back to the picture", x * 100);
    case 11:
      return fmt::format("{:.2f}% loss while sending in bursts, trying smooth sending", x * 100);
    case 12:
      return fmt::format("smooth sending lost {:.2f}% vs {:.2f}% in bursts; bursts are re-tested in {:.0f} s",
                         x * 100, y * 100, z);
    case 13:
      return fmt::format(
          "smooth sending lost {:.2f}% vs {:.2f}% in bursts, not clearly better; next try in {:.0f} s", x * 100,
          y * 100, z);
    case 14:
      return fmt::format("too little video ({:.0f} packets) to compare burst and smooth sending", x);
    case 15:
      return fmt::format("smooth for {:.0f} s, checking whether bursts still lose more", x);
    case 16:
      // The arguments are swapped on purpose: the first value is the smooth loss and the second
      // the burst loss, but the sentence names bursts first.
      return fmt::format("bursts still lose more ({:.2f}% vs {:.2f}% smooth); next check in {:.0f} s", y * 100,
                         x * 100, z);
    case 17:
      return fmt::format("bursts are fine again ({:.2f}% vs {:.2f}% smooth)", y * 100, x * 100);
    case 18:
      return fmt::format("{:.1f}% of packets lost while sending smoothly, spreading frames more", x * 100);
    case 19:
      return fmt::format("clean for {:.0f} s, sending frames faster", x);
    case 20:
      return fmt::format("the path's delay is climbing (+{:.0f} ms in 500 ms)", x);
    default:
      return fmt::format("reason {}", a.reason);
  }
}

const char* pacing_word(std::uint32_t v) { return v == 0 ? "burst" : "smooth"; }

double spread_percent(std::uint32_t v) {
  // The stored number is 100 times the spread factor: 300 means 3.0 and shows as 33%. Raising the
  // divisor to at least 1 avoids dividing by zero, and anything below 100 shows as 100%.
  return std::min(10000.0 / std::max<double>(v, 1.0), 100.0);
}

std::string head_text(const Adaptation& a) {
  switch (a.kind) {
    case AdaptationKind::bitrate:
      return fmt::format("bitrate {} → {} kbps", a.from, a.to);
    case AdaptationKind::parity:
      return fmt::format("FEC {}% → {}%", a.from, a.to);
    case AdaptationKind::pacing:
      if (a.from == a.to) return fmt::format("{} sending kept", pacing_word(a.from));
      return fmt::format("{} → {} sending", pacing_word(a.from), pacing_word(a.to));
    case AdaptationKind::spread:
      return fmt::format("frame spread {:.0f}% → {:.0f}% of the frame interval", spread_percent(a.from),
                         spread_percent(a.to));
  }
  return {};
}

}  // namespace

void detail::cut_utf8(std::string& s, std::size_t max) {
  if (s.size() <= max) return;
  std::size_t end = max;
  // A continuation byte (10xxxxxx) at `end` means a character straddles the cut.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  // The byte at `end` is dropped too, so a three-byte arrow cut in its middle disappears whole and
  // the text may end slightly below the limit.
  s.resize(end);
}

void Adaptation::record(std::vector<Adaptation>& ring, std::uint64_t& counter, const Adaptation& entry) {
  // Entries of other kinds in between do not prevent folding. A folded entry keeps its place, so
  // the highest sequence number is not necessarily at the back.
  auto newest = std::find_if(ring.rbegin(), ring.rend(), [&](const Adaptation& a) { return a.kind == entry.kind; });
  if (newest != ring.rend() && newest->reason == entry.reason && entry.kind != AdaptationKind::pacing) {
    const Duration since = entry.at >= newest->at ? entry.at - newest->at : Duration::zero();
    // The window restarts with each fold: changes at 0, 1.5 and 3 s become one entry.
    if (since <= fold_window) {
      newest->at = entry.at;
      newest->values = entry.values;
      // `from` stays untouched, so 8000 → 7000 followed by 7000 → 6000 reads 8000 → 6000 in 2
      // steps.
      newest->to = entry.to;
      newest->steps += 1;
      newest->sequence = counter++;
      return;
    }
  }
  Adaptation stored = entry;
  stored.steps = 1;
  stored.sequence = counter++;
  ring.push_back(stored);
  if (ring.size() > adaptation_ring_size) {
    ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() - adaptation_ring_size));
  }
}

std::string Adaptation::fmt(const Adaptation& a) {
  std::string text = head_text(a) + ": " + reason_text(a);
  if (a.kind == AdaptationKind::bitrate && a.to < a.from && a.values[2] > 0) {
    text += fmt::format(" (client received {:.0f} kbps)", a.values[2]);
  }
  if (a.steps > 1) text += fmt::format(" ({} steps)", a.steps);
  // Cutting last makes the limit cover the suffixes as well.
  detail::cut_utf8(text, adaptation_text_max);
  return text;
}

}  // namespace brindlet_netctl
