/*
 * Covers how a shell becomes the single one for its folder and how later starts reach it.
 * `claim_server` either gets the lock and returns a server, or hands its arguments over as one
 * JSON line through the socket and returns an empty pointer. The server holds requests until the
 * event loop's proxy is installed and then passes them on in order. `quit` uses the same path and
 * afterwards waits for the lock to be released. The tests use real sockets, locks and threads in a
 * temporary folder, so some of them depend on short waits.
 */
#include "brindlet_shell/app/instance.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "brindlet_shell/app/shell_app.hpp"
#include "brindlet_shell/main.hpp"
#include "support/recording_steps.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace brindlet_shell;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A request is one JSON array of strings, alone on its line. Blanks around it are allowed, but
// other text, a second value, an element that is not a string or invalid UTF-8 refuses the whole
// line; good elements are not salvaged from it.
TEST(ReadRequest, Table) {
  const std::pair<std::string, std::optional<Args>> cases[] = {
      {"[]", Args{}},
      {"[\"a\",\"b\\n\\u00e9\"]", Args{"a", "b\n\u00e9"}},
      {"[\"a\"]  \t\r ", Args{"a"}},
      {"  \t[ \"a\" , \"b\" ]", Args{"a", "b"}},
      {"[\"a\"] x", std::nullopt},
      {"[\"a\"][]", std::nullopt},
      {"[1]", std::nullopt},
      {"[\"a\",null]", std::nullopt},
      {"[[\"a\"]]", std::nullopt},
      {"[{}]", std::nullopt},
      {"{\"a\":\"b\"}", std::nullopt},
      {"\"a\"", std::nullopt},
      {"[\"a\"", std::nullopt},
      {"", std::nullopt},
      {"[\"\xff\"]", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(app::read_request(line), want) << line;

  // The brackets and quotes take 4 bytes, so the array has exactly the permitted length. The
  // blanks added on the next line do not count towards the limit, while one more letter exceeds
  // it.
  const std::string longest = "[\"" + std::string(app::max_request_bytes - 4, 'a') + "\"]";
  EXPECT_TRUE(app::read_request("  " + longest + "  "));
  EXPECT_FALSE(app::read_request("[\"" + std::string(app::max_request_bytes - 3, 'a') + "\"]"));
}

TEST(RequestLine, RoundTripsThroughTheReader) {
  EXPECT_EQ(app::request_line(Args{}), "[]\n");
  const Args args{"--quit", "brindlet:x", "a\"b\\c\n", ""};
  const std::string line = app::request_line(args);
  EXPECT_EQ(line, "[\"--quit\",\"brindlet:x\",\"a\\\"b\\\\c\\n\",\"\"]\n");
  // The line still ends with its line feed here, so the reader has to accept that as trailing
  // space.
  EXPECT_EQ(app::read_request(line), args);
}

/// Sends raw bytes to the shell socket as a client not written through
/// `hand_over` would.
void send_raw(const std::filesystem::path& sock, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return; without it SIGPIPE would end the test program.
    auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server stopped reading an over-long line
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

struct InstanceTest : ::testing::Test {
  void SetUp() override {
    main::set_log_sink([this](std::string_view line) { log.emplace_back(line); });
    // Only named, not created: making the folder with the right mode is part of what a claim does.
    shell = folder.path / "data" / "shell";
  }
  void TearDown() override { main::set_log_sink({}); }

  /// Runs a loop fed by `server` until a request carries `--quit`; returns the
  /// steps it took after start-up.
  std::vector<std::string> serve_until_quit(app::InstanceServer& server) {
    app::EventLoop loop;
    // Requests received before this point have been waiting in the server; installing the proxy
    // lets them through to the loop.
    server.install_event_proxy(loop.proxy());
    app::ShellApp a;
    a.started_at = app::Clock::now();
    a.host_folder = folder.path / "host";
    // With the host already running and `login` set, start-up makes a known series of five calls,
    // which the return statement cuts off. A change in start-up steps means changing that number.
    a.host_state = app::HostState::running;
    a.login = true;
    test_support::RecordingSteps steps;
    EXPECT_EQ(loop.run(a, steps), 0);
    return {steps.calls.begin() + 5, steps.calls.end()};  // after start-up
  }

  test_support::TempFolder folder;
  std::filesystem::path shell;
  std::vector<std::string> log;
};

TEST_F(InstanceTest, ClaimSetsModesAndALaterStartHandsOver) {
  auto first = app::claim_server(shell, Args{});
  ASSERT_TRUE(first) << first.error();
  // Two levels: the outer value says that the claim did not fail, the inner pointer that this
  // caller became the server.
  ASSERT_TRUE(*first);
  struct stat st {};
  ASSERT_EQ(::stat(shell.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((shell / "shell.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto second = app::claim_server(shell, Args{});
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);  // handed over
  auto third = app::claim_server(shell, Args{"--quit"});
  ASSERT_TRUE(third);
  // The empty request shows the window and `--quit` causes both `remember_main` calls; the next
  // test ends with the same pair.
  EXPECT_EQ(serve_until_quit(**first), (std::vector<std::string>{"show_main", "remember_main", "remember_main"}));
}

TEST_F(InstanceTest, RequestsBeforeTheLoopArriveInOrderAndBadLinesAreDropped) {
  auto server = app::claim_server(shell, Args{});
  ASSERT_TRUE(server && *server);
  const auto sock = shell / "shell.sock";
  send_raw(sock, "[\"brindlet:1\"]\n");
  send_raw(sock, "[\"brindlet:bad\"] x\n");
  // Well formed but over the length limit, so it is dropped for its size alone. The server may
  // stop reading partway, which `send_raw` tolerates.
  send_raw(sock, "[\"" + std::string(70'000, 'b') + "\"]\n");
  send_raw(sock, "[1]\n");
  send_raw(sock, "  [\"brindlet:2\"]  \t\n trailing after the line feed is not read");
  ASSERT_TRUE(app::hand_over(shell, Args{"brindlet:3"}));
  std::this_thread::sleep_for(300ms);  // let them wait for the loop
  ASSERT_TRUE(app::hand_over(shell, Args{"--quit"}));
  // Of the five raw lines only the first and the last survive. With the one handed over they make
  // three pairs of showing the window and passing the link, in the order of sending.
  EXPECT_EQ(serve_until_quit(**server),
            (std::vector<std::string>{"show_main", R"(page:main:link:{"url":"brindlet:1"})", "show_main",
                                      R"(page:main:link:{"url":"brindlet:2"})", "show_main",
                                      R"(page:main:link:{"url":"brindlet:3"})", "remember_main",
                                      "remember_main"}));
  // Links are logged only as their length.
  for (const auto& line : log) EXPECT_EQ(line.find("brindlet:"), std::string::npos) << line;
}

TEST_F(InstanceTest, AStaleSocketFileDoesNotStopAClaim) {
  std::filesystem::create_directories(shell);
  {
    auto stale = app::claim_server(shell, Args{});
    // Leaving the scope releases the lock but not the socket file. Ownership is decided by the
    // lock, so the next claim must replace the file; binding to an existing path would otherwise
    // fail.
    ASSERT_TRUE(stale && *stale);
  }  // released: the socket file stays behind
  ASSERT_TRUE(std::filesystem::exists(shell / "shell.sock"));
  auto again = app::claim_server(shell, Args{});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again);
}

// On Linux `sun_path` has 108 bytes including the final zero, so 107 is the longest path that
// fits. The longer one must be refused and not cut, since a shortened path would name a different
// socket.
TEST_F(InstanceTest, SocketPathOf107BytesFitsAnd108DoesNot) {
  const auto fits = main::folders_of(folder.root_for_socket_path(107)).shell;
  ASSERT_EQ((fits / "shell.sock").string().size(), 107u);
  auto ok = app::claim_server(fits, Args{});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(*ok);

  const auto too_long = main::folders_of(folder.root_for_socket_path(108)).shell;
  ASSERT_EQ((too_long / "shell.sock").string().size(), 108u);
  auto refused = app::claim_server(too_long, Args{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File name too long");
}

TEST_F(InstanceTest, HandOverToALockHolderThatDoesNotListenFails) {
  auto server = app::claim_server(shell, Args{});
  ASSERT_TRUE(server && *server);
  // The server still holds the lock, but nobody can connect to it any more. This separates being
  // the owner from being reachable.
  std::filesystem::remove(shell / "shell.sock");
  auto later = app::claim_server(shell, Args{});
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().starts_with("the running shell did not answer: ")) << later.error();
  EXPECT_EQ(app::quit(shell, 100ms), 2);
  // One line for two failures: the claim returns its error to the caller without logging it, while
  // `quit` logs its own and returns 2.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with(R"({"event":"error","message":"the running shell did not answer: )")) << log[0];
  EXPECT_TRUE(log[0].ends_with(R"(","stage":"quit"})")) << log[0];
}

TEST_F(InstanceTest, QuitWaitsForTheLockHolderToEnd) {
  EXPECT_EQ(app::quit(shell, 100ms), 0);  // nobody ran
  auto server = app::claim_server(shell, Args{});
  ASSERT_TRUE(server && *server);
  // The request is delivered, but no loop runs to act on it, so the lock is still held after 200
  // ms and the result is 4.
  EXPECT_EQ(app::quit(shell, 200ms), 4);  // still holding the lock

  std::thread ender([&] {
    std::this_thread::sleep_for(200ms);
    server->reset();
  });
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(app::quit(shell, 5s), 0);
  // The lock is released after about 200 ms. Returning well before the 5-second limit shows that
  // `quit` notices the release and does not sit out its whole wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
  ender.join();
}

TEST_F(InstanceTest, ASilentClientDoesNotHoldTheServerAtTheEnd) {
  auto server = app::claim_server(shell, Args{});
  ASSERT_TRUE(server && *server);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (shell / "shell.sock").c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // An unfinished line with no line feed, on a connection left open: the server can neither
  // complete the request nor see its end.
  ASSERT_EQ(::send(fd, "[\"a", 3, MSG_NOSIGNAL), 3);  // and then nothing
  std::this_thread::sleep_for(100ms);
  const auto begun = std::chrono::steady_clock::now();
  server->reset();
  // Ending the server must not wait for the client, which would keep the connection open until the
  // test closes it.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  ::close(fd);
}

TEST_F(InstanceTest, ALaterStartWaitsBrieflyForTheLockHolderToListen) {
  // A shell that has taken the lock but not yet bound its socket.
  std::filesystem::create_directories(shell);
  // Takes the lock by hand in place of a server. The claim below finds it held and has to hand
  // over, although no socket exists for the first 300 ms.
  const int lock_fd = ::open((shell / "shell.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  std::string received;
  std::thread late_listener([&] {
    std::this_thread::sleep_for(300ms);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (shell / "shell.sock").c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) return;
    const int conn = ::accept(fd, nullptr, nullptr);
    char chunk[256];
    // Reads until the sender closes its end, so `received` holds everything that was sent and not
    // just the first part.
    ssize_t n;
    while ((n = ::read(conn, chunk, sizeof chunk)) > 0) received.append(chunk, static_cast<std::size_t>(n));
    ::close(conn);
    ::close(fd);
  });
  auto later = app::claim_server(shell, Args{"brindlet:x"});
  // Joining comes before `received` is read, because the other thread writes it without a lock.
  late_listener.join();
  ::close(lock_fd);
  ASSERT_TRUE(later) << later.error();
  EXPECT_FALSE(*later);
  EXPECT_EQ(received, "[\"brindlet:x\"]\n");
}

}  // namespace
