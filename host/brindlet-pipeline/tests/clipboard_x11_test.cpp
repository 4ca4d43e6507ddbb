// The X11 clipboard worker against another program (xclip) on a display of the
// test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "brindlet_capture_mac_testing/xvfb.hpp"
#include "brindlet_pipeline/clipboard.hpp"

namespace brindlet_pipeline {
namespace {

namespace fs = std::filesystem;
namespace cap = brindlet_capture_mac;
using namespace std::chrono_literals;

// Runs PasteboardWorker against xclip on a private Xvfb display, so the clipboard of whoever runs
// the tests is not touched. Data crosses in both directions: the worker offers an item and xclip
// reads it into a file, or xclip takes the clipboard and the worker is polled until it notices.
// Without either program the tests are skipped. Because ownership changes hands between processes,
// the tests wait with a deadline where they depend on xclip having taken over.
bool have_xclip() { return std::system("command -v xclip >/dev/null 2>&1") == 0; }

struct X11Clipboard : ::testing::Test {
  void SetUp() override {
    auto exe = cap::testing::find_xvfb();
    // A skip here keeps the test body from running, but TearDown still runs, with no worker and an
    // empty dir.
    if (!exe) GTEST_SKIP() << "Xvfb is not installed";
    if (!have_xclip()) GTEST_SKIP() << "xclip is not installed";
    ASSERT_TRUE(server.start(*exe, "640x480x24"));
    worker = PasteboardWorker::open(server.display.c_str());
    ASSERT_TRUE(worker);
    char tmpl[] = "/tmp/x11-clip-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The worker goes first, while the display it is connected to is still up.
    worker.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  // What xclip reads of the clipboard as `type`.
  std::string xclip_out(const std::string& type) {
    const fs::path out = dir / "out";
    const std::string cmd = "xclip -display " + server.display + " -selection clipboard -o -t " + type + " > " +
                            out.string() + " 2>/dev/null";
    // This blocks the test's thread until xclip is done, so the worker has to answer xclip's
    // request without help from the test. The failure text is returned as if it were data, so the
    // comparison in the test prints it.
    if (std::system(cmd.c_str()) != 0) return "<xclip failed>";
    std::ifstream in(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // xclip takes the clipboard with `bytes` as `type` (it stays behind to serve them).
  void xclip_in(const std::string& type, const std::string& bytes) {
    const fs::path in = dir / "in";
    std::ofstream(in, std::ios::binary | std::ios::trunc) << bytes;
    // The xclip process that stays behind inherits its output streams; sending them to /dev/null
    // keeps it from holding the test's own output open.
    const std::string cmd = "xclip -display " + server.display + " -selection clipboard -i -t " + type + " " +
                            in.string() + " >/dev/null 2>&1";
    // An assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Waits (generously: the machine may be loaded) until the worker sees a new owner.
  std::optional<ClipItem> next_item() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto c = worker->changed();
      // An error ends the wait at once, while an unchanged clipboard is asked again every 50 ms
      // for up to 20 seconds.
      if (!c) {
        ADD_FAILURE() << c.error();
        return std::nullopt;
      }
      if (*c == ClipChange::changed) return worker->read();
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no change seen";
    return std::nullopt;
  }

  cap::testing::Xvfb server;
  std::unique_ptr<PasteboardWorker> worker;
  fs::path dir;
};

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::string png_like(std::size_t n) {
  // After the real PNG signature comes filler that is no picture, so the data has to pass through
  // as plain bytes. Since 31 is odd, any 256 filler bytes in a row hold each byte value once.
  std::string s("\x89PNG\r\n\x1a\n", 8);
  while (s.size() < n) s.push_back(static_cast<char>(s.size() * 31 % 256));  // zeros and high bytes too
  s.resize(n);
  return s;
}

TEST_F(X11Clipboard, RoundTripsWithAnotherProgram) {
  struct Case {
    ClipFormat format;
    std::string type;
    std::string ours;
    std::string theirs;
  };
  // The texts hold letters outside ASCII, so a wrong encoding would show up in the bytes.
  const Case cases[] = {
      {ClipFormat::text, "UTF8_STRING", "héllo from the host", "grüße from xclip"},
      {ClipFormat::html, "text/html", "<b>host</b>", "<i>xclip</i>"},
      {ClipFormat::png, "image/png", png_like(70'000), png_like(5'000)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(worker->write(ClipItem{c.format, bytes_of(c.ours)}));
    EXPECT_EQ(xclip_out(c.type), c.ours) << c.type;
    xclip_in(c.type, c.theirs);
    // The item must be the one xclip offered, not the one the worker wrote just before.
    auto item = next_item();
    ASSERT_TRUE(item) << c.type;
    EXPECT_EQ(*item, (ClipItem{c.format, bytes_of(c.theirs)})) << c.type;
  }
}

TEST_F(X11Clipboard, ARichItemIsOfferedInBothItsFormats) {
  const std::vector<std::uint8_t> html = bytes_of("<p>both</p>");
  // One write must leave two formats on offer at the same time, each with its own part of the
  // packed item.
  ASSERT_TRUE(worker->write(ClipItem{ClipFormat::rich, pack_rich("both", ClipFormat::html, html)}));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "both");
  EXPECT_EQ(xclip_out("text/html"), "<p>both</p>");
  // A single byte is shorter than the packed header, so unpacking fails and write passes the
  // reason on.
  auto broken = worker->write(ClipItem{ClipFormat::rich, {9}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Invalid rich clipboard item: Malformed");
}

// put takes items that are ready to offer, whereas write unpacks a rich one first. Even a
// well-formed packed item is therefore refused here.
TEST_F(X11Clipboard, APackedRichItemCannotGoOnTheClipboardAsIs) {
  auto out = worker->put({ClipItem{ClipFormat::rich, pack_rich("x", ClipFormat::html, bytes_of("<b>x</b>"))}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "A rich clipboard item must be unpacked first.");
}

TEST_F(X11Clipboard, ItemsOver16MiBAreRefused) {
  xclip_in("image/png", png_like(clip_item_limit + 1));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> out;
  // Success without a value means there is nothing to read in this format yet, so the loop goes
  // on. It stops at an error, the expected end, or at a value. If time runs out, out still holds
  // success and the next assertion fails.
  do {
    out = worker->read_format(ClipFormat::png, clip_item_limit);
    if (!out || *out) break;  // xclip may not own the clipboard yet
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Clipboard items can be up to 16 MB.");
  // The same limit holds for outgoing items, here one byte over it.
  auto put = worker->put({ClipItem{ClipFormat::png, std::vector<std::uint8_t>(clip_item_limit + 1)}});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), "Clipboard items can be up to 16 MB.");
}

TEST_F(X11Clipboard, AnEmptyOfferIsNoItem) {
  xclip_in("text/html", "");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> out;
  // Until xclip owns the clipboard the worker's own (empty) answer is the same, so
  // wait for the owner change first.
  while (std::chrono::steady_clock::now() < deadline && worker->changed() != ClipChange::changed) {
    std::this_thread::sleep_for(50ms);
  }
  // An offer with no bytes reads as success without a value, not as an error and not as an empty
  // item.
  out = worker->read_format(ClipFormat::html, clip_item_limit);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(*out);
}

}  // namespace
}  // namespace brindlet_pipeline
