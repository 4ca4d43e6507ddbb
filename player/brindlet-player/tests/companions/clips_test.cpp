// Saving an offered clip: the clips folder, the file's name, the download's
// outcomes against small HTTP peers, and the App's offer and wish.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "brindlet_player/app.hpp"
#include "companions/temp_dir.hpp"
#include "brindlet_player/clips.hpp"
#include "support/child.hpp"

namespace brindlet_player {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Arguments shared by the tests that build an App. The host lies in a range reserved for
// documentation and the identity folder is meant not to exist, so neither points at anything of
// the machine's own.
StreamArgs stream_args() {
  StreamArgs args;
  args.host = "198.51.100.7";
  args.identity_dir = "/nonexistent-identity";
  return args;
}

// The environment belongs to the whole test process and nothing here puts it back: HOME is left as
// the last value set below, and the two other variables are left unset. A later test that depends
// on a home folder has to set its own, as the end-to-end test does.
TEST(ClipsFolder, WithoutClipsDirTheVideosFoldersBrindlet) {
  TempDir home;
  ASSERT_EQ(::setenv("HOME", home.path.c_str(), 1), 0);
  ASSERT_EQ(::unsetenv("USERPROFILE"), 0);
  ASSERT_EQ(::unsetenv("XDG_CONFIG_HOME"), 0);
  StreamArgs args = stream_args();
  EXPECT_EQ(App::with_stand_ins(args, StatsCounters::create(args)).clips_dir, home.path / "Videos" / "brindlet");
  args.clips_dir = home.path / "chosen";
  // A folder given by the caller is taken as it stands, with no "brindlet" appended. Only the
  // default gets that last part.
  EXPECT_EQ(App::with_stand_ins(args, StatsCounters::create(args)).clips_dir, home.path / "chosen");

  // HOME that is not UTF-8 counts as absent: USERPROFILE, else a relative folder.
  ASSERT_EQ(::setenv("HOME", "/home/\xff", 1), 0);
  ASSERT_EQ(::setenv("USERPROFILE", home.path.c_str(), 1), 0);
  EXPECT_EQ(clips::home_folder(), home.path);
  ASSERT_EQ(::unsetenv("USERPROFILE"), 0);
  // HOME still holds the byte that is not UTF-8 here, so with USERPROFILE gone no source is left
  // and the answer is empty rather than a damaged path.
  EXPECT_EQ(clips::home_folder(), std::nullopt);
  EXPECT_EQ(clips::default_folder(std::nullopt), fs::path("Videos/brindlet"));
}

// The first clip gets the plain name and numbering starts at 2. Each row lists the files already
// in the folder and the name that must come out.
TEST(ClipsFolder, FreePathNeverReplacesAnEarlierClip) {
  struct Case {
    std::vector<std::string> present;
    std::string chosen;
  };
  // The last row fixes the rule as the lowest free number, not one past the highest: with "X.mp4"
  // and "X 3.mp4" present, the gap at 2 is filled.
  const Case cases[] = {
      {{}, "X.mp4"},
      {{"X.mp4"}, "X 2.mp4"},
      {{"X.mp4", "X 2.mp4"}, "X 3.mp4"},
      {{"X.mp4", "X 3.mp4"}, "X 2.mp4"},
  };
  for (const Case& c : cases) {
    TempDir folder;
    for (const auto& name : c.present) std::ofstream(folder.path / name) << "x";
    EXPECT_EQ(clips::free_path(folder.path, "X"), folder.path / c.chosen);
  }
  // A dangling link is taken too: it is never written through.
  TempDir folder;
  // The link's target is never created. A check that follows links would report "X.mp4" as absent
  // and hand the name out, and a write through it would then create "elsewhere".
  fs::create_symlink(folder.path / "elsewhere", folder.path / "X.mp4");
  EXPECT_EQ(clips::free_path(folder.path, "X"), folder.path / "X 2.mp4");
}

TEST(ClipDownload, BaseNameIsTheUtcTime) {
  // 2024-03-05 07:08:09 UTC
  const auto when = std::chrono::system_clock::time_point{std::chrono::seconds(1709622489)};
  // The given moment is 25689 seconds past midnight UTC, which is 7 h, 8 min and 9 s, whatever the
  // machine's time zone. The name has no extension yet; free_path adds ".mp4" and, where needed, a
  // number.
  EXPECT_EQ(clip_download::base_name(when), "brindlet 2024-03-05 07.08.09");
}

// A peer that answers one request with `answer` and closes.
class CannedServer {
 public:
  // The socket is bound and listening before the thread starts, so address() works as soon as the
  // constructor returns and a client may connect before accept is reached. The port is left at
  // zero for the kernel to choose a free one, and getsockname reads back which it was.
  explicit CannedServer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread holds `this`, so the object must stay where it was built until the destructor has
    // joined the thread.
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // Reached when no client ever connected and the destructor's shutdown woke accept.
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // The expected request is a GET without a body, so the blank line is its end. It is read
      // whole before answering because closing a socket with unread input can reset the connection
      // and lose the answer on its way.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      // Kept before the answer goes out, so a client that has read the answer to its end finds the
      // text already stored.
      request = got;
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    });
  }
  // The order matters: the shutdown releases a thread still waiting in accept, the join waits for
  // it to finish, and only then is the descriptor closed. Closing first could let the number be
  // reused while the thread still holds it.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string address(std::string_view path = "/clip/c1.mp4") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string request;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ClipDownload, AddressesThatAreRefusedBeforeAnyConnection) {
  TempDir folder;
  struct Case {
    std::string address;
    std::string error;
  };
  // These are refused from the text alone. Port 99999 is above 65535 and "80x" has a tail after
  // its digits, so both count as no port. A line break inside the address would end the request
  // line early and start a header of its own.
  const Case cases[] = {
      {"https://127.0.0.1:1/clip/a.mp4", "the clip's address is not http"},
      {"ftp://x", "the clip's address is not http"},
      {"http://127.0.0.1/clip/a.mp4", "the clip's address names no port"},
      {"http://127.0.0.1:/clip/a.mp4", "the clip's address names no port"},
      {"http://127.0.0.1:99999/clip/a.mp4", "the clip's address names no port"},
      {"http://127.0.0.1:80x/clip/a.mp4", "the clip's address names no port"},
      {"http://127.0.0.1:8080/clip/a.mp4\r\nX-Evil: 1", "the clip's address is not http"},
  };
  for (const Case& c : cases) {
    const Event::Clip out = clip_download::run(c.address, folder.path);
    EXPECT_EQ(out.error, c.error) << c.address;
    EXPECT_EQ(out.path, std::nullopt);
    EXPECT_EQ(out.bytes, 0U);
  }
  EXPECT_TRUE(fs::is_empty(folder.path));
}

TEST(ClipDownload, AddressesSplitForTheRequest) {
  struct Case {
    std::string address;
    clip_download::ClipAddress parts;
  };
  // The brackets around an IPv6 host are dropped in `host`, which is used to connect, but kept in
  // `authority`, which becomes the Host header. An address that ends after its port asks for "/".
  const Case cases[] = {
      {"http://127.0.0.1:8080/clip/abc.mp4", {"127.0.0.1", "8080", "127.0.0.1:8080", "/clip/abc.mp4"}},
      {"http://[::1]:9/clip/a.mp4", {"::1", "9", "[::1]:9", "/clip/a.mp4"}},
      {"http://studio.local:80", {"studio.local", "80", "studio.local:80", "/"}},
  };
  for (const Case& c : cases) {
    const auto read = clip_download::read_address(c.address);
    ASSERT_TRUE(read.has_value()) << c.address;
    EXPECT_EQ(read->host, c.parts.host);
    EXPECT_EQ(read->port, c.parts.port);
    EXPECT_EQ(read->authority, c.parts.authority);
    EXPECT_EQ(read->path, c.parts.path);
  }
  EXPECT_EQ(clip_download::request_text(*clip_download::read_address("http://[::1]:9")),
            "GET / HTTP/1.1\r\nHost: [::1]:9\r\nConnection: close\r\nAccept: video/mp4\r\n\r\n");
}

TEST(ClipDownload, AnswersOfThePeer) {
  struct Case {
    std::string answer;
    std::optional<std::string> error;  ///< none: saved
    std::string saved;                 ///< the file's bytes when saved
    // Counts the body bytes that arrived and were wanted, also on failure: the answer promising 10
    // bytes and sending "short" reports 5 although no file is kept.
    std::uint64_t bytes;
  };
  // One byte over the limit. No body follows this header in the case below, so the refusal has to
  // come from the announced length alone. The longer number there does not even fit in 64 bits and
  // must still read as too large, not as a broken header.
  const std::string big = std::to_string(clip_download::largest_clip + 1);
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", std::nullopt, "hello", 5},
      // The length is read without regard to letter case; bytes past it are not stored.
      {"HTTP/1.1 200 OK\r\ncontent-LENGTH:  3 \r\n\r\nhello", std::nullopt, "hel", 3},
      // Without a length: whatever comes until the peer closes.
      {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the end", std::nullopt, "until the end", 13},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "the computer answered 404", "", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "the clip ended after 5 of 10 bytes", "", 5},
      {"HTTP/1.1 200 OK\r\nContent-Length: " + big + "\r\n\r\n", "the clip is larger than a clip can be", "", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", "the clip is larger than a clip can be",
       "", 0},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "headers: a header line without a colon", "", 0},
      {"SSH-2.0-OpenSSH\r\n\r\n", "response: the status line cannot be read", "", 0},
      {"HTTP/1.1 200 OK\r\n", "response: the connection closed before the answer's head ended", "", 0},
  };
  for (const Case& c : cases) {
    TempDir folder;
    CannedServer server(c.answer);
    // The "clips" folder does not exist yet, so a successful download has to create it.
    const Event::Clip out = clip_download::run(server.address(), folder.path / "clips");
    EXPECT_EQ(out.error, c.error) << c.answer;
    EXPECT_EQ(out.bytes, c.bytes) << c.answer;
    if (!c.error) {
      ASSERT_TRUE(out.path.has_value()) << c.answer;
      const fs::path saved(*out.path);
      EXPECT_EQ(saved.parent_path(), folder.path / "clips");
      // The rest of the name is the time of the run, so only the fixed beginning can be compared.
      EXPECT_TRUE(saved.filename().string().starts_with("brindlet ")) << *out.path;
      EXPECT_EQ(saved.extension(), ".mp4");
      std::ifstream in(saved, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.saved);
    } else {
      EXPECT_EQ(out.path, std::nullopt);
      // Nothing half-written stays behind.
      std::error_code ec;
      // A failure may come before or after the folder is made, so both outcomes pass. Existence is
      // asked first because is_empty throws on a missing path.
      EXPECT_TRUE(!fs::exists(folder.path / "clips") || fs::is_empty(folder.path / "clips")) << c.answer;
    }
  }
}

// A peer that answers with `answer` and then says nothing more, keeping the
// connection open until the test ends.
class SilentServer {
 public:
  // Sends as soon as a client connects, without waiting for the request, and then leaves the
  // connection open. A close would reach the client as the end of the body, and an answer without
  // a length would then count as a complete clip.
  explicit SilentServer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      peer_ = ::accept(fd_, nullptr, nullptr);
      if (peer_ >= 0) (void)::send(peer_, answer.data(), answer.size(), MSG_NOSIGNAL);
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The thread writes peer_, so it is read only after the join. It is still -1 if nobody
    // connected.
    thread_.join();
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/clip/c1.mp4"; }

 private:
  int fd_ = -1;
  int peer_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ClipDownload, ASilentPeerEndsTheDownloadAtTheTimeout) {
  struct Case {
    std::string answer;
    std::string error;
    std::uint64_t bytes;
  };
  // The error text is the system's wording for EAGAIN, which a socket read returns when its
  // receive timeout runs out. The bytes that came before the silence are still counted: 5 for
  // "12345", 3 for "abc", and 0 when the head never ended.
  const Case cases[] = {
      // Silent in the body: the copy's reading fails.
      {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n12345", "reading the clip: Resource temporarily unavailable", 5},
      {"HTTP/1.1 200 OK\r\n\r\nabc", "reading the clip: Resource temporarily unavailable", 3},
      // Silent before the head ends: the answer cannot be read.
      {"HTTP/1.1 200", "response: Resource temporarily unavailable", 0},
  };
  for (const Case& c : cases) {
    TempDir folder;
    SilentServer server(c.answer);
    const auto began = std::chrono::steady_clock::now();
    const Event::Clip out = clip_download::run(server.address(), folder.path, {.receive_timeout = std::chrono::milliseconds(300)});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(out.error, c.error) << c.answer;
    EXPECT_EQ(out.bytes, c.bytes);
    // The lower bound sits a little under the 300 ms timeout to allow for timer rounding, and
    // shows that the download really waited. The wide upper bound only shows that it did not hang,
    // even on a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(fs::is_empty(folder.path)) << "a failed download leaves no part behind";
  }
}

TEST(ClipDownload, ABodyWithoutLengthIsCutAtTheLargestClip) {
  struct Case {
    std::string body;
    std::optional<std::string> error;
  };
  // With the limit lowered to 10, a body of 11 is the smallest that must fail and 10 the largest
  // that must pass. No length is announced, so the excess shows only as the bytes are read.
  const Case cases[] = {
      {std::string(20, 'x'), "the clip is larger than a clip can be"},
      {std::string(11, 'x'), "the clip is larger than a clip can be"},
      {std::string(10, 'x'), std::nullopt},  // exactly the largest is a clip
  };
  for (const Case& c : cases) {
    TempDir folder;
    CannedServer server("HTTP/1.1 200 OK\r\n\r\n" + c.body);
    const Event::Clip out = clip_download::run(server.address(), folder.path, {.largest = 10});
    EXPECT_EQ(out.error, c.error) << c.body.size();
    EXPECT_EQ(out.path.has_value(), !c.error);
    // Both sides must agree: an error goes with an empty folder, a success with a file in it.
    EXPECT_EQ(fs::is_empty(folder.path), c.error.has_value()) << "a failed download leaves no part behind";
  }
}

TEST(ClipDownload, TheRequestIsOnePlainGetOfThePath) {
  TempDir folder;
  // A length of zero is a valid answer: the download succeeds without any body.
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // The escape in the path must reach the peer as written. Decoding it would put a space into the
  // request line.
  const std::string address = server.address("/clip/c%201.mp4");
  const Event::Clip out = clip_download::run(address, folder.path);
  const std::string authority = address.substr(7, address.find('/', 7) - 7);
  EXPECT_EQ(out.error, std::nullopt);
  EXPECT_EQ(server.request, "GET /clip/c%201.mp4 HTTP/1.1\r\nHost: " + authority +
                                "\r\nConnection: close\r\nAccept: video/mp4\r\n\r\n");
}

TEST(ClipDownload, ConnectFailureIsNamed) {
  // A port nobody listens on: bind one, then close it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  TempDir folder;
  const Event::Clip out =
      clip_download::run("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/clip/a.mp4", folder.path);
  // The step that failed comes first, then the system's own text for it.
  EXPECT_EQ(out.error, "connect: Connection refused");
}

// The App's offer and wish, with a downloader that keeps what it is given.
class RecordingDownloader final : public ClipDownloader {
 public:
  // Only notes the call. No thread or connection is started, so the tests can look at `started`
  // right after acting.
  void start(const std::string& address, const fs::path& clips_dir) override {
    started.emplace_back(address, clips_dir);
  }
  std::vector<std::pair<std::string, fs::path>> started;
};

struct ClipRig {
  ClipRig() : app(App::with_stand_ins(args(), StatsCounters::create(args()))) {
    auto d = std::make_unique<RecordingDownloader>();
    // The plain pointer is taken before ownership moves to the App. It stays valid only while the
    // App keeps this downloader, so a test must not replace it and then use `downloads`.
    downloads = d.get();
    app.clip_downloader = std::move(d);
  }
  static StreamArgs args() {
    StreamArgs a = stream_args();
    a.clips_dir = "/clips";
    return a;
  }
  // Performs one action as if the viewer had chosen it and returns the lines the App printed
  // meanwhile. An empty result means that no event was reported.
  std::vector<std::string> act(UiActionKind kind) {
    ::testing::internal::CaptureStdout();
    app.perform(std::vector{UiAction::of(kind)});
    return lines(::testing::internal::GetCapturedStdout());
  }
  std::vector<std::string> offer(std::string id, std::optional<std::string> address) {
    // What the main loop does with a clip moment of the model.
    ::testing::internal::CaptureStdout();
    // Setting the offer does not start anything by itself. The call after it starts a download
    // only if an earlier Save is still waiting for a clip.
    app.offered_clip = OfferedClip{std::move(id), std::move(address)};
    app.start_clip_download();
    return lines(::testing::internal::GetCapturedStdout());
  }
  // A final newline adds no empty entry: "a\nb\n" gives "a" and "b", as the start then equals the
  // size and the loop ends.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      // Text without a final newline has been taken whole by now. Going on would add 1 to npos,
      // wrap to 0 and read the text from its beginning again without end.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  App app;
  RecordingDownloader* downloads = nullptr;
};

using Started = std::vector<std::pair<std::string, fs::path>>;

TEST(ClipOffer, DownloadBeforeAnyOfferWaitsForTheNext) {
  ClipRig rig;
  // Save with nothing on offer prints no error; the App remembers it as a wish.
  EXPECT_TRUE(rig.act(UiActionKind::DownloadClip).empty());
  EXPECT_TRUE(rig.downloads->started.empty());
  EXPECT_TRUE(rig.offer("c1", "http://h:1/clip/c1.mp4").empty());
  EXPECT_EQ(rig.downloads->started, (Started{{"http://h:1/clip/c1.mp4", "/clips"}}));
  // Starting the download uses up the offer, so a further Save cannot fetch the same clip twice.
  EXPECT_FALSE(rig.app.offered_clip.has_value());
  // The wish is spent: a later offer waits for its own Save.
  EXPECT_TRUE(rig.offer("c2", "http://h:1/clip/c2.mp4").empty());
  EXPECT_EQ(rig.downloads->started.size(), 1U);
  EXPECT_TRUE(rig.act(UiActionKind::DownloadClip).empty());
  EXPECT_EQ(rig.downloads->started.back().first, "http://h:1/clip/c2.mp4");
  EXPECT_EQ(rig.downloads->started.size(), 2U);
}

TEST(ClipOffer, AnOfferWithoutAddressIsOneLineAndASecondSaveDoesNothing) {
  ClipRig rig;
  EXPECT_TRUE(rig.offer("c1", std::nullopt).empty());
  // The missing address is reported when the viewer asks for the clip, not when the offer comes
  // in. The report also uses up the offer, so the second Save finds none and prints nothing.
  EXPECT_EQ(rig.act(UiActionKind::DownloadClip),
            std::vector<std::string>{R"({"event":"clip","error":"the clip has no address","bytes":0})"});
  EXPECT_TRUE(rig.act(UiActionKind::DownloadClip).empty());
  EXPECT_TRUE(rig.downloads->started.empty());
}

TEST(ClipOffer, DismissedClipIsNeverDownloadedTheNextOneIs) {
  ClipRig rig;
  (void)rig.offer("c1", "http://h:1/clip/c1.mp4");
  (void)rig.act(UiActionKind::DismissClip);
  EXPECT_FALSE(rig.app.offered_clip.has_value());
  // After the dismissal nothing is on offer, so this Save is a wish for the next clip. That is why
  // c2 below starts at once without a Save of its own.
  EXPECT_TRUE(rig.act(UiActionKind::DownloadClip).empty());
  EXPECT_TRUE(rig.downloads->started.empty());
  (void)rig.offer("c2", "http://h:1/clip/c2.mp4");
  EXPECT_EQ(rig.downloads->started, (Started{{"http://h:1/clip/c2.mp4", "/clips"}}));
}

// Standard output on a pipe, for lines written by other threads.
class StdoutPipe {
 public:
  // Points descriptor 1 at a pipe, keeping a copy of the old one for the destructor. Flushing
  // first sends text already buffered to the old output; otherwise it would turn up in the pipe as
  // a line. With the extra write end closed, descriptor 1 is this process's only writer.
  StdoutPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::fflush(stdout);
    saved_ = ::dup(1);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    read_ = fds[0];
  }
  ~StdoutPipe() {
    ::dup2(saved_, 1);
    ::close(saved_);
    ::close(read_);
  }
  // Returns the next line without its newline, or nothing once the time is up or the pipe has
  // ended. The deadline is fixed at the start, so a line arriving in pieces does not extend the
  // wait.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // One read may bring more than a line. From "a\nb" the call returns "a" and keeps "b" in
      // pending_ for the next one, so buffered text is looked at before waiting on the pipe.
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string out = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{read_, POLLIN, 0};
      // A timeout and an interrupted wait both go round again, and the check of the time left
      // decides whether to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int saved_ = -1;
  int read_ = -1;
  std::string pending_;
};

// Zero means that the shell ran the command and it succeeded. The shell parses the string, so
// callers put quotes around their paths.
int run_command(const std::string& command) { return std::system(command.c_str()); }

TEST(ClipDownloadEndToEnd, AClipFromAnHttpServerIsSavedUnderTheVideosFolder) {
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    if (!testing::on_path(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir root;
  const fs::path served = root.path / "served";
  fs::create_directories(served / "clip");
  const fs::path mp4 = served / "clip" / "c1.mp4";
  // ffmpeg draws the picture itself, one second of a test pattern, so no sample file is needed.
  ASSERT_EQ(run_command("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -pix_fmt yuv420p "
                        "-c:v libx264 -y '" + mp4.string() + "'"),
            0);
  // Port 0 lets the server choose a free one, which the test then learns from its banner. Without
  // -u Python would hold the banner back in its buffer, as its output is not a terminal.
  auto server = testing::Child::start({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                       "--directory", served.string()});
  ASSERT_TRUE(server.has_value());
  // "Serving HTTP on 127.0.0.1 port 45678 (http://127.0.0.1:45678/) ..."
  const auto banner = server->read_line(std::chrono::seconds(20));
  ASSERT_TRUE(banner.has_value());
  const auto at = banner->find(" port ");
  ASSERT_NE(at, std::string::npos) << *banner;
  // " port " is 6 characters long, so reading starts at the first digit and stops at the space
  // after the number, giving 45678 for the banner above. Without digits atoi gives 0, which the
  // next check catches.
  const int port = std::atoi(banner->c_str() + at + 6);
  ASSERT_GT(port, 0) << *banner;

  // No --clips-dir; HOME is the test's folder, with no desktop folder settings.
  const fs::path home = root.path / "home";
  fs::create_directories(home);
  ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
  ASSERT_EQ(::unsetenv("XDG_CONFIG_HOME"), 0);
  const StreamArgs args = stream_args();
  App app = App::with_stand_ins(args, StatsCounters::create(args));
  app.clip_downloader = std::make_unique<ThreadClipDownloader>();

  // Set up before the download starts so that its line cannot be missed. Being declared after the
  // App, it is destroyed first and gives standard output back before the App goes.
  StdoutPipe out;
  app.offered_clip = OfferedClip{"c1", "http://127.0.0.1:" + std::to_string(port) + "/clip/c1.mp4"};
  app.perform(std::vector{UiAction::of(UiActionKind::DownloadClip)});
  const auto line = out.line(std::chrono::seconds(30));
  ASSERT_TRUE(line.has_value());
  const auto event = nlohmann::json::parse(*line);
  EXPECT_EQ(event["event"], "clip");
  ASSERT_TRUE(event.contains("path")) << *line;
  const fs::path saved = event["path"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), home / "Videos" / "brindlet");
  EXPECT_EQ(event["bytes"].get<std::uint64_t>(), fs::file_size(mp4));
  EXPECT_EQ(fs::file_size(saved), fs::file_size(mp4));
  // The options print the bare codec name with no section label. The output goes to a file because
  // descriptor 1 is the pipe at this point, where it would mix with the event lines.
  EXPECT_EQ(run_command("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + saved.string() +
                        "' > '" + (root.path / "probe.txt").string() + "'"),
            0);
  std::ifstream probe(root.path / "probe.txt");
  std::string codec;
  std::getline(probe, codec);
  EXPECT_EQ(codec, "h264");

  // A second clip of the same second gets a name of its own.
  app.offered_clip = OfferedClip{"c1", "http://127.0.0.1:" + std::to_string(port) + "/clip/c1.mp4"};
  // The first download used up its offer, so the clip had to be offered again before this Save.
  app.perform(std::vector{UiAction::of(UiActionKind::DownloadClip)});
  const auto second = out.line(std::chrono::seconds(30));
  ASSERT_TRUE(second.has_value());
  const auto second_event = nlohmann::json::parse(*second);
  ASSERT_TRUE(second_event.contains("path")) << *second;
  // This holds whether or not the clock has moved on: within the same second the name gets a
  // number, and in a later one the time in it differs.
  EXPECT_NE(second_event["path"], event["path"]);
}

}  // namespace
}  // namespace brindlet_player
