#pragma once
// Warnings of the sound capture, under the log target "audio".
#include <string_view>

namespace brindlet_audio_mac {

void warn_audio(std::string_view text);

}  // namespace brindlet_audio_mac
