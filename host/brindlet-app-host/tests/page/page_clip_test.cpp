// Clip answers over loopback: the fixed 404, byte ranges, and real players'
// tools (curl ranges, ffprobe) reading a served MP4.
#include "page/page_server_fixture.hpp"

#include "brindlet_app_host/page/request.hpp"

#include <atomic>

namespace {

using namespace page_test;
using brindlet_app_host::page::ClipBytes;
using brindlet_app_host::page::PageState;

// Serves clips from an in-memory map and checks the answers, mostly byte for byte against text
// built here in a fixed header order. Tests fill the map first and then start the page, whose
// lookup callback reads the map while the test acts as client. The Content-Range line appears only
// for a partial answer. Later tests let curl and ffprobe read the same route as real clients.
std::string clip_answer(std::string_view status, std::string_view content_range, std::size_t length,
                        std::string_view body) {
  std::string out = "HTTP/1.1 " + std::string(status) +
                    "\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n";
  if (!content_range.empty()) out += "Content-Range: bytes " + std::string(content_range) + "\r\n";
  out += "Content-Length: " + std::to_string(length) +
         "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
         "Access-Control-Allow-Origin: *\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// The callback runs off the test's thread, so the counter is atomic. The map has no lock, which is
// why every add_clip call must come before RunningPage starts.
class PageClips : public ::testing::Test {
 protected:
  PageState state() {
    PageState s;
    s.page_folder = folder_.path();
    // A null result means an unknown id. An empty clip is still a non-null pointer to an empty
    // vector, so the two cases stay apart.
    s.clip_by_link = [this](std::string_view id) -> ClipBytes {
      ++lookups_;
      const auto it = clips_.find(std::string(id));
      return it == clips_.end() ? nullptr : it->second;
    };
    return s;
  }

  void add_clip(const std::string& id, std::string bytes) {
    clips_[id] = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  }

  TempDir folder_;
  std::map<std::string, ClipBytes> clips_;
  std::atomic<int> lookups_{0};
};

// The letters step by 7, which visits all 26 before repeating, and each block of 26 starts one
// letter later: byte 0 is "a", byte 26 is "b". The pattern repeats only after 676 bytes, so slices
// from shifted offsets differ.
std::string page_clip_pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

TEST_F(PageClips, MalformedIdsGetTheFixed404WithoutALookup) {
  // This clip exists so that a near miss would find it: "%31" decodes to "1", and the last path
  // only adds a segment after the name.
  add_clip("ab12", "x");
  RunningPage page(state());
  const std::vector<std::string> paths = {
      "/clip/" + std::string(65, 'a') + ".mp4",  // 65 hexadecimal digits
      "/clip/abg1.mp4",                           // "g" is no hexadecimal digit
      "/clip/ab%31.mp4",
      "/clip/ab12.mp4/x",
  };
  for (const auto& path : paths) {
    const std::string answer = exchange(page.port(), "GET " + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer, brindlet_app_host::page::clip_not_found) << path;
    EXPECT_EQ(answer.size(), 64u);
  }
  // exchange returns after the connection ends, so a lookup made for these requests would already
  // be counted. The count of 1 further down shows that the counter does work.
  EXPECT_EQ(lookups_.load(), 0);
  // A well-formed id that is unknown is looked up and gets the same answer.
  EXPECT_EQ(exchange(page.port(), "GET /clip/" + std::string(64, 'f') + ".mp4 HTTP/1.1\r\n\r\n"),
            brindlet_app_host::page::clip_not_found);
  EXPECT_EQ(lookups_.load(), 1);
}

TEST_F(PageClips, RangesOfAFiveHundredByteClip) {
  const std::string clip = page_clip_pattern(500);
  add_clip("ab12", clip);
  RunningPage page(state());
  struct Case {
    std::string range_line;  // empty: no Range line
    std::string status;
    std::string content_range;
    std::size_t first;
    // Both ends are inclusive.
    std::size_t last;
  };
  // With 500 bytes, "-100" starts at 500 - 100 = 400, and 1000-2000 is clamped at both ends to the
  // single byte 499. An open range starting at 500 gives the whole clip with 200, while the list
  // "0-1,5-9" gives the whole clip with 206. The unit name is not checked, but the "=" is
  // required.
  const std::vector<Case> cases = {
      {"Range: bytes=0-0", "206 Partial Content", "0-0/500", 0, 0},
      {"Range: bytes=-100", "206 Partial Content", "400-499/500", 400, 499},
      {"Range: bytes=-0", "200 OK", "", 0, 499},
      {"Range: bytes=10-5", "200 OK", "", 0, 499},
      {"Range: bytes=1000-2000", "206 Partial Content", "499-499/500", 499, 499},
      {"Range: bytes=500-", "200 OK", "", 0, 499},
      {"Range: bytes=0-1,5-9", "206 Partial Content", "0-499/500", 0, 499},
      {"range: items=3-4", "206 Partial Content", "3-4/500", 3, 4},
      {"Range: bytes 3-4", "200 OK", "", 0, 499},
      {"", "200 OK", "", 0, 499},
  };
  for (const auto& c : cases) {
    const std::string request = "GET /clip/ab12.mp4 HTTP/1.1\r\n" +
                                (c.range_line.empty() ? "" : c.range_line + "\r\n") + "\r\n";
    // For 400-499 this is 499 - 400 + 1 = 100 bytes.
    const std::size_t length = c.last - c.first + 1;
    EXPECT_EQ(exchange(page.port(), request),
              clip_answer(c.status, c.content_range, length, clip.substr(c.first, length)))
        << c.range_line;
  }
  // ".mp4" twice names the same clip.
  EXPECT_EQ(parse(exchange(page.port(), "GET /clip/ab12.mp4.mp4 HTTP/1.1\r\n\r\n")).body, clip);
}

TEST_F(PageClips, EmptyClipIsAnEmptyWholeAnswer) {
  add_clip("00", "");
  RunningPage page(state());
  // An empty clip has no last byte to clamp to, so even 0-0 gets 200 without a Content-Range line.
  for (const std::string range : {"", "Range: bytes=0-0\r\n"}) {
    EXPECT_EQ(exchange(page.port(), "GET /clip/00.mp4 HTTP/1.1\r\n" + range + "\r\n"),
              clip_answer("200 OK", "", 0, ""));
  }
}

TEST_F(PageClips, CurlRangesReassembleTheFile) {
  const std::string clip = page_clip_pattern(100000);
  add_clip("c0ffee", clip);
  RunningPage page(state());
  const std::string url = "http://127.0.0.1:" + std::to_string(page.port()) + "/clip/c0ffee.mp4";
  std::string joined;
  // The pieces touch without overlap: 10000, 44321 and 45679 bytes make 100000. A whole-file
  // answer to any of them would make the joined text too long.
  for (const std::string range : {"0-9999", "10000-54320", "54321-"}) {
    const auto [status, out] = run_command("curl -s --fail --max-time 10 -r " + range + " " + url);
    ASSERT_EQ(status, 0) << range;
    joined += out;
  }
  EXPECT_EQ(joined, clip);
}

TEST_F(PageClips, FfprobeReadsAServedMp4) {
  TempDir work;
  const fs::path mp4 = work.path() / "clip.mp4";
  // Ten frames a second for one second gives the duration checked below. By default ffmpeg writes
  // the MP4 index after the media data, so a reader gains from being able to jump to the end.
  const auto [made, log] = run_command(
      "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=duration=1:size=64x48:rate=10 "
      "-pix_fmt yuv420p -c:v mpeg4 -y " + mp4.string() + " 2>&1");
  ASSERT_EQ(made, 0) << log;
  std::ifstream in(mp4, std::ios::binary);
  add_clip("5eed", std::string(std::istreambuf_iterator<char>(in), {}));
  RunningPage page(state());
  const auto [status, out] = run_command(
      "timeout 20 ffprobe -v error -show_entries format=format_name,duration -of compact "
      "http://127.0.0.1:" + std::to_string(page.port()) + "/clip/5eed.mp4 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("mp4"), std::string::npos) << out;
  // Matching only the start of the number accepts further decimals, such as 1.000000.
  EXPECT_NE(out.find("duration=1.0"), std::string::npos) << out;
}

}  // namespace
