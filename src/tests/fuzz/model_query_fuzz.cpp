// Fuzz target: the property query index, property rows, the catalogue and attribute strings over
// arbitrary STEP text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "native_model/native_model.hpp"
#include "native_query/query_index.hpp"

// Parses the fuzz bytes as a model, derives its query index and aborts if a member names a set
// outside that index. The row, catalogue and string queries that follow discard their results, so
// they are there to expose crashes on odd models.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The parity of the input size picks the second argument, so 10 bytes give UINT64_MAX and 11
  // bytes give 0.
  const auto model = ostrel::native_model::NativeModel::from_bytes(text, size % 2 == 0 ? UINT64_MAX : 0);
  const auto index = ostrel::native_query::index_for(*model);
  const std::uint64_t cap = ostrel::native_query::max_reply_bytes(size);
  for (const auto& member : index->members) {
    if (member.set >= index->sets.size()) std::abort();
  }
  (void)ostrel::native_query::property_rows(*index, "", std::nullopt, cap);
  (void)ostrel::native_query::property_rows(*index, "Width", std::string(" a "), cap);
  if (!index->members.empty()) (void)ostrel::native_query::property_rows(*index, index->members[0].name(), std::nullopt, cap);
  (void)ostrel::native_query::property_catalog(*model, cap);
  (void)ostrel::native_query::attribute_strings(*model, {{"IFCWALL", 2, false}, {"IFCPROPERTYSET", 0, true}});
  return 0;
}
