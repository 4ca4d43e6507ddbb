/*
 * Tests the port probe and the wait for busy ports against real sockets on loopback. Holder
 * occupies a port that the kernel picks, so no fixed number can clash with another program on the
 * machine. LogCapture points descriptor 2 at a file while it lives, and the waiting test reads the
 * logged lines back from it. That test holds its ports first, then starts the capture, then waits,
 * and checks both the time taken and the lines.
 */
#include "brindlet_app_host/doors.hpp"

#include "brindlet_app_host/log.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <fstream>

namespace doors = brindlet_app_host::doors;
namespace hlog = brindlet_app_host::log;

namespace {

const auto loopback = boost::asio::ip::make_address("127.0.0.1");

// A socket holding a free port of the kind, on loopback.
struct Holder {
  // Binding with sin_port left at zero makes the kernel choose a free port, and getsockname then
  // reads back which one it was. Kind 0 gives a listening TCP socket, another kind a bound UDP
  // socket, which needs no listen.
  explicit Holder(std::uint16_t kind) {
    fd = ::socket(AF_INET, kind == 0 ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (kind == 0) ::listen(fd, 1);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Holder() { release(); }
  // Setting fd to -1 makes a second call harmless: tests release early and the destructor calls
  // this again, when the old descriptor number may already belong to another file. The port stays
  // readable afterwards, so a test can probe the number it has just freed.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
  std::uint16_t port;
};

// Captures the log lines written during the test through a pipe on stderr.
class LogCapture {
 public:
  // Descriptor 2 itself is replaced, so output that bypasses the stderr stream is caught too. The
  // duplicate in saved_ is what the destructor puts back; without it the rest of the run would
  // have no standard error. O_TRUNC gives each capture an empty file, though the name is the same
  // throughout the process.
  LogCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    path_ = "/tmp/brindlet-doors-log-" + std::to_string(::getpid());
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~LogCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  // Cuts each line after its first blank, which drops the time stamp. Levels are padded to five
  // characters, so "<time>  WARN x" becomes " WARN x", with one blank left in front. A line
  // without a blank stays whole, as npos + 1 wraps to 0.
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

 private:
  int saved_;
  std::string path_;
};

TEST(DoorNumber, Describe) {
  EXPECT_EQ((doors::DoorNumber{1, 48302}).describe(), "UDP 48302");
  EXPECT_EQ((doors::DoorNumber{0, 48300}).describe(), "TCP 48300");
  EXPECT_EQ((doors::DoorNumber{7, 1}).describe(), "UDP 1");
  EXPECT_EQ(doors::native_door_error("Address in use"), "native door: Address in use");
}

TEST(DoorNumbers, SocketAddressTellsHeldFromFree) {
  for (std::uint16_t kind : {0, 1}) {
    Holder h(kind);
    EXPECT_FALSE(doors::port_is_free(loopback, kind != 0, h.port)) << kind;
    h.release();
    EXPECT_TRUE(doors::port_is_free(loopback, kind != 0, h.port)) << kind;
  }
}

TEST(DoorNumbers, WaitLogsAtMostTwoLines) {
  hlog::install(hlog::Level::info);
  // The 600 ms limit appears as "0 s" in the expected lines, which give whole seconds.
  const doors::WaitTiming timing{std::chrono::milliseconds(600), std::chrono::milliseconds(25)};
  struct Case {
    const char* name;
    int held;           // how many numbers are held
    int release_after;  // ms; -1 never
    std::vector<std::string> starts;  // the lines' beginnings
  };
  const Case cases[] = {
      {"all free", 0, -1, {}},
      {"freed after 200 ms", 1, 200,
       {" WARN brindlet_app_host::doors: the door numbers are held: UDP ",
        " INFO brindlet_app_host::doors: the door numbers are free "}},
      {"two held throughout", 2, -1,
       {" WARN brindlet_app_host::doors: the door numbers are held: UDP ",
        " WARN brindlet_app_host::doors: the door numbers are still held after 0 s: UDP "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Holder>> holders;
    std::vector<doors::DoorNumber> numbers;
    for (int i = 0; i < 2; ++i) {
      holders.push_back(std::make_unique<Holder>(1));
      numbers.push_back({1, holders.back()->port});
    }
    // Both sockets are opened before the surplus is released, so that the two numbers differ. With
    // held = 1, index 0 stays bound and index 1 is freed.
    for (int i = c.held; i < 2; ++i) holders[static_cast<std::size_t>(i)]->release();
    std::thread releaser;
    if (c.release_after >= 0) {
      releaser = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.release_after));
        for (auto& h : holders) h->release();
      });
    }
    LogCapture capture;
    auto start = std::chrono::steady_clock::now();
    doors::wait_until_free(loopback, numbers, timing);
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before the ASSERT below, which may leave the function: destroying a thread that is
    // still joinable ends the whole program. The thread also uses the holders by reference.
    if (releaser.joinable()) releaser.join();
    auto lines = capture.lines();
    // Fatal on a mismatch, because the checks below index into lines.
    ASSERT_EQ(lines.size(), c.starts.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.starts[i])) << lines[i];
    }
    if (c.held == 0) {
      EXPECT_LT(took, std::chrono::milliseconds(100));
    }
    if (c.held == 2) {
      EXPECT_GE(took, timing.limit);
      std::string both = "UDP " + std::to_string(numbers[0].number) + " by an unknown process, UDP " +
                         std::to_string(numbers[1].number) + " by an unknown process";
      EXPECT_NE(lines[0].find(both + " (the host this one replaces, ending?); waiting up to 0 s"),
                std::string::npos)
          << lines[0];
    }
    if (c.release_after > 0) {
      // Skips the five characters of "free " and reads the digits that follow; stoi stops at the
      // first character that is no digit.
      int ms = std::stoi(lines[1].substr(lines[1].find("free ") + 5));
      EXPECT_GE(ms, c.release_after);
    }
  }
}

TEST(DoorNumbers, EmptyListReturnsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  doors::wait_until_free(loopback, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

}  // namespace
