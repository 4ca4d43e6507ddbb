// Saving a clip from the host's own page server: the request as the server
// receives it, and the saved file as ffprobe reads it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "brindlet_player/clips.hpp"
#include "page/page_server_fixture.hpp"

namespace brindlet_player {
namespace {

namespace fs = std::filesystem;
namespace page = brindlet_app_host::page;

// Passes one connection through to `port` and keeps the bytes of the request
// it carried, so the test sees exactly what the server received.
class RecordingRelay {
 public:
  explicit RecordingRelay(std::uint16_t port) {
    listener_ = page_test::loopback_listener(&port_);
    thread_ = std::thread([this, port] {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int server = page_test::connect_to(port);
      char buffer[65536];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      page_test::send_all(server, request);
      while (true) {
        const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (!page_test::send_all(client, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
      }
      ::close(server);
      ::close(client);
    });
  }
  ~RecordingRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::string request;

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ClipFromThePageServer, SavedAsServedAndReadableByFfprobe) {
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    if (page_test::run_command(std::string("command -v ") + tool + " >/dev/null").first != 0) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  page_test::TempDir dir;
  const fs::path made = dir.path() / "made.mp4";
  ASSERT_EQ(page_test::run_command("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -pix_fmt yuv420p "
                                   "-c:v libx264 -y '" + made.string() + "' 2>&1")
                .first,
            0);
  const std::string clip = read_all(made);
  ASSERT_FALSE(clip.empty());

  page::PageState state;
  state.page_folder = dir.path() / "page";
  fs::create_directories(state.page_folder);
  state.door_certificate = std::make_shared<page::DoorCertificateRecord>(page::DoorCertificate{});
  state.clip_by_link = [&clip](std::string_view id) -> page::ClipBytes {
    if (id != "abc") return nullptr;
    return std::make_shared<const std::vector<std::uint8_t>>(clip.begin(), clip.end());
  };
  page_test::RunningPage server(std::move(state));
  RecordingRelay relay(server.port());

  const std::string authority = "127.0.0.1:" + std::to_string(relay.port());
  const Event::Clip out = clip_download::run("http://" + authority + "/clip/abc.mp4", dir.path() / "clips");
  ASSERT_EQ(out.error, std::nullopt);
  EXPECT_EQ(relay.request,
            "GET /clip/abc.mp4 HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\nAccept: video/mp4\r\n\r\n");
  ASSERT_TRUE(out.path.has_value());
  EXPECT_EQ(out.bytes, clip.size());
  EXPECT_EQ(read_all(*out.path), clip);
  const auto [status, codec] = page_test::run_command("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                                      *out.path + "'");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(codec, "h264\n");
  server.stop();
}

TEST(ClipFromThePageServer, AnUnknownClipIsTheServersStatus) {
  page_test::TempDir dir;
  page::PageState state;
  state.page_folder = dir.path() / "page";
  fs::create_directories(state.page_folder);
  state.door_certificate = std::make_shared<page::DoorCertificateRecord>(page::DoorCertificate{});
  state.clip_by_link = [](std::string_view) -> page::ClipBytes { return nullptr; };
  page_test::RunningPage server(std::move(state));
  const Event::Clip out =
      clip_download::run("http://127.0.0.1:" + std::to_string(server.port()) + "/clip/gone.mp4", dir.path() / "clips");
  EXPECT_EQ(out.error, "the computer answered 404");
  EXPECT_FALSE(fs::exists(dir.path() / "clips") && !fs::is_empty(dir.path() / "clips"));
  server.stop();
}

}  // namespace
}  // namespace brindlet_player
