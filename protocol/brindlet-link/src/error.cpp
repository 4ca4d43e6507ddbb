/*
 * Turns a link error into one line of text led by its kind; a refusal prints status and error
 * instead of text, and streaming prints the same line.
 */
#include "brindlet_link/error.hpp"

#include <fmt/format.h>

namespace brindlet_link {

std::string LinkError::display() const {
  switch (kind) {
    case Kind::Connect:
      return fmt::format("connect: {}", text);
    case Kind::Refused:
      return fmt::format("refused {} {}", status, error);
    case Kind::Protocol:
      return fmt::format("protocol: {}", text);
  }
  return text;
}

std::ostream& operator<<(std::ostream& os, const LinkError& e) { return os << e.display(); }

}  // namespace brindlet_link
