/*
 * Three process-wide atomic flags, each starting false and built on first use, so other files'
 * static initialisers may use them too.
 */
#include "brindlet_player/session_key_flags.hpp"

namespace brindlet_player::session_key {

std::atomic<bool>& raise_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<bool>& taken_over_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<bool>& session_over_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace brindlet_player::session_key
