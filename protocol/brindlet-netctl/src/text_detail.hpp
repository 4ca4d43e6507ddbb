#pragma once
// Text helpers of the adaptation log, shared with its tests.

#include <cstddef>
#include <string>

namespace brindlet_netctl::detail {

/// Cuts `s` to its longest prefix of at most `max` bytes that does not end inside
/// a UTF-8 sequence.
void cut_utf8(std::string& s, std::size_t max);

}  // namespace brindlet_netctl::detail
