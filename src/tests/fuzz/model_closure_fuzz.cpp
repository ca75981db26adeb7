// Fuzz target: entity text and the reference closure over arbitrary STEP text, from the first
// records' ids and a few fixed ones, with and without geometry.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "korvo/core/entity_scanner.hpp"
#include "native_model/native_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto model = ostrel::native_model::NativeModel::from_bytes(text);
  std::vector<std::uint32_t> roots = {0, 1, 2, UINT32_MAX};
  korvo::core::EntityScanner scanner(model->bytes());
  for (int i = 0; i < 4; ++i) {
    const auto record = scanner.next_entity();
    if (!record) break;
    roots.push_back(record->id);
  }
  for (const bool geometry : {false, true}) {
    const auto ids = ostrel::native_model::closure_ids(*model, roots, geometry, 1 << 16);
    const auto payload = ostrel::native_model::entity_text_payload(*model, ids);
    if (payload.size() < 4) std::abort();
  }
  return 0;
}
