// A package served over the loopback fixture the way an update service would,
// with switches for the ways a server can go wrong.
#pragma once

#include "support/loopback.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace update_test {

/// How the fixture answers a request for the package.
enum class Serving : std::uint8_t {
  ranges,       ///< 206 from the asked offset with a matching Content-Range; 200 when none is asked
  whole,        ///< 200 with the whole package, whatever was asked
  wrong_range,  ///< 206 whose Content-Range starts one byte after the asked offset
  early_close,  ///< 200 without a length, the first `close_after` bytes, then the close
  extra_byte,   ///< 200 with the whole package and one byte more
};

/// What the scripts sent, shared with the test.
struct Served {
  std::atomic<std::uint64_t> body_bytes{0};
};

/// One connection's script serving `package` (held, not copied) as `serving`
/// says, in sends of at most `piece` bytes.
LoopbackServer::Script package_script(std::shared_ptr<const std::string> package, Serving serving,
                                      std::shared_ptr<Served> served, std::size_t close_after = 0,
                                      std::size_t piece = 64 * 1024);

/// The offset a request head asks for ("Range: bytes=N-"), or 0.
std::uint64_t asked_offset(const std::string& request);

/// The lowercase hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace update_test
