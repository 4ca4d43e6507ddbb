// Captures what one log target writes, for tests.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace brindlet_msp_quic::test_support {

/// Replaces the logger of `target` with one writing "<level> <message>" lines to
/// a string, at every level, for the capture's lifetime.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target);
  ~LogCapture();
  std::string text() const { return out_->str(); }

 private:
  std::string name_;
  std::shared_ptr<std::ostringstream> out_;
};

}  // namespace brindlet_msp_quic::test_support
