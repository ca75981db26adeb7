/*
 * Builds the text of a small IFC model: seven shared records, then eight records per wall that
 * refer back to them, all gathered in one string that step_file turns into the result. A count of
 * zero or less leaves just the shared records.
 */
#include "walls_fixture.hpp"

#include <fmt/format.h>

#include "model_data_util.hpp"

namespace ostrel::testing {

std::string walls_model(int count, WallsLayout layout) {
  std::string data =
      "#1=IFCPROJECT('p',$,'P',$,$,$,$,(#2),#3);\n"
      "#2=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#5,$);\n"
      "#3=IFCUNITASSIGNMENT((#4));\n"
      "#4=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
      "#5=IFCAXIS2PLACEMENT3D(#6,$,$);\n"
      "#6=IFCCARTESIANPOINT((0.,0.,0.));\n"
      "#7=IFCDIRECTION((0.,0.,1.));\n";
  int id = 100;
  for (int i = 0; i < count; ++i) {
    // The order of these declarators fixes the id offsets that the header promises: for i = 1 the
    // point is 108 and the wall 115. A ninth id would shift the later walls.
    const int point = id++, axis = id++, placement = id++, profile = id++, solid = id++, rep = id++, shape = id++,
              wall = id++;
    // With per_row = 3, wall 4 lands in column 1 of row 1, so its point is (1500., 900., 0.).
    const int column = layout.per_row > 0 ? i % layout.per_row : i;
    const int row = layout.per_row > 0 ? i / layout.per_row : 0;
    data += fmt::format("#{}=IFCCARTESIANPOINT(({}.,{}.,0.));\n", point, column * 1500, row * 900);
    data += fmt::format("#{}=IFCAXIS2PLACEMENT3D(#{},$,$);\n", axis, point);
    data += fmt::format("#{}=IFCLOCALPLACEMENT($,#{});\n", placement, axis);
    data += fmt::format("#{}=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,{}.,200.);\n", profile, 1000 + layout.width_step * i);
    data += fmt::format("#{}=IFCEXTRUDEDAREASOLID(#{},#5,#7,2500.);\n", solid, profile);
    data += fmt::format("#{}=IFCSHAPEREPRESENTATION(#2,'Body','SweptSolid',(#{}));\n", rep, solid);
    data += fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));\n", shape, rep);
    data += fmt::format("#{}=IFCWALL('w{}',$,'Wall {}',$,$,#{},#{},$,$);\n", wall, i, i, placement, shape);
  }
  return step_file(data);
}

}  // namespace ostrel::testing
