// A STEP fixture shared by the void program's tests: a box wall and openings through it.
#pragma once

#include <string>
#include <vector>

namespace korvo::geometry::test {

// A 5 x 0.2 x 3 wall #9 centred on x = 0, y = 0 from z = 0, extruded up Z (#2) with X (#3) along
// its length, placed at the origin (#4); ids #1 to #9.
inline std::vector<std::string> box_wall() {
  return {
      "#1=IFCCARTESIANPOINT((0.,0.,0.));",
      "#2=IFCDIRECTION((0.,0.,1.));",
      "#3=IFCDIRECTION((1.,0.,0.));",
      "#4=IFCAXIS2PLACEMENT3D(#1,#2,#3);",
      "#5=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,5.,0.2);",
      "#6=IFCEXTRUDEDAREASOLID(#5,#4,#2,3.);",
      "#7=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#6));",
      "#8=IFCPRODUCTDEFINITIONSHAPE($,$,(#7));",
      "#9=IFCWALL('0uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,$,#8,$,$);",
  };
}

// The box wall and openings 1 wide, 0.4 deep (through the wall) and 1.2 high from z = 1, at the x
// positions given by their placements.
inline std::vector<std::string> wall_with_openings() {
  std::vector<std::string> lines = box_wall();
  lines.insert(lines.end(), {
      "#20=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,0.4);",
      "#21=IFCCARTESIANPOINT((-1.,0.,1.));",
      "#22=IFCAXIS2PLACEMENT3D(#21,#2,#3);",
      "#23=IFCEXTRUDEDAREASOLID(#20,#22,#2,1.2);",
      "#24=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#23));",
      "#25=IFCPRODUCTDEFINITIONSHAPE($,$,(#24));",
      "#26=IFCOPENINGELEMENT('1uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,$,#25,$,$);",
      "#31=IFCCARTESIANPOINT((1.,0.,1.));",
      "#32=IFCAXIS2PLACEMENT3D(#31,#2,#3);",
      "#33=IFCEXTRUDEDAREASOLID(#20,#32,#2,1.2);",
      "#34=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#33));",
      "#35=IFCPRODUCTDEFINITIONSHAPE($,$,(#34));",
      "#36=IFCOPENINGELEMENT('2uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,$,#35,$,$);",
      "#41=IFCCARTESIANPOINT((10.,0.,1.));",
      "#42=IFCAXIS2PLACEMENT3D(#41,#2,#3);",
      "#43=IFCEXTRUDEDAREASOLID(#20,#42,#2,1.2);",
      "#44=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#43));",
      "#45=IFCPRODUCTDEFINITIONSHAPE($,$,(#44));",
      "#46=IFCOPENINGELEMENT('3uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,$,#45,$,$);",
      "#50=IFCSHAPEREPRESENTATION($,'Reference','Body',());",
      "#51=IFCPRODUCTDEFINITIONSHAPE($,$,(#50));",
      "#52=IFCOPENINGELEMENT('4uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,$,#51,$,$);",
      "#60=IFCOPENINGELEMENT('5uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,$,$,$,$);",
  });
  return lines;
}

// The same wall turned by 30 degrees about Z; the first two openings' placements turn with it (their
// centres move onto the turned axis).
inline std::vector<std::string> wall_turned_thirty_degrees() {
  std::vector<std::string> lines = wall_with_openings();
  for (std::string& l : lines) {
    if (l.rfind("#3=", 0) == 0) l = "#3=IFCDIRECTION((0.8660254037844387,0.5,0.));";
    if (l.rfind("#21=", 0) == 0) l = "#21=IFCCARTESIANPOINT((-0.8660254037844387,-0.5,1.));";
    if (l.rfind("#31=", 0) == 0) l = "#31=IFCCARTESIANPOINT((0.8660254037844387,0.5,1.));";
  }
  return lines;
}

// The wall with openings placed under a site: the site's placement at `site` (x, y), the wall's at
// `along` along x from it, the openings' relative to the wall.
inline std::vector<std::string> wall_on_site(double site_x, double site_y, double along) {
  std::vector<std::string> lines = wall_with_openings();
  for (std::string& l : lines) {
    if (l.rfind("#9=", 0) == 0) l = "#9=IFCWALL('0uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#76,#8,$,$);";
    if (l.rfind("#26=", 0) == 0) l = "#26=IFCOPENINGELEMENT('1uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#77,#25,$,$);";
    if (l.rfind("#36=", 0) == 0) l = "#36=IFCOPENINGELEMENT('2uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#77,#35,$,$);";
  }
  const auto number = [](double v) { return std::to_string(v); };
  lines.push_back("#70=IFCCARTESIANPOINT((" + number(site_x) + "," + number(site_y) + ",0.));");
  lines.push_back("#71=IFCAXIS2PLACEMENT3D(#70,$,$);");
  lines.push_back("#72=IFCLOCALPLACEMENT($,#71);");
  lines.push_back("#73=IFCSITE('6uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#72,$,$,$,$,$,$,$,$);");
  lines.push_back("#74=IFCCARTESIANPOINT((" + number(along) + ",0.,0.));");
  lines.push_back("#75=IFCAXIS2PLACEMENT3D(#74,$,$);");
  lines.push_back("#76=IFCLOCALPLACEMENT(#72,#75);");
  lines.push_back("#77=IFCLOCALPLACEMENT(#76,#4);");
  return lines;
}

}  // namespace korvo::geometry::test
