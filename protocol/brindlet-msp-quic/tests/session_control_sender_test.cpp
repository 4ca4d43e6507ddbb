// The control sender's lookups and re-sent configurations, read back from the
// session's control queue.
#include "brindlet_msp_quic/control_sender.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace brindlet_msp_quic::session {
namespace {

// The session has no limits and two live tracks. Only the video one also gets a VideoTrackState,
// filed under its number, so "audio" is live yet has no video state, which is the case the
// lookup's second error needs.
class ControlSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = std::make_shared<SessionShared>(io_.get_executor(), DoorLimits::none());
    shared_->offers = {{"video.main", brindlet_msp::TrackClass::video}, {"audio", brindlet_msp::TrackClass::audio}};
    auto video = make_live(*shared_, "video.main", brindlet_msp::TrackClass::video);
    ASSERT_TRUE(video);
    ASSERT_TRUE(make_live(*shared_, "audio", brindlet_msp::TrackClass::audio));
    track_ = std::make_shared<VideoTrackState>("video.main", video->number);
    shared_->video[video->number] = track_;
  }

  // Empties the control queue, so each call returns only what was queued since the last one. A
  // frame starts with a two-byte length, the kind (4 for a TrackConfig) and the flags, so the body
  // begins at byte 4.
  std::vector<brindlet_msp::TrackConfig> sent() {
    std::vector<brindlet_msp::TrackConfig> out;
    while (auto f = shared_->control->take()) {
      EXPECT_EQ((*f)[2], 4);
      auto c = brindlet_msp::TrackConfig::deserialize(
          std::string_view(reinterpret_cast<const char*>(f->data() + 4), f->size() - 4));
      EXPECT_TRUE(c.has_value());
      if (c) out.push_back(*c);
    }
    return out;
  }

  boost::asio::io_context io_;
  std::shared_ptr<SessionShared> shared_;
  std::shared_ptr<VideoTrackState> track_;
};

TEST_F(ControlSenderTest, VideoTrackLookupAndItsErrors) {
  ControlSender sender(shared_, io_.get_executor());
  EXPECT_EQ(*sender.video_track("video.main"), track_);
  EXPECT_EQ(sender.video_track("audio").error(), "not a video track: audio");
  // Names are matched case by case: "video.Main" is a different track from "video.main".
  EXPECT_EQ(sender.video_track("video.Main").error(), "video track not open: video.Main");
  EXPECT_EQ(sender.resend_video_config("video.side").error(), "video track not open: video.side");
}

TEST_F(ControlSenderTest, ResendPatchesBitrateAndFecInTheCopyOnly) {
  ControlSender sender(shared_, io_.get_executor());
  ASSERT_TRUE(sender.resend_video_config("video.main"));
  EXPECT_TRUE(sent().empty());  // never configured: nothing to send

  brindlet_msp::TrackConfig stored;
  stored.track = "video.main";
  stored.id = track_->number;
  stored.video.emplace();
  stored.video->bitrate_kbps = 4000;
  stored.video->fec_percent = 10;
  stored.video->width = 1280;
  {
    std::lock_guard lock(track_->mutex);
    track_->config = stored;
  }
  track_->decision.store(2500, 25);
  ASSERT_TRUE(sender.resend_video_config("video.main"));
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  // Whole-config equality also shows that the other fields, such as the width of 1280, go out
  // unchanged.
  auto expected = stored;
  expected.video->bitrate_kbps = 2500;
  expected.video->fec_percent = 25;
  EXPECT_EQ(out[0], expected);
  std::lock_guard lock(track_->mutex);
  // The stored config must keep 4000 and 10, because the decision's 2500 and 25 belong only to the
  // frame sent.
  EXPECT_EQ(*track_->config, stored);
}

TEST_F(ControlSenderTest, SendFrameRefusesABodyTheLengthCannotHold) {
  ControlSender sender(shared_, io_.get_executor());
  // The length is 16 bits and counts kind and flags too, so 70,002 is past its maximum of 65,535.
  sender.send_frame(12, std::vector<std::uint8_t>(70'000, 1));
  sender.send_frame(12, std::vector<std::uint8_t>(20'000, 1));  // over what the session carries
  EXPECT_EQ(shared_->control->size(), 0u);
  sender.send_frame(12, std::vector<std::uint8_t>{1, 2});
  // Two body bytes plus kind and flags give length 4, low byte first.
  EXPECT_EQ(shared_->control->take(), (std::optional<brindlet_msp::ControlFrameBytes>{{4, 0, 12, 0, 1, 2}}));
}

}  // namespace
}  // namespace brindlet_msp_quic::session
