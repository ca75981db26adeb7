/*
 * Checks the path from a byte span or a record id to a decoded entity: building the index on
 * demand, checking spans, parsing, caching, strict handling of REALs beyond the double range, and
 * sharing large records between decoders. Decoding by id finds the span through an index, while
 * decode_at is given the span and caches under the id it parses. Several tests share kFile, whose
 * odd records they rely on. Scan reports go to a receiver that ReportCapture installs, so it must
 * exist before the scan starts.
 */
#include "korvo/core/decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "korvo/core/report_sink.hpp"
#include "korvo/core/shared_entities.hpp"

namespace korvo::core {
namespace {

// The tests depend on these details: #3 and #5 hold a REAL beyond the double range, one in a point
// and one in a wall; #6 is broken and makes the index scan report; no record has the id 7.
const std::string kFile =
    "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition'),'2;1');\n"
    "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
    "#1=IFCPROJECT('0YvctVUKr0kugbFTf53O9L',$,'P',$,$,$,$,$,$);\n"
    "#2=IFCCARTESIANPOINT((0.,1.,2.));\n"
    "#3=IFCCARTESIANPOINT((1.0E400,0.,0.));\n"
    "#4=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',$,'W',$,$,$,$,$,$);\n"
    "#5=IFCWALL('x',$,'big',1.0E400,$,$,$,$,$);\n"
    "#6=IFCLABEL(;\n"
    "ENDSEC;\nEND-ISO-10303-21;\n";

// Captures report lines for the life of the object.
struct ReportCapture {
  std::vector<std::string> lines;
  // The receiver keeps a pointer to this object, so it must not be copied or moved while it is
  // installed.
  ReportCapture() {
    report_sink::set_receiver([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~ReportCapture() { report_sink::set_receiver({}); }
};

TEST(EntityDecoder, DecodeByIdCachesAndShares) {
  EntityDecoder decoder(kFile);
  // No index exists until the first decode by id needs one.
  EXPECT_FALSE(decoder.index());
  auto a = decoder.decode_by_id(2);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(decoder.index());
  EXPECT_EQ(a->ifc_type, IfcType::IfcCartesianPoint);
  auto b = decoder.decode_by_id(2);
  ASSERT_TRUE(b);
  // The second call returns the cached entity: both results point to one attribute list, not to
  // equal copies.
  EXPECT_EQ(a->attributes.get(), b->attributes.get());
  EXPECT_EQ(decoder.cached_entity_count(), 1u);
  // Entities outlive the decoder.
  DecodedEntity kept = *a;
  { EntityDecoder other(kFile); kept = *other.decode_by_id(4); }
  EXPECT_EQ(kept.get_string(2), "W");
}

TEST(EntityDecoder, NotFoundLeavesCacheEmptyButBuildsIndex) {
  EntityDecoder decoder(kFile);
  // Installed before the first decode, since that call runs the scan whose report is counted
  // below.
  ReportCapture capture;
  const auto r = decoder.decode_by_id(7);
  ASSERT_FALSE(r);
  // The position is 0 because the id was never found, so there is no place in the text to point
  // to.
  EXPECT_EQ(r.error(), Error::parse(0, "Entity #7 not found"));
  EXPECT_EQ(r.error().message(), "Parse error at position 0: Entity #7 not found");
  EXPECT_TRUE(decoder.index());
  EXPECT_EQ(decoder.cached_entity_count(), 0u);
  // The broken #6 record makes the scan report once; a second miss does not rescan.
  const auto again = decoder.decode_by_id(7);
  EXPECT_FALSE(again);
  EXPECT_EQ(capture.lines.size(), 1u);
}

TEST(EntityDecoder, SpanChecksAndExcerpts) {
  EntityDecoder decoder(kFile);
  const auto len = kFile.size();
  // A span whose start lies behind its end is turned away before any byte is read; one that ends a
  // single byte past the text fails in the same way.
  auto r = decoder.decode_at(10, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<Error::ParseError>()->message,
            "decode_at: invalid byte span (10, 5) for content length " + std::to_string(len));
  r = decoder.decode_at(0, len + 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("invalid byte span (0, " + std::to_string(len + 1) + ")"), std::string::npos);
  auto u = decoder.decode_at_uncached(3, 2);
  EXPECT_NE(u.error().message().find("decode_at_uncached: invalid byte span"), std::string::npos);
  // A span of zero length reaches the tokenizer, with an empty excerpt.
  r = decoder.decode_at(4, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<Error::ParseError>()->message,
            "Parse error at position 0: Failed to parse entity: Char near \"\", input: \"\"");
}

TEST(EntityDecoder, LongRecordExcerptIsCutAt100Bytes) {
  // The first 6 characters and 93 letters make 99 bytes, so the two-byte character covers bytes
  // 100 and 101. The cut after 100 bytes splits it, and the excerpt ends with one replacement
  // character instead.
  std::string text = "#1=X(%" + std::string(93, 'a') + "\xc3\xa9" + std::string(400, 'b') + ");";
  EntityDecoder decoder(text);
  const auto r = decoder.decode_at(0, text.size());
  ASSERT_FALSE(r);
  const std::string msg = r.error().get_if<Error::ParseError>()->message;
  EXPECT_NE(msg.find(", input: \"#1=X(%" + std::string(93, 'a') + "\xef\xbf\xbd\""), std::string::npos) << msg;
}

TEST(EntityDecoder, DuplicateIdsAndDecodeAtCachesByParsedId) {
  const std::string text = "DATA;#5=IFCWALL('a',$,'first',$,$,$,$,$);\n#5=IFCWALL('b',$,'second',$,$,$,$,$);\n";
  // The first record follows the 5 bytes of "DATA;". Each end lies just past the semicolon, on the
  // line break.
  const std::size_t first_start = 5;
  const std::size_t first_end = text.find('\n') ;
  const std::size_t second_start = first_end + 1;
  const std::size_t second_end = text.size() - 1;
  EntityDecoder decoder(text);
  ASSERT_TRUE(decoder.decode_at(first_start, first_end));
  // The cache is keyed by the id found in the text, here 5 again, so the entity kept from the
  // first record is returned although another span was given.
  const auto second = decoder.decode_at(second_start, second_end);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get_string(2), "first");  // the cached entity of the first record
  // Through the index the last record with the id wins.
  EntityDecoder fresh(text);
  EXPECT_EQ(fresh.decode_by_id(5)->get_string(2), "second");
  // decode_at_with_id answers from the cache without reading the span.
  EXPECT_EQ(decoder.decode_at_with_id(5, 0, 0)->get_string(2), "first");
}

TEST(EntityDecoder, StrictRealsAdmission) {
  {
    EntityDecoder lenient(kFile);
    const auto p = lenient.decode_by_id(3);
    ASSERT_TRUE(p);
    // The lenient decoder turns the number into infinity and hands the entity out.
    EXPECT_EQ(p->attributes->at(0).as_list()->at(0).as_float(), INFINITY);
    EXPECT_FALSE(lenient.is_cached(3));  // overflowing records are never cached
    EXPECT_TRUE(lenient.refused_ids().empty());
  }
  EntityDecoder strict = EntityDecoder(kFile).with_strict_reals();
  EXPECT_TRUE(strict.strict_reals());
  // Switching to strict REALs counts as one change of the decoder's setup, so the generation is 1
  // before anything is decoded.
  EXPECT_EQ(strict.owner().generation(), 1u);
  const auto refused = strict.decode_by_id(3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error(Error::UnrepresentableReal{3}));
  EXPECT_EQ(refused.error().message(), "Entity #3 holds a REAL outside the double range; refused by input admission");
  EXPECT_TRUE(strict.is_refused(3));
  // Asking again must not let the refused point through.
  EXPECT_FALSE(strict.decode_by_id(3));
  // Object definitions are admitted (but not cached).
  const auto wall = strict.decode_by_id(5);
  ASSERT_TRUE(wall);
  EXPECT_FALSE(strict.is_cached(5));
  // Lossless decoding reads the record anyway, records nothing and keeps the mode.
  EntityDecoder strict2 = EntityDecoder(kFile).with_strict_reals();
  EXPECT_TRUE(strict2.decode_by_id_lossless(3));
  EXPECT_TRUE(strict2.refused_ids().empty());
  EXPECT_TRUE(strict2.strict_reals());
  EXPECT_EQ(strict2.owner().generation(), 1u);
}

TEST(EntityDecoder, UncachedDecodingLeavesTheCacheAlone) {
  EntityDecoder decoder(kFile);
  decoder.build_index();
  // The index has to be built first, because only decoding by id builds it on demand; asking it
  // for a span does not.
  const auto span = decoder.index()->lookup(2);
  ASSERT_TRUE(span);
  ASSERT_TRUE(decoder.decode_at_uncached(span->start, span->end));
  EXPECT_EQ(decoder.cached_entity_count(), 0u);
}

TEST(EntityDecoder, SchemaVersionIsCached) {
  EntityDecoder decoder(kFile);
  EXPECT_EQ(decoder.schema_version(), SchemaVersion::Ifc4);
  EntityDecoder none("HEADER;FILE_SCHEMA(('XYZ'));ENDSEC;DATA;#1=X();");
  EXPECT_EQ(none.schema_version(), std::nullopt);
  // The second call checks that a schema that was not recognised is remembered as such and gives
  // the same answer.
  EXPECT_EQ(none.schema_version(), std::nullopt);
}

TEST(EntityDecoder, InstalledIndexesAndLeases) {
  HashEntityIndex map;
  // This index knows only record #2, so any other id that is found would betray a scan of the
  // text.
  map.insert_or_assign(2, ByteSpan{kFile.find("#2="), kFile.find("\n", kFile.find("#2="))});
  auto shared = std::make_shared<const HashEntityIndex>(map);
  ReportCapture capture;
  EntityDecoder a = EntityDecoder::with_index(kFile, map);
  EntityDecoder b = EntityDecoder::with_arc_index(kFile, shared);
  EXPECT_TRUE(a.decode_by_id(2));
  EXPECT_TRUE(b.decode_by_id(2));
  EXPECT_FALSE(b.decode_by_id(4));  // the installed index is used as it is, never rescanned
  // An installed index makes build_index do nothing. A scan would have met the broken #6 and left
  // a report line.
  b.build_index();
  EXPECT_TRUE(capture.lines.empty());
  EXPECT_EQ(a.owner().generation(), 0u);
  // The decoder holds the very index it was given, not a copy of it.
  EXPECT_EQ(std::get<0>(b.index()->variant()).get(), shared.get());

  auto lease = a.try_execution_lease();
  ASSERT_TRUE(lease);
  EXPECT_EQ(a.try_execution_lease().error(), ExecutionLeaseError::AlreadyLeased);
  // Overwriting the result destroys the lease inside it, which frees the decoder for the next one;
  // two leases at a time are not granted.
  lease = std::unexpected(ExecutionLeaseError::Inactive);  // drop the lease
  EXPECT_TRUE(a.try_execution_lease());
  const auto revision = a.owner().cache_revision();
  a.revoke_cache_authority();
  a.revoke_cache_authority();
  // Each call moves the cache revision by one, even when repeated, but the cached entities stay,
  // as the last check shows.
  EXPECT_EQ(a.owner().cache_revision(), revision + 2);
  EXPECT_TRUE(a.is_cached(2));
}

TEST(SharedEntities, LargeRecordsDecodedBySecondDecoderServeTheRest) {
  // A face list long enough to be shared, and the same id again later in the file.
  std::string faces;
  // Each of the 300 references takes 5 bytes, and 299 commas join them: 1799 bytes in all, which
  // has to reach the minimum size for sharing.
  for (int i = 0; i < 300; ++i) faces += (i ? ",#" : "#") + std::to_string(1000 + i);
  const std::string big = "#7=IFCPOLYGONALFACESET(#2,.T.,(" + faces + "),$);\n";
  const std::string file = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" + big +
                           "#8=IFCCARTESIANPOINT((0.,1.,2.));\nENDSEC;\nEND-ISO-10303-21;\n";
  const std::uint64_t start = file.find("#7=");
  // The end lies just past the semicolon, matching the span the index gives for the record; the
  // shared store looks for the exact span.
  const std::uint64_t end = file.find(";\n", start) + 1;
  ASSERT_GE(end - start, SharedEntities::kMinRecordBytes);
  auto shared = std::make_shared<SharedEntities>(true);
  // Each call makes a decoder with a cache of its own, so whatever two of them have in common can
  // only come through the shared store.
  const auto strict_decoder = [&] {
    EntityDecoder d(file);
    d.enable_strict_reals();
    d.set_shared_entities(shared);
    return d;
  };
  EntityDecoder first = strict_decoder();
  auto fresh = first.decode_at(start, end);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(shared->kept(), 0u);  // noted only
  EntityDecoder second = strict_decoder();
  ASSERT_TRUE(second.decode_by_id(7).has_value());
  // The first decoder only left a note of the record; the second one to decode it puts the entity
  // into the store.
  EXPECT_EQ(shared->kept(), 1u);
  EntityDecoder third = strict_decoder();
  auto kept = third.decode_at(start, end);
  ASSERT_TRUE(kept.has_value());
  // Equal pointers show that the third decoder received the stored attribute list.
  EXPECT_EQ(kept->attributes, shared->find(7, start, end)->attributes);  // no parse of its own
  EXPECT_TRUE(third.is_cached(7));
  EXPECT_EQ(kept->id, fresh->id);
  EXPECT_EQ(kept->ifc_type, fresh->ifc_type);
  ASSERT_EQ(kept->size(), fresh->size());
  EXPECT_EQ(kept->get_refs(2), fresh->get_refs(2));
  // Another span or another REAL setting is never served; small records are never kept.
  EXPECT_FALSE(shared->find(7, start, end - 1).has_value());
  EntityDecoder lenient(file);
  lenient.set_shared_entities(shared);
  auto own = lenient.decode_at(start, end);
  ASSERT_TRUE(own.has_value());
  // The lenient decoder has the same store and the same span but parses for itself, so its
  // attribute list is a different one.
  EXPECT_NE(own->attributes, kept->attributes);
  // Three separate decoders read #8, more than the two that were enough for #7, but the record is
  // too short to be kept.
  for (int i = 0; i < 3; ++i) (void)strict_decoder().decode_by_id(8);
  EXPECT_EQ(shared->kept(), 1u);
}

}  // namespace
}  // namespace korvo::core
