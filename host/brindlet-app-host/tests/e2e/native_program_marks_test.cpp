// Marks through the real `brindlet` program: two viewers joined as the owner (the
// shell's proof) open `marks` and `pointers`. Opening `marks` brings the viewer's
// own chip first; one viewer's stroke reaches the other behind the owner's chip
// and draws no refusal; a pointer record too short for its layout is refused by
// the track table; reopening `marks` brings the chip again.
#include "e2e/program_host.hpp"

#include "brindlet_marks/wire.hpp"

#include <algorithm>
#include <csignal>
#include <functional>

namespace brindlet_app_host::test_support {
namespace {

namespace bmk = brindlet_marks;
using namespace std::chrono_literals;

// The `marks` messages a viewer received, in order.
struct MarksSeen {
  void take(ViewClient& v) {
    while (auto r = v.take_record()) {
      if (r->track != "marks") {
        ++other;
        continue;
      }
      auto m = bmk::MarkMessage::decode(r->record.kind, r->record.body);
      EXPECT_TRUE(m.has_value()) << "a host record that does not read, kind " << int(r->record.kind);
      if (m) messages.push_back(std::move(*m));
    }
  }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& m : messages) {
      if (const auto* v = std::get_if<T>(&m.value)) out.push_back(*v);
    }
    return out;
  }
  std::vector<bmk::MarkMessage> messages;
  std::size_t other = 0;
};

class NativeProgramMarks : public ProgramHost {
 protected:
  void TearDown() override {
    second_.reset();
    first_.reset();
    ProgramHost::TearDown();
  }

  std::unique_ptr<ViewClient> join(std::uint8_t seed) {
    auto options = view_options(seed);
    options.track.clear();
    options.records = {"marks", "pointers"};
    return std::make_unique<ViewClient>(io_, std::move(options));
  }

  bool turn(const std::function<bool()>& done, std::chrono::milliseconds limit = kProgramLimit) {
    std::vector<ViewClient*> viewers;
    if (first_) viewers.push_back(first_.get());
    if (second_) viewers.push_back(second_.get());
    return turn_until(nullptr, io_, viewers, [&] {
      if (first_) first_seen_.take(*first_);
      if (second_) second_seen_.take(*second_);
      return done();
    }, limit);
  }

  boost::asio::io_context io_;
  std::unique_ptr<ViewClient> first_, second_;
  MarksSeen first_seen_, second_seen_;
};

// The owner's own chip: mine, person "owner", the stored fade's keep time (4 s
// when nothing is stored).
void expect_own_chip(const bmk::MarkMessage& m) {
  const auto* chip = std::get_if<bmk::Chip>(&m.value);
  ASSERT_NE(chip, nullptr) << "the first message on marks is a chip";
  EXPECT_TRUE(chip->mine);
  EXPECT_EQ(chip->person, "owner");
  EXPECT_EQ(chip->keep_ms, 4000);
  EXPECT_GE(chip->slot, 1);
  EXPECT_LE(chip->slot, 254);
}

TEST_F(NativeProgramMarks, OwnersViewersShareStrokesThroughTheRunningHost) {
  // At debug the host tells the records the track table refused.
  ASSERT_TRUE(start_host({}, {{"BRINDLET_LOG", "4"}})) << printed();
  first_ = join(1);
  ASSERT_TRUE(turn([&] { return !first_seen_.messages.empty(); }))
      << ::testing::PrintToString(first_->seen()) << "\n" << printed();
  ASSERT_NO_FATAL_FAILURE(expect_own_chip(first_seen_.messages.front()));
  const std::uint8_t slot = std::get<bmk::Chip>(first_seen_.messages.front().value).slot;

  second_ = join(2);
  ASSERT_TRUE(turn([&] { return !second_seen_.messages.empty() && second_->records_configs().contains("pointers"); }))
      << ::testing::PrintToString(second_->seen()) << "\n" << printed();
  ASSERT_NO_FATAL_FAILURE(expect_own_chip(second_seen_.messages.front()));

  // A one-piece stroke of three points, stamped 0: the host takes its own now.
  bmk::Stroke stroke;
  stroke.points = {{100, 200, 0, 0}, {300, 400, 0, 16}, {500, 600, 0, 16}};
  stroke.id = 7;
  stroke.first = stroke.last = true;
  const auto body = bmk::MarkMessage(stroke).encode();
  ASSERT_TRUE(first_->send_record("marks", 1, body));
  ASSERT_TRUE(turn([&] { return !second_seen_.all<bmk::Stroke>().empty(); }))
      << ::testing::PrintToString(second_->seen()) << "\n" << printed();
  const auto relayed = second_seen_.all<bmk::Stroke>().front();
  EXPECT_EQ(relayed.points, stroke.points);
  EXPECT_EQ(relayed.slot, slot);
  EXPECT_TRUE(relayed.first);
  EXPECT_TRUE(relayed.last);
  EXPECT_GT(relayed.start, 0u);

  // A pointer one byte short of its layout is the track table's to refuse; one
  // of the right length goes to the other viewer on `pointers`.
  const std::vector<std::uint8_t> short_pointer(13, 0);
  ASSERT_TRUE(first_->send_record("pointers", 1, short_pointer));
  ASSERT_TRUE(turn([&] { return printed().find("record pointers: refused: record too short (malformed)") != std::string::npos; }, 30s))
      << printed();
  std::vector<std::uint8_t> pointer(20, 0);
  pointer[2] = 0x34;  // x
  pointer[6] = 1;     // a time
  ASSERT_TRUE(first_->send_record("pointers", 1, pointer));
  std::size_t pointers_seen = 0;
  ASSERT_TRUE(turn([&] {
    while (second_seen_.other > pointers_seen) ++pointers_seen;
    return pointers_seen > 0;
  })) << printed();

  // Nothing refused the stroke.
  (void)turn([] { return false; }, 500ms);
  EXPECT_TRUE(first_seen_.all<bmk::Refused>().empty());

  // Reopening `marks` brings the chip again, first.
  first_->unsubscribe("marks");
  ASSERT_TRUE(turn([&] { return !first_->records_configs().contains("marks"); })) << printed();
  first_seen_.messages.clear();
  first_->subscribe("marks");
  ASSERT_TRUE(turn([&] { return !first_seen_.messages.empty(); }))
      << ::testing::PrintToString(first_->seen()) << "\n" << printed();
  ASSERT_NO_FATAL_FAILURE(expect_own_chip(first_seen_.messages.front()));

  // The host stops cleanly with its marks sending task.
  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  ASSERT_TRUE(turn([&] { return first_->phase() == ViewClient::Phase::closed; }, 30s)) << printed();
  EXPECT_EQ(host_->wait(kProgramLimit), 0) << printed();
}

}  // namespace
}  // namespace brindlet_app_host::test_support
