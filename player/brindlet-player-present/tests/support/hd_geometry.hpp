// The picture geometry most tests plan with: a 1920 × 1080 4:2:0 picture,
// coded 1920 × 1088, in a 1920 × 1200 target. Only for tests.
#pragma once

#include <brindlet_player_present/geometry.hpp>

namespace brindlet_player_present::testing {

inline PictureGeometry hd_geometry(View view) {
  PictureGeometry g;
  g.target_width = 1920;
  g.target_height = 1200;
  g.picture_width = 1920;
  g.picture_height = 1080;
  g.plane0_width = 1920;
  g.plane0_height = 1088;
  g.plane1_width = 960;
  g.plane1_height = 544;
  g.view = view;
  return g;
}

}  // namespace brindlet_player_present::testing
