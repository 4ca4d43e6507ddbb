// The messages logged under one target while the capture lives.
#pragma once

#include "brindlet_app_host/log.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <string>
#include <vector>

namespace account_test {

// Adds its own sink to the target's logger and takes it out again on destruction. It cannot be
// copied, since a copy's destructor would detach the sink they share.
class LogLines {
 public:
  // The ring holds 64 lines; beyond that the oldest are lost.
  explicit LogLines(std::string target)
      : target_(std::move(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    sink_->set_pattern("%l %v");
    auto logger = brindlet_app_host::log::to(target_);
    logger->set_level(spdlog::level::info);
    logger->sinks().push_back(sink_);
  }
  ~LogLines() { std::erase(brindlet_app_host::log::to(target_)->sinks(), sink_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  /// "{level} {message}" per line, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Formatted lines carry their line end, which is cut so tests can compare whole strings.
    for (auto line : sink_->last_formatted()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      out.push_back(std::move(line));
    }
    return out;
  }

 private:
  std::string target_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace account_test
