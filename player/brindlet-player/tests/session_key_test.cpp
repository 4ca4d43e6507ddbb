// One window per session key, with real loopback sockets and port files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "brindlet_player/session_key.hpp"
#include "brindlet_player/session_key_flags.hpp"

namespace brindlet_player {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test works in a folder named after the process and the test, so runs side by side never
// share port files. The three flags are reached through functions and live as long as the process,
// so SetUp has to lower them: the hand-over test leaves session_over_flag up, and a later holder
// would then answer "over" where "raised" is expected.
class SessionKey : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("brindlet-session-key-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process number may have left; a missing folder is
    // no error here.
    fs::remove_all(dir);
    session_key::session_over_flag() = false;
    session_key::raise_flag() = false;
    session_key::taken_over_flag() = false;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path port_file(const std::string& key) const { return dir / "sessions" / (key + ".port"); }
  void write_port_file(const std::string& key, std::uint16_t port) const {
    // Tests that plant a port file do so before any claim has run, so the folder may not exist
    // yet.
    fs::create_directories(dir / "sessions");
    std::ofstream(port_file(key)) << port;
  }
  fs::path dir;
};

// A listener of another program: answers each connection with `answer` (or
// stays silent), then closes it.
struct ForeignListener {
  explicit ForeignListener(std::optional<std::string> answer) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and bind picks a free port; getsockname then reads back which one.
    // Bind and listen finish before the thread starts, so a claim may connect as soon as the
    // constructor returns.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Serves a single connection, so each listener is good for one claim. The answer is captured
    // by copy because the constructor's parameter is gone by the time the thread uses it.
    thread = std::thread([this, answer] {
      const int c = ::accept(fd, nullptr, nullptr);
      // The way out when nobody connected: the destructor's shutdown makes the waiting accept
      // fail, and the join can finish.
      if (c < 0) return;
      if (answer) {
        (void)::send(c, answer->data(), answer->size(), MSG_NOSIGNAL);
      } else {
        std::this_thread::sleep_for(2500ms);  // longer than the claim waits
      }
      ::close(c);
    });
  }
  // The order matters: shutdown wakes accept, join waits for the thread, and only then is the
  // descriptor closed, so the thread never uses a number that has been handed out again.
  ~ForeignListener() {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
  int fd = -1;
  std::uint16_t port = 0;
  std::thread thread;
};

TEST_F(SessionKey, BadKeysFailWithTheSessionKeyText) {
  // One character over the limit of 64, an empty key, and two characters that are not allowed. The
  // key becomes a file name, and "a/b" would point into another folder.
  for (const std::string& key : {std::string(65, 'a'), std::string(), std::string("a.b"), std::string("a/b")}) {
    const auto claim = session_key::claim(dir, key);
    ASSERT_TRUE(std::holds_alternative<session_key::Failure>(claim)) << key;
    EXPECT_EQ(std::get<session_key::Failure>(claim).text, "session key");
  }
  // A bad key is refused before anything is written to disk.
  EXPECT_FALSE(fs::exists(dir / "sessions"));
  EXPECT_TRUE(session_key::valid_key(std::string(64, 'Z')));
  EXPECT_TRUE(session_key::valid_key("a-b_9"));
}

// Both claims run in this one process: the second finds the first's port in the file, asks there,
// and is told "raised".
TEST_F(SessionKey, ALiveHolderIsRaisedAndTheSecondClaimIsAlreadyOpen) {
  auto first = session_key::claim(dir, "k");
  ASSERT_TRUE(std::holds_alternative<SessionKeyGuard>(first));
  const auto& guard = std::get<SessionKeyGuard>(first);
  EXPECT_EQ(read_port_file(port_file("k")), guard.port());
  // Folder 0700 and file 0600, so only the owner can read the port. The mask drops set-id and
  // sticky bits, which are not part of the check.
  EXPECT_EQ(fs::status(dir / "sessions").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(port_file("k")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const auto second = session_key::claim(dir, "k");
  EXPECT_TRUE(std::holds_alternative<session_key::AlreadyOpen>(second));
  // Read without waiting, so the holder must have set the flag by the time the second claim
  // returns.
  EXPECT_TRUE(session_key::raise_flag().exchange(false));
  EXPECT_FALSE(session_key::taken_over_flag().load());
  EXPECT_EQ(read_port_file(port_file("k")), guard.port());
}

TEST_F(SessionKey, AnEndedHolderGivesTheKeyToTheNewcomer) {
  auto first = session_key::claim(dir, "k");
  ASSERT_TRUE(std::holds_alternative<SessionKeyGuard>(first));
  const std::uint16_t old_port = std::get<SessionKeyGuard>(first).port();
  // From here the first guard's listener answers "over" instead of "raised", which lets the
  // newcomer have the key.
  session_key::session_over_flag() = true;

  auto second = session_key::claim(dir, "k");
  ASSERT_TRUE(std::holds_alternative<SessionKeyGuard>(second));
  EXPECT_TRUE(session_key::taken_over_flag().load());
  const std::uint16_t new_port = std::get<SessionKeyGuard>(second).port();
  EXPECT_NE(new_port, old_port);
  EXPECT_EQ(read_port_file(port_file("k")), new_port);

  // The old holder ends later: its release leaves the newer holder's file alone.
  std::get<SessionKeyGuard>(first).release();
  // If release deleted the file without regard to the port in it, the newer holder could no longer
  // be found under its key.
  EXPECT_EQ(read_port_file(port_file("k")), new_port);
  std::get<SessionKeyGuard>(second).release();
  EXPECT_FALSE(fs::exists(port_file("k")));
}

TEST_F(SessionKey, AStalePortIsTakenOverQuickly) {
  // A port that was free a moment ago: bound, read back, closed.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  // The file now names a port on which nothing listens, as after a player that died without
  // releasing its key.
  write_port_file("k", ntohs(addr.sin_port));

  const auto started = Clock::now();
  const auto claim = session_key::claim(dir, "k");
  // A refused loopback connection comes back at once. The limit lies far below the 1900 ms spent
  // on a silent listener, so it shows that the claim does not sit out its wait for an answer here.
  EXPECT_LT(Clock::now() - started, 500ms);
  ASSERT_TRUE(std::holds_alternative<SessionKeyGuard>(claim));
  EXPECT_EQ(read_port_file(port_file("k")), std::get<SessionKeyGuard>(claim).port());
}

// A successful connection is not enough to count as a holder; the trimmed answer decides. A
// foreign reply and silence both give the key to the claimer, while "raised" with blanks around it
// gives AlreadyOpen. Each block has its own key, so no guard or file carries over.
TEST_F(SessionKey, OnlyRaisedMeansAPlayerHoldsTheKey) {
  {
    ForeignListener other(std::string("HTTP/1.1 400 Bad Request\r\n\r\n"));
    write_port_file("k", other.port);
    EXPECT_TRUE(std::holds_alternative<SessionKeyGuard>(session_key::claim(dir, "k")));
  }
  {
    ForeignListener silent(std::nullopt);
    write_port_file("q", silent.port);
    const auto started = Clock::now();
    EXPECT_TRUE(std::holds_alternative<SessionKeyGuard>(session_key::claim(dir, "q")));
    // The lower bound shows that a connected but quiet peer is given time to answer, so a slow
    // player does not lose its key at once.
    EXPECT_GE(Clock::now() - started, 1900ms);
  }
  {
    ForeignListener player_like(std::string("  raised \n"));
    write_port_file("r", player_like.port);
    EXPECT_TRUE(std::holds_alternative<session_key::AlreadyOpen>(session_key::claim(dir, "r")));
  }
}

// Requests are case-sensitive: "RAISE" is not "raise", so the connection is closed and the flag
// stays down. The claim at the end shows that one odd request does not stop the listener.
TEST_F(SessionKey, TheListenerIgnoresOtherRequests) {
  auto held = session_key::claim(dir, "k");
  ASSERT_TRUE(std::holds_alternative<SessionKeyGuard>(held));
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(std::get<SessionKeyGuard>(held).port());
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  (void)::send(c, "RAISE\n", 6, MSG_NOSIGNAL);
  char buf[16];
  EXPECT_EQ(::recv(c, buf, sizeof buf, 0), 0);  // closed without an answer
  ::close(c);
  EXPECT_FALSE(session_key::raise_flag().load());
  // ... and keeps serving.
  EXPECT_TRUE(std::holds_alternative<session_key::AlreadyOpen>(session_key::claim(dir, "k")));
}

TEST(PortFile, Texts) {
  EXPECT_EQ(session_key::parse_port_text(" +8080\n"), 8080);
  EXPECT_EQ(session_key::parse_port_text("65535"), 65535);
  // No digits, a lone sign, one above the 16-bit maximum, a negative number, a blank inside, a hex
  // prefix, and full-width digits, which are not ASCII.
  for (const char* bad : {"", "+", "65536", "-1", "80 80", "0x50", "８０"}) {
    EXPECT_FALSE(session_key::parse_port_text(bad).has_value()) << bad;
  }
  EXPECT_FALSE(read_port_file("/nonexistent/k.port").has_value());
  // The second argument says whether the session is over. Blanks around the request are trimmed,
  // but the rest must match as a whole, so "raise please" gets no reply.
  EXPECT_EQ(session_key::reply_to(" raise\r", false), "raised");
  EXPECT_EQ(session_key::reply_to("raise", true), "over");
  EXPECT_FALSE(session_key::reply_to("raise please", false).has_value());
}

}  // namespace
}  // namespace brindlet_player
