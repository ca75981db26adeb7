/*
 * Checks that geometry errors report the right kind and text, and that a stop or core error put
 * into one can be read back unchanged. The first test runs a table of errors through kind(),
 * message() and the stream operator, where the last two must give identical text. The second reads
 * wrapped values back through stop() and get_if.
 */
#include "korvo/geometry/error.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using korvo::geometry::Error;
using korvo::geometry::ErrorKind;
namespace core = korvo::core;

TEST(GeometryError, PrintsEachVariantWithItsPrefix) {
  const core::ProgramStop refused = core::ProgramStop::refused(
      core::ResourceFailure{core::Dimension::CopyBytes, 4096, 0, core::RefusalReason::Limit});
  struct Case {
    Error error;
    ErrorKind kind;
    std::string text;
  };
  // A detail string follows its prefix untouched: " depth 0 " keeps its blanks, so two spaces
  // follow the colon, and an empty detail leaves the prefix with its trailing space. Stops get no
  // prefix.
  const Case cases[] = {
      {Error(core::ProgramStop::cancelled()), ErrorKind::ResourceStop, "execution cancelled"},
      {Error(refused), ErrorKind::ResourceStop, refused.message()},
      {Error::triangulation_failed("ring"), ErrorKind::TriangulationFailed, "Triangulation failed: ring"},
      {Error::invalid_profile("no curve"), ErrorKind::InvalidProfile, "Invalid profile: no curve"},
      {Error::invalid_extrusion(" depth 0 "), ErrorKind::InvalidExtrusion, "Invalid extrusion parameters:  depth 0 "},
      {Error::empty_mesh("x"), ErrorKind::EmptyMesh, "Empty mesh: x"},
      {Error::geometry(""), ErrorKind::Geometry, "Geometry processing error: "},
      {Error(core::Error(core::Error::InvalidEntityRef{42})), ErrorKind::Core,
       "Core parser error: " + core::Error(core::Error::InvalidEntityRef{42}).message()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
    std::ostringstream os;
    os << c.error;
    EXPECT_EQ(os.str(), c.text);
  }
  // The table compares this stop with its own message(), so only this line pins the wording. rfind
  // from position 0 matches only at the start.
  EXPECT_EQ(refused.message().rfind("resource admission refused: ", 0), 0u);
}

TEST(GeometryError, StopAndCoreErrorAreCarriedUnchanged) {
  // Copy-initialisation, here and for the core error below, compiles only while these constructors
  // stay implicit.
  const Error stop = core::ProgramStop::cancelled();
  ASSERT_TRUE(stop.is_stop());
  EXPECT_EQ(*stop.stop(), core::ProgramStop::cancelled());
  const core::Error ce = core::Error::parse(13, "bad");
  const Error wrapped = ce;
  ASSERT_NE(wrapped.get_if<Error::Core>(), nullptr);
  EXPECT_EQ(wrapped.get_if<Error::Core>()->error, ce);
  EXPECT_EQ(wrapped.stop(), nullptr);
  korvo::geometry::Result<int> r = std::unexpected(Error::geometry("no"));
  EXPECT_FALSE(r.has_value());
}

}  // namespace
