// Feeds one input to every control-message reader. Whatever a reader accepts
// must be well-formed JSON (nlohmann agrees) and must survive being written and
// read again unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brindlet_msp/auth.hpp"
#include "brindlet_msp/caps.hpp"
#include "brindlet_msp/hello.hpp"
#include "brindlet_msp/json_record.hpp"
#include "brindlet_msp/json_writer.hpp"
#include "brindlet_msp/refuse.hpp"
#include "brindlet_msp/subscribe.hpp"
#include "brindlet_msp/track_config.hpp"
#include "brindlet_msp/video_config.hpp"
#include "brindlet_msp/welcome.hpp"

using namespace brindlet_msp;

namespace {

template <class T>
bool finite_floats(const T&) {
  return true;
}
bool finite_floats(const Hello& h) { return std::isfinite(h.display.refresh_hz); }

// Text the strict reader took must be JSON to nlohmann too. nlohmann refuses
// numbers beyond a double's range, which JSON allows (and which the reader only
// refuses where it keeps the number), so that one disagreement is let pass.
void expect_json(std::string_view text) {
  try {
    const auto parsed = nlohmann::json::parse(text);
    (void)parsed;
  } catch (const nlohmann::json::out_of_range& e) {
    if (e.id != 406) __builtin_trap();
  } catch (const nlohmann::json::exception&) {
    __builtin_trap();
  }
}

template <class T>
void check(std::string_view text) {
  auto value = read_message<T>(text);
  if (!value) return;
  expect_json(text);
  if (!finite_floats(*value)) return;
  const std::string written = to_json(*value);
  auto again = read_message<T>(written);
  if (!again || !(*again == *value)) __builtin_trap();
  if (to_json(*again) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The reader alone: whatever it takes, nlohmann takes too.
  JsonReader r(text);
  if (r.skip_value() && r.finish()) expect_json(text);

  check<Hello>(text);
  check<Auth>(text);
  check<Role>(text);
  check<Caps>(text);
  check<MediaMode>(text);
  check<Subscribe>(text);
  check<Unsubscribe>(text);
  check<TrackControl>(text);
  check<TrackConfig>(text);
  check<VideoConfig>(text);
  check<TrackClosed>(text);
  check<TrackRefused>(text);
  check<std::vector<TrackOffer>>(text);
  check<PermissionsJson>(text);
  check<VisitToken>(text);
  check<RelayTransport>(text);
  check<Welcome>(text);
  check<Refuse>(text);
  return 0;
}
