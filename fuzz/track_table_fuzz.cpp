// Feeds client track names to the track table: the input is split at newlines and
// each line is subscribed, controlled, asked about and unsubscribed by an owner, a
// player and a viewer with watch-only rights. Nothing may crash, the table's name
// check must agree with the control messages' one, and no guest may open a track its
// role does not allow.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "brindlet_msp/track_name.hpp"
#include "support/null_session.hpp"
#include "brindlet_pipeline/track_table.hpp"

using namespace brindlet_pipeline;

namespace {

class Family final : public TrackFamily {
 public:
  explicit Family(TrackInfo info) : info_(info) {}
  TrackInfo info() const override { return info_; }
  std::expected<TrackMedia, Refusal> open(const SessionRights& rights, const TrackName& track, Outlet) override {
    if (rights.role != Role::owner) {
      const std::string_view f = track.family();
      const bool open_to_all = f == "audio" || f == "model" || f == "facts" || f == "marks" || f == "cursor" ||
                               f == "shapes" || f == "pointers" || f == "voice";
      // Video is open to a guest only with a variant that begins with "guests"; plain video, with
      // no variant, traps for the player and the viewer.
      const bool guest_video = f == "video" && track.variant() && track.variant()->starts_with("guests");
      if (!open_to_all && !guest_video) __builtin_trap();
    }
    return TrackMedia{RecordsMedia{1}};
  }
  void close(SessionId, const TrackName&) override {}

 private:
  TrackInfo info_;
};

using Link = brindlet_pipeline::test_support::NullLink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The clock stands still at 1000, so an input gives the same run each time.
  auto gate = std::make_shared<TrackGate>([] { return std::int64_t{1000}; });
  gate->set_hosting(true);
  gate->set_voice(SessionId{2}, std::nullopt);
  gate->set_keeping(true, 0);
  gate->set_past_record(SessionId{2}, PastRecord{10, 1, false});
  Tracks tracks(gate);
  for (const TrackInfo& info : {infos::video, infos::audio, infos::voice, infos::input, infos::cursor, infos::shapes,
                                infos::marks, infos::pointers, infos::model, infos::facts, infos::clipboard}) {
    if (!tracks.add_family(std::make_unique<Family>(info))) __builtin_trap();
  }
  const Role roles[] = {Role::owner, Role::player, Role::viewer};
  // Session s takes roles[s - 1]: 1 is the owner, 2 the player, whose voice and past record were
  // set above, and 3 the viewer.
  for (std::uint64_t s = 1; s <= 3; ++s) {
    tracks.add_session(SessionId{s}, std::make_shared<Link>());
    if (!tracks.apply(SessionId{s}, session_event::Admit{roles[s - 1], permission::watch, nullptr})) __builtin_trap();
  }

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  // With <= the piece after the last newline runs too, even when empty: "a\n" gives "a" and "",
  // and an empty input gives one empty name. Without a newline, end is the size and start passes
  // it, which ends the loop.
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view name = input.substr(start, end - start);
    start = end + 1;

    const auto parsed = TrackName::parse(name);
    if (parsed.has_value() != brindlet_msp::TrackName::parse(name).has_value()) __builtin_trap();
    // An accepted name must come back byte for byte, so two spellings can't stand for one track.
    if (parsed && parsed->text() != name) __builtin_trap();
    for (std::uint64_t s = 1; s <= 3; ++s) {
      const SessionId id{s};
      auto live = tracks.subscribe(id, name);
      // A refusal is fine here; its text is built only to run display on it.
      if (!live) (void)live.error().display();
      auto past = tracks.subscribe(id, name, 5);
      if (!past) (void)past.error().display();
      (void)tracks.control(id, name, control::KeyFrame{});
      (void)tracks.has_subscriber(id, name);
      // Unsubscribing takes a parsed TrackName, not text, so a line that didn't parse skips it.
      if (parsed) (void)tracks.unsubscribe(id, *parsed, "unsubscribed", true);
    }
    tracks.poll();
    (void)tracks.drain_events();
  }
  // Only the owner is dropped by hand; sessions 2 and 3 are still in the table when it is
  // destroyed.
  tracks.drop_session(SessionId{1}, EndReason::ClientQuit);
  return 0;
}
