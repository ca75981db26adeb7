// Fuzz target: the entity store payload of arbitrary STEP text, on both index kinds. The payload
// must be well formed: its sections read back to exactly its length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "native_model/native_model.hpp"
#include "native_store/native_store.hpp"

namespace {

// Turns each input into a store payload twice, once per index threshold, and walks the bytes with
// a cursor that aborts on reading past the end. The walk follows the counts and lengths stored in
// the payload itself and compares no values. It must end exactly on the last byte, so a wrong
// count shows up as an overrun or as bytes left over.
void check(bool ok) {
  if (!ok) std::abort();
}

// Holds a reference, so the payload must outlive the cursor.
struct Cursor {
  const std::vector<std::uint8_t>& b;
  std::size_t at = 0;
  std::uint32_t u32() {
    check(at + 4 <= b.size());
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    at += 4;
    return v;
  }
  void skip(std::size_t n) {
    check(at + n <= b.size());
    at += n;
  }
  void text() { skip(u32()); }
};

void check_payload(const std::vector<std::uint8_t>& p) {
  Cursor c{p};
  c.skip(8);
  const std::uint32_t records = c.u32();
  c.skip(4);
  // A record takes at least 17 + 5 * 4 = 37 bytes, reached when its five texts are empty.
  for (std::uint32_t i = 0; i < records; ++i) {
    c.skip(17);
    for (int t = 0; t < 5; ++t) c.text();
  }
  for (std::uint32_t groups = c.u32(); groups > 0; --groups) {
    c.skip(9);
    c.skip(4 * std::size_t{c.u32()});
  }
  for (std::uint32_t groups = c.u32(); groups > 0; --groups) {
    c.text();
    c.skip(4 * std::size_t{c.u32()});
  }
  c.skip(1);
  for (int tag = 0; tag < 5; ++tag) {
    c.skip(1);
    for (std::uint32_t entries = c.u32(); entries > 0; --entries) {
      c.skip(4);
      c.skip(4 * std::size_t{c.u32()});
    }
  }
  c.text();
  c.skip(8);
  check(c.at == p.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::uint64_t hashed_from : {ostrel::native_model::kHashedIndexFrom, std::uint64_t{0}}) {
    const auto model = ostrel::native_model::NativeModel::from_bytes(text, hashed_from);
    check_payload(ostrel::native_store::store_payload(*model));
  }
  return 0;
}
