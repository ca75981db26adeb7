// The records of a whole file picked by a cheap test, visited in file order: the scan and the test
// run on the pool, a shard of the file per task, and only the records picked reach the visitor, on
// the calling thread. The records are those of one serial EntityScanner walk, repeated ids and all.
#pragma once

#include <functional>
#include <string_view>

#include "korvo/core/entity_scanner.hpp"

namespace korvo::exports::schema {

// `wants` may be called by several threads at once and must only read; `visit` gets the records it
// picked in file order.
void each_wanted_record(std::string_view bytes, const std::function<bool(const core::ScannedRecord&)>& wants,
                        const std::function<void(const core::ScannedRecord&)>& visit);

}  // namespace korvo::exports::schema
