// What the page server bounds against hostile peers, measured: resident memory
// with many peers not reading a large file, how long a peer reading below the
// least rate keeps its connection, and how fast a normal request is answered
// (and how many descriptors the server holds) with 3,000 idle connections open.
#include "page/page_server_fixture.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

namespace {

using namespace page_test;
using brindlet_app_host::page::PageState;
using brindlet_app_host::page::ServeLimits;
using Clock = std::chrono::steady_clock;

const std::string watch_html = "<!doctype html><title>watch</title>";

// Resident memory of this process (server and clients alike), in bytes.
std::size_t page_bounds_resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

class PageBounds : public ::testing::Test {
 protected:
  PageState state() {
    PageState s;
    s.page_folder = folder_.path();
    return s;
  }
  TempDir folder_;
};

TEST_F(PageBounds, ManyPeersNotReadingABigFileCostBoundedMemory) {
  constexpr std::size_t file_size = 8u << 20;
  constexpr int peers = 60;
  write_file(folder_.path() / "next/big.bin", pattern(file_size));
  write_file(folder_.path() / "next/watch.html", watch_html);
  RunningPage page(state());
  EXPECT_EQ(parse(exchange(page.port(), "GET /next/watch.html HTTP/1.1\r\n\r\n")).body, watch_html);
  const std::size_t before = page_bounds_resident_bytes();

  std::vector<int> fds;
  for (int i = 0; i < peers; ++i) {
    const int fd = connect_to(page.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /next/big.bin HTTP/1.1\r\n\r\n"));
    fds.push_back(fd);
  }
  // Wait until every answer has begun, then watch memory while the server
  // fills what the sockets take.
  const auto limit = Clock::now() + std::chrono::seconds(20);
  for (const int fd : fds) {
    int available = 0;
    while (Clock::now() < limit && (::ioctl(fd, FIONREAD, &available) != 0 || available == 0)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(available, 0);
  }
  std::size_t peak = 0;
  for (int i = 0; i < 15; ++i) {
    peak = std::max(peak, page_bounds_resident_bytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const int fd : fds) ::close(fd);
  const double grown_mib = (static_cast<double>(peak) - static_cast<double>(before)) / (1 << 20);
  std::printf("resident memory grew by %.1f MiB for %d peers of a %zu MiB file\n", grown_mib, peers,
              file_size >> 20);
  // A copy of the file per peer would be 480 MiB; a 64 KiB piece per peer is
  // under 4 MiB, the rest is the sanitizers' and the allocator's margin.
  EXPECT_LT(grown_mib, 48.0);
}

// Reads `piece` bytes every `every` until the peer ends the connection or
// `limit` passes; gives the bytes read and when the end came (none: it did not).
std::pair<std::size_t, std::optional<Clock::duration>> read_at_rate(int fd, std::size_t piece,
                                                                    std::chrono::milliseconds every,
                                                                    std::chrono::seconds limit) {
  std::vector<char> buffer(piece);
  std::size_t total = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    std::size_t got = 0;
    while (got < piece) {
      const ssize_t n = ::recv(fd, buffer.data() + got, piece - got, 0);
      if (n <= 0) return {total + got, Clock::now() - start};
      got += static_cast<std::size_t>(n);
    }
    total += got;
    std::this_thread::sleep_for(every);
  }
  return {total, std::nullopt};
}

TEST_F(PageBounds, PeerReadingBelowTheLeastRateIsDropped) {
  // Scaled down from 64 KiB per 30 s: the least rate here is 64 KiB per second.
  constexpr std::size_t file_size = 32u << 20;
  write_file(folder_.path() / "next/big.bin", pattern(file_size));
  ServeLimits limits;
  limits.write_stall = std::chrono::milliseconds(1000);
  limits.min_progress = 64 * 1024;
  RunningPage page(state(), limits);

  // 4 KiB every 200 ms is 20 KiB/s: some bytes go out all the time, but too few.
  const int slow = connect_to(page.port(), std::chrono::seconds(10), 4096);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(send_all(slow, "GET /next/big.bin HTTP/1.1\r\n\r\n"));
  const auto [slow_total, slow_end] =
      read_at_rate(slow, 4096, std::chrono::milliseconds(200), std::chrono::seconds(20));
  ::close(slow);
  ASSERT_TRUE(slow_end.has_value()) << "still connected after 20 s, " << slow_total << " bytes read";
  std::printf("a 20 KiB/s reader was dropped after %.2f s (%zu bytes read)\n",
              std::chrono::duration<double>(*slow_end).count(), slow_total);
  EXPECT_LT(slow_total, file_size);
  // Two periods, and the time to read what the sockets still held.
  EXPECT_LT(*slow_end, std::chrono::seconds(12));

  // A peer well above the least rate gets the whole file in the same bounds.
  const int steady = connect_to(page.port(), std::chrono::seconds(10), 4096);
  ASSERT_GE(steady, 0);
  ASSERT_TRUE(send_all(steady, "GET /next/big.bin HTTP/1.1\r\n\r\n"));
  const auto [steady_total, steady_end] =
      read_at_rate(steady, 64 * 1024, std::chrono::milliseconds(10), std::chrono::seconds(60));
  ::close(steady);
  EXPECT_TRUE(steady_end.has_value());
  EXPECT_GT(steady_total, file_size);  // the head and the whole body
}

TEST_F(PageBounds, ThreeThousandIdleConnectionsDoNotDelayARequest) {
  constexpr int hostile = 3000;
  // The idle connections' own deadline is put out of reach, so that only the
  // cap can make room for the normal requests.
  ServeLimits limits;
  limits.head_deadline = std::chrono::seconds(60);
  write_file(folder_.path() / "next/watch.html", watch_html);
  // Room for the hostile clients plus the 1,024 descriptors a process often has.
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  const rlim_t wanted = hostile + 1024;
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max < wanted) {
    GTEST_SKIP() << "the hard descriptor limit " << original.rlim_max << " is below " << wanted;
  }
  rlimit room = original;
  room.rlim_cur = wanted;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &room), 0);
  {
    RunningPage page(state(), limits);
    EXPECT_EQ(parse(exchange(page.port(), "GET /next/watch.html HTTP/1.1\r\n\r\n")).body, watch_html);
    const std::size_t before = open_descriptors();

    // Half send nothing, half the start of a head that never ends.
    std::vector<int> fds;
    const auto flood_start = Clock::now();
    for (int i = 0; i < hostile; ++i) {
      const int fd = connect_to(page.port());
      if (fd < 0) break;
      if (i % 2 == 1) send_all(fd, "GET /next/watch.html HTTP/1.1\r\nHost: x\r\n");
      fds.push_back(fd);
    }
    EXPECT_EQ(fds.size(), static_cast<std::size_t>(hostile));
    std::printf("%zu connections opened in %.2f s\n", fds.size(),
                std::chrono::duration<double>(Clock::now() - flood_start).count());

    const auto flood_end = Clock::now();
    // The first request waits behind the flood in the listener's queue.
    const Parsed first = parse(exchange(page.port(), "GET /next/watch.html HTTP/1.1\r\n\r\n"));
    const double first_wait = std::chrono::duration<double>(Clock::now() - flood_end).count();
    EXPECT_EQ(first.body, watch_html);
    // The server has taken in the whole flood once it closed the last hostile
    // connection that does not fit under the cap (it closes the oldest first).
    const int last_closed = fds[fds.size() - limits.max_connections - 8];
    pollfd p{last_closed, POLLRDHUP, 0};
    ::poll(&p, 1, 20000);
    const double caught_up = std::chrono::duration<double>(Clock::now() - flood_end).count();
    EXPECT_NE(p.revents & POLLRDHUP, 0);

    std::vector<double> waits;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      const Parsed answer = parse(exchange(page.port(), "GET /next/watch.html HTTP/1.1\r\n\r\n"));
      waits.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
      EXPECT_EQ(answer.body, watch_html);
    }
    const std::size_t server_side = open_descriptors() - before - fds.size();
    std::printf(
        "with %zu idle connections: first answer after %.3f s, flood taken in after %.3f s, "
        "then answers in %.3f to %.3f s; server descriptors %zu\n",
        fds.size(), first_wait, caught_up, *std::min_element(waits.begin(), waits.end()),
        *std::max_element(waits.begin(), waits.end()), server_side);
    // The first request waits while the server works through the queue ahead
    // of it (under a second on a quiet machine); once the flood is taken in,
    // requests are answered at once.
    EXPECT_LT(first_wait, 20.0);
    EXPECT_LT(caught_up, 20.0);
    EXPECT_LT(*std::max_element(waits.begin(), waits.end()), 1.0);
    EXPECT_LE(server_side, limits.max_connections + 8);
    for (const int fd : fds) ::close(fd);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
