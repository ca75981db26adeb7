#include <gtest/gtest.h>

#include <string>

#include "korvo/core/keyword_bytes.hpp"
#include "parser/byte_search.hpp"

// The scanner reads a keyword with a vectorised search over whole 16-byte blocks and then the shared
// table byte by byte. The two must agree on every byte: a search that ran past a byte the table stops
// at would end a long keyword elsewhere than a short one (and than the export's walk, which reads the
// table alone).
TEST(KeywordBytes, VectorisedRunStopsWhereTheTableDoes) {
  for (int b = 0; b < 256; ++b) {
    const bool runs_on = korvo::core::kPlainRunByte[static_cast<std::size_t>(b)];
    for (const std::size_t at : {0u, 5u, 15u, 16u, 31u}) {
      std::string block(40, 'A');
      block[at] = static_cast<char>(b);
      const std::size_t expected = runs_on ? 32 : at;  // 32: no whole block is left after two
      const std::size_t fast = korvo::core::bytes::plain_run(block, 0);
#if defined(__SSE2__)
      EXPECT_EQ(fast, expected) << "byte " << b << " at " << at;
#else
      EXPECT_LE(fast, expected) << "byte " << b << " at " << at;
#endif
    }
  }
}
