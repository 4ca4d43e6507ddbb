// People watching at once over the native door, each admitted by the real
// gate as a person of their own with a pass of their device, with the host's
// model service keeping the people rows. Eight people watch a 720p30 main tier; then three of them join again from a second
// session each, all at the same time, two with a fresh admission and one
// coming back with its visit: each first session is closed with the code of a
// lost transport, the second one receives, the owner is told `person.joined`
// again for the fresh admissions only, nobody is told to have left, and the
// other viewers keep receiving throughout. One person who then drops is let go
// after the visit grace, with `person.left`.
#include "e2e/native_host.hpp"
#include "support/owner_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace brindlet_app_host::test_support {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr int kPeople = 8;
constexpr auto kNativePeopleLimit = seconds(120);
constexpr auto kGrace = seconds(2);
// The session key of the owner's watch: no door hands out one this high.
constexpr std::uint64_t kOwnerSession = std::uint64_t{1} << 40;

// The moments the owner was told ("person.joined", "person.left") by person id.
using Moments = std::map<std::string, std::vector<std::string>>;

class NativePeople : public ::testing::Test {
 protected:
  NativePeople() : host_(options()), owner_(*host_.model_service(), kOwnerSession) {}

  NativeHostOptions options() {
    NativeHostOptions o;
    o.width = 1280;
    o.height = 720;
    o.fps = 30;
    o.passes = true;
    o.model_service = true;
    o.visit_grace = kGrace;
    return o;
  }

  // A viewer of person `id` with a fresh pass of the person's device; with
  // `coming_back`, with the visit token the Welcome gave the person's first
  // session instead.
  std::unique_ptr<ViewClient> viewer_of(const std::string& id, const ViewClient* coming_back = nullptr) {
    auto o = host_.view_options();
    if (coming_back != nullptr) {
      const auto& token = coming_back->welcome()->visit.value();
      o.auth.value = brindlet_msp::AuthVisit{token.id, token.secret};
    } else {
      o.auth = host_.device_pass(id, "device-of-" + id);
    }
    o.display_hz = 30.0f;
    return std::make_unique<ViewClient>(io_, std::move(o));
  }

  Moments moments() {
    Moments out;
    for (const auto& moment : owner_.moments()) {
      if (const auto* data = moment.data.if_map()) {
        if (const auto it = data->find("id"); it != data->end()) {
          if (const auto* id = it->second.if_text()) out[*id].push_back(moment.kind);
        }
      }
    }
    return out;
  }

  std::size_t rows() {
    auto& service = *host_.model_service();
    std::lock_guard lock(service.mutex());
    std::size_t n = 0;
    for (int i = 0; i < kPeople; ++i) n += service.host().find_person("p" + std::to_string(i)) != nullptr ? 1 : 0;
    return n;
  }

  NativeHost host_;
  OwnerWatch owner_;
  boost::asio::io_context io_;
};

std::string person(int i) { return "p" + std::to_string(i); }

TEST_F(NativePeople, ASecondSessionReplacesThePersonsFirstWhileTheOthersKeepReceiving) {
  std::vector<std::unique_ptr<ViewClient>> first;
  std::vector<ViewClient*> all;
  std::vector<std::uint64_t> units(kPeople, 0);
  std::vector<Clock::time_point> last(kPeople, Clock::now());
  std::vector<Clock::duration> longest_gap(kPeople, Clock::duration::zero());
  bool watching = false;
  auto drain = [&] {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < first.size(); ++i) {
      while (first[i]->take_unit()) {
        ++units[i];
        if (watching) longest_gap[i] = std::max(longest_gap[i], now - last[i]);
        last[i] = now;
      }
    }
  };
  // Four at a time: the door takes four handshakes at a time from one address.
  for (int i = 0; i < kPeople; ++i) {
    first.push_back(viewer_of(person(i)));
    all.push_back(first.back().get());
    if (i % 4 != 3) continue;
    ASSERT_TRUE(turn_until(&host_, io_, all, [&] {
      drain();
      return std::all_of(units.begin(), units.begin() + i + 1, [](auto n) { return n >= 5; });
    }, kNativePeopleLimit)) << ::testing::PrintToString(units) << " " << ::testing::PrintToString(first.back()->seen());
  }
  ASSERT_TRUE(turn_until(&host_, io_, all, [&] { return rows() == kPeople; }, kNativePeopleLimit)) << rows();
  {
    const auto told = moments();
    for (int i = 0; i < kPeople; ++i) {
      EXPECT_EQ(told.count(person(i)) ? told.at(person(i)) : std::vector<std::string>{},
                std::vector<std::string>{"person.joined"})
          << person(i);
    }
  }

  // Three people join again at once, from a second session each: by person,
  // whether it comes back with its first visit.
  watching = true;
  const std::map<int, bool> again = {{0, false}, {3, true}, {6, false}};
  std::map<int, std::unique_ptr<ViewClient>> second;
  std::map<int, std::uint64_t> second_units;
  for (auto [i, coming_back] : again) {
    second[i] = viewer_of(person(i), coming_back ? first[i].get() : nullptr);
    all.push_back(second[i].get());
  }
  auto drain_second = [&] {
    for (auto& [i, v] : second) {
      while (v->take_unit()) ++second_units[i];
    }
  };
  const auto before = units;
  ASSERT_TRUE(turn_until(&host_, io_, all, [&] {
    drain();
    drain_second();
    for (const auto& [i, coming_back] : again) {
      if (!first[i]->closed() || second_units[i] < 30) return false;
    }
    return host_.live_sessions() == kPeople;
  }, kNativePeopleLimit)) << "second sessions' pictures " << ::testing::PrintToString(second_units) << ", live sessions "
              << host_.live_sessions();

  for (int i = 0; i < kPeople; ++i) {
    SCOPED_TRACE(person(i));
    if (again.contains(i)) {
      // Replaced: told the transport was lost, and the second session watches.
      EXPECT_EQ(first[i]->close_code(), std::optional<std::uint8_t>(2)) << first[i]->closed()->reason;
      EXPECT_FALSE(second[i]->closed());
    } else {
      EXPECT_FALSE(first[i]->closed()) << first[i]->closed()->reason;
      EXPECT_LT(longest_gap[i], seconds(5));
    }
  }
  // The others went on receiving all along: a few seconds' pictures each.
  const auto after = units;
  const auto more = Clock::now() + seconds(3);
  ASSERT_TRUE(turn_until(&host_, io_, all, [&] {
    drain();
    drain_second();
    return Clock::now() >= more;
  }, kNativePeopleLimit));
  for (int i = 0; i < kPeople; ++i) {
    if (again.contains(i)) continue;
    EXPECT_GE(units[i], before[i] + 30) << person(i);
    EXPECT_GT(units[i], after[i]) << person(i);
    EXPECT_LT(longest_gap[i], seconds(5)) << person(i);
  }
  // One row per person still; a fresh admission arrives again (the row is
  // replaced and the owner told), one coming back with its visit does not, and
  // nobody was told of a leaving.
  EXPECT_EQ(rows(), std::size_t{kPeople});
  const auto replaced = moments();
  for (int i = 0; i < kPeople; ++i) {
    const bool fresh = again.contains(i) && !again.at(i);
    const auto want = fresh ? std::vector<std::string>{"person.joined", "person.joined"}
                            : std::vector<std::string>{"person.joined"};
    EXPECT_EQ(replaced.count(person(i)) ? replaced.at(person(i)) : std::vector<std::string>{}, want) << person(i);
  }

  // A person who drops is let go after the visit grace, and only they.
  first[1]->close(0);
  const auto dropped = Clock::now();
  ASSERT_TRUE(turn_until(&host_, io_, all, [&] {
    drain();
    drain_second();
    return rows() == kPeople - 1;
  }, kNativePeopleLimit)) << rows();
  EXPECT_GE(Clock::now() - dropped, kGrace);
  auto told = moments();
  EXPECT_EQ(told[person(1)], (std::vector<std::string>{"person.joined", "person.left"}));
  told.erase(person(1));
  auto others = replaced;
  others.erase(person(1));
  EXPECT_EQ(told, others);
}

}  // namespace
}  // namespace brindlet_app_host::test_support
