/*
 * Writes box models as STEP text: seven entities shared by the whole model, then eleven for each
 * box, which is a rectangle extruded along z and placed at its corner. The finished data goes to
 * step_file, which makes the file text from it.
 */
#include "clash_fixture.hpp"

#include <cmath>

#include <fmt/format.h>

#include "model_data_util.hpp"

namespace ostrel::testing {

std::string boxes_model(const std::vector<ProxyBox>& boxes) {
  std::string data =
      "#1=IFCPROJECT('p',$,'P',$,$,$,$,(#2),#3);\n"
      "#2=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#5,$);\n"
      "#3=IFCUNITASSIGNMENT((#4));\n"
      "#4=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
      "#5=IFCAXIS2PLACEMENT3D(#6,$,$);\n"
      "#6=IFCCARTESIANPOINT((0.,0.,0.));\n"
      "#7=IFCDIRECTION((0.,0.,1.));\n";
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const ProxyBox& b = boxes[i];
    // Ids are spaced by 20 so that the eleven of each box never meet: box 0 uses 100 to 110, box 1
    // uses 120 to 130.
    const int id = 100 + 20 * static_cast<int>(i);
    // Seventeen significant digits bring a double back unchanged when it is read.
    data += fmt::format("#{}=IFCCARTESIANPOINT(({:.17g},{:.17g},{:.17g}));\n", id, b.x, b.y, b.z);
    data += fmt::format("#{}=IFCDIRECTION(({:.17g},{:.17g},0.));\n", id + 1, std::cos(b.angle), std::sin(b.angle));
    data += fmt::format("#{}=IFCAXIS2PLACEMENT3D(#{},#7,#{});\n", id + 2, id, id + 1);
    data += fmt::format("#{}=IFCLOCALPLACEMENT($,#{});\n", id + 3, id + 2);
    // The profile is centred on this point, so half the size puts the box's corner, not its
    // middle, at the placement, and the turn goes about that corner.
    data += fmt::format("#{}=IFCCARTESIANPOINT(({:.17g},{:.17g}));\n", id + 4, b.dx / 2, b.dy / 2);
    data += fmt::format("#{}=IFCAXIS2PLACEMENT2D(#{},$);\n", id + 5, id + 4);
    data += fmt::format("#{}=IFCRECTANGLEPROFILEDEF(.AREA.,$,#{},{:.17g},{:.17g});\n", id + 6, id + 5, b.dx, b.dy);
    data += fmt::format("#{}=IFCEXTRUDEDAREASOLID(#{},#5,#7,{:.17g});\n", id + 7, id + 6, b.dz);
    data += fmt::format("#{}=IFCSHAPEREPRESENTATION(#2,'Body','SweptSolid',(#{}));\n", id + 8, id + 7);
    data += fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));\n", id + 9, id + 8);
    data += fmt::format("#{}=IFCBUILDINGELEMENTPROXY('b{}',$,'Box {}',$,$,#{},#{},$,$);\n", id + 10, i, i, id + 3,
                        id + 9);
  }
  return step_file(data);
}

}  // namespace ostrel::testing
