// The page server over loopback: routes, headers, the head limits and the
// listener's resilience.
#include "page/page_server_fixture.hpp"

#include "brindlet_app_host/page/request.hpp"

#include <sys/resource.h>

#include <atomic>
#include <mutex>

namespace {

using namespace page_test;
using brindlet_app_host::page::DoorCertificate;
using brindlet_app_host::page::DoorCertificateRecord;
using brindlet_app_host::page::PageState;
using brindlet_app_host::page::PeerAddress;
using Clock = std::chrono::steady_clock;

constexpr std::string_view policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob:; font-src 'self'; connect-src 'self' https:; worker-src 'self' blob:; media-src "
    "'self' blob:; frame-ancestors 'self'; base-uri 'none'; form-action 'none'";

std::string general(std::string_view status, std::string_view type, std::string_view body,
                    std::string_view location = {}) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
  if (!location.empty()) out += "Location: " + std::string(location) + "\r\n";
  out += "Content-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
         "Content-Security-Policy: " +
         std::string(policy) + "\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" +
         std::string(body);
  return out;
}

const std::string page_server_watch_html = "<!doctype html><title>watch</title>";
const std::string index_html = "<!doctype html><title>index</title>";
const std::string not_here = general("404 Not Found", "text/plain", "not here");

class PageServer : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(folder() / "next/watch.html", page_server_watch_html);
    write_file(folder() / "next/index.html", index_html);
    write_file(folder() / "next/app.js", "let a = 1;");
    write_file(folder() / "next/.secret", "hidden");
    write_file(folder() / "next/bell\x07.html", "a name with a control byte");
    write_file(outside_.path() / "secret.txt", "outside");
    fs::create_symlink(outside_.path() / "secret.txt", folder() / "next/escape.txt");
    fs::create_symlink(outside_.path(), folder() / "next/out");
  }

  PageState state() {
    PageState s;
    s.page_folder = folder();
    s.door_certificate = std::make_shared<DoorCertificateRecord>(
        DoorCertificate{std::string(64, 'a'), 1700000000});
    s.webtransport_port = 48301;
    s.arrival = [this](std::string_view link, const PeerAddress& peer) {
      std::lock_guard lock(mutex_);
      arrivals_.push_back({std::string(link), peer.ip});
      return nlohmann::json{{"state", "open"}, {"link", link}};
    };
    return s;
  }

  const fs::path& folder() const { return folder_.path(); }

  TempDir folder_;
  TempDir outside_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> arrivals_;
};

TEST_F(PageServer, RootRedirectsToNextWithTheFullHeaderSet) {
  RunningPage page(state());
  EXPECT_EQ(exchange(page.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
            general("302 Found", "text/plain", "", "/next/"));
  // A request line with only a method is the path "/".
  EXPECT_EQ(exchange(page.port(), "GET\r\n\r\n"), general("302 Found", "text/plain", "", "/next/"));
  // curl sees the same answer.
  const auto [status, out] =
      run_command("curl -s -i --max-time 10 http://127.0.0.1:" + std::to_string(page.port()) + "/");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, general("302 Found", "text/plain", "", "/next/"));
}

TEST_F(PageServer, FilesByPath) {
  RunningPage page(state());
  struct Case {
    std::string target;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"//next//watch.html", general("200 OK", "text/html; charset=utf-8", page_server_watch_html)},
      {"/next/", general("200 OK", "text/html; charset=utf-8", index_html)},
      {"/next/app.js?x=1#y", general("200 OK", "text/javascript", "let a = 1;")},
      {"/j", general("200 OK", "text/html; charset=utf-8", page_server_watch_html)},
      {"/v/some/where", general("200 OK", "text/html; charset=utf-8", page_server_watch_html)},
      {"/next/../next/watch.html", not_here},
      {"/next/./watch.html", not_here},
      {"/next/.secret", not_here},
      {"/next/%2e%2e/watch.html", not_here},
      {"/next/escape.txt", not_here},  // a symbolic link out of the folder
      {"/next/out/secret.txt", not_here},
      {"/next", not_here},  // a folder
      {"/missing.html", not_here},
      {"?", not_here},  // the folder itself
      // A control byte names no file: a NUL would cut the name short where the
      // system reads it, while the type came from the whole path.
      {std::string("/next/watch.html") + '\0' + ".png", not_here},
      {std::string("/next/watch.html") + '\0', not_here},
      {"/next/watch.html\x01", not_here},
      {"/next/watch.html\x7f", not_here},
      {"/next/bell\x07.html", not_here},  // even when a file has that name
      {std::string("/next/") + '\0' + "/", not_here},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(page.port(), "GET " + c.target + " HTTP/1.1\r\n\r\n"), c.answer) << c.target;
  }
}

TEST_F(PageServer, EveryMethodGetsTheFullAnswer) {
  RunningPage page(state());
  const std::string expected = general("200 OK", "text/html; charset=utf-8", page_server_watch_html);
  EXPECT_EQ(exchange(page.port(), "HEAD /j HTTP/1.1\r\n\r\n"), expected);
  EXPECT_EQ(exchange(page.port(), "POST /j HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"), expected);
  EXPECT_EQ(exchange(page.port(), "BREW /j\r\n\r\n"), expected);

  // curl sends a body with POST; the answer is the page all the same.
  const auto [status, out] = run_command(
      "curl -s -i --max-time 10 -X POST --data-binary 'a=b&c=d' http://127.0.0.1:" +
      std::to_string(page.port()) + "/j");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, expected);
  const auto [head_status, head_out] = run_command(
      "curl -s --max-time 10 -X HEAD -o - http://127.0.0.1:" + std::to_string(page.port()) + "/j");
  // curl stops reading after the head of a HEAD request, so only check it answered.
  (void)head_out;
  EXPECT_TRUE(head_status == 0 || head_status == 18) << head_status;
}

TEST_F(PageServer, HeadSentOneByteAtATime) {
  RunningPage page(state());
  const int fd = connect_to(page.port());
  ASSERT_GE(fd, 0);
  for (const char c : std::string("GET /j HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
    ASSERT_TRUE(send_all(fd, std::string_view(&c, 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(read_to_end(fd), general("200 OK", "text/html; charset=utf-8", page_server_watch_html));
  ::close(fd);
}

TEST_F(PageServer, SilentPeerIsClosedAfterFiveSecondsWithNothingWritten) {
  RunningPage page(state());
  const int fd = connect_to(page.port(), std::chrono::seconds(12));
  ASSERT_GE(fd, 0);
  const auto start = Clock::now();
  const std::string got = read_to_end(fd);
  const auto waited = Clock::now() - start;
  ::close(fd);
  EXPECT_EQ(got, "");
  EXPECT_GE(waited, std::chrono::milliseconds(4800));
  EXPECT_LT(waited, std::chrono::milliseconds(9000));
}

TEST_F(PageServer, StopClosesTheListenerAndEveryOpenConnection) {
  // Waits far longer than the test: only the stop can end these connections.
  brindlet_app_host::page::ServeLimits limits;
  limits.head_deadline = std::chrono::seconds(120);
  limits.linger = std::chrono::seconds(120);
  RunningPage page(state(), limits);
  EXPECT_EQ(parse(exchange(page.port(), "GET /next/watch.html HTTP/1.1\r\n\r\n")).status_line, "HTTP/1.1 200 OK");
  // One connection waits for its head; another has its answer and keeps its
  // sending side open, so the server lingers on it.
  const int waiting = connect_to(page.port(), std::chrono::seconds(60));
  const int lingering = connect_to(page.port(), std::chrono::seconds(60));
  ASSERT_GE(waiting, 0);
  ASSERT_GE(lingering, 0);
  ASSERT_TRUE(send_all(lingering, "GET /next/app.js HTTP/1.1\r\n\r\n"));
  std::string answer;
  char buffer[4096];
  while (answer.find("let a = 1;") == std::string::npos) {
    const ssize_t n = ::recv(lingering, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << answer;
    answer.append(buffer, static_cast<std::size_t>(n));
  }

  const auto start = Clock::now();
  page.stop();
  EXPECT_EQ(read_to_end(waiting), "");
  EXPECT_EQ(read_to_end(lingering), "");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  ::close(waiting);
  ::close(lingering);
  EXPECT_EQ(connect_to(page.port()), -1);
  page.stop();  // a second stop changes nothing
}

TEST_F(PageServer, HeadWithoutEndIsClosedPastTheLimit) {
  RunningPage page(state());
  const int fd = connect_to(page.port());
  ASSERT_GE(fd, 0);
  const auto start = Clock::now();
  send_all(fd, "GET /j HTTP/1.1\r\nX: " + std::string(20000 - 20, 'a'));
  const std::string got = read_to_end(fd);
  ::close(fd);
  EXPECT_EQ(got, "");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4500));  // well before the deadline
}

TEST_F(PageServer, HeadEndingJustPastTheLimitIsStillAnswered) {
  // The last read may take the buffer past 16384 bytes when it brings the empty line.
  RunningPage page(state());
  const std::string head = "GET /j HTTP/1.1\r\nX: " + std::string(16370, 'a') + "\r\n\r\n";
  EXPECT_GT(head.size(), brindlet_app_host::page::head_limit);
  const int fd = connect_to(page.port());
  ASSERT_GE(fd, 0);
  send_all(fd, head.substr(0, 16000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send_all(fd, head.substr(16000));
  EXPECT_EQ(parse(read_to_end(fd)).status_line, "HTTP/1.1 200 OK");
  ::close(fd);
}

TEST_F(PageServer, OfferKeysInByteOrderWithTheAddressFromHost) {
  PageState s = state();
  s.reports_address = [] { return std::optional<std::string>("https://svc.example/api/v2/reports"); };
  RunningPage page(std::move(s));
  const std::string fixed_tail = "\"cert_sha256\":\"" + std::string(64, 'a') +
                                 "\",\"host_version\":\"0.3.8\",\"model\":{\"oldest\":1,"
                                 "\"version\":1},\"msp\":2,\"not_after\":1700000000,"
                                 "\"reports\":\"https://svc.example/api/v2/reports\",";
  struct Case {
    std::string request;
    std::string arrival;  // the "arrival" member written, or empty
    std::string url;
  };
  const std::vector<Case> cases = {
      {"GET /offer.json HTTP/1.1\r\nHost: [::1]:48300\r\n\r\n", "", "https://[::1]:48301/msp"},
      {"GET /offer.json HTTP/1.1\r\nhOsT:  pc.local:48300 \r\n\r\n", "", "https://pc.local:48301/msp"},
      {"GET /offer.json HTTP/1.1\r\nHost: my_pc:48300\r\n\r\n", "", "https://127.0.0.1:48301/msp"},
      {"GET /offer.json HTTP/1.1\r\n\r\n", "", "https://127.0.0.1:48301/msp"},
      {"GET /offer.json?link=abc HTTP/1.1\r\n\r\n",
       "\"arrival\":{\"link\":\"abc\",\"state\":\"open\"},", "https://127.0.0.1:48301/msp"},
      {"GET /offer.json?link=" + std::string(65, 'k') + " HTTP/1.1\r\n\r\n", "",
       "https://127.0.0.1:48301/msp"},
      {"GET /offer.json?x=1&link=abc HTTP/1.1\r\n\r\n", "", "https://127.0.0.1:48301/msp"},
  };
  for (const auto& c : cases) {
    const std::string body =
        "{\"app\":\"brindlet\"," + c.arrival + fixed_tail + "\"url\":\"" + c.url + "\"}";
    EXPECT_EQ(exchange(page.port(), c.request), general("200 OK", "application/json", body))
        << c.request;
  }
  std::lock_guard lock(mutex_);
  ASSERT_EQ(arrivals_.size(), 1u);
  EXPECT_EQ(arrivals_[0], (std::pair<std::string, std::string>("abc", "127.0.0.1")));
}

TEST_F(PageServer, OfferFollowsTheRenewedCertificate) {
  PageState s = state();
  auto record = std::make_shared<DoorCertificateRecord>(DoorCertificate{"11", 5});
  s.door_certificate = record;
  RunningPage page(std::move(s));
  record->replace(DoorCertificate{"22", 6});
  const auto body = nlohmann::json::parse(parse(exchange(page.port(), "GET /offer.json\r\n\r\n")).body);
  EXPECT_EQ(body["cert_sha256"], "22");
  EXPECT_EQ(body["not_after"], 6);
  EXPECT_FALSE(body.contains("reports"));
}

TEST_F(PageServer, ViewLinksRedirectToTheViewBase) {
  PageState s = state();
  s.view_base = "https://svc.example/h/slug";
  RunningPage page(std::move(s));
  EXPECT_EQ(exchange(page.port(), "GET /v/abc.def?q=1 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 302 Found\r\nLocation: https://svc.example/h/slug/v/abc.def\r\n"
            "Content-Length: 0\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
            "Connection: close\r\n\r\n");
  // A path with a control byte is never copied into the Location header: like
  // one with CR or LF, it gets the watch page instead of a redirect.
  for (const std::string& path : {std::string("/v/ab") + '\0' + "cd", std::string("/v/ab\x1b[2J"),
                                 std::string("/v/ab\x7f")}) {
    EXPECT_EQ(exchange(page.port(), "GET " + path + " HTTP/1.1\r\n\r\n"),
              general("200 OK", "text/html; charset=utf-8", page_server_watch_html))
        << path.size();
  }
}

TEST_F(PageServer, StalledReaderIsDroppedAfterTheWriteLimit) {
  const auto big = std::make_shared<const std::vector<std::uint8_t>>(32u << 20, 7);
  PageState s = state();
  s.clip_by_link = [big](std::string_view) { return big; };
  brindlet_app_host::page::ServeLimits limits;
  limits.write_stall = std::chrono::milliseconds(300);
  RunningPage page(std::move(s), limits);
  const int fd = connect_to(page.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /clip/ab.mp4 HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // read nothing meanwhile
  const std::string got = read_to_end(fd);
  ::close(fd);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), big->size());
}

TEST_F(PageServer, KeepsAcceptingAfterRunningOutOfDescriptors) {
  RunningPage page(state());
  // One ordinary exchange first, so that every path of the server has run once
  // before descriptors run short (the sanitizers' runtime needs a few on a
  // first run of some paths).
  EXPECT_EQ(parse(exchange(page.port(), "GET /j HTTP/1.1\r\n\r\n")).status_line, "HTTP/1.1 200 OK");
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // The client socket takes the last descriptor the process may have, so the
  // server's accept fails with "too many open files" for a while.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  int fd = -1;
  fd = connect_to(page.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /j HTTP/1.1\r\n\r\n");
  EXPECT_EQ(parse(read_to_end(fd)).status_line, "HTTP/1.1 200 OK");
  ::close(fd);
  // And the next connection is served as usual.
  EXPECT_EQ(parse(exchange(page.port(), "GET /j HTTP/1.1\r\n\r\n")).status_line, "HTTP/1.1 200 OK");
}

TEST_F(PageServer, FileOpenShortOfDescriptorsIsNotNotHere) {
  RunningPage page(state());
  // Every path of the server runs once first (see the test above).
  EXPECT_EQ(parse(exchange(page.port(), "GET /j HTTP/1.1\r\n\r\n")).status_line, "HTTP/1.1 200 OK");
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // The two lowest free descriptors go to the client socket and to the
  // server's accepted socket; opening the page folder then finds none.
  const int first = ::dup(0);
  const int second = ::dup(0);
  ASSERT_GE(first, 0);
  ASSERT_GT(second, first);
  ::close(first);
  ::close(second);
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(second + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int fd = connect_to(page.port());
  std::string answer;
  if (fd >= 0) {
    send_all(fd, "GET /j HTTP/1.1\r\n\r\n");
    answer = read_to_end(fd);
    ::close(fd);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(answer, general("503 Service Unavailable", "text/plain", ""));
  // With descriptors back, the same file is served.
  EXPECT_EQ(parse(exchange(page.port(), "GET /j HTTP/1.1\r\n\r\n")).status_line, "HTTP/1.1 200 OK");
}

}  // namespace
