/*
 * Turns resource dimensions, refusal reasons and program stops into text; a stop's message
 * contains the failure's debug text, which is built from the two enum names.
 */
#include "korvo/core/resource_stop.hpp"

#include <fmt/format.h>

namespace korvo::core {

std::string_view to_string(Dimension d) noexcept {
  switch (d) {
    case Dimension::Work:
      return "Work";
    case Dimension::CopyBytes:
      return "CopyBytes";
    case Dimension::OutputBytes:
      return "OutputBytes";
    case Dimension::Occurrences:
      return "Occurrences";
    case Dimension::LiveBytes:
      return "LiveBytes";
    case Dimension::Representation:
      return "Representation";
    case Dimension::Coverage:
      return "Coverage";
  }
  // Reached only by a value outside the cases above.
  return "Work";
}

std::string_view to_string(RefusalReason r) noexcept {
  switch (r) {
    case RefusalReason::Limit:
      return "Limit";
    case RefusalReason::Overflow:
      return "Overflow";
    case RefusalReason::Allocation:
      return "Allocation";
    case RefusalReason::UnsupportedCoverage:
      return "UnsupportedCoverage";
  }
  return "Limit";
}

std::string ResourceFailure::debug() const {
  // Doubled braces print as single ones.
  return fmt::format("ResourceFailure {{ dimension: {}, requested: {}, remaining: {}, reason: {} }}",
                     to_string(dimension), requested, remaining, to_string(reason));
}

// Without a stored failure the stop is a plain cancellation; otherwise the message carries the
// requested and remaining amounts.
std::string ProgramStop::message() const {
  if (!failure_) return "execution cancelled";
  return "resource admission refused: " + failure_->debug();
}

}  // namespace korvo::core
