// The view link file view_link.json: the living view link as the gate holds it,
// kept in the data folder whenever it changes, so that a host started after a
// crash (or a kill that left no restart record) still admits the people its
// owner handed the link to.
//
// The file holds the link's id, the SHA-256 of its secret, its expiry, the
// reach it was made with and its viewer limit; never the secret itself. A host
// that takes the link from this file therefore admits by it but cannot show it
// again (copying the link makes a new one). Visits do not cross: a viewer who
// was watching comes back by the link.
//
// Written through `files::write_file_atomically`; removed when the gate has no
// link and when the host stops of its own accord.
#pragma once

#include "brindlet_admission/gate.hpp"
#include "brindlet_app_host/restart.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host::link_file {

inline constexpr std::string_view file_name = "view_link.json";

/// The file's bytes for `link`: {"format":"brindlet.view-link","v":1,"id",
/// "secret_hash" (64 lower-case hex digits),"expires_at","reach","max_viewers"}.
std::string render(const brindlet_admission::ViewLink& link);

/// The link a file's text holds (its address empty); none when the text is not
/// such a file (strict JSON, every key once and of its type, a known reach).
std::optional<restart::KeptLink> parse(std::string_view text);

/// Writes the file in `folder` for `link`, or removes it when there is none.
/// A failure is logged as a warning (target "host"), never thrown: the link
/// keeps working in this process.
void keep(const std::filesystem::path& folder, const std::optional<brindlet_admission::ViewLink>& link);

/// The link kept in `folder`, when there is one that has not expired at
/// `now_ms` (Unix ms). A file that is not a regular file of this format is put
/// aside with a warning; an expired one is removed.
std::optional<restart::KeptLink> read(const std::filesystem::path& folder, std::int64_t now_ms);

}  // namespace brindlet_app_host::link_file
