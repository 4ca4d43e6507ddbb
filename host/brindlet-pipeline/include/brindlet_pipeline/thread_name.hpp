#pragma once
// Names of pipeline threads: the full name ("video-main7-sup", "video-main7-g2",
// "video-main7-s0") is what log lines show; the name the OS keeps is cut to
// Linux's 15 bytes.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace brindlet_pipeline {

/// `name` cut to at most 15 bytes without splitting a UTF-8 character.
std::string os_thread_name(std::string_view name);

/// Names the calling thread: keeps the full name for logs and gives the OS the cut one.
void name_this_thread(std::string_view name);

/// The calling thread's full name as set by `name_this_thread` (empty when unnamed).
const std::string& this_thread_name();

/// Starts a detached thread named `name` running `body`; the system's error text
/// when the thread cannot be started.
std::expected<void, std::string> start_named_thread(std::string name, std::function<void()> body);

}  // namespace brindlet_pipeline
