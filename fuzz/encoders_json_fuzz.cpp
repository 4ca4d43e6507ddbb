// encoders.json as read at start: any bytes either give no report or a report
// that writes back to a file reading as the same report.
#include <brindlet_enc_vt/encoders.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet_enc_vt::encoders;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto report = read_text(text, "K");
  if (!report) return 0;
  const std::string written = file_text(*report, "K");
  const auto again = read_text(written, "K");
  if (!again || file_text(*again, "K") != written) std::abort();
  (void)report_json(*report).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)choose_encoder(*report, 1920, 1080);
  (void)summarize(*report);
  return 0;
}
