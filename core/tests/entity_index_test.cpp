/*
 * Pins down the contract of the id-to-byte-span indexes and of the hash containers used for entity
 * ids. The index tests build from scanned text, from ready columns or from a map, then query with
 * lookup() and compare half-open spans. One rule runs through them: when an id occurs more than
 * once, the last occurrence in input order decides its span. The container tests use the extreme
 * ids 0 and 4294967295 as ordinary keys, and id sets picked to collide under a weaker hash. The
 * larger cases build a plain reference result beside the tested object and compare the two entry
 * by entry.
 */
#include "korvo/core/entity_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "korvo/core/id_hash.hpp"

namespace korvo::core {
namespace {

TEST(ColumnarIndex, FromScanLastDuplicateWins) {
  std::string text = "DATA;\n#5=A();\n#0=B();\n";
  // Offset of the second #5 record, taken before it is appended: 6 + 8 + 8 = 22. The record is 8
  // bytes long up to and including its semicolon, so the winning span is {22, 30} and leaves out
  // the newline.
  const std::size_t second = text.size();
  text += "#5=C(1);\n";
  auto index = ColumnarEntityIndex::from_scan(text);
  ASSERT_TRUE(index);
  // Ids come out ascending although #5 precedes #0 in the text, and the repeated id is listed
  // once.
  EXPECT_EQ(index->ids(), (std::vector<std::uint32_t>{0, 5}));
  EXPECT_EQ(index->lookup(5), (ByteSpan{second, second + 8}));
  EXPECT_TRUE(index->lookup(0));
  // 1 and 4 fall in the gap between the stored ids, 6 lies just past the largest and 100 far
  // beyond it.
  for (std::uint32_t missing : {1u, 4u, 6u, 100u}) EXPECT_FALSE(index->lookup(missing)) << missing;
  // A text without records is a successful scan with an empty index, not an error.
  EXPECT_TRUE(ColumnarEntityIndex::from_scan("no records")->ids().empty());
}

TEST(ColumnarIndex, ColumnsSortMergeOrAdopt) {
  // Id 2 has the rows 20+2 and 30+3. The later one survives, which gives the span {30, 33} below.
  auto merged = ColumnarEntityIndex::from_owned_columns({1, 2, 2, 5}, {10, 20, 30, 50}, {1, 2, 3, 5});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->ids(), (std::vector<std::uint32_t>{1, 2, 5}));
  EXPECT_EQ(merged->lookup(2), (ByteSpan{30, 33}));
  std::vector<std::uint32_t> ids{1, 2, 5};
  // Taken before the move: a moved vector keeps its buffer, so an equal pointer afterwards shows
  // that columns already sorted and free of repeats are adopted without a copy.
  const auto* data = ids.data();
  auto adopted = ColumnarEntityIndex::from_owned_columns(std::move(ids), {1, 2, 3}, {1, 1, 1});
  EXPECT_EQ(adopted->ids().data(), data);
  // Id 9 stands in rows 0 and 2. Sorting by id must keep the input order of equal ids, or row 0
  // could win; row 2 gives 91 + 2 = 93.
  auto unsorted = ColumnarEntityIndex::from_unsorted({9, 3, 9, 1}, {90, 30, 91, 10}, {1, 1, 2, 1});
  EXPECT_EQ(unsorted.ids(), (std::vector<std::uint32_t>{1, 3, 9}));
  EXPECT_EQ(unsorted.lookup(9), (ByteSpan{91, 93}));
  const std::uint32_t a[] = {1, 2, 3};
  const std::uint32_t b[] = {1, 2};
  // Passing the three-element array for both ids and lengths leaves starts as the only odd column
  // out, and the error text has to report all three counts.
  const auto mismatch = ColumnarEntityIndex::from_columns(a, b, a);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().debug(), "ColumnLengthMismatch { ids: 3, starts: 2, lengths: 3 }");
}

// Unsorted rows with repeated ids (the later row wins even where its start is smaller) and the
// extreme ids, checked against a plain map; large enough that the sort columns span several 2 MiB blocks.
TEST(ColumnarIndex, UnsortedColumnsMatchAPlainMap) {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> lengths;
  std::map<std::uint32_t, ByteSpan> expected;
  std::uint64_t state = 12345;
  // 600000 rows draw from at most 250001 different ids, so repeats are certain.
  for (std::uint32_t row = 0; row < 600000; ++row) {
    // A fixed seed and unsigned arithmetic that wraps at 2^64 give the same rows on each run, so a
    // failure can be reproduced. The shift by 40 keeps the upper 24 bits.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::uint32_t id = static_cast<std::uint32_t>(state >> 40) % 250000;
    // Twelve rows are overridden: 0, 100000, 200000 and so on get id 0, while 50000, 150000 and so
    // on get the largest id.
    if (row % 50000 == 0) id = row % 100000 == 0 ? 0u : 4294967295u;
    const auto start = static_cast<std::uint32_t>(4000000000u - row);
    // Rows divisible by 97 have length 0. Such a row still counts as present, with an empty span,
    // and must not be mistaken for a missing id.
    const auto length = static_cast<std::uint32_t>(row % 97);
    ids.push_back(id);
    starts.push_back(start);
    lengths.push_back(length);
    // Assignment overwrites the earlier row, which gives the map the same last-row rule as the
    // index.
    expected[id] = ByteSpan{start, std::uint64_t{start} + length};
  }
  const auto index = ColumnarEntityIndex::from_unsorted(std::move(ids), std::move(starts), std::move(lengths));
  ASSERT_EQ(index.size(), expected.size());
  // Three 32-bit columns make 12 bytes a row. The count is that of the distinct ids, so rows
  // dropped as repeats may not leave memory behind.
  EXPECT_EQ(index.memory_bytes(), 12 * expected.size());
  std::size_t row = 0;
  for (const auto& [id, span] : expected) {
    // std::map iterates in ascending key order, so its n-th key must be the n-th entry of the id
    // column.
    ASSERT_EQ(index.ids()[row], id);
    ASSERT_EQ(index.lookup(id), span) << id;
    ++row;
  }
  // Generated ids end at 249999 and the only larger one is 4294967295, so 250001 is absent for
  // certain.
  EXPECT_FALSE(index.lookup(250001));
}

// A scan whose columns are over-reserved (one row per 50 bytes) still ends with 12 bytes a row.
TEST(ColumnarIndex, FromScanFitsItsColumns) {
  std::string text = "DATA;\n";
  for (std::uint32_t id = 1; id <= 200000; ++id) text += "#" + std::to_string(id) + "=IFCDIRECTION((0.,0.,1.));\n";
  const auto index = ColumnarEntityIndex::from_scan(text);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 200000u);
  EXPECT_EQ(index->memory_bytes(), 12u * 200000u);
  const std::string last = "#200000=IFCDIRECTION((0.,0.,1.));";
  // The text ends with a newline after the last record. The span therefore ends at size - 1 and
  // starts 33 bytes, the length of that record, before it.
  EXPECT_EQ(index->lookup(200000), (ByteSpan{text.size() - last.size() - 1, text.size() - 1}));
}

TEST(DenseIndex, ChosenOnlyWhenNotLarger) {
  const std::uint32_t starts[] = {0, 10, 20};
  const std::uint32_t lengths[] = {5, 5, 5};
  const std::uint32_t dense_ids[] = {0, 1, 2};
  const std::uint32_t sparse_ids[] = {1, 2, 3};
  const std::uint32_t dup_ids[] = {1, 1};
  // The same three rows are accepted with ids 0 to 2 and refused with ids 1 to 3, so the ids
  // themselves decide and not only the number of rows.
  EXPECT_TRUE(DenseEntityIndex::try_from_columns(dense_ids, starts, lengths));
  EXPECT_FALSE(DenseEntityIndex::try_from_columns(sparse_ids, starts, lengths));
  // The other columns are cut to two rows to match dup_ids. Without that, unequal lengths could
  // cause the refusal instead of the repeated id.
  EXPECT_FALSE(DenseEntityIndex::try_from_columns(dup_ids, std::span(starts, 2), std::span(lengths, 2)));
  EXPECT_FALSE(DenseEntityIndex::try_from_columns({}, {}, {}));

  // Ids 0..14 without 7: dense, and 7 reads absent although its entries are 0.
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> st;
  std::vector<std::uint32_t> ln;
  for (std::uint32_t i = 0; i < 15; ++i) {
    if (i == 7) continue;
    ids.push_back(i);
    st.push_back(i * 10);
    ln.push_back(3);
  }
  auto dense = DenseEntityIndex::try_from_columns(ids, st, ln);
  ASSERT_TRUE(dense);
  EXPECT_EQ(dense->lookup(0), (ByteSpan{0, 3}));
  EXPECT_EQ(dense->lookup(14), (ByteSpan{140, 143}));
  EXPECT_FALSE(dense->lookup(7));
  // 15 is the first id past the end. UINT32_MAX guards the bound check against wrapping: id + 1 in
  // 32 bits would be 0 and look in range.
  EXPECT_FALSE(dense->lookup(15));
  EXPECT_FALSE(dense->lookup(UINT32_MAX));
}

TEST(EntityIndexStore, LookupThroughEveryForm) {
  HashEntityIndex map;
  // The smallest and the largest id are both stored, so neither value can double as a marker for
  // an empty slot.
  map.insert_or_assign(0, {1, 2});
  map.insert_or_assign(UINT32_MAX, {3, 4});
  const EntityIndexStore hash(std::make_shared<const HashEntityIndex>(std::move(map)));
  EXPECT_EQ(hash.kind(), EntityIndexStore::Kind::Hash);
  EXPECT_EQ(hash.lookup(0), (ByteSpan{1, 2}));
  EXPECT_EQ(hash.lookup(UINT32_MAX), (ByteSpan{3, 4}));
  EXPECT_FALSE(hash.lookup(1));
  // A map that never received an entry must answer absent, even for id 0.
  const EntityIndexStore empty(std::make_shared<const HashEntityIndex>());
  EXPECT_FALSE(empty.lookup(0));
}

TEST(IdMap, GrowsAndKeepsEveryKey) {
  IdMap<std::uint64_t> map;
  // Keys 0, 3, ..., 99999 make 33334 entries; the largest id adds one more.
  for (std::uint32_t i = 0; i < 100000; i += 3) map.insert_or_assign(i, i * 2ULL);
  map.insert_or_assign(UINT32_MAX, 7);
  EXPECT_EQ(map.size(), 33334u + 1);
  // Walks the absent ids as well: 1 and 2 lie between stored keys and must not return a
  // neighbour's value.
  for (std::uint32_t i = 0; i < 100000; ++i) {
    const auto* v = map.find(i);
    if (i % 3 == 0) {
      ASSERT_TRUE(v) << i;
      EXPECT_EQ(*v, i * 2ULL);
    } else {
      EXPECT_FALSE(v) << i;
    }
  }
  // Inserting an existing key replaces its value, here 6 by 1, and leaves the other keys alone.
  map.insert_or_assign(3, 1);
  EXPECT_EQ(*map.find(3), 1u);
  EXPECT_EQ(*map.find(UINT32_MAX), 7u);
  IdMap<std::uint64_t> copy = map;
  EXPECT_EQ(copy.size(), map.size());
  std::size_t visited = 0;
  copy.for_each([&](std::uint32_t, std::uint64_t) { ++visited; });
  EXPECT_EQ(visited, map.size());
}

// Ids whose fixed-hash home slots all lie in the first 1024 of a table of up to 2^20 slots: with
// homes chosen by that hash alone they form one run that every insert and lookup walks (hours of work
// at this count). The seeded hash spreads them like any other ids.
TEST(IdMap, ChosenIdsAreIndexedLikeAnyOthers) {
  std::vector<std::uint32_t> chosen;
  for (std::uint32_t id = 0; chosen.size() < 400000; ++id) {
    // The mask covers bits 10 to 19. With those clear, the low 20 bits of the hash are below 1024.
    // Roughly one id in 1024 passes, so the loop tries about 400 million ids to collect 400000.
    if ((fx_hash_u32(id) & 0xFFC00) == 0) chosen.push_back(id);
  }
  IdMap<std::uint64_t> map;
  for (const std::uint32_t id : chosen) map.insert_or_assign(id, id * 3ULL);
  ASSERT_EQ(map.size(), chosen.size());
  for (const std::uint32_t id : chosen) {
    const auto* v = map.find(id);
    ASSERT_TRUE(v) << id;
    EXPECT_EQ(*v, id * 3ULL);
  }
  // The ids were collected in ascending order, so the one after the last cannot be among them.
  EXPECT_FALSE(map.contains(chosen.back() + 1));
  // The visit is in ascending id order whatever the table's layout.
  std::vector<std::uint32_t> visited;
  map.for_each([&](std::uint32_t id, std::uint64_t) { visited.push_back(id); });
  EXPECT_EQ(visited, chosen);
}

TEST(IdMap, VisitsInAscendingIdOrder) {
  IdMap<int> map;
  // 4000000000 and UINT32_MAX do not fit a signed 32-bit integer; an order based on signed
  // comparison would put them first.
  for (const std::uint32_t id : {900u, 5u, UINT32_MAX, 0u, 77u, 4000000000u}) map.insert_or_assign(id, 1);
  std::vector<std::uint32_t> visited;
  map.for_each([&](std::uint32_t id, int) { visited.push_back(id); });
  EXPECT_EQ(visited, (std::vector<std::uint32_t>{0, 5, 77, 900, 4000000000u, UINT32_MAX}));
}

// Ids that are all multiples of a table's bucket count share one bucket under the standard library's
// identity hash, so that every lookup walks all of them; the seeded hash spreads them like any ids.
TEST(IdHashSet, SpreadsIdsThatShareOneBucketUnderTheIdentityHash) {
  constexpr std::uint32_t kCount = 20000;
  IdHashSet ordinary;
  for (std::uint32_t k = 0; k < kCount; ++k) ordinary.insert(k);
  // Read after the inserts, since the set grows as it fills. The second set receives the same
  // number of ids, and the assertion on its bucket count confirms that the multiples were built
  // for the right table size.
  const std::size_t buckets = ordinary.bucket_count();
  IdHashSet chosen;
  // Starts at 1 and stays distinct only while the product fits 32 bits, which holds up to 214748
  // buckets.
  for (std::uint32_t k = 1; k <= kCount; ++k) chosen.insert(static_cast<std::uint32_t>(k * buckets));
  ASSERT_EQ(chosen.size(), kCount);
  ASSERT_EQ(chosen.bucket_count(), buckets);
  std::size_t longest = 0;
  for (std::size_t b = 0; b < buckets; ++b) longest = std::max(longest, chosen.bucket_size(b));
  // Under the identity hash one bucket would hold all 20000 ids. The limit of 32 leaves room for
  // the uneven fill of a good hash.
  EXPECT_LE(longest, 32u);
  for (std::uint32_t k = 1; k <= kCount; ++k) ASSERT_TRUE(chosen.contains(static_cast<std::uint32_t>(k * buckets)));
  EXPECT_FALSE(chosen.contains(static_cast<std::uint32_t>(buckets + 1)));
}

TEST(IdMap, RunsInsertedSideBySideEqualOneByOne) {
  // Dense and scattered ids, every seventh one repeated later with another value, the largest id
  // among them: the later value wins everywhere, as in order.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> runs(5);
  std::uint64_t value = 0;
  for (std::uint32_t i = 0; i < 60000; ++i) {
    // The product wraps at 2^32, so i = 3 becomes 3668339987. The multiplier is odd, which keeps
    // the products of different i distinct.
    const std::uint32_t id = i % 3 == 0 ? i * 2654435761u : i;
    // Order here means run first, then position within the run. The values only label the entries:
    // a larger value in an earlier run loses to a smaller one in a later run.
    runs[i % 5 == 0 ? i % 4 : 4].emplace_back(id, ++value);
    // The repeat goes to the last run, behind the first copy wherever that landed, so the repeat
    // has to win.
    if (i % 7 == 0) runs[4].emplace_back(id, ++value);
    // Multiples of 10000 are also multiples of 4, so all six entries for the largest id land in
    // run 0 and test repeats inside one run.
    if (i % 10000 == 0) runs[i % 4].emplace_back(0xFFFFFFFFu, ++value);
  }
  std::vector<std::span<const std::pair<std::uint32_t, std::uint64_t>>> spans(runs.begin(), runs.end());
  const auto key_value = [](const std::pair<std::uint32_t, std::uint64_t>& e) { return e; };
  IdMap<std::uint64_t> expected;
  // The runs contain id 5 too: i = 5 puts it into run 1 with value 8, so the value 1 set
  // beforehand has to be replaced.
  expected.insert_or_assign(5, 1);
  for (const auto& run : runs) {
    for (const auto& [k, v] : run) expected.insert_or_assign(k, v);
  }
  const auto listed = [](const IdMap<std::uint64_t>& map) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
    map.for_each([&](std::uint32_t k, std::uint64_t v) { out.emplace_back(k, v); });
    return out;
  };
  const auto in_turn = [](std::size_t n, const std::function<void(std::size_t)>& task) {
    for (std::size_t i = n; i-- > 0;) task(i);  // backwards: no task may rely on another's order
  };
  // One thread per task, all joined before returning, so that no task is still writing when
  // insert_runs goes on.
  const auto threaded = [](std::size_t n, const std::function<void(std::size_t)>& task) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back(task, i);
    for (auto& t : threads) t.join();
  };
  // Covers a single part, a count that is no power of two, and 32 parts for only five runs.
  for (const std::size_t parts : {1u, 2u, 6u, 32u}) {
    IdMap<std::uint64_t> a;
    a.insert_or_assign(5, 1);  // present before: kept unless replaced
    a.insert_runs(std::span<const std::span<const std::pair<std::uint32_t, std::uint64_t>>>(spans), key_value, parts,
                  in_turn);
    IdMap<std::uint64_t> b;
    b.insert_or_assign(5, 1);
    b.insert_runs(std::span<const std::span<const std::pair<std::uint32_t, std::uint64_t>>>(spans), key_value, parts,
                  threaded);
    EXPECT_EQ(listed(a), listed(expected)) << parts;
    EXPECT_EQ(listed(b), listed(expected)) << parts;
    EXPECT_EQ(a.size(), expected.size());
    // The listing shows that the entries exist; find() also has to reach each of them through the
    // slot its hash leads to.
    for (const auto& [k, v] : listed(expected)) ASSERT_EQ(*b.find(k), v);
  }
}

}  // namespace
}  // namespace korvo::core
