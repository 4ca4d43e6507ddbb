// The real `brindlet` program keeps recent media while rewind is on in its
// settings file: from the start, unwatched, it keeps the picture track of the
// kept size (the video tier of that size, the guests' tiers looked at first),
// and a viewer of the facts track reads what is held in the `buffer` fact.
#include "e2e/program_host.hpp"

#include "brindlet_app_host/store/settings.hpp"

#include <brindlet_model/record.hpp>

#include <chrono>
#include <fstream>
#include <thread>

namespace brindlet_app_host::test_support {
namespace {

namespace bm = brindlet_model;

class NativeProgramRewind : public ProgramHost {};

TEST_F(NativeProgramRewind, KeepsThePictureOfItsSettingsAndTellsWhatItHolds) {
  store::Stored stored;
  stored.rewind = store::StoredRewind{};
  stored.rewind->on = true;
  write_settings(stored);
  ASSERT_TRUE(start_host({"--input", "off"})) << printed();
  ASSERT_TRUE(entry_test::eventually([&] { return printed().find("keeping track=video.") != std::string::npos; },
                                     kProgramLimit))
      << printed();
  std::this_thread::sleep_for(std::chrono::seconds(3));

  boost::asio::io_context io;
  ViewOptions options = view_options();
  options.track.clear();
  options.records = {"facts"};
  ViewClient viewer(io, options);
  std::optional<bm::Value> last;
  const auto held = [&] {
    while (auto r = viewer.take_record()) {
      if (r->track != "facts") continue;
      auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
      if (!decoded) continue;
      if (const auto* fact = decoded->get_if<bm::ModelRecord::Fact>(); fact && fact->kind == "buffer") {
        last = fact->data;
      }
    }
    if (!last) return false;
    const auto* s = last->get("held_s").if_int();
    const auto* mb = last->get("held_mb").if_int();
    return s != nullptr && mb != nullptr && *s >= 2 && *mb > 0;
  };
  const auto shown = [&](const char* key) {
    const auto* v = last ? last->get(key).if_int() : nullptr;
    return v ? std::to_string(*v) : std::string("none");
  };
  EXPECT_TRUE(turn_until(nullptr, io, {&viewer}, held, kProgramLimit))
      << "held_s " << shown("held_s") << ", held_mb " << shown("held_mb") << "\n" << printed();
}

}  // namespace
}  // namespace brindlet_app_host::test_support
