/*
 * Checks which labels the structural router takes for a given member type, by running a table of
 * type, label and expected verdict through accepts().
 */
#include <gtest/gtest.h>

#include "korvo/geometry/router/structural.hpp"

namespace korvo::geometry::router::structural {
namespace {

using core::IfcType;

TEST(StructuralAccepts, LabelsByMemberKind) {
  struct Case {
    IfcType type;
    const char* label;
    bool accepted;
  };
  // Surface rows pass with Face and curve rows with Edge, and Undefined passes for both. The
  // comparison is case sensitive, and a wall or a point connection is refused even with a label
  // that passes elsewhere.
  const Case cases[] = {
      {IfcType::IfcStructuralSurfaceMember, "Face", true},
      {IfcType::IfcStructuralSurfaceMember, "Undefined", true},
      {IfcType::IfcStructuralSurfaceMember, "undefined", false},
      {IfcType::IfcStructuralSurfaceMember, "Edge", false},
      {IfcType::IfcStructuralSurfaceMemberVarying, "Face", true},
      {IfcType::IfcStructuralCurveMember, "Edge", true},
      {IfcType::IfcStructuralCurveMember, "Face", false},
      {IfcType::IfcStructuralCurveMemberVarying, "Undefined", true},
      {IfcType::IfcWall, "Face", false},
      {IfcType::IfcStructuralPointConnection, "Undefined", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(c.type, c.label), c.accepted) << c.type.name() << " " << c.label;
}

}  // namespace
}  // namespace korvo::geometry::router::structural
