// Problem reports read from any bytes: what reads is checked, written again,
// and must read back to the same report and the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlet_reports/report.hpp"

using brindlet_reports::Report;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto report = Report::from_json(text);
  if (!report) {
    if (report.error().message().empty()) std::abort();
    return 0;
  }
  const auto verdict = report->check();
  if (verdict && verdict->empty()) std::abort();
  const std::string json = report->to_json();
  const auto again = Report::from_json(json);
  if (!again || !(*again == *report)) std::abort();
  if (again->to_json() != json) std::abort();
  if (again->check() != verdict) std::abort();
  return 0;
}
