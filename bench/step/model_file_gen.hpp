// A deterministic generator of large IFC models shaped like exported building models: a spatial
// structure, walls and slabs with placements, extruded shapes and styled items, wall types with
// their own property sets, per-element property sets (single, bounded, list and complex values)
// and element quantities, shared sets, materials and classifications, and the relationships that
// tie them together. For the model data benchmarks (entity store, property index, attributes).
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace korvo::bench {

// Writes fixed shared records first, then blocks of 24 records, one block per wall or slab, until
// the text reaches target_bytes. The target is a lower bound: the last block, the closing
// containment record and the footer come on top. A target of 0 still gives a valid frame with one
// empty storey.
inline std::string generate_model_file(std::size_t target_bytes) {
  std::string out;
  // The extra 64 KiB leaves room for what is written after the last size check, mainly the long id
  // lists of a full storey, so the string need not be reallocated at the end.
  out.reserve(target_bytes + 65536);
  out +=
      "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [CoordinationView]'),'2;1');\n"
      "FILE_NAME('generated.ifc','2024-01-01T00:00:00',('bench'),('korvo'),'gen','gen','');\n"
      "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
      "#1=IFCPROJECT('0YvctVUKr0kugbFTf53O9L',#2,'Generated project',$,$,$,$,(#7),#4);\n"
      "#2=IFCOWNERHISTORY(#3,$,$,.ADDED.,$,$,$,0);\n"
      "#3=IFCPERSON($,'Doe','Jane',$,$,$,$,$);\n"
      "#4=IFCUNITASSIGNMENT((#5,#6));\n"
      "#5=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
      "#6=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);\n"
      "#7=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#9,$);\n"
      "#8=IFCCARTESIANPOINT((0.,0.,0.));\n"
      "#9=IFCAXIS2PLACEMENT3D(#8,$,$);\n"
      "#10=IFCBUILDING('2hqIFTRjfV6AWq_bMtnZwI',#2,'Building',$,$,$,$,$,.ELEMENT.,$,$,$);\n"
      "#11=IFCRELAGGREGATES('0a',#2,$,$,#1,(#10));\n"
      "#12=IFCMATERIAL('Concrete',$,'Structure');\n"
      "#13=IFCCLASSIFICATION($,$,$,'Uniclass',$,$,$);\n"
      "#14=IFCCLASSIFICATIONREFERENCE($,'Ss_25_10','Walls',#13,$,$);\n"
      "#15=IFCPROPERTYSINGLEVALUE('Status',$,IFCLABEL('New'),$);\n"
      "#16=IFCPROPERTYSET('0shared00000000000000',#2,'Pset_Shared',$,(#15));\n"
      "#17=IFCPROPERTYSINGLEVALUE('TypeMark',$,IFCLABEL('WT-1'),$);\n"
      "#18=IFCPROPERTYSET('0typeset0000000000000',#2,'Pset_WallTypeCommon',$,(#17));\n"
      "#19=IFCWALLTYPE('0walltype000000000000',#2,'Basic Wall',$,$,(#18),$,$,$,.STANDARD.);\n";
  // A xorshift generator with a fixed seed. The state must not be zero, because shifts and xors
  // would then return zero forever.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Starts above the fixed records #1 to #19, which the generated records refer to by literal
  // number.
  std::uint32_t id = 100;
  // Reference lists such as "#111,#135", ready to go between parentheses. This one takes walls and
  // slabs, all_walls takes walls only, and each is emptied once its relationships are written.
  std::string storey_elements;
  std::string all_walls;
  std::uint32_t storey = 0;
  std::uint32_t walls_in_storey = 0;
  // Closes the open storey by writing its containment record, then opens the next one. It must run
  // while storey_elements still holds the closing storey's elements.
  const auto new_storey = [&] {
    // Zero means that no storey is open yet, as on the first call, when there is nothing to
    // contain.
    if (storey != 0) {
      out += fmt::format("#{}=IFCRELCONTAINEDINSPATIALSTRUCTURE('0c{}',#2,$,$,({}),#{});\n", id++, storey,
                         storey_elements, storey);
    }
    // The first storey gets #100 and its aggregation record #101, so the first element block
    // starts at 102. The elevation comes from the last two digits of the id: #9707 gives 7 * 3000
    // = 21000.
    storey = id++;
    out += fmt::format("#{}=IFCBUILDINGSTOREY('0s{}',#2,'Level {}',$,$,$,$,$,.ELEMENT.,{}.);\n", storey, storey,
                       storey, storey % 100 * 3000);
    out += fmt::format("#{}=IFCRELAGGREGATES('0g{}',#2,$,$,#10,(#{}));\n", id++, storey, storey);
    storey_elements.clear();
    walls_in_storey = 0;
  };
  // Opens a storey before the loop, so that the first elements have one to belong to.
  new_storey();
  while (out.size() < target_bytes) {
    // A block owns the ids base to base + 23, and its records refer to each other by these
    // offsets. A new record needs an offset of its own and a larger step where id is advanced
    // below.
    const std::uint32_t base = id;
    const double x = static_cast<double>(next() % 100000) / 10.0;
    const double y = static_cast<double>(next() % 100000) / 10.0;
    const double len = 1000.0 + static_cast<double>(next() % 9000);
    // Placement and shape.
    out += fmt::format("#{}=IFCCARTESIANPOINT(({},{},0.));\n", base, x, y);
    out += fmt::format("#{}=IFCAXIS2PLACEMENT3D(#{},$,$);\n", base + 1, base);
    out += fmt::format("#{}=IFCLOCALPLACEMENT($,#{});\n", base + 2, base + 1);
    out += fmt::format("#{}=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,{},200.);\n", base + 3, len);
    out += fmt::format("#{}=IFCEXTRUDEDAREASOLID(#{},#9,$,3000.);\n", base + 4, base + 3);
    // Refers forward to the style at base + 6, which is written after it, so a reader cannot rely
    // on references pointing backwards.
    out += fmt::format("#{}=IFCSTYLEDITEM(#{},(#{}),$);\n", base + 5, base + 4, base + 6);
    out += fmt::format("#{}=IFCSURFACESTYLE('Grey',.BOTH.,());\n", base + 6);
    out += fmt::format("#{}=IFCSHAPEREPRESENTATION(#7,'Body','SweptSolid',(#{}));\n", base + 7, base + 4);
    out += fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));\n", base + 8, base + 7);
    // The id of the element itself, whether it becomes a wall or a slab.
    const std::uint32_t wall = base + 9;
    // About one element in five is a slab.
    const bool slab = next() % 5 == 0;
    // The GlobalId is a number below 2^48 padded to 22 hex digits, the length IFC expects, so it
    // begins with at least ten zeros.
    out += fmt::format("#{}=IFC{}('{:022x}',#2,'{} {}',$,'{}',#{},#{},'T-{}',.{}.);\n", wall, slab ? "SLAB" : "WALL",
                       next() % 0xFFFFFFFFFFFFULL, slab ? "Floor" : "Basic Wall:Interior", next() % 100000,
                       slab ? "Floor:Generic" : "Basic Wall", base + 2, base + 8, wall, slab ? "FLOOR" : "STANDARD");
    // Properties of this element.
    out += fmt::format("#{}=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('F{}'),$);\n", base + 10, next() % 120);
    out += fmt::format("#{}=IFCPROPERTYSINGLEVALUE('IsExternal',$,IFCBOOLEAN(.{}.),$);\n", base + 11,
                       next() % 2 ? "T" : "F");
    out += fmt::format("#{}=IFCPROPERTYSINGLEVALUE('ThermalTransmittance',$,IFCTHERMALTRANSMITTANCEMEASURE({}),$);\n",
                       base + 12, static_cast<double>(next() % 1000) / 1000.0);
    // The upper bound, 24, comes before the lower bound, 18; the last value is the set point.
    out += fmt::format("#{}=IFCPROPERTYBOUNDEDVALUE('Temperature',$,IFCREAL(24.),IFCREAL(18.),$,IFCREAL(21.));\n",
                       base + 13);
    out += fmt::format("#{}=IFCPROPERTYLISTVALUE('Layers',$,(IFCLABEL('brick'),IFCLABEL('insulation')),$);\n",
                       base + 14);
    out += fmt::format("#{}=IFCPROPERTYSINGLEVALUE('Width',$,IFCLENGTHMEASURE({}),$);\n", base + 15, 200.0);
    out += fmt::format("#{}=IFCCOMPLEXPROPERTY('Acoustics',$,'Rating',(#{},#{}));\n", base + 16, base + 15,
                       base + 13);
    // Width, at base + 15, is left out because it is reached through the complex property at base
    // + 16. Temperature, at base + 13, appears both here and inside that property.
    out += fmt::format("#{}=IFCPROPERTYSET('{:022x}',#2,'Pset_{}Common',$,(#{},#{},#{},#{},#{},#{}));\n", base + 17,
                       next() % 0xFFFFFFFFFFFFULL, slab ? "Slab" : "Wall", base + 10, base + 11, base + 12, base + 13,
                       base + 14, base + 16);
    out += fmt::format("#{}=IFCQUANTITYLENGTH('Length',$,$,{},$);\n", base + 18, len);
    // len is in millimetres and the height is 3 m: a len of 5000 gives an area of 5000 * 3 / 1000
    // = 15, and with the 0.2 m thickness a volume of 5000 * 0.6 / 1000 = 3.
    out += fmt::format("#{}=IFCQUANTITYAREA('NetSideArea',$,$,{},$);\n", base + 19, len * 3.0 / 1000.0);
    out += fmt::format("#{}=IFCQUANTITYVOLUME('NetVolume',$,$,{},$);\n", base + 20, len * 0.6 / 1000.0);
    out += fmt::format("#{}=IFCELEMENTQUANTITY('{:022x}',#2,'Qto_BaseQuantities',$,$,(#{},#{},#{}));\n", base + 21,
                       next() % 0xFFFFFFFFFFFFULL, base + 18, base + 19, base + 20);
    out += fmt::format("#{}=IFCRELDEFINESBYPROPERTIES('{:022x}',#2,$,$,(#{}),#{});\n", base + 22,
                       next() % 0xFFFFFFFFFFFFULL, wall, base + 17);
    out += fmt::format("#{}=IFCRELDEFINESBYPROPERTIES('{:022x}',#2,$,$,(#{}),#{});\n", base + 23,
                       next() % 0xFFFFFFFFFFFFULL, wall, base + 21);
    id = base + 24;
    storey_elements += (storey_elements.empty() ? "#" : ",#") + std::to_string(wall);
    // Slabs stay out, since this list is tied to the wall type and to the material and
    // classification of walls.
    if (!slab) all_walls += (all_walls.empty() ? "#" : ",#") + std::to_string(wall);
    if (++walls_in_storey == 400) {
      // Every 400 elements: their storey, the shared set, type, material and classification.
      out += fmt::format("#{}=IFCRELDEFINESBYPROPERTIES('0p{}',#2,$,$,({}),#16);\n", id++, id, storey_elements);
      // A batch made of slabs alone would otherwise produce relationships with an empty list.
      if (!all_walls.empty()) {
        out += fmt::format("#{}=IFCRELDEFINESBYTYPE('0t{}',#2,$,$,({}),#19);\n", id++, id, all_walls);
        out += fmt::format("#{}=IFCRELASSOCIATESMATERIAL('0m{}',#2,$,$,({}),#12);\n", id++, id, all_walls);
        out += fmt::format("#{}=IFCRELASSOCIATESCLASSIFICATION('0k{}',#2,$,$,({}),#14);\n", id++, id, all_walls);
      }
      // Only the wall list is emptied here; new_storey still needs storey_elements for the
      // containment record and clears it itself.
      all_walls.clear();
      new_storey();
    }
  }
  // Contains the elements of the last, partly filled storey. They get no shared set, type,
  // material or classification: of 950 elements, the last 150 go without. If the loop ended on a
  // full batch, the new storey is empty and nothing is written.
  if (!storey_elements.empty()) {
    out += fmt::format("#{}=IFCRELCONTAINEDINSPATIALSTRUCTURE('0c',#2,$,$,({}),#{});\n", id++, storey_elements, storey);
  }
  out += "ENDSEC;\nEND-ISO-10303-21;\n";
  return out;
}

}  // namespace korvo::bench
