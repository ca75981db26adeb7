// Small IFC models for the exporter tests.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

namespace korvo::exports::testing {

// Wraps DATA records in a complete STEP file. The ENDSEC line follows the data directly, so the
// last record must bring its own newline; empty data gives a valid frame with no records. The
// schema name goes between the quotes unchanged.
inline std::string step_file(const std::string& data, const std::string& schema = "IFC4") {
  return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('t.ifc','',(''),(''),'','','');\n"
         "FILE_SCHEMA(('" +
         schema + "'));\nENDSEC;\nDATA;\n" + data + "ENDSEC;\nEND-ISO-10303-21;\n";
}

// Two boxes that differ only in x and y yield the same solid, because the position goes into the
// placement alone; tests of shared meshes build on this.
struct Box {
  Box(double x_ = 0, double y_ = 0, double width_ = 1, double depth_ = 0.2, double height_ = 2.5,
      std::string colour_ = {})
      : x(x_), y(y_), width(width_), depth(depth_), height(height_), colour(std::move(colour_)) {}
  double x, y;          // placement of the element (metres)
  // The profile is centred on the placement, so width 1 at x = 3 spans 2.5 to 3.5.
  double width, depth;  // profile
  double height;        // extrusion; 0 for a flat box
  std::string colour;   // "blue" for the second style, else the first
};

struct Furniture {
  Furniture(double x_ = 0, double y_ = 0, double angle = 0, int colour_ = 0)
      : x(x_), y(y_), angle_deg(angle), colour(colour_) {}
  double x, y;
  double angle_deg;  // turn about the vertical
  // Only 1 writes a style record; with 0 the mapped item gets none of its own.
  int colour;        // 0 or 1: one of two styles of the mapped item
};

// Walls with their own extruded boxes, and furnishing elements that place one shared representation
// map (a 0.5 m cube) through mapped items. Ids: walls from #100 (nine records each, the wall last),
// furniture from #1000 (eight records each, the element last).
inline std::string boxes_model(const std::vector<Box>& walls, const std::vector<Furniture>& furniture = {}) {
  std::string d =
      "#1=IFCPROJECT('0p00000000000000000000',$,'P',$,$,$,$,(#2),#3);\n"
      "#2=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#5,$);\n"
      "#3=IFCUNITASSIGNMENT((#4));\n"
      "#4=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
      "#5=IFCAXIS2PLACEMENT3D(#6,$,$);\n"
      "#6=IFCCARTESIANPOINT((0.,0.,0.));\n"
      "#7=IFCDIRECTION((0.,0.,1.));\n"
      "#8=IFCDIRECTION((1.,0.,0.));\n"
      // The shared representation map: a 0.5 m cube.
      "#20=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,0.5,0.5);\n"
      "#21=IFCEXTRUDEDAREASOLID(#20,#5,#7,0.5);\n"
      "#22=IFCSHAPEREPRESENTATION(#2,'Body','SweptSolid',(#21));\n"
      "#23=IFCREPRESENTATIONMAP(#5,#22);\n"
      "#30=IFCCOLOURRGB($,0.8,0.2,0.2);\n"
      "#31=IFCSURFACESTYLESHADING(#30,0.);\n"
      "#32=IFCSURFACESTYLE($,.BOTH.,(#31));\n"
      "#33=IFCCOLOURRGB($,0.2,0.2,0.8);\n"
      "#34=IFCSURFACESTYLESHADING(#33,0.);\n"
      "#35=IFCSURFACESTYLE($,.BOTH.,(#34));\n";
  int id = 100;
  for (std::size_t i = 0; i < walls.size(); ++i) {
    const Box& w = walls[i];
    // Declarators are evaluated left to right, so the ids follow the order of the names. Wall i
    // ends up at 108 + 9 * i, and tests name the first wall as 108; adding a record here shifts
    // that number.
    const int point = id++, axis = id++, placement = id++, profile = id++, solid = id++, rep = id++, shape = id++,
              style = id++, wall = id++;
    d += fmt::format("#{}=IFCCARTESIANPOINT(({},{},0.));\n", point, w.x, w.y);
    d += fmt::format("#{}=IFCAXIS2PLACEMENT3D(#{},$,$);\n", axis, point);
    d += fmt::format("#{}=IFCLOCALPLACEMENT($,#{});\n", placement, axis);
    d += fmt::format("#{}=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,{},{});\n", profile, w.width, w.depth);
    // Any height not above zero, a negative one included, is written as 0.
    if (w.height > 0) {
      d += fmt::format("#{}=IFCEXTRUDEDAREASOLID(#{},#5,#7,{});\n", solid, profile, w.height);
    } else {
      d += fmt::format("#{}=IFCEXTRUDEDAREASOLID(#{},#5,#7,0.);\n", solid, profile);
    }
    d += fmt::format("#{}=IFCSHAPEREPRESENTATION(#2,'Body','SweptSolid',(#{}));\n", rep, solid);
    d += fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));\n", shape, rep);
    // The style hangs on the solid, not on the wall, so equal boxes in different colours still
    // have equal geometry.
    d += fmt::format("#{}=IFCSTYLEDITEM(#{},(#{}),$);\n", style, solid, w.colour == "blue" ? 35 : 32);
    // The inner format joins letter and number first, so that the padding fills the whole to the
    // 22 characters of a GlobalId: wall 0 gets twenty zeros and then w0.
    d += fmt::format("#{}=IFCWALL('{:0>22}',$,'Wall {}',$,$,#{},#{},$,$);\n", wall, fmt::format("w{}", i), i,
                     placement, shape);
  }
  id = 1000;
  for (std::size_t i = 0; i < furniture.size(); ++i) {
    const Furniture& f = furniture[i];
    const int point = id++, axis = id++, placement = id++, op = id++, item = id++, rep = id++, shape = id++,
              element = id++;
    // Degrees to radians; 30 gives the reference direction (0.866, 0.5, 0).
    const double a = f.angle_deg * 3.14159265358979323846 / 180.0;
    d += fmt::format("#{}=IFCCARTESIANPOINT(({},{},0.));\n", point, f.x, f.y);
    // The direction is written one line later, which STEP allows. Its id comes from a separate
    // range starting at 10000, so the element stays the last of its eight ids.
    d += fmt::format("#{}=IFCAXIS2PLACEMENT3D(#{},#7,#{});\n", axis, point, 10000 + static_cast<int>(i));
    d += fmt::format("#{}=IFCDIRECTION(({},{},0.));\n", 10000 + static_cast<int>(i), std::cos(a), std::sin(a));
    d += fmt::format("#{}=IFCLOCALPLACEMENT($,#{});\n", placement, axis);
    // Scale 1 at the origin with default axes changes nothing, so position and turn come from the
    // local placement alone.
    d += fmt::format("#{}=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#6,1.,$);\n", op);
    d += fmt::format("#{}=IFCMAPPEDITEM(#23,#{});\n", item, op);
    d += fmt::format("#{}=IFCSHAPEREPRESENTATION(#2,'Body','MappedRepresentation',(#{}));\n", rep, item);
    d += fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));\n", shape, rep);
    if (f.colour == 1) d += fmt::format("#{}=IFCSTYLEDITEM(#{},(#35),$);\n", 20000 + static_cast<int>(i), item);
    // One attribute fewer than the wall record, since this entity has no predefined type in IFC4.
    d += fmt::format("#{}=IFCFURNISHINGELEMENT('{:0>22}',$,'F{}',$,$,#{},#{},$);\n", element, fmt::format("f{}", i), i,
                     placement, shape);
  }
  return step_file(d);
}

}  // namespace korvo::exports::testing
