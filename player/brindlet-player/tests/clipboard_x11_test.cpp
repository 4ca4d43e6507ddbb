// The Player's clipboard exchange on an X display of the test's own: the X11
// CLIPBOARD selection in normal runs, never touched in test runs. xclip plays
// the viewer's other programs.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_media/clipboard.hpp"
#include "brindlet_player/clipboard.hpp"
#include "support/xvfb.hpp"

namespace brindlet_player {
namespace {

namespace clip_x11 = brindlet_media::clipboard;
using namespace std::chrono_literals;
using ClipX11Channel = brindlet_msp_quic::BoundedChannel<NetCommand>;

class ClipboardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::on_path("xclip")) GTEST_SKIP() << "xclip is not installed";
    server = testing::start_xvfb();
    ASSERT_TRUE(server.has_value()) << "Xvfb did not start or named no display";
    char tmpl[] = "/tmp/player-clip-x11-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    exchange.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // What xclip prints of the clipboard as text.
  std::string xclip_out() {
    const auto out = dir / "out";
    const std::string cmd = "xclip -selection clipboard -o > " + out.string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return "<xclip failed>";
    std::ifstream in(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // xclip takes the clipboard with `text` (it stays behind to serve it). Its
  // command returns before the process left behind has claimed the selection:
  // on a busy machine an earlier one, claiming later, would take it back. So
  // this waits until the clipboard reads `text`.
  void xclip_in(const std::string& text) {
    const auto in = dir / "in";
    std::ofstream(in, std::ios::binary | std::ios::trunc) << text;
    const std::string cmd = "xclip -selection clipboard -i " + in.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (xclip_out() != text) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "xclip did not take the clipboard with: " << text;
      std::this_thread::sleep_for(20ms);
    }
  }

  // A one-chunk text item as the host sends it.
  static std::vector<std::uint8_t> x11_text_record(std::uint64_t id, const std::string& text) {
    return clip_x11::write_chunk({id, 1, static_cast<std::uint32_t>(text.size()), 0},
                                 std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  std::optional<std::string> tick(bool focused) { return exchange->tick(true, true, focused, channel.first, now); }

  void take_part() {
    ASSERT_EQ(tick(false), std::nullopt);
    exchange->track_opened();
    ASSERT_EQ(tick(true), std::nullopt);
    ASSERT_TRUE(exchange->active());
  }

  // The data of every chunk record sent so far, in order.
  std::vector<std::string> chunks_sent() {
    std::vector<std::string> out;
    while (auto c = channel.second.try_recv()) {
      if (auto* r = std::get_if<NetCommand::ClipboardRecord>(&c->what); r && r->kind == 1)
        out.emplace_back(r->body.begin() + clip_x11::chunk_header, r->body.end());
    }
    return out;
  }

  // Gives the window the focus again and again (the real clock passing, as the
  // other program's change takes a moment to be seen) until a chunk goes out or
  // `limit` has passed; the chunks sent.
  std::vector<std::string> focus_until_sent(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> sent;
    while (sent.empty() && std::chrono::steady_clock::now() < deadline) {
      now += 300ms;
      EXPECT_EQ(tick(true), std::nullopt);
      sent = chunks_sent();
      EXPECT_EQ(tick(false), std::nullopt);
      std::this_thread::sleep_for(50ms);
    }
    return sent;
  }

  std::optional<testing::Child> server;
  std::filesystem::path dir;
  boost::asio::io_context io;
  std::pair<ClipX11Channel::Sender, ClipX11Channel::Receiver> channel = ClipX11Channel::make(io.get_executor(), 64);
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  std::unique_ptr<clipboard::Exchange> exchange;
};

TEST_F(ClipboardX11Test, AReceivedItemIsWhatXclipReads) {
  exchange = std::make_unique<clipboard::Exchange>(clipboard::store_for_run(false));
  take_part();
  ASSERT_TRUE(exchange->has_store());
  const std::string text = "from the host: grüße";
  const auto got = exchange->receive(1, x11_text_record(1, text), "Studio", now);
  EXPECT_EQ(got.error, std::nullopt);
  EXPECT_EQ(xclip_out(), text);
}

TEST_F(ClipboardX11Test, ATextCopiedWithXclipGoesOutAsTheWindowGainsTheFocus) {
  exchange = std::make_unique<clipboard::Exchange>(clipboard::store_for_run(false));
  take_part();
  ASSERT_EQ(tick(false), std::nullopt);
  chunks_sent();
  xclip_in("copied on the viewer's computer");
  EXPECT_EQ(focus_until_sent(20s), std::vector<std::string>{"copied on the viewer's computer"});
}

TEST_F(ClipboardX11Test, AnEvidenceRunWithoutTheScratchFolderNeverTouchesTheSelection) {
  unsetenv("BRINDLET_CLIPBOARD_SCRATCH");
  xclip_in("the viewer's own text");
  exchange = std::make_unique<clipboard::Exchange>(clipboard::store_for_run(true));
  take_part();
  xclip_in("copied again");
  EXPECT_TRUE(focus_until_sent(1500ms).empty());
  const std::string text = "from the host";
  now += 1s;
  EXPECT_EQ(exchange->receive(1, x11_text_record(1, text), "Studio", now).error, std::nullopt);
  EXPECT_EQ(xclip_out(), "copied again");
}

}  // namespace
}  // namespace brindlet_player
