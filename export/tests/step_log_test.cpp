// Real numbers as the edit-log writer and the converters write them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "korvo/exports/step_log.hpp"

namespace korvo::exports {
namespace {

using step_log::format_step_real;

TEST(FormatStepReal, WritesShortestDigitsAsAStepReal) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {0.0, "0."},
      {-0.0, "0."},
      {12.0, "12."},
      {-12.0, "-12."},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1e-6, "0.000001"},       // the smallest magnitude still written plainly
      {1.5e-7, "1.5E-7"},       // below it: exponent form
      {1e-7, "1.E-7"},
      {1e20, "100000000000000000000."},
      {1e21, "1.E+21"},         // from 1e21 on: exponent form
      {-2.5e300, "-2.5E+300"},
      {5e-324, "5.E-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157E+308"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_step_real(c.in), c.out) << c.in;
}

TEST(FormatStepReal, ReadsBackToTheSameNumber) {
  for (const double v : {3.14159, -1e-5, 6.02214076e23, 299792458.0, 1e-300, 0.007}) {
    EXPECT_EQ(std::strtod(format_step_real(v).c_str(), nullptr), v) << v;
  }
}

}  // namespace
}  // namespace korvo::exports
