// The updater settings and the random parts of the waits.
#include "brindlet_update/task.hpp"

#include "text.hpp"
#include "update_log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <unistd.h>

namespace brindlet_update {

using namespace std::chrono_literals;

BuildFacts BuildFacts::of_this_build(std::optional<std::filesystem::path> bundle) {
  BuildFacts facts{.key_text = "",
                   .channel = std::string(build_channel()),
                   .version_text = std::string(program_version()),
                   .platform = std::string(platform_word()),
                   .default_base = std::string(default_update_base()),
                   .bundle = std::move(bundle)};
  // A failure is only logged here: the facts are still returned, with key_text as it was set
  // above.
  if (auto text = trusted_key_text()) {
    facts.key_text = std::move(*text);
  } else {
    update_log()->warn("{}", text.error());
  }
  return facts;
}

// Nothing is returned when there is nothing to update from or to compare with: a blank address, no
// usable keys or an unreadable own version. An install folder that cannot be written still yields
// settings, with cannot_update set.
std::optional<UpdaterConfig> updater_config(const std::filesystem::path& data_folder,
                                            const std::optional<std::string>& address, const BuildFacts& build) {
  // A given address wins even when it is blank, so a blank one turns updates off instead of
  // falling back to the default.
  const std::string base = address ? *address : build.default_base;
  if (text::trimmed(base).empty()) return std::nullopt;

  auto keys = parse_trusted_keys(build.key_text, build.channel);
  if (!keys) {
    update_log()->warn("trusted update keys: {}", keys.error());
    return std::nullopt;
  }
  if (keys->empty()) return std::nullopt;

  // Trailing slashes go so that the join below adds exactly one: base "x//" and channel "beta"
  // give "x/beta/manifest.json".
  std::string_view cut = base;
  while (cut.ends_with('/')) cut.remove_suffix(1);

  auto version = Version::parse(build.version_text);
  if (!version) return std::nullopt;
  // A program that could not replace its own install folder still shows why
  // it never updates.
  std::optional<std::string> cannot_update;
  // Renaming or replacing the bundle changes an entry of its parent folder, so that folder must be
  // writable too.
  if (!build.bundle || ::access(build.bundle->c_str(), W_OK) != 0 ||
      ::access(build.bundle->parent_path().c_str(), W_OK) != 0) {
    cannot_update = "no_write";
  }

  return UpdaterConfig{
      .manifest_address = std::string(cut) + "/" + build.channel + "/manifest.json",
      .keys = std::move(*keys),
      .bundle = build.bundle.value_or(std::filesystem::path()),
      .cannot_update = std::move(cannot_update),
      .update_folder = data_folder / "updates",
      .data_folder = data_folder,
      .retry_delays = {10s, 60s, 300s},
      .first_delay = jittered(600s, 600),
      .check_interval = 18000s,
      .running_version = std::move(*version),
      .platform = build.platform,
      .channel = build.channel,
  };
}

// Adds a random part from zero up to, but not including, spread_s seconds. The 64 random bits are
// scaled to a fraction: r = 2^63 gives 0.5, so a base of 600 s with spread 600 becomes 900 s.
Duration jittered(Duration base, double spread_s) {
  std::uint64_t r = 0;
  unsigned char bytes[sizeof r];
  if (::getentropy(bytes, sizeof bytes) != 0) return base;  // no random part rather than no wait
  std::memcpy(&r, bytes, sizeof r);
  // r / 2^64 can round up to 1 in double precision; the part stays below the spread.
  const double part_s =
      std::min(std::ldexp(static_cast<double>(r), -64) * spread_s, std::nextafter(spread_s, 0.0));
  return base + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(part_s));
}

}  // namespace brindlet_update
