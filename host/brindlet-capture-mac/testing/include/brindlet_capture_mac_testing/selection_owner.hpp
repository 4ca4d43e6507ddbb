// A bare owner of the X11 CLIPBOARD selection for tests: it offers UTF8_STRING and
// one more type of the test's choosing (a marker such as a password manager's
// "x-kde-passwordManagerHint"), serving the same text for both, as such programs
// do. Only for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

struct xcb_connection_t;

namespace brindlet_capture_mac::testing {

class SelectionOwner {
 public:
  /// Takes the CLIPBOARD selection on `display` and answers requests for it on a
  /// thread of its own until dropped.
  SelectionOwner(const std::string& display, const std::string& marker, std::string text);
  ~SelectionOwner();
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;

 private:
  void serve(std::uint32_t targets, std::uint32_t utf8, std::uint32_t marker);

  xcb_connection_t* connection_ = nullptr;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brindlet_capture_mac::testing
