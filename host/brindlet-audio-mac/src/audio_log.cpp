#include "audio_log.hpp"

#include <spdlog/spdlog.h>

namespace brindlet_audio_mac {

void warn_audio(std::string_view text) {
  // Not registered: a copy of the default logger (the host's log once it is
  // installed) named by the target. Warnings are rare; nothing is kept.
  auto logger = spdlog::get("audio");
  if (!logger) logger = spdlog::default_logger()->clone("audio");
  logger->warn("{}", text);
}

}  // namespace brindlet_audio_mac
