// The records of a whole file picked by a cheap test, visited in file order: the scan and the test
// run on the pool, a shard of the file per task, and only the records picked reach the visitor, on
// the calling thread. The records are those of one serial EntityScanner walk, repeated ids and all.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/exports/step.hpp"

namespace korvo::exports::schema {

// `wants` may be called by several threads at once and must only read; `visit` gets the records it
// picked in file order.
void each_wanted_record(std::string_view bytes, const std::function<bool(const core::ScannedRecord&)>& wants,
                        const std::function<void(const core::ScannedRecord&)>& visit);

// The same for the records of an index of the file (ids and spans in file order, as a scan found
// them): each is read where the index says, without walking the bytes between records. False, with
// nothing visited, when a record is not where the index says (the caller then walks the file).
[[nodiscard]] bool each_indexed_record(std::string_view bytes, std::span<const std::uint32_t> ids,
                                       std::span<const step_index::Span> spans,
                                       const std::function<bool(const core::ScannedRecord&)>& wants,
                                       const std::function<void(const core::ScannedRecord&)>& visit);

}  // namespace korvo::exports::schema
