// Text helpers shared by the settings conversions and the earlier app's reader.
#pragma once

#include "brindlet_model/utf8.hpp"

#include <string_view>

namespace brindlet_app_host::store::text {

// `s` without Unicode white space at either end.
inline std::string_view trim_white_space(std::string_view s) { return brindlet_model::utf8::trim_space(s); }

}  // namespace brindlet_app_host::store::text
