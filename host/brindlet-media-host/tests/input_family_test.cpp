/*
 * Drives the input track's family from open through records to close, on an input runtime whose
 * injector writes log lines. Tests encode events into wire records, hand them to the family and
 * compare the logged lines, so the order of key strokes and rights changes is checked as well.
 * Registered clients and handover timers are read straight from the runtime's shared core, under
 * its mutex. The family works on a share of the runtime, so the runtime is started first and
 * dropped last. A session must open the track before its records are accepted.
 */
#include "brindlet_media_host/input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "brindlet_input/log.hpp"
#include "brindlet_input/log_injector.hpp"
#include "brindlet_msp/input_record.hpp"
#include "support/log_lines.hpp"

namespace brindlet_media_host::input {
namespace {

namespace bp = brindlet_pipeline;
namespace bi = brindlet_input;
namespace bm = brindlet_msp;

// Accepts and drops whatever is sent. Opening the input track needs a record outlet, and no test
// looks at the feedback.
class FamilyTakingSender final : public bp::RecordsSender {
 public:
  std::expected<void, bp::OutletError> send(const bp::TrackRecord&) override { return {}; }
};

// An outlet of the wrong sort, there to make open() refuse with "direction".
class FamilySilentVideo final : public bp::VideoSender {
 public:
  std::expected<void, bp::OutletError> send(const bp::RingItem&, std::uint32_t) override { return {}; }
};

// One input record of `events`, as a Player writes it.
std::vector<std::uint8_t> family_record(std::initializer_list<bm::InputEvent> events) {
  bm::InputPacket packet;
  packet.start(1, 1000);
  // A non-fatal check, because a fatal one cannot be used in a function that returns a value.
  for (const auto& e : events) EXPECT_TRUE(bm::wire::encode_input_record(packet, e).has_value());
  const auto bytes = packet.finish();
  return {bytes.begin(), bytes.end()};
}

// The first field of Key means released, so down is inverted: a press of 0x41 becomes Key{false,
// 0, 0x41, 0}.
bm::InputEvent family_key(std::uint16_t vk, bool down) { return bm::input::Key{!down, 0, vk, 0}; }

// The info lines of the log injector and the core (what is posted and the
// rights changes), in order.
std::vector<std::string> family_info(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.starts_with("info ")) out.push_back(l.substr(5));
  return out;
}

// The key code is printed in decimal, so 0x41 appears as "vk: 65".
std::string family_key_line(std::uint16_t vk, bool down) {
  return fmt::format("inject key KeyStroke {{ vk: {}, down: {}, flags: 0, extended: false }}", vk, down);
}

class InputFamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime takes its time from the now member, which stands still unless a test moves it,
    // so timer due times can be compared exactly.
    auto runtime = bi::InputRuntime::start(bi::InputConfig::defaults(), std::make_unique<bi::LogInjector>(),
                                           std::make_unique<bi::LogPadDriver>(),
                                           std::make_unique<bi::UnknowingDesktopProbe>(), [this] { return now; });
    ASSERT_TRUE(runtime.has_value());
    // The local result hides the member of the same name, hence this->.
    this->runtime.emplace(std::move(*runtime));
    InputFamily::Parts parts;
    parts.input = this->runtime->share();
    parts.acted = [this](std::uint64_t s) { acted.push_back(s); };
    // Sessions listed in same_device all belong to device 42, and others have no known device. The
    // list is looked up at each call, so a test can change it between two opens.
    parts.device = [this](std::uint64_t s) -> std::optional<std::uint64_t> {
      if (std::find(same_device.begin(), same_device.end(), s) == same_device.end()) return std::nullopt;
      return 42;
    };
    family.emplace(std::move(parts));
  }
  void TearDown() override {
    // The family holds a share of the runtime, so it goes first.
    family.reset();
    runtime.reset();
  }

  bp::SessionRights family_rights(std::uint64_t session, bp::Permissions permissions = 0x18) {
    bp::SessionRights r;
    r.session = bp::SessionId{session};
    r.permissions = permissions;
    return r;
  }
  std::expected<bp::TrackMedia, bp::Refusal> open(std::uint64_t session, const char* name = "input",
                                                   bp::Permissions permissions = 0x18) {
    return family->open(family_rights(session, permissions), bp::TrackName::parse(name).value(),
                        bp::Outlet(std::make_unique<FamilyTakingSender>()));
  }
  std::expected<void, bp::Refusal> send(std::uint64_t session, const std::vector<std::uint8_t>& body,
                                        std::uint8_t kind = 1) {
    return family->accept_records(bp::SessionId{session}, track, bp::TrackRecord{body, 1, kind, 0});
  }
  // The core is shared with the runtime, so the count is taken under its lock.
  std::size_t core_clients() {
    std::lock_guard lock(runtime->shared().core_mutex);
    return runtime->shared().core.clients.size();
  }

  // Declared before the runtime, so it captures from the start and is destroyed after it.
  bi::test_support::LogLines log{bi::inject_target, bi::core_target};
  bi::Instant now = bi::Instant{} + std::chrono::hours(1);
  std::vector<std::uint64_t> acted;
  std::vector<std::uint64_t> same_device;
  std::optional<bi::InputRuntime> runtime;
  std::optional<InputFamily> family;
  const bp::TrackName track = bp::TrackName::parse("input").value();
};

TEST_F(InputFamilyTest, OpensOnlyThePlainTrackWithARecordOutletAndRegistersNothingOtherwise) {
  EXPECT_EQ(family->info(), bp::infos::input);
  const auto variant = open(3, "input.x");
  ASSERT_FALSE(variant.has_value());
  EXPECT_EQ(variant.error().code, "unknown_track");
  EXPECT_EQ(variant.error().message, "input.x has no variants");
  const auto video =
      family->open(family_rights(3), track, bp::Outlet(std::make_unique<FamilySilentVideo>()));
  ASSERT_FALSE(video.has_value());
  EXPECT_EQ(video.error().code, "direction");
  EXPECT_EQ(video.error().message, "the input track needs a record outlet for controller feedback");
  // Neither refused open left a client behind, which is also why the first successful one below
  // gets number 1.
  EXPECT_EQ(core_clients(), 0u);
  EXPECT_EQ(family->client_of(bp::SessionId{3}), std::nullopt);

  const auto opened = open(3);
  ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
  EXPECT_EQ(*opened, (bp::TrackMedia{bp::RecordsMedia{1}}));
  EXPECT_EQ(core_clients(), 1u);
  EXPECT_EQ(family->client_of(bp::SessionId{3}), (std::pair<std::string, std::uint64_t>{"session:3", 1}));
}

TEST_F(InputFamilyTest, RecordsAreRefusedBeforeOpenAndEveryTakenRecordIsAnAction) {
  const auto early = send(5, family_record({family_key(0x41, true)}));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().code, "not_subscribed");
  EXPECT_EQ(early.error().message, "input arrived before the input track was subscribed");
  EXPECT_TRUE(acted.empty());

  ASSERT_TRUE(open(5).has_value());
  // A kind the family does not read is taken without effect, and is still an action.
  EXPECT_TRUE(send(5, {0xde, 0xad}, 2).has_value());
  EXPECT_TRUE(send(5, family_record({family_key(0x41, true), family_key(0x41, false)})).has_value());
  // Counted per accepted record, not per event: the second record holds two key events but adds
  // one entry. The refused early record added none.
  EXPECT_EQ(acted, (std::vector<std::uint64_t>{5, 5}));
  EXPECT_EQ(family_info(log.wait_for(2)),
            (std::vector<std::string>{family_key_line(0x41, true), family_key_line(0x41, false)}));
}

TEST_F(InputFamilyTest, AMalformedItemKeepsTheEventsBeforeItAndIsNoAction) {
  ASSERT_TRUE(open(5).has_value());
  auto body = family_record({family_key(0x41, true), family_key(0x41, false)});
  // A third item: a mouse button numbered 9.
  body.insert(body.end(), {bi::kind::mouse_button, 2, 1, 9});
  // Raises the count in the header from 2 to 3, so that the appended item is read as part of the
  // record.
  body[bi::header::count] = 3;
  const auto r = send(5, body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "malformed");
  EXPECT_EQ(r.error().message, "unknown mouse button 9");
  // The record is reported as an action only when all of it was accepted, even though its first
  // two events were injected.
  EXPECT_TRUE(acted.empty());
  EXPECT_EQ(family_info(log.wait_for(2)),
            (std::vector<std::string>{family_key_line(0x41, true), family_key_line(0x41, false)}));
}

TEST_F(InputFamilyTest, RightsLoweredBetweenTwoRecordsApplyBeforeTheSecond) {
  ASSERT_TRUE(open(5).has_value());
  ASSERT_TRUE(send(5, family_record({family_key(0x41, true)})).has_value());
  ASSERT_EQ(log.wait_for(1).size(), 1u);
  // 0x18 without 0x08 leaves 0x10. Key 0x41 is still held at this point, so losing the right must
  // also release it, or it would stay pressed.
  family->rights_changed(family_rights(5, 0x10), track);  // the keyboard goes
  ASSERT_TRUE(send(5, family_record({family_key(0x42, true), bm::input::MouseButton{false, 2}})).has_value());
  // The release of 0x41 comes before anything from the second record. The press of 0x42 is
  // dropped, while the mouse button still goes through under 0x10.
  EXPECT_EQ(family_info(log.wait_for(4)),
            (std::vector<std::string>{family_key_line(0x41, true), "input permissions changed from 0x18 to 0x10",
                                      family_key_line(0x41, false), "inject mouse_button Right true"}));
}

TEST_F(InputFamilyTest, TwoSessionsOfOneDeviceOnlyTheFirstIsHandedOver) {
  same_device = {7, 8};
  ASSERT_TRUE(open(7).has_value());
  ASSERT_TRUE(open(8).has_value());
  ASSERT_TRUE(open(9).has_value());
  // Session 7 is the first of its device and gets the device key. Session 8 comes from the same
  // device while 7 is open, so it is keyed by its own number, as is session 9, which has no
  // device.
  EXPECT_EQ(family->client_of(bp::SessionId{7})->first, "dev:42");
  EXPECT_EQ(family->client_of(bp::SessionId{8})->first, "session:8");
  EXPECT_EQ(family->client_of(bp::SessionId{9})->first, "session:9");
  const std::uint64_t first = family->client_of(bp::SessionId{7})->second;
  const std::uint64_t second = family->client_of(bp::SessionId{8})->second;

  auto expiries = [&] {
    std::vector<std::pair<std::uint64_t, bi::Instant>> out;
    std::lock_guard lock(runtime->shared().core_mutex);
    for (const auto& t : runtime->shared().core.timers)
      if (t.kind == bi::InputTimer::HandoverExpiry) out.emplace_back(t.client, t.due);
    return out;
  };
  auto has_client = [&](std::uint64_t id) {
    std::lock_guard lock(runtime->shared().core_mutex);
    return runtime->shared().core.clients.contains(id);
  };
  family->close(bp::SessionId{7}, track);
  // Closing the session with the device key keeps its client and sets an expiry 90 seconds ahead.
  // The clock has not moved, so the due time is exact.
  EXPECT_EQ(expiries(), (std::vector<std::pair<std::uint64_t, bi::Instant>>{{first, now + std::chrono::seconds(90)}}));
  EXPECT_TRUE(has_client(first));
  family->close(bp::SessionId{8}, track);
  // A client keyed by session number cannot be taken over later, so it is removed at once and no
  // second timer appears.
  EXPECT_FALSE(has_client(second));
  EXPECT_EQ(expiries().size(), 1u);
  // The device's next session takes the kept client over.
  same_device = {10};
  ASSERT_TRUE(open(10).has_value());
  // Same key and same client number as session 7 had, so the kept client went on instead of a new
  // one being made.
  EXPECT_EQ(*family->client_of(bp::SessionId{10}), (std::pair<std::string, std::uint64_t>{"dev:42", first}));
}

TEST_F(InputFamilyTest, WithoutAVerifiedDeviceEverySessionIsKeyedByItsNumber) {
  // The acted and device callbacks stay unset. With no device lookup the family falls back to the
  // session number, and close() then forgets the client.
  InputFamily::Parts parts;
  parts.input = runtime->share();
  InputFamily plain(std::move(parts));
  ASSERT_TRUE(plain.open(family_rights(4), track, bp::Outlet(std::make_unique<FamilyTakingSender>())).has_value());
  EXPECT_EQ(plain.client_of(bp::SessionId{4})->first, "session:4");
  plain.close(bp::SessionId{4}, track);
  EXPECT_EQ(plain.client_of(bp::SessionId{4}), std::nullopt);
}

}  // namespace
}  // namespace brindlet_media_host::input
