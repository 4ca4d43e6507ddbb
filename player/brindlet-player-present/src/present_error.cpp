/*
 * Renders a PresentError as text: a prefix chosen by kind goes before the detail, except for an
 * occluded window, whose wording is fixed.
 */
#include <brindlet_player_present/present_error.hpp>

namespace brindlet_player_present {

std::string PresentError::text() const {
  switch (kind) {
    case Kind::NoAdapter: return "no GPU adapter: " + detail;
    case Kind::Gpu: return "GPU: " + detail;
    case Kind::Import: return "cannot import the decoded picture: " + detail;
    case Kind::Surface: return "surface: " + detail;
    case Kind::Occluded: return "window occluded or acquire timed out: frame skipped";
  }
  return detail;
}

}  // namespace brindlet_player_present
