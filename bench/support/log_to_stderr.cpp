// Benches print their results on standard output (the console table, or JSON
// with --benchmark_format=json) and nothing else may land there: whatever the
// code under measure logs goes to standard error. spdlog's own default logger
// writes to standard output, so every bench replaces it before main runs;
// loggers the libraries clone from the default later inherit its sink.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace {

[[maybe_unused]] const bool logs_on_standard_error = [] {
  auto logger = spdlog::stderr_color_mt("brindlet-bench");
  logger->set_level(spdlog::default_logger()->level());
  spdlog::set_default_logger(std::move(logger));
  return true;
}();

}  // namespace
