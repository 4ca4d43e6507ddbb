#include "support/log_capture.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace brindlet_msp_quic::test_support {

LogCapture::LogCapture(std::string_view target) : name_(target), out_(std::make_shared<std::ostringstream>()) {
  spdlog::drop(name_);
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_, true);
  sink->set_pattern("%l %v");
  auto logger = std::make_shared<spdlog::logger>(name_, sink);
  logger->set_level(spdlog::level::trace);
  spdlog::register_logger(logger);
}

LogCapture::~LogCapture() { spdlog::drop(name_); }

}  // namespace brindlet_msp_quic::test_support
