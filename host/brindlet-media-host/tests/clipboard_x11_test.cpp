// The X11 pasteboard store against other programs (xclip, a second store) on a
// display of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include "brindlet_capture_mac_testing/selection_owner.hpp"
#include "brindlet_capture_mac_testing/xvfb.hpp"
#include "brindlet_media/pasteboard.hpp"

namespace brindlet_media::clipboard {
namespace {

namespace fs = std::filesystem;
namespace cap = brindlet_capture_mac;
using namespace std::chrono_literals;

// The shell's exit status is the answer: system() returns 0 only when "command -v" finds xclip on
// the PATH.
bool have_xclip() { return std::system("command -v xclip >/dev/null 2>&1") == 0; }

// A fresh fixture is built for each test, so no clipboard owner carries over from one test to the
// next. The store under test runs in this process, while xclip runs as a program of its own, so
// the two meet only through the X server.
struct X11Clipboard : ::testing::Test {
  void SetUp() override {
    auto exe = cap::testing::find_xvfb();
    // Skipping here leaves SetUp and keeps the test body from running, but TearDown still runs,
    // with worker and dir unset.
    if (!exe) GTEST_SKIP() << "Xvfb is not installed";
    if (!have_xclip()) GTEST_SKIP() << "xclip is not installed";
    ASSERT_TRUE(server.start(*exe, "640x480x24"));
    auto started = PasteboardStore::start(server.display.c_str());
    ASSERT_TRUE(started) << started.error();
    worker = std::move(*started);
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/x11-clip-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The store is dropped while the server it is connected to is still a live member of the
    // fixture.
    worker.reset();
    // dir stays empty when SetUp stopped before the directory was made, and then there is nothing
    // to remove.
    if (!dir.empty()) fs::remove_all(dir);
  }

  // What xclip reads of the clipboard as `type`.
  std::string xclip_out(const std::string& type) {
    const fs::path out = dir / "out";
    // Output goes through a file so that zero bytes come back unchanged. The parts are joined
    // unquoted, so a new type must not hold spaces or shell characters.
    const std::string cmd = "xclip -display " + server.display + " -selection clipboard -o -t " + type + " > " +
                            out.string() + " 2>/dev/null";
    // A marker text is returned instead of a failure, so the caller's comparison fails and prints
    // it.
    if (std::system(cmd.c_str()) != 0) return "<xclip failed>";
    std::ifstream in(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // xclip takes the clipboard with `bytes` as `type` (it stays behind to serve them).
  void xclip_in(const std::string& type, const std::string& bytes) {
    const fs::path in = dir / "in";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before xclip opens it.
    std::ofstream(in, std::ios::binary | std::ios::trunc) << bytes;
    const std::string cmd = "xclip -display " + server.display + " -selection clipboard -i -t " + type + " " +
                            in.string() + " >/dev/null 2>&1";
    // A fatal assertion returns only from this helper, not from the test. Success does not mean
    // that xclip owns the clipboard yet, which is why callers poll afterwards.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Waits (generously: the machine may be loaded) until the worker sees a new owner.
  std::optional<ClipItem> next_item() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto c = worker->changed();
      if (!c) {
        ADD_FAILURE() << c.error();
        return std::nullopt;
      }
      if (*c) {
        auto item = worker->read();
        if (!item) ADD_FAILURE() << item.error();
        // Both a failed read and a read that found nothing to share become nullopt here. Only the
        // failed read has also been recorded as a test failure.
        return item.value_or(std::nullopt);
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no change seen";
    return std::nullopt;
  }

  cap::testing::Xvfb server;
  std::unique_ptr<PasteboardStore> worker;
  fs::path dir;
};

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Builds n bytes that start with the PNG signature but hold no real image. The filler depends on
// the position: byte 8 is 8 * 31 % 256 = 248, byte 9 is 279 % 256 = 23. As 31 is odd, a run of 256
// filler bytes holds each byte value once.
std::string png_like(std::size_t n) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  while (s.size() < n) s.push_back(static_cast<char>(s.size() * 31 % 256));  // zeros and high bytes too
  // Matters only for n below 8, where the loop adds nothing and the signature itself is cut.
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
  const Case cases[] = {
      {ClipFormat::Text, "UTF8_STRING", "héllo from the host", "grüße from xclip"},
      {ClipFormat::Html, "text/html", "<b>host</b>", "<i>xclip</i>"},
      {ClipFormat::Png, "image/png", png_like(70'000), png_like(5'000)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(worker->write(ClipItem{c.format, bytes_of(c.ours)}));
    EXPECT_EQ(xclip_out(c.type), c.ours) << c.type;
    xclip_in(c.type, c.theirs);
    // The store's own write does not count as a change, so the first change seen here is xclip
    // taking over.
    auto item = next_item();
    ASSERT_TRUE(item) << c.type;
    EXPECT_EQ(*item, (ClipItem{c.format, bytes_of(c.theirs)})) << c.type;
  }
}

TEST_F(X11Clipboard, ARichItemIsOfferedInBothItsFormats) {
  const std::vector<std::uint8_t> html = bytes_of("<p>both</p>");
  ASSERT_TRUE(worker->write(*ClipItem::pack_rich(ClipFormat::Html, "both", html)));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "both");
  EXPECT_EQ(xclip_out("text/html"), "<p>both</p>");
  // A single byte 9 is no packed rich body. write() reports the unpacking error in its message
  // instead of offering the item.
  auto broken = worker->write(ClipItem{ClipFormat::Rich, {9}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Invalid rich clipboard item: Malformed");
}

TEST_F(X11Clipboard, ItemsOver16MiBAreRefused) {
  // One byte over the limit; a PNG of exactly max_item bytes is accepted in
  // A16MiBItemIsServedWhole.
  xclip_in("image/png", png_like(max_item + 1));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Starts as a success holding no item, so running into the deadline fails the ASSERT_FALSE
  // below.
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> out;
  do {
    out = worker->read_format(ClipFormat::Png, max_item);
    if (!out || *out) break;  // xclip may not own the clipboard yet
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Clipboard items can be up to 16 MB.");
  auto put = worker->write(ClipItem{ClipFormat::Png, std::vector<std::uint8_t>(max_item + 1)});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), "Clipboard item size is invalid.");
  // An empty item gets the same message as one that is too large.
  put = worker->write(ClipItem{ClipFormat::Png, {}});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), "Clipboard item size is invalid.");
}

TEST_F(X11Clipboard, AnEmptyOfferIsNoItem) {
  xclip_in("text/html", "");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> out;
  // Until xclip owns the clipboard the worker's own (empty) answer is the same, so
  // wait for the owner change first.
  while (std::chrono::steady_clock::now() < deadline && worker->changed() != true) {
    std::this_thread::sleep_for(50ms);
  }
  // The expected answer is a success without a value, not a value holding zero bytes.
  out = worker->read_format(ClipFormat::Html, max_item);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(*out);
}

TEST_F(X11Clipboard, ConcealedOwnersAreAChangeWithNothingToShare) {
  for (const char* marker : {"x-kde-passwordManagerHint", "org.nspasteboard.ConcealedType",
                             "org.nspasteboard.TransientType"}) {
    // A new owner per marker gives each round its own change to detect. It has to live until
    // read() is done, since it is what offers the marker.
    cap::testing::SelectionOwner owner(server.display, marker, "secret");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool changed = false;
    while (!changed && std::chrono::steady_clock::now() < deadline) {
      auto c = worker->changed();
      ASSERT_TRUE(c) << c.error();
      changed = *c;
      if (!changed) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(changed) << marker;
    auto item = worker->read();
    ASSERT_TRUE(item) << item.error();
    EXPECT_FALSE(*item) << marker;
  }
}

TEST_F(X11Clipboard, AnotherStoresRichItemReadsAsOneRichItem) {
  auto peer = PasteboardStore::start(server.display.c_str());
  ASSERT_TRUE(peer) << peer.error();
  const auto rich = *ClipItem::pack_rich(ClipFormat::Html, "plain", bytes_of("<i>plain</i>"));
  ASSERT_TRUE((*peer)->write(rich));
  auto item = next_item();
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, rich);
  EXPECT_EQ(item->unpack_rich()->inner, ClipFormat::Html);
  // The host's own write is no change.
  ASSERT_TRUE(worker->write(ClipItem{ClipFormat::Text, bytes_of("mine")}));
  // That nothing happens cannot be polled for, so a wrongly reported change gets 200 ms to show
  // up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(worker->changed(), false);
  EXPECT_EQ(xclip_out("UTF8_STRING"), "mine");
}

TEST_F(X11Clipboard, A16MiBItemIsServedWhole) {
  const std::string big = png_like(max_item);
  ASSERT_TRUE(worker->write(ClipItem{ClipFormat::Png, bytes_of(big)}));
  const std::string out = xclip_out("image/png");
  EXPECT_EQ(out.size(), big.size());
  // Compared as a bool so that a mismatch does not print 16 MiB of bytes.
  EXPECT_TRUE(out == big);
  // And another store reads it back whole through the same transfer.
  auto peer = PasteboardStore::start(server.display.c_str());
  ASSERT_TRUE(peer) << peer.error();
  // No wait for a change is needed: the first store already owns the clipboard, and reading with
  // xclip did not take it away.
  auto got = (*peer)->read_format(ClipFormat::Png, max_item);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_TRUE(**got == bytes_of(big));
}

TEST_F(X11Clipboard, AStoreWhoseDisplayWentAwayAnswersThatItsWorkerStopped) {
  // kill() with 0 or -1 would signal a whole process group or nearly all processes of the user, so
  // the pid is checked first.
  ASSERT_GT(server.pid, 0);
  ::kill(server.pid, SIGKILL);
  ::waitpid(server.pid, nullptr, 0);
  // The process has been reaped and its number may be reused, so the fixture must not keep it.
  server.pid = -1;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Starts as a success so that the loop is entered. It ends with the first error, which may come
  // some polls after the server died.
  std::expected<bool, std::string> out = false;
  while (out && std::chrono::steady_clock::now() < deadline) {
    out = worker->changed();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Clipboard worker stopped.");
  auto written = worker->write(ClipItem{ClipFormat::Text, bytes_of("x")});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Clipboard worker stopped.");
}

}  // namespace
}  // namespace brindlet_media::clipboard
