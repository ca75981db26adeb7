// Every reference of a record line at once.
#pragma once

#include <string_view>
#include <vector>

#include "korvo/exports/step.hpp"

namespace korvo::exports::step_text {

// The references of the text in order, as ref_spans gives them, into `out` (cleared first): one call
// for a whole line rather than one a reference.
void ref_spans_into(std::string_view text, std::vector<RefSpan>& out);

}  // namespace korvo::exports::step_text
