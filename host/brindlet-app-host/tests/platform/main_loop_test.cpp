/*
 * Checks that work from other threads gets no answer before the main loop runs, is done on the
 * loop's thread while it runs, and gets no answer again after stop(). Where a loop runs, a second
 * thread calls run() and is joined after stop(). The last test has a descriptor served on that
 * thread too.
 */
#include "brindlet_app_host/platform/main_loop.hpp"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace brindlet_app_host::platform;

TEST(MainLoop, OtherThreadsGetNoAnswerBeforeTheLoopRuns) {
  MainLoop loop;
  bool ran = false;
  std::optional<int> got;
  std::thread other([&] { got = loop.on_main_thread([&] { ran = true; return 5; }); });
  other.join();
  EXPECT_FALSE(got);
  EXPECT_FALSE(ran);
}

TEST(MainLoop, JobsRunOnTheLoopThreadAndNestedCallsRunDirectly) {
  MainLoop loop;
  std::thread::id loop_id;
  std::thread main([&] {
    loop_id = std::this_thread::get_id();
    loop.run();
  });
  while (!loop.running()) std::this_thread::yield();
  auto where = loop.on_main_thread([&] {
    EXPECT_TRUE(loop.is_main_thread());
    // Waiting here for the loop would block the very thread that has to do the job, so a nested
    // call runs in place.
    auto inner = loop.on_main_thread([] { return 2; });
    return std::make_pair(std::this_thread::get_id(), inner.value_or(0));
  });
  ASSERT_TRUE(where);
  EXPECT_EQ(where->first, loop_id);
  EXPECT_EQ(where->second, 2);
  EXPECT_FALSE(loop.is_main_thread());
  loop.stop();
  main.join();
  EXPECT_FALSE(loop.on_main_thread([] { return 1; }));
}

TEST(MainLoop, WatchedDescriptorsAreServedOnTheLoop) {
  MainLoop loop;
  int fd = ::eventfd(0, EFD_NONBLOCK);
  std::atomic<int> reads{0};
  auto key = loop.add_source(fd, [&] {
    std::uint64_t n;
    if (::read(fd, &n, sizeof n) == sizeof n) reads += static_cast<int>(n);
  });
  std::thread main([&] { loop.run(); });
  std::uint64_t three = 3;
  ASSERT_EQ(::write(fd, &three, sizeof three), 8);
  for (int i = 0; i < 200 && reads < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(reads, 3);
  loop.remove_source(key);
  // The counter is readable again, so a handler still attached would bring reads to 6 during the
  // sleep.
  ASSERT_EQ(::write(fd, &three, sizeof three), 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(reads, 3);
  loop.stop();
  main.join();
  ::close(fd);
}
