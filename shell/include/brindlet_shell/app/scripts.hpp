// The texts the shell runs in its pages: script values, replies to calls,
// events, the bridge that gives every page `window.brindletShell`, and the
// quiet script of journey runs. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brindlet_shell::app {

/// A value as script text: its compact JSON with U+2028 and U+2029 written as
/// `\u2028` and `\u2029` (which a script's string literal may not hold raw);
/// "null" when the value cannot be written as JSON (invalid UTF-8 in a text).
[[nodiscard]] std::string js_value(const nlohmann::json& value);

/// Runs the page's event listeners for `name` with `data`.
[[nodiscard]] std::string event_script(std::string_view name, const nlohmann::json& data);
/// Settles the page's call `id` with `value`.
[[nodiscard]] std::string ok_reply_script(std::uint64_t id, const nlohmann::json& value);
/// Rejects the page's call `id` with an error whose `code` is `word`.
[[nodiscard]] std::string error_reply_script(std::uint64_t id, std::string_view word);

/// The surface kinds a page is told as `brindletShell.window`.
[[nodiscard]] bool has_frame(std::string_view kind);

/// The script injected at the start of every top-frame load: it gives the page
/// `window.ipc.postMessage(text)` over the script message handler "ipc",
/// prefixing every text with `key` so that the shell hears only the top
/// frame's bridge, then the bridge for a page of surface kind `kind`; in a
/// journey run (`quiet`) the quiet script follows after one line feed.
[[nodiscard]] std::string page_script(std::string_view kind, std::string_view key, bool quiet);

/// The bridge alone, with its placeholders filled.
[[nodiscard]] std::string bridge_script(std::string_view kind);
/// The quiet script of journey runs: muted media, suspended audio contexts,
/// the clipboard through the shell.
[[nodiscard]] std::string_view quiet_script();

/// The wrapper a journey's eval runs: the page answers the JSON text of
/// {"ok":true,"value":...} or {"ok":false,"error":...}.
[[nodiscard]] std::string eval_wrapper(std::string_view js);

}  // namespace brindlet_shell::app
