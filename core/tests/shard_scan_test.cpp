#include "korvo/core/shard_scan.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace korvo::core {
namespace {

struct Serial {
  std::vector<ChunkEntry> entries;
  std::size_t oversized = 0;
  bool malformed = false;
  std::size_t malformed_count = 0;
};

Serial serial_scan(std::string_view text) {
  Serial out;
  EntityScanner scanner(text);
  while (const auto r = scanner.next_entity()) out.entries.push_back({r->start, r->end, r->id});
  out.oversized = scanner.oversized_starts().size();
  out.malformed = !scanner.malformed_starts().empty();
  out.malformed_count = scanner.malformed_starts().size();
  return out;
}

std::vector<ChunkEntry> flatten(const StitchedScan& s) {
  std::vector<ChunkEntry> out;
  s.for_each([&](const ChunkEntry& e) { out.push_back(e); });
  return out;
}

StitchedScan stitch_ranges(std::string_view text, const std::vector<ShardRange>& ranges) {
  std::vector<ChunkScan> chunks;
  for (const auto& r : ranges) chunks.push_back(scan_chunk(text, r.start, r.end));
  return stitch_chunks(text, std::move(chunks), ranges);
}

void expect_same_as_serial(std::string_view text, const std::vector<ShardRange>& ranges, const std::string& what) {
  const Serial serial = serial_scan(text);
  const StitchedScan stitched = stitch_ranges(text, ranges);
  EXPECT_EQ(flatten(stitched), serial.entries) << what;
  EXPECT_EQ(stitched.size(), serial.entries.size()) << what;
  EXPECT_EQ(stitched.oversized(), serial.oversized) << what;
  EXPECT_EQ(stitched.malformed(), serial.malformed) << what;
  EXPECT_EQ(stitched.malformed_count(), serial.malformed_count) << what;
}

// A DATA section mixing ordinary records with the things that mislead a scanner started mid-file:
// strings holding record-like text, escaped and doubled quotes, comments holding records, records
// with ids above 32 bits, malformed records and repeated ids.
std::string mixed_file(std::uint32_t seed, int records) {
  std::mt19937 rng(seed);
  std::string text = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";
  for (int i = 1; i <= records; ++i) {
    const std::string id = std::to_string(rng() % 4 == 0 ? rng() % 50 + 1 : static_cast<unsigned>(i));
    switch (rng() % 10) {
      case 0:
        text += "#" + id + "=IFCLABEL('x;\n#" + std::to_string(i + 7) + "=IFCWALL(1);\n');\n";
        break;
      case 1:
        text += "#" + id + "=IFCLABEL('s#" + std::to_string(i + 3) + "=X(''',$);\n";
        break;
      case 2:
        text += "#" + id + "=IFCLABEL('a\\S\\'b;#9=Y(2);',$);\n";
        break;
      case 3:
        text += "/* #" + id + "=IFCWALL(); */\n";
        break;
      case 4:
        text += "#99999999999=IFCWALL(" + id + ");\n";
        break;
      case 5:
        text += "#" + id + "=IFCWALL(1)/;\n";
        break;
      case 6:
        text += "#" + id + "=IFCLABEL('it's');\n";
        break;
      default: {
        text += "#" + id + "=IFCCARTESIANPOINT((";
        const unsigned n = rng() % 40;
        for (unsigned k = 0; k < n; ++k) text += std::to_string(rng() % 1000) + ".5,";
        text += "0.));\n";
        break;
      }
    }
  }
  text += "ENDSEC;\nEND-ISO-10303-21;\n";
  return text;
}

TEST(ShardScan, StitchedEqualsSerialForEveryShardCount) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    const std::string text = mixed_file(seed, 600);
    for (std::size_t n = 1; n <= 24; ++n) {
      expect_same_as_serial(text, shard_ranges(text.size(), n), "seed " + std::to_string(seed) + ", " +
                                                                     std::to_string(n) + " shards");
    }
  }
}

TEST(ShardScan, EveryBorderPositionInSmallFile) {
  // Two shards with the border at every byte: straddling records, borders inside strings, comments,
  // ids and keywords.
  const std::string text = mixed_file(7, 40);
  std::size_t rescanned = 0;
  for (std::uint64_t cut = 1; cut < text.size(); ++cut) {
    const std::vector<ShardRange> ranges{{0, cut}, {cut, text.size()}};
    expect_same_as_serial(text, ranges, "cut " + std::to_string(cut));
    rescanned += stitch_ranges(text, ranges).rescans();
  }
  EXPECT_GT(rescanned, 0U);  // some borders do mislead the second scanner
}

TEST(ShardScan, MisalignedShardIsRescanned) {
  // From inside the first record's string, "X(''" reads as a string that only a later quote breaks,
  // so a scanner started there skips #3 and #4: the second shard cannot be trusted.
  const std::string text = "DATA;\n#1=L('s#2=X(''',$);\n#3=Y(1);\n#4=Z('t');\n#5=W(2);\n";
  const std::uint64_t cut = text.find("#2");
  const std::vector<ShardRange> ranges{{0, cut}, {cut, text.size()}};
  const StitchedScan stitched = stitch_ranges(text, ranges);
  EXPECT_EQ(stitched.rescans(), 1U);
  std::vector<std::uint32_t> ids;
  stitched.for_each([&](const ChunkEntry& e) { ids.push_back(e.id); });
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3, 4, 5}));
  expect_same_as_serial(text, ranges, "misaligned");

  // A border inside a string that holds a whole record: the phantom is dropped without a rescan.
  const std::string phantom = "DATA;\n#1=L('a;\n#9=IFCWALL(1);\n');\n#2=M(1);\n";
  const std::uint64_t inside = phantom.find("#9");
  const StitchedScan s2 = stitch_ranges(phantom, {{0, inside}, {inside, phantom.size()}});
  std::vector<std::uint32_t> ids2;
  s2.for_each([&](const ChunkEntry& e) { ids2.push_back(e.id); });
  EXPECT_EQ(ids2, (std::vector<std::uint32_t>{1, 2}));
}

TEST(ShardScan, RecordsEndingInFirstShardStopStitching) {
  // Everything after the records is a long comment: shard 0 runs out, the later shards are never read.
  std::string text = "DATA;\n#1=A(1);\n#2=B(2);\n/*";
  text.append(4000, ' ');
  text += "#3=C(3); */\n";
  expect_same_as_serial(text, shard_ranges(text.size(), 4), "trailing comment");
  // A string running to the end of the file: the scan ends there with the malformed flag.
  std::string open = "DATA;\n#1=A(1);\n#2=B('";
  open.append(3000, 'x');
  open += ";#3=C(3);\n";
  expect_same_as_serial(open, shard_ranges(open.size(), 5), "unterminated string");
}

TEST(ShardScan, ChunkScanReportsBoundaryAndClasses) {
  const std::string text = "DATA;\n#1=A(1);\n#99999999999=B(2);\n#3=C(3)/;\n#4=DD(4);\n";
  const std::uint64_t d = text.find("#4");
  const ChunkScan first = scan_chunk(text, 0, d, [](const ScannedRecord& r) {
    return static_cast<std::uint8_t>(r.keyword.size());
  });
  EXPECT_TRUE(first.reached_end);
  EXPECT_EQ(first.boundary, d);
  ASSERT_EQ(first.entries.size(), 1U);
  EXPECT_EQ(first.entries[0].id, 1U);
  ASSERT_TRUE(first.classes.has_value());
  EXPECT_EQ(*first.classes, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(first.oversized, (std::vector<std::uint64_t>{text.find("#999")}));
  EXPECT_EQ(first.malformed, (std::vector<std::uint64_t>{text.find("#3")}));

  const ChunkScan rest = scan_chunk(text, d, text.size());
  EXPECT_FALSE(rest.reached_end);
  EXPECT_FALSE(rest.classes.has_value());
  ASSERT_EQ(rest.entries.size(), 1U);
  EXPECT_EQ(rest.entries[0], (ChunkEntry{d, text.size() - 1, 4}));
  // A start past the end is clamped: nothing found.
  EXPECT_TRUE(scan_chunk(text, text.size() + 10, text.size() + 20).entries.empty());
}

TEST(ShardScan, ShardCountAndRanges) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    std::uint64_t length;
    std::size_t threads;
    std::size_t shards;
  };
  const Case cases[] = {
      {8 * MiB - 1, 8, 1},  // below the serial bound whatever the thread count
      {8 * MiB, 1, 1},      // one thread
      {8 * MiB, 0, 1},      // no pool counts as one thread
      {8 * MiB, 8, 4},      // at least 2 MiB per shard
      {16 * MiB, 8, 8},
      {16 * MiB, 2, 2},
      {16 * MiB + 1, 64, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(shard_count(c.length, c.threads), c.shards) << c.length << " " << c.threads;

  const auto r = shard_ranges(10, 3);
  EXPECT_EQ(r, (std::vector<ShardRange>{{0, 3}, {3, 6}, {6, 10}}));
  const auto big = shard_ranges(16 * MiB, 8);
  ASSERT_EQ(big.size(), 8U);
  for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(big[k].end - big[k].start, 2 * MiB);
  EXPECT_EQ(shard_ranges(0, 0), (std::vector<ShardRange>{{0, 0}}));
}

// The columns of a store, whichever its form, as (id, start, end) rows for the ids 0 .. max_id.
std::vector<ChunkEntry> rows_of(const EntityIndexStore& store, std::uint32_t max_id) {
  std::vector<ChunkEntry> rows;
  for (std::uint32_t id = 0; id <= max_id; ++id) {
    if (const auto span = store.lookup(id)) rows.push_back({span->start, span->end, id});
  }
  return rows;
}

TEST(ShardScan, ShardedIndexEqualsTheSerialIndex) {
  const ParallelFor on_threads = [](std::size_t count, const std::function<void(std::size_t)>& task) {
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < count; ++k) threads.emplace_back([&task, k] { task(k); });
    for (auto& t : threads) t.join();
  };
  // Dense ascending ids; repeated and scattered ids (columnar); ids out of order but dense (the
  // dense form of the sorted columns); and the damaged mixed file.
  std::string ascending = "DATA;\n";
  for (int i = 1; i <= 3000; ++i) ascending += "#" + std::to_string(i) + "=IFCWALL('w" + std::to_string(i) + "',$);\n";
  std::string shuffled = "DATA;\n";
  for (int i = 1; i <= 3000; ++i) shuffled += "#" + std::to_string((i * 7919) % 3001) + "=IFCWALL($);\n";
  const std::string files[] = {ascending, shuffled, mixed_file(5, 2000), mixed_file(6, 300)};
  for (const std::string& text : files) {
    const auto columnar = ColumnarEntityIndex::from_scan(text);
    ASSERT_TRUE(columnar);
    const auto dense = DenseEntityIndex::try_from_columns(columnar->ids(), columnar->starts(), columnar->lengths());
    const std::uint32_t max_id = columnar->ids().empty() ? 0 : columnar->ids().back();
    const Serial serial = serial_scan(text);
    for (const std::size_t n : {1, 2, 5, 13}) {
      for (const auto form : {ShardedIndexForm::Columnar, ShardedIndexForm::DenseWhenSmaller}) {
        const ShardedIndex sharded = sharded_entity_index(text, n, n % 2 == 0 ? ParallelFor{} : on_threads, form);
        ASSERT_TRUE(sharded.index);
        EXPECT_EQ(sharded.records, serial.entries.size());
        EXPECT_EQ(sharded.index_records, columnar->size());
        EXPECT_EQ(sharded.oversized, serial.oversized);
        EXPECT_EQ(sharded.malformed, serial.malformed_count);
        const bool want_dense = form == ShardedIndexForm::DenseWhenSmaller && dense.has_value();
        ASSERT_EQ(sharded.index->kind(),
                  want_dense ? EntityIndexStore::Kind::Dense : EntityIndexStore::Kind::Columnar);
        EXPECT_EQ(sharded.index->memory_bytes(), want_dense ? dense->memory_bytes() : columnar->memory_bytes());
        if (!want_dense) {
          const auto& got = *std::get<std::shared_ptr<const ColumnarEntityIndex>>(sharded.index->variant());
          EXPECT_EQ(got.ids(), columnar->ids());
          EXPECT_EQ(got.starts(), columnar->starts());
          EXPECT_EQ(got.lengths(), columnar->lengths());
        } else {
          EXPECT_EQ(rows_of(*sharded.index, max_id + 1),
                    rows_of(EntityIndexStore(std::make_shared<const DenseEntityIndex>(*dense)), max_id + 1));
        }
      }
    }
  }
}

TEST(ShardScan, ShardedScanOnThreads) {
  const std::string text = mixed_file(11, 3000);
  const ParallelFor on_threads = [](std::size_t count, const std::function<void(std::size_t)>& task) {
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < count; ++k) threads.emplace_back([&task, k] { task(k); });
    for (auto& t : threads) t.join();
  };
  const Serial serial = serial_scan(text);
  for (const std::size_t n : {1, 3, 8}) {
    const StitchedScan s = sharded_scan(text, n, on_threads);
    EXPECT_EQ(flatten(s), serial.entries) << n;
    EXPECT_EQ(s.oversized(), serial.oversized);
    EXPECT_EQ(s.malformed(), serial.malformed);
  }
  // Without a parallel-for the shards run one after another, with the same result.
  EXPECT_EQ(flatten(sharded_scan(text, 5, {})), serial.entries);
}

// Shards write their entries into blocks of a shared room sized for a record every 24 bytes, and
// into blocks of the heap once records come denser than that: with blocks of every size, shards
// whose entries cross many blocks, and records so short that the room runs out, the stitched scan
// is still the serial one.
TEST(ShardScan, ShardedScanInBlocksEqualsSerial) {
  std::string dense = "DATA;\n";
  for (int i = 1; i <= 20000; ++i) dense += "#" + std::to_string(i) + "=A();\n";
  dense += "ENDSEC;\n";
  const ParallelFor on_threads = [](std::size_t count, const std::function<void(std::size_t)>& task) {
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < count; ++k) threads.emplace_back([&task, k] { task(k); });
    for (auto& t : threads) t.join();
  };
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {{"mixed", mixed_file(12, 4000)}, {"dense", dense}, {"empty", "DATA;\nENDSEC;\n"}};
  for (const Case& c : cases) {
    const Serial serial = serial_scan(c.text);
    for (const std::size_t block : {1, 2, 7, 100, 5000}) {
      for (const std::size_t shards : {1, 2, 5, 16}) {
        for (const bool threaded : {false, true}) {
          const StitchedScan s = sharded_scan(c.text, shards, threaded ? on_threads : ParallelFor{}, block);
          const std::string where = std::string(c.what) + ", blocks of " + std::to_string(block) + ", " +
                                    std::to_string(shards) + " shards" + (threaded ? " on threads" : "");
          EXPECT_EQ(flatten(s), serial.entries) << where;
          EXPECT_EQ(s.size(), serial.entries.size()) << where;
          EXPECT_EQ(s.oversized(), serial.oversized) << where;
          EXPECT_EQ(s.malformed_count(), serial.malformed_count) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvo::core
