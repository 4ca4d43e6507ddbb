/*
 * Makes the separate decisions of the host's start: memory budget, reach, missing features, door
 * numbers, what carries over from a restart, and the idle limit. Most are plain functions of their
 * arguments, so the caller gathers the facts first and passes them in; physical_memory,
 * count_clips and open_doors are the ones that touch the system. Some results feed others:
 * physical_memory goes into memory_budget, and the mode from work_out_reach goes into the Offers
 * that missing_features reads.
 */
#include "brindlet_app_host/program/start_steps.hpp"

#include "brindlet_app_host/restart.hpp"
#include "brindlet_media/user_folders.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace brindlet_app_host::start {

namespace fs = std::filesystem;
using brindlet_model::ReachMode;

std::uint64_t memory_budget(std::optional<std::uint64_t> physical_bytes) {
  if (!physical_bytes) return 2'000'000'000;
  // A quarter of the memory, capped: 8'000'000'000 bytes give 2'000'000'000, and from
  // 16'000'000'000 up the answer stays at 4'000'000'000.
  return std::min<std::uint64_t>(*physical_bytes / 4, 4'000'000'000);
}

std::optional<std::uint64_t> physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the casts below would turn into a huge size, so it is
  // caught while still signed.
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::uint32_t offered_fps(const PicturePlan& plan, std::optional<std::int64_t> best_picture_fps) {
  const std::int64_t wished = best_picture_fps.value_or(60);
  // Outside 0..u32 the setting cannot be a rate; the cap at 120 applies to them too.
  const auto rate = static_cast<std::uint32_t>(std::clamp<std::int64_t>(wished, 0, 1'000'000));
  return plan.allowed_rate(rate);
}

ClipsCount count_clips(const fs::path& folder) {
  ClipsCount out;
  std::uint64_t bytes = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  // Only the folder itself is walked, not its subfolders. An error on the way ends the walk, and
  // what was counted so far stands.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string ext = it->path().extension().string();
    // Lower-cased so that "A.MP4" counts too; the unsigned char parameter keeps negative char
    // values away from tolower.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext != ".mp4") continue;
    ++out.count;
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    // A clip whose size cannot be read still counts but adds no bytes.
    if (!size_ec) bytes += size;
  }
  out.bytes = bytes;
  // Rounded down: 1'999'999 bytes show as 1.
  out.megabytes = bytes / 1'000'000;
  return out;
}

std::optional<fs::path> default_clips_folder(const std::optional<std::string>& home) {
  if (!home) return std::nullopt;
  return brindlet_media::clips_folder(fs::path(*home));
}

Reach work_out_reach(const ReachInputs& in) {
  Reach out;
  if (in.advertise) {
    out.links_address = in.advertise;
  } else if (!in.bind_address.is_loopback()) {
    out.links_address = in.local_network_address;
  }
  // Reaching this computer over the network takes both an address to put in links and a page to
  // serve there.
  const bool network_possible = out.links_address.has_value() && in.has_page;
  // Used when nothing is stored or the stored wish cannot be used as it stands; a relay wins over
  // the local network.
  const auto fallback = [&] {
    if (in.relay) return ReachMode::Anywhere;
    return network_possible ? ReachMode::ThisNetwork : ReachMode::Nowhere;
  };
  const auto stored = in.stored ? restart::reach_from_word(*in.stored) : std::nullopt;
  if (stored == ReachMode::ThisNetwork && network_possible) {
    out.mode = ReachMode::ThisNetwork;
  } else if (stored == ReachMode::Anywhere) {
    // A stored Anywhere is met by a relay or a service, while the fallback looks at the relay
    // alone. With a service and no relay, a stored Anywhere holds, but an unset reach gives
    // ThisNetwork or Nowhere.
    out.mode = (in.relay || in.service) ? ReachMode::Anywhere
                                        : (network_possible ? ReachMode::ThisNetwork : ReachMode::Nowhere);
  } else {
    out.mode = fallback();
  }
  return out;
}

std::vector<std::string> missing_features(const Offers& o) {
  std::vector<std::string> out;
  if (!o.marks_overlay) out.emplace_back("marks");
  if (!o.sound_apps) out.emplace_back("sound_apps");
  // Needs both: a platform that tells the owner's input apart and an injector for the viewers'
  // input.
  if (!o.tells_owner_input || !o.injector) out.emplace_back("owner_input_first");
  if (!o.relay_or_service) out.emplace_back("reach_anywhere");
  if (o.reach == ReachMode::Nowhere) out.emplace_back("reach_network");
  if (!o.voice_output) {
    out.emplace_back("talk_through");
    out.emplace_back("microphone");
  }
  if (!o.update_address) out.emplace_back("updates");
  return out;
}

std::vector<doors::DoorNumber> door_numbers(bool has_page, std::uint16_t page_port, std::uint16_t native_port,
                                            std::uint16_t wt_port) {
  std::vector<doors::DoorNumber> out;
  auto add = [&](std::uint16_t kind, std::uint16_t port) {
    // Port 0 is left out, so there is no wait for it.
    if (port != 0) out.push_back(doors::DoorNumber{kind, port});
  };
  // With a page, its port is listed under both kinds and native_port is not used: page 8080 and
  // wt_port 0 give {0, 8080} and {1, 8080}.
  if (has_page) {
    add(0, page_port);
    add(1, page_port);
  } else {
    add(1, native_port);
  }
  add(1, wt_port);
  return out;
}

std::optional<std::string> open_doors(const boost::asio::ip::address& address,
                                      const std::vector<doors::DoorNumber>& numbers, doors::WaitTiming timing,
                                      const DoorOpener& native, const DoorOpener& webtransport) {
  // The wait comes before either opener runs. If the native one fails, its error is returned and
  // the webtransport one is not tried.
  doors::wait_until_free(address, numbers, timing);
  if (auto error = native()) return error;
  return webtransport();
}

std::optional<Returning> returning_from(const restart::TakeOutcome& outcome, std::int64_t now_ms) {
  const auto* honoured = std::get_if<restart::Honoured>(&outcome);
  if (honoured == nullptr) return std::nullopt;
  Returning out;
  out.scope = honoured->scope;
  // The scope comes back even when the link does not. A link is dropped from the very millisecond
  // it expires, and under any scope but Everyone.
  if (honoured->link && honoured->scope == brindlet_model::Scope::Everyone && now_ms < honoured->link->expires_at) {
    out.link = honoured->link;
  }
  return out;
}

std::string made_line(std::int64_t ms, bool encoders_known) {
  return fmt::format("made in {} ms (the encoders: {})", ms, encoders_known ? "known" : "probed once serving");
}

brindlet_netctl::BudgetConfig budget_config() {
  brindlet_netctl::BudgetConfig config;
  config.max_stream_kbps = 150000;
  config.max_upload_stream_kbps = 50000;
  config.guard_percent = 60;
  config.guard_margin_kbps = 5000;
  config.learning = false;
  return config;
}

std::optional<std::chrono::seconds> idle_limit(std::optional<std::int64_t> idle_minutes) {
  // Unset, zero and negative minutes all mean no limit.
  if (!idle_minutes || *idle_minutes < 1) return std::nullopt;
  // A number of minutes no clock reaches counts as the longest limit there is.
  constexpr std::int64_t kMost = std::chrono::seconds::max().count() / 60;
  // The cap is applied before multiplying, so the product cannot overflow; 10 minutes give 600
  // seconds.
  return std::chrono::seconds(std::min(*idle_minutes, kMost) * 60);
}

}  // namespace brindlet_app_host::start
