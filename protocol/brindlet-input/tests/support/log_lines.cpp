/*
 * Routes chosen spdlog loggers into memory so tests can compare the exact lines. The loggers share
 * one sink, which appends to a store that the capture reads, so lines from different targets keep
 * their relative order. Writers and readers may be on different threads; the store's mutex guards
 * both sides.
 */
#include "support/log_lines.hpp"

#include <mutex>
#include <thread>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace brindlet_input::test_support {

// Owned jointly by the capture and its sink, so a logger that someone still holds after the
// capture is gone has a valid place to write.
struct LogLines::Store {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

namespace {

class ListSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ListSink(std::shared_ptr<LogLines::Store> store) : store_(std::move(store)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Uses the bare payload instead of the formatted message, so lines carry no time or logger
    // name.
    std::string line(spdlog::level::to_string_view(msg.level).data(), spdlog::level::to_string_view(msg.level).size());
    line += ' ';
    line.append(msg.payload.data(), msg.payload.size());
    // The base class's mutex covers only sink calls; readers take this one.
    std::lock_guard lock(store_->mutex);
    store_->lines.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogLines::Store> store_;
};

}  // namespace

LogLines::LogLines(std::initializer_list<std::string_view> targets) : store_(std::make_shared<Store>()) {
  auto sink = std::make_shared<ListSink>(store_);
  for (std::string_view t : targets) {
    names_.emplace_back(t);
    // spdlog throws when a name is registered twice, so any earlier logger goes first.
    spdlog::drop(names_.back());
    auto logger = std::make_shared<spdlog::logger>(names_.back(), sink);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
}

LogLines::~LogLines() {
  for (const auto& n : names_) spdlog::drop(n);
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard lock(store_->mutex);
  return store_->lines;
}

void LogLines::clear() {
  std::lock_guard lock(store_->mutex);
  store_->lines.clear();
}

std::vector<std::string> LogLines::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto now_lines = lines();
    // The count is tested on the same copy that is returned. On timeout that copy may hold fewer
    // than n lines.
    if (now_lines.size() >= n || std::chrono::steady_clock::now() >= until) return now_lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace brindlet_input::test_support
