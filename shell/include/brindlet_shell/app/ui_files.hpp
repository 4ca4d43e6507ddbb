// The pages' own origin, `brindlet-ui://localhost`, and what it serves: the
// files of the interface folder, read whole and never cached. Pure functions;
// the web views bind them to the scheme (web_view.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_shell::app {

/// The scheme and origin of every shell page.
inline constexpr std::string_view kUiScheme = "brindlet-ui";
inline constexpr std::string_view kPageOrigin = "brindlet-ui://localhost";
/// The page a request for the origin's root serves.
inline constexpr std::string_view kStartPage = "next/index.html";

/// Whether `url` is of the pages' origin: the origin exactly, or followed by
/// "/", "?" or "#". `brindlet-ui://localhostevil/x` is not.
[[nodiscard]] bool is_page_origin(std::string_view url);

/// The URL of the page `page_path` (its leading "/" characters dropped).
[[nodiscard]] std::string page_url(std::string_view page_path);

/// The file a request path names, relative to the interface folder: the path
/// part of `uri_path` (up to the first "?" or "#"), percent-decoded, with its
/// leading "/" dropped and `kStartPage` for an empty one. None (forbidden)
/// for a "%" without two hex digits, decoded bytes that are not UTF-8, a "\"
/// or NUL, a first component ".", or a ".." anywhere.
[[nodiscard]] std::optional<std::filesystem::path> ui_relative_path(std::string_view uri_path);

/// The path part of a full request URI: what follows the authority, up to the
/// first "?" or "#" (empty when there is none).
[[nodiscard]] std::string_view uri_path_of(std::string_view uri);

/// The Content-Type of a served file, by its extension in ASCII lower case;
/// "application/octet-stream" for any other or none.
[[nodiscard]] std::string_view content_type_for(const std::filesystem::path& file);

/// One answer of the scheme. Every answer carries `Cache-Control: no-store`;
/// 403 and 404 have the type "text/plain" and an empty body.
struct UiAnswer {
  int status = 404;
  std::string content_type = "text/plain";
  std::string body;
};

/// The answer to the request URI `uri` from the interface folder `folder`:
/// 403 for a forbidden path, 404 for a file that cannot be read whole, else
/// 200 with its bytes.
[[nodiscard]] UiAnswer ui_answer(const std::filesystem::path& folder, std::string_view uri);

/// The navigation policy of every web view: the pages' origin, `about:blank`
/// exactly, and URLs beginning with `blob:` or `data:`. Anything else,
/// including every URL shorter than five characters, is refused.
[[nodiscard]] bool allow_navigation(std::string_view url);

}  // namespace brindlet_shell::app
