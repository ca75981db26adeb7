#pragma once
// The walls model shared by the geometry streaming and de-meshing tests.

#include <string>

namespace ostrel::testing {

// Where the walls stand and how wide they are. The defaults give one row of equal walls.
struct WallsLayout {
  int per_row = 0;     // walls in a row before the next one starts 900 mm further along y; 0: all in one row
  int width_step = 0;  // how much wider (mm) each wall's profile is than the one before; the first is 1000 mm
};

// A STEP file in millimetres of `count` walls, each a 200 mm deep, 2500 mm high extruded rectangle
// at its own placement, 1500 mm apart along x within a row. Wall i takes the ids from 100 + 8i on:
// its point is #(100 + 8i), its profile #(100 + 8i + 3) and the wall itself #(100 + 8i + 7)
// (so #107, #115, #123, ...). #7 is a direction, a record without geometry.
std::string walls_model(int count, WallsLayout layout = {});

}  // namespace ostrel::testing
