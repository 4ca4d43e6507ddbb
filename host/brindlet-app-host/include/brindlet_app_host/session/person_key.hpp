// The 64-bit key by which the track table knows one person across sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host::session {

/// FNV-1a 64 (offset basis 0xcbf29ce484222325, prime 0x100000001b3) of the
/// concatenation of `prefix` and `id`; `fnv1a64("", "a")` is 0xaf63dc4c8601ec8c.
std::uint64_t fnv1a64(std::string_view prefix, std::string_view id) noexcept;

/// The session's person key from the first present, non-empty one of: the
/// account ("cloud:"), the client certificate's fingerprint ("cert:", taken in
/// lower case so one certificate is one person whatever case the client sent),
/// the admitted guest's id ("guest:"). None when all are absent or empty.
std::optional<std::uint64_t> person_key(std::optional<std::string_view> account,
                                        std::optional<std::string_view> identity,
                                        std::optional<std::string_view> guest_id) noexcept;

}  // namespace brindlet_app_host::session
