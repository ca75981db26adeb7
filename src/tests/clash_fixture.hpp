#pragma once
// Box-shaped building element proxies in a STEP file (metres), for the clash tests.

#include <string>
#include <vector>

namespace ostrel::testing {

struct ProxyBox {
  double x = 0, y = 0, z = 0;     // the corner the box is placed at
  double dx = 1, dy = 1, dz = 1;  // its size
  double angle = 0;               // turned about the vertical through that corner (radians)
};

// Proxy i has the express id 110 + 20i.
std::string boxes_model(const std::vector<ProxyBox>& boxes);

}  // namespace ostrel::testing
