// Item content signatures, the item caches and the mapped-item cache services.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/kernel/budget.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/router.hpp"
#include "korvo/geometry/router/shared_items.hpp"
#include "korvo/geometry/shared_arrays.hpp"
#include "program/merged.hpp"
#include "router/content_hash.hpp"
#include "router/decode_util.hpp"
#include "router/mapped.hpp"
#include "router/processor.hpp"
#include "router/state.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using router::content_hash::Signature;
using testing::ShapeStep;

// The caller owns the memo and the counter, so a test can sign several records of one file through
// the same memo and then look at which ids were memoised. The walk starts at depth 0.
Signature sign(ShapeStep& f, std::uint32_t id, router::content_hash::SignatureMemo& memo, std::uint64_t& oversized) {
  return router::content_hash::sig_entity(f.decoder, id, memo, 0, oversized, false);
}

// Parses the text afresh and starts with an empty memo, so two calls share nothing and equal
// results can come only from equal content.
Signature sign(const std::string& data, std::uint32_t id) {
  ShapeStep f(data);
  router::content_hash::SignatureMemo memo;
  std::uint64_t oversized = 0;
  return sign(f, id, memo, oversized);
}

// Placeholders 0, 1 and 3 are the ids of the profile, the solid and the direction. Placeholder 2
// is the profile's first dimension and is passed as text, so that a test can vary its spelling
// without changing its value. Callers sign the id given for placeholder 1, which reaches the other
// two records.
constexpr const char* kExtrusion =
    "#{0}=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,{2},1.);\n#{1}=IFCEXTRUDEDAREASOLID(#{0},$,#{3},2.);\n"
    "#{3}=IFCDIRECTION((0.,0.,1.));\n";

TEST(ContentSignature, TextWithoutIds) {
  const Signature a = sign(fmt::format(kExtrusion, 1, 2, "1.", 3), 2);
  const Signature b = sign(fmt::format(kExtrusion, 11, 12, "1.", 13), 12);
  const Signature c = sign(fmt::format(kExtrusion, 1, 2, "1.0", 3), 2);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);  // the number's spelling counts
  // References inside strings are text; a self reference meets the in-progress mark.
  ShapeStep f("#1=IFCLABEL('#99 it''s');\n#2=IFCX(#2,1.);\n#3=IFCX(#3,1.);\n#4=IFCX(#5,1.);\n#5=IFCX(#4,1.);");
  // One memo serves all the calls below. Its keys are record ids, so it holds good for this file
  // alone.
  router::content_hash::SignatureMemo memo;
  std::uint64_t oversized = 0;
  (void)sign(f, 1, memo, oversized);
  // Had the quoted #99 been followed as a reference, it would have left an entry here.
  EXPECT_FALSE(memo.contains(99));
  // Each record refers only to itself and the rest of the text is the same, so equality means that
  // the in-progress mark brings no id into the signature.
  EXPECT_EQ(sign(f, 2, memo, oversized), sign(f, 3, memo, oversized));
  // A cycle of two records ends without looping.
  (void)sign(f, 4, memo, oversized);
  // Signing #4 descends into #5, which meets #4 still in progress. #5 gets its memo entry even so.
  EXPECT_TRUE(memo.contains(5));
}

// Rebuilds the signature of #1 by hand from the folding primitives, which pins the exact order of
// the steps: text before the reference, the signature of the referenced record, text after it.
TEST(ContentSignature, FoldsTheTextAroundEachReference) {
  ShapeStep f("#1=IFCX(#2,'#3');\n#2=IFCY(1.);");
  const auto text_of = [&](std::uint32_t id) {
    const std::string_view record = *decode_util::record_text(f.decoder, id);
    // The record's own number stands before the '=' and is cut off, which is why renumbered copies
    // can sign alike.
    return record.substr(record.find('=') + 1);
  };
  namespace ch = router::content_hash;
  const Signature two = ch::fold_bytes(ch::kRecordStart, text_of(2));
  const std::string_view one = text_of(1);
  Signature expected = ch::fold_bytes(ch::kRecordStart, one.substr(0, one.find('#')));
  // In place of the characters "#2" the fold takes the value 1 and then both halves of the
  // signature of #2, so the referenced content counts and its id does not.
  expected = ch::absorb(ch::absorb(ch::absorb(expected, 1), two.a), two.b);
  // The offset 2 skips '#' and a single digit, so it fits only ids below 10. The tail still holds
  // the quoted '#3', which is folded as plain text.
  expected = ch::fold_bytes(expected, one.substr(one.find('#') + 2));
  router::content_hash::SignatureMemo memo;
  std::uint64_t oversized = 0;
  EXPECT_EQ(sign(f, 1, memo, oversized), expected);
  EXPECT_EQ(*memo.find(2), two);
}

TEST(ContentSignature, OversizedReferencesAndDeepChains) {
  // 12345678901 is above 4294967295, the largest 32-bit id, so it can name no record. The other
  // reference has many digits but a value of 2.
  ShapeStep f("#1=IFCX(#12345678901,#000000000000000000000000002);\n#2=IFCY(1.);\n#3=IFCX(#1,#1);");
  router::content_hash::SignatureMemo memo;
  std::uint64_t oversized = 0;
  (void)sign(f, 3, memo, oversized);
  (void)sign(f, 1, memo, oversized);
  // #1 is asked for three times, twice from #3 and once directly, but its text is scanned on the
  // first request only; later ones are answered from the memo.
  EXPECT_EQ(oversized, 1u);  // the record holding it is signed once per memo
  EXPECT_TRUE(memo.contains(2));  // leading zeros still name #2
  // A chain deeper than the limit ends in an id-based value, without exhausting the stack.
  std::string chain;
  // Record #n sits at depth n - 1 when the walk starts at #1.
  for (int i = 1; i <= 5000; ++i) chain += fmt::format("#{}=IFCX(#{});\n", i, i + 1);
  ShapeStep deep(chain);
  router::content_hash::SignatureMemo deep_memo;
  (void)sign(deep, 1, deep_memo, oversized);
  // With a limit of 256, the last memoised record is #257 at depth 256, which makes 257 entries.
  // #258 at depth 257 gets its value from its id and is not stored, so that cut-off value cannot
  // be reused by a walk that reaches the record at a smaller depth.
  EXPECT_EQ(deep_memo.size(), router::content_hash::kDepthLimit + 1);  // depths 0 to 256 are memoised
  EXPECT_FALSE(deep_memo.contains(258));
}

// A faceted B-rep over one triangle whose points are #{0}-#{2}.
std::string faceted(int p, const char* keyword = "IFCFACETEDBREP", const char* loop = "#{0},#{1},#{2}") {
  // The loop text is spliced in before formatting, so its own placeholders are filled by the same
  // call; the format string therefore exists only at run time and needs fmt::runtime. Records 50
  // to 54 are fixed, so p to p + 2 must stay clear of them.
  return fmt::format(fmt::runtime(std::string("#{0}=IFCCARTESIANPOINT((0.,0.,0.));\n#{1}=IFCCARTESIANPOINT((1.,0.,0.));\n"
                                              "#{2}=IFCCARTESIANPOINT((0.,1.,0.));\n#50=IFCPOLYLOOP((") +
                                  loop + "));\n#51=IFCFACEOUTERBOUND(#50,.T.);\n#52=IFCFACE((#51));\n"
                                         "#53=IFCCLOSEDSHELL((#52));\n#54=" + keyword + "(#53);\n"),
                     p, p + 1, p + 2);
}

TEST(ContentSignature, FacetedBreps) {
  ShapeStep a(faceted(1));
  ShapeStep b(faceted(11));
  const auto sa = router::content_hash::try_faceted_brep_signature(a.decoder, 54);
  // The second file has its points at #11 to #13 instead of #1 to #3. Equal signatures show that
  // the point ids do not enter.
  const auto sb = router::content_hash::try_faceted_brep_signature(b.decoder, 54);
  ASSERT_TRUE(sa.has_value());
  EXPECT_EQ(sa, sb);
  EXPECT_EQ(router::content_hash::faceted_brep_face_count(a.decoder, 54), 1u);
  ShapeStep two_points(faceted(1, "IFCFACETEDBREP", "#{0},#{1}"));
  // A loop of two points bounds no face, and the function answers with no signature instead of one
  // that describes an unusable face.
  EXPECT_FALSE(router::content_hash::try_faceted_brep_signature(two_points.decoder, 54).has_value());
  // The signer takes the faceted path for IFCFACETEDBREP only.
  ShapeStep voids(faceted(1, "IFCFACETEDBREPWITHVOIDS"));
  router::content_hash::SignatureMemo memo;
  std::uint64_t oversized = 0;
  EXPECT_EQ(sign(a, 54, memo, oversized), *sa);
  // Both files use id 54 for the solid. Without the clear, the memo would answer the next call
  // with the signature from file a, and the comparison would fail.
  memo.clear();
  EXPECT_NE(sign(voids, 54, memo, oversized), *sa);
  EXPECT_TRUE(router::content_hash::is_faceted_brep_record("#54= ifcfacetedbrep(#53);"));
  // The whole keyword has to match, not just its beginning; case and a space after the '=' do not
  // matter, as the line above shows.
  EXPECT_FALSE(router::content_hash::is_faceted_brep_record("#54=IFCFACETEDBREPWITHVOIDS(#53,());"));
}

TEST(ContentSignature, KeysCarryTheSettings) {
  const Signature s{1, 2};
  // The base key. The next three calls each change one argument, so an unequal key can be put down
  // to that argument; the last repeats the base call and must give the same key.
  const auto key = router::content_hash::key_with_params(s, 2, {0, 0, 0}, 1.0);
  EXPECT_NE(key, router::content_hash::key_with_params(s, 3, {0, 0, 0}, 1.0));
  EXPECT_NE(key, router::content_hash::key_with_params(s, 2, {0, 0, 0}, 0.001));
  EXPECT_NE(key, router::content_hash::key_with_params(s, 2, {0, 0, 1}, 1.0));
  EXPECT_EQ(key, router::content_hash::key_with_params(s, 2, {0, 0, 0}, 1.0));
}

// ---- Item caches ----

GeometryRouter job_router(const std::shared_ptr<router::ItemDedupCacheState>& cache, std::uint8_t quality = 2) {
  // Every call makes a router with its own state; the cache is the one thing two such routers have
  // in common, as two jobs would.
  GeometryRouter router;
  router.set_tessellation_quality(quality);
  router.enable_content_dedup_shared(cache);
  return router;
}

// Tests publish this in place of the real tessellation. One triangle is fewer than an extruded
// rectangle could have, so a lookup that returns it must have taken it from the cache.
Mesh triangle_mesh() {
  Mesh m;
  m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  m.indices = {0, 1, 2};
  return m;
}

TEST(ItemCache, RepeatedItemsAcrossJobs) {
  ShapeStep f(fmt::format(kExtrusion, 1, 2, "1.", 3) + fmt::format(kExtrusion, 11, 12, "1.", 13));
  const auto cache = GeometryRouter::new_dedup_cache();
  GeometryRouter first = job_router(cache);
  // Admission has two outcomes in one variant. An ItemCacheAdmission means a miss: the caller
  // builds the mesh and hands the admission back to publish_item_cache. A Mesh means a hit and is
  // ready to use.
  auto admitted = first.admit_item_cache(f.entity(2), f.decoder, {0, 0, 0});
  ASSERT_TRUE(admitted.has_value());
  const auto* admission = std::get_if<router::ItemCacheAdmission>(&*admitted);
  ASSERT_NE(admission, nullptr);
  ASSERT_TRUE(admission->key.has_value());
  (void)first.publish_item_cache(f.entity(2), *admission, triangle_mesh(), router::Key128{77});
  // A second job meets the same content under another id: a hit with the instancing block.
  GeometryRouter second = job_router(cache);
  auto hit = second.admit_item_cache(f.entity(12), f.decoder, {0, 0, 0});
  ASSERT_TRUE(hit.has_value());
  const Mesh* mesh = std::get_if<Mesh>(&*hit);
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->triangle_count(), 1u);
  ASSERT_TRUE(mesh->instance_source.has_value());
  // The hash given at publication comes back with the hit, so the second job can tie its copy to
  // the same representation although its item has another id.
  EXPECT_EQ(mesh->instance_source->representation_hash, router::Key128{77});
  // Another quality, offset or scale is another key.
  GeometryRouter other_quality = job_router(cache, 3);
  // This must miss: a hit would hand over a mesh tessellated for quality 2 to a router set to 3.
  EXPECT_TRUE(std::holds_alternative<router::ItemCacheAdmission>(
      other_quality.admit_item_cache(f.entity(12), f.decoder, {0, 0, 0}).value()));
  EXPECT_TRUE(std::holds_alternative<router::ItemCacheAdmission>(
      second.admit_item_cache(f.entity(12), f.decoder, {1, 0, 0}).value()));
  // Without a shared cache nothing is keyed.
  GeometryRouter alone;
  const auto plain = alone.admit_item_cache(f.entity(2), f.decoder, {0, 0, 0}).value();
  // The item is still admitted, only without a key.
  EXPECT_FALSE(std::get<router::ItemCacheAdmission>(plain).key.has_value());
}

TEST(ItemCache, WhatIsCached) {
  // Face sets only with the extra switch; faceted B-reps up to 20000 faces.
  std::string shell_20000 = "#30=IFCCLOSEDSHELL((#52";
  // The text already holds one #52, so the loop starts at 1 and ends with exactly 20000 entries.
  // They all name the same face: the limit counts list entries, not distinct faces. The list is
  // left open so that the second file can add one more.
  for (int i = 1; i < 20000; ++i) shell_20000 += ",#52";
  ShapeStep f(faceted(1) + "#60=IFCCARTESIANPOINTLIST3D(((0.,0.,0.)),$);\n"
              "#61=IFCTRIANGULATEDFACESET(#60,$,$,((1,1,1)),$);\n" + shell_20000 + "));\n#31=IFCFACETEDBREP(#30);\n");
  const auto cache = GeometryRouter::new_dedup_cache();
  GeometryRouter router = job_router(cache);
  // std::get throws if admission returns a cached mesh. Nothing is published in this test, so each
  // call gives an admission.
  const auto keyed = [&](std::uint32_t id) {
    return std::get<router::ItemCacheAdmission>(router.admit_item_cache(f.entity(id), f.decoder, {0, 0, 0}).value())
        .key.has_value();
  };
  EXPECT_TRUE(keyed(54));
  EXPECT_TRUE(keyed(31));
  // Holds only while KORVO_DEDUP_EXTRA is not set to 1 in the environment of the test run.
  EXPECT_FALSE(keyed(61));
  ShapeStep big(faceted(1) + shell_20000 + ",#52));\n#31=IFCFACETEDBREP(#30);\n");
  // One entry more, 20001 in all, and the same kind of solid gets no key.
  EXPECT_FALSE(std::get<router::ItemCacheAdmission>(router.admit_item_cache(big.entity(31), big.decoder, {0, 0, 0}).value())
                   .key.has_value());
}

TEST(ItemCache, ExtraTypesSwitch) {
  // In this style the death test runs the test binary again for each statement. The variable is
  // thus set in a fresh process and never leaks into the other tests of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the exact text "1" turns the switch on; "true" and "01" leave it off.
  for (const auto& [value, on] : {std::pair{"1", true}, std::pair{"true", false}, std::pair{"01", false}}) {
    const auto child = [&] {
      ::setenv("KORVO_DEDUP_EXTRA", value, 1);
      ShapeStep f("#60=IFCCARTESIANPOINTLIST3D(((0.,0.,0.)),$);\n#61=IFCTRIANGULATEDFACESET(#60,$,$,((1,1,1)),$);");
      GeometryRouter router = job_router(GeometryRouter::new_dedup_cache());
      const bool keyed =
          std::get<router::ItemCacheAdmission>(router.admit_item_cache(f.entity(61), f.decoder, {0, 0, 0}).value())
              .key.has_value();
      // A failed expectation in the child would not reach the parent, so the verdict travels as
      // the exit code: 0 when the outcome is the expected one.
      std::exit(keyed == on ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << value;
  }
}

TEST(ItemCache, EveryUseOfAContentCountsItsFailures) {
  // Renumbered copies of one failing boolean: each keeps the failures it recorded, and a content
  // that failed is not served to later items (a copy from the cache would carry no failures).
  ShapeStep f("#1=IFCBOOLEANRESULT(.DIFFERENCE.,$,$);\n#2=IFCBOOLEANRESULT(.DIFFERENCE.,$,$);");
  const auto cache = GeometryRouter::new_dedup_cache();
  GeometryRouter router = job_router(cache);
  auto a = std::get<router::ItemCacheAdmission>(router.admit_item_cache(f.entity(1), f.decoder, {0, 0, 0}).value());
  // Both items are admitted before either is published, so the second is a miss too and both carry
  // the same key.
  auto b = std::get<router::ItemCacheAdmission>(router.admit_item_cache(f.entity(2), f.decoder, {0, 0, 0}).value());
  ASSERT_EQ(a.key, b.key);
  const auto processor = router.processor(core::IfcType::IfcBooleanResult);
  // Records a failure directly in the processor, the way a failed boolean leaves one behind,
  // without running any geometry.
  const auto fail = [&] {
    processor->boolean_recorder()->push_back(diagnostics::BoolFailure{
        diagnostics::BoolFailureReason::of(diagnostics::BoolFailureKind::EmptyOperand), 0, diagnostics::BoolOp::Difference,
        std::nullopt, std::nullopt});
  };
  fail();
  (void)router.publish_item_cache(f.entity(1), a, triangle_mesh(), std::nullopt);
  // Publishing reads the recorder but does not empty it: the failure is still there for its own
  // item. Taking it clears the recorder for the next step.
  EXPECT_EQ(processor->take_bool_failures().size(), 1u);
  // The recorder was emptied just now, so the count to compare with at publication is 0. The
  // failure pushed next then lies above it and belongs to this item.
  b.failure_count = 0;
  fail();
  (void)router.publish_item_cache(f.entity(2), b, triangle_mesh(), std::nullopt);
  EXPECT_EQ(processor->take_bool_failures().size(), 1u);
  EXPECT_TRUE(cache->meshes.empty());
  EXPECT_TRUE(std::holds_alternative<router::ItemCacheAdmission>(
      router.admit_item_cache(f.entity(2), f.decoder, {0, 0, 0}).value()));
  // Without failures the same content is shared.
  (void)router.publish_item_cache(f.entity(2), b, triangle_mesh(), std::nullopt);
  // The recorder is empty again after the last take, so the same admission that was held back
  // before is now stored.
  EXPECT_EQ(cache->meshes.size(), 1u);
}

TEST(ItemCache, MeshesPastTheKernelBudgetAreNotCached) {
  ShapeStep f(fmt::format(kExtrusion, 1, 2, "1.", 3));
  const auto cache = GeometryRouter::new_dedup_cache();
  GeometryRouter router = job_router(cache);
  auto a = std::get<router::ItemCacheAdmission>(router.admit_item_cache(f.entity(2), f.decoder, {0, 0, 0}).value());
  kernel::incidence_work::op() = 0;
  kernel::budget::begin();
  // Puts the counter right at the cap, so publication finds the budget spent without any kernel
  // work having been done.
  kernel::budget::count() = kernel::budget::op_cap();
  (void)router.publish_item_cache(f.entity(2), a, triangle_mesh(), std::nullopt);
  // The counter outlives this test. Left at the cap, it would make later tests in the process
  // start with a spent budget.
  kernel::budget::count() = 0;
  EXPECT_TRUE(cache->meshes.empty());
}

TEST(ItemCache, LocalContentInterning) {
  GeometryRouter router;
  const auto first = router.get_or_cache_by_hash(triangle_mesh());
  EXPECT_EQ(router.get_or_cache_by_hash(triangle_mesh()), first);
  Mesh moved = triangle_mesh();
  // Positions and indices stay the same; only the origin differs, and that alone must keep the two
  // meshes apart.
  moved.origin = {5, 0, 0};
  const auto other = router.get_or_cache_by_hash(moved);
  EXPECT_NE(other, first);
  EXPECT_EQ(router.get_or_cache_by_hash(triangle_mesh()), first);
  // Two different meshes were passed in, yet there is one entry, and the line above still got the
  // first mesh back. A mesh that differs only in its origin neither gains an entry of its own nor
  // displaces the first.
  EXPECT_EQ(router.state().local_content_cache.size(), 1u);
  auto accepted = router.accept_local_item_cache(triangle_mesh());
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->positions, triangle_mesh().positions);
}

// Uses EXPECT because the ASSERT macros need a function returning void. A stop without a resource
// failure yields a default one, so the optional is never read while empty.
core::ResourceFailure failure_of(const Error& error) {
  EXPECT_TRUE(error.is_stop());
  return error.stop()->failure().value_or(core::ResourceFailure{});
}

TEST(ItemCache, SharedCachesRefuseUnderResourceAccounting) {
  ShapeStep f(fmt::format(kExtrusion, 1, 2, "1.", 3));
  const auto account = resource::ExecutionAccount::with_limits(resource::Limits{});
  // The scope object has to live to the end of the test, since accounting applies while it exists.
  // The same holds for the other tests that open one.
  const auto scope = account.source_scope();
  GeometryRouter router = job_router(GeometryRouter::new_dedup_cache());
  auto refused = router.admit_item_cache(f.entity(2), f.decoder, {0, 0, 0});
  ASSERT_FALSE(refused.has_value());
  const auto failure = failure_of(refused.error());
  EXPECT_EQ(failure.dimension, core::Dimension::Coverage);
  EXPECT_EQ(failure.reason, core::RefusalReason::UnsupportedCoverage);
  // A request of 0 tells this refusal apart from one where an amount ran over its limit: the
  // shared cache as such is not covered by the accounting.
  EXPECT_EQ(failure.requested, 0u);
}

TEST(MappedCache, BindingRuleUnderAccounting) {
  const auto account = resource::ExecutionAccount::with_limits(resource::Limits{});
  const auto scope = account.source_scope();
  GeometryRouter router;
  router.enable_shared_mapped_item_cache(GeometryRouter::new_mapped_item_cache());
  // Generic because the three results hold different types. An ASSERT that fails inside returns
  // from the lambda only, so the remaining calls are still checked.
  const auto coverage = [](const auto& result) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(failure_of(Error(result.error())).reason, core::RefusalReason::UnsupportedCoverage);
  };
  coverage(router.clone_cached_mesh(triangle_mesh()));
  coverage(router.clone_source_for_cache(triangle_mesh()));
  coverage(router.retain_mapped_cache_account());
}

TEST(MappedCache, PlainCopiesWithoutAccounting) {
  GeometryRouter router;
  router.enable_shared_mapped_item_cache(GeometryRouter::new_mapped_item_cache());
  EXPECT_EQ(router.clone_cached_mesh(triangle_mesh()).value().positions, triangle_mesh().positions);
  EXPECT_EQ(router.clone_source_for_cache(triangle_mesh()).value()->positions, triangle_mesh().positions);
  EXPECT_TRUE(router.retain_mapped_cache_account().has_value());
  // No error at hand counts as an ordinary item failure and gets a general message. A stop, such
  // as the cancellation below, is passed on as it is and must not be treated as one failed item.
  auto verdict = router.recoverable_source_error(std::nullopt);
  EXPECT_TRUE(verdict.recoverable);
  EXPECT_EQ(verdict.error.message(), "Geometry processing error: source item failed");
  auto stop = router.recoverable_source_error(Error(core::ProgramStop::cancelled()));
  EXPECT_FALSE(stop.recoverable);
  EXPECT_TRUE(stop.error.is_stop());
}

TEST(MappedCache, RetainedAccountsGrowOneAtATime) {
  const auto account = resource::ExecutionAccount::with_limits(resource::Limits{});
  const auto scope = account.source_scope();
  GeometryRouter router;
  for (std::uint64_t n = 0; n < 3; ++n) {
    const std::uint64_t live = account.used()[4];
    ASSERT_TRUE(router.retain_local_resource_account().has_value());
    EXPECT_EQ(router.state().retained_accounts.size(), n + 1);
    // The storage grows to exactly the size needed. Doubling would give a capacity of 4 in the
    // third round, where 3 is expected.
    EXPECT_EQ(router.state().retained_accounts.capacity(), n + 1);
    // The rise covers the whole new storage, not just the added element: 8, then 16, then 24,
    // which makes 48 after three rounds. The base value is therefore read again in each round.
    EXPECT_EQ(account.used()[4] - live, 8 * (n + 1));
  }
}

TEST(TypeMap, AdmissionAndFinish) {
  ShapeStep f("#1=IFCREPRESENTATIONMAP($,$);\n#2=IFCREPRESENTATIONMAP($,#3);\n"
              "#3=IFCSHAPEREPRESENTATION($,'Body','Brep',(#4));\n#4=IFCBLOCK($,1.,1.,1.);");
  GeometryRouter router;
  auto missing = router.type_map_representation(f.entity(1), f.decoder);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Geometry processing error: Failed to resolve MappedRepresentation");
  struct Budget {
    // admit_type_map takes any budget type with this member. This one grants every request, so the
    // test sees admission alone.
    std::expected<std::uint32_t, int> materialize_items(std::uint32_t id, const core::AttributeValue&) { return id; }
  } budget;
  auto admitted = router.admit_type_map(f.entity(2), f.decoder, budget);
  ASSERT_TRUE(admitted.has_value());
  ASSERT_EQ(admitted->items.size(), 1u);
  EXPECT_EQ(admitted->items[0].id, 4u);
  // Finishing keeps item meshes (even empty ones) and drops parts without positions.
  std::vector<TypePart> items;
  items.push_back(TypePart{Mesh{}, {}, std::nullopt});
  router::SourceParts parts;
  (void)parts.merge(triangle_mesh());
  // One empty item mesh and one merged part go in. The items come first in the result, the parts
  // after them.
  auto finished = router.finish_type_map(std::move(parts), std::move(items), Matrix4::translation({1, 0, 0}));
  ASSERT_TRUE(finished.has_value());
  ASSERT_EQ(finished->size(), 2u);
  // The part's first coordinate was 0, so 1 shows that the translation was applied to it.
  EXPECT_EQ(finished->back().mesh.positions[0], 1.0f);
  EXPECT_EQ(router.finish_type_map(router::SourceParts{}, {}, std::nullopt).value().size(), 0u);
}

TEST(SharedItemMeshes, FirstEntryStaysAndTheBudgetStopsFurtherOnes) {
  const auto entry = [](std::size_t floats) {
    auto e = std::make_shared<router::SharedItemMeshes::Entry>();
    e->mesh.positions.assign(floats, 1.0F);
    e->mesh.normals.assign(floats, 0.0F);
    return e;
  };
  // The size is taken from the store's own measure, so the budget below stays at two and a half
  // entries even if the accounting per mesh changes.
  const std::size_t one = router::SharedItemMeshes::mesh_bytes(entry(300)->mesh);
  router::SharedItemMeshes store(2 * one + one / 2);
  EXPECT_TRUE(store.insert(7, entry(300)));
  EXPECT_FALSE(store.insert(7, entry(3)));  // the first entry of an id stays
  EXPECT_EQ(store.find(7)->mesh.positions.size(), 300u);
  EXPECT_TRUE(store.insert(8, entry(300)));
  // Two entries are in, and a third would need 3 units of the 2.5 available. The refusal leaves
  // the store as it was.
  EXPECT_FALSE(store.insert(9, entry(300)));  // past the budget: not kept
  EXPECT_EQ(store.find(9), nullptr);
  // The largest 32-bit id is a key like any other here. Half a unit is left, and 3 floats per
  // array fit into it.
  EXPECT_TRUE(store.insert(0xFFFFFFFFu, entry(3)));  // what is left still takes a small one
  EXPECT_EQ(store.size(), 3u);
  EXPECT_LE(store.bytes(), 2 * one + one / 2);
  EXPECT_FALSE(store.insert(10, nullptr));
}

// A mesh of separate triangles whose corners repeat (so that the weld merges them), all with one
// normal (so that the merge is not held back by it).
struct Soup {
  std::vector<std::array<float, 3>> corners;
  Mesh mesh() const {
    Mesh m;
    for (const auto& c : corners) {
      m.positions.insert(m.positions.end(), c.begin(), c.end());
      m.normals.insert(m.normals.end(), {0.0F, 0.0F, 1.0F});
      // The index is the count before the push, so the indices run 0, 1, 2 and so on, and no two
      // triangles share a vertex until the weld.
      m.indices.push_back(static_cast<std::uint32_t>(m.indices.size()));
    }
    return m;
  }
};

// A closed box, outward or wound inward (the finish then turns it).
Soup box(bool inward) {
  // Corners 0 to 3 are the bottom at z = 0, 4 to 7 the top at z = 1. Triangle 0, 2, 1 has its
  // normal along -z, away from the box, and the others follow the same rule.
  const std::array<std::array<float, 3>, 8> p{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                               {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}};
  const std::array<std::array<int, 3>, 12> t{{{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                              {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}}};
  Soup s;
  for (const auto& tri : t) {
    s.corners.push_back(p[tri[0]]);
    // Swapping the second and third corner reverses the winding and leaves the positions alone.
    s.corners.push_back(inward ? p[tri[2]] : p[tri[1]]);
    s.corners.push_back(inward ? p[tri[1]] : p[tri[2]]);
  }
  return s;
}

// An open grid large enough for the process to keep its weld, with a degenerate triangle and a
// sliver thinner than the thin-triangle height.
Soup grid() {
  Soup s;
  // 30 × 30 cells of two triangles give 1800 triangles with 5400 corners, which fall on 31 × 31 =
  // 961 distinct points.
  const int n = 30;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const float x = static_cast<float>(i), y = static_cast<float>(j);
      for (const auto& c : std::array<std::array<float, 3>, 6>{
               {{x, y, 0}, {x + 1, y, 0}, {x + 1, y + 1, 0}, {x, y, 0}, {x + 1, y + 1, 0}, {x, y + 1, 0}}}) {
        s.corners.push_back(c);
      }
    }
  }
  // The degenerate triangle repeats a grid point and has no area. The sliver has a base of 5 and a
  // height of one millionth; its tip is the only corner that is not a grid point.
  s.corners.insert(s.corners.end(), {{2, 2, 0}, {2, 2, 0}, {3, 3, 0}});
  s.corners.insert(s.corners.end(), {{0, 0, 0}, {5, 0, 0}, {2.5F, 1e-6F, 0}});
  return s;
}

// The nine linear values are read row by row and the translation goes into the last column. The
// bottom row keeps the default of Matrix4.
Matrix4 affine(const std::array<double, 9>& linear, const std::array<double, 3>& move) {
  Matrix4 m;
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) m(r, c) = linear[3 * r + c];
    m(r, 3) = move[r];
  }
  return m;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  // Compares bytes, so 0.0 and -0.0 count as different. Empty vectors are answered first because
  // their data pointer may be null, which memcmp does not accept.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// A sub-mesh placed the way a product places it: the styled mapping's transform, the thin-triangle
// pass of the product's finish, then the product's placement.
SubMesh placed(SubMesh sub, const std::optional<Matrix4>& mapping, std::uint8_t flags, const Matrix4& placement,
               GeometryRouter& router) {
  std::vector<SubMesh> subs;
  subs.push_back(std::move(sub));
  // The mapping is baked in before the finish, so the thin-triangle pass measures mapped
  // coordinates, not yet moved by the product's placement.
  if (mapping) router::mapped::bake_styled_mapping(router, subs, *mapping);
  SubMeshCollection collection;
  collection.sub_meshes = std::move(subs);
  auto prepared = program::merged::finish(std::move(collection), flags);
  auto output = program::place(std::move(*prepared), ResolvedPlacement{placement, true}, router);
  EXPECT_TRUE(output.has_value());
  auto& out = std::get<program::ProductOutput::SubMeshes>(output->value).sub_meshes;
  EXPECT_EQ(out.size(), 1u);
  return std::move(out.front());
}

TEST(SharedItemMeshes, OccurrencesPlacedFromTheEntryEqualPlacedCopies) {
  const double c = std::cos(0.5), s = std::sin(0.5);
  // The rotation by 0.5 gives entries that are not exact, so a different order of arithmetic would
  // show in the bits. The stretch changes the directions of normals beyond a rotation, and the
  // mirror has determinant -1, which reverses the winding.
  const struct {
    const char* name;
    Matrix4 placement;
  } placements[] = {
      {"identity", Matrix4::identity()},
      {"rigid", affine({c, -s, 0, s, c, 0, 0, 0, 1}, {5, -3, 2})},
      {"uniformly scaled", affine({2 * c, -2 * s, 0, 2 * s, 2 * c, 0, 0, 0, 2}, {-7, 1, 0.25})},
      {"stretched", affine({1, 0, 0, 0, 2, 0, 0, 0, 0.5}, {1, 1, 1})},
      {"mirrored", affine({-1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 4, 0})},
  };
  const std::optional<Matrix4> mappings[] = {std::nullopt, Matrix4::identity(),
                                             affine({0, -1, 0, 1, 0, 0, 0, 0, 1}, {0.5, 0.25, -1})};
  const struct {
    const char* name;
    Soup soup;
  } meshes[] = {{"box", box(false)}, {"inward box", box(true)}, {"grid", grid()}};
  GeometryRouter router;
  for (const auto& m : meshes) {
    // One entry serves all 45 combinations of placement, mapping and flags for its mesh. What an
    // earlier combination left with the arrays is therefore met by later ones and must not alter
    // their results.
    auto entry = std::make_shared<router::SharedItemMeshes::Entry>();
    entry->mesh = m.soup.mesh();
    // An aliasing pointer: it points at the arrays inside the entry but owns the whole entry, so
    // the arrays cannot outlive the mesh they belong to.
    const std::shared_ptr<const SharedArrays> arrays(entry, &entry->arrays);
    for (const auto& p : placements) {
      for (std::size_t k = 0; k < std::size(mappings); ++k) {
        for (const std::uint8_t flags : {0, 1, 2}) {
          SCOPED_TRACE(fmt::format("{}, {} placement, mapping {}, flags {}", m.name, p.name, k, flags));
          SubMesh copy;
          copy.mesh = entry->mesh;
          const SubMesh want = placed(std::move(copy), mappings[k], flags, p.placement, router);
          // The first occurrence may have to derive its arrays; the second finds them kept. Both
          // have to equal the plain copy.
          for (int occurrence = 0; occurrence < 2; ++occurrence) {
            SubMesh shared;
            SharedArrays::adopt_fields(shared.mesh, entry->mesh);
            shared.shared = arrays;
            const SubMesh got = placed(std::move(shared), mappings[k], flags, p.placement, router);
            EXPECT_EQ(got.shared, nullptr);
            EXPECT_TRUE(same_bits(got.mesh.positions, want.mesh.positions));
            EXPECT_TRUE(same_bits(got.mesh.normals, want.mesh.normals));
            EXPECT_EQ(got.mesh.indices, want.mesh.indices);
            EXPECT_EQ(got.mesh.origin, want.mesh.origin);
            EXPECT_EQ(got.mesh.local_bounds, want.mesh.local_bounds);
            EXPECT_EQ(got.mesh.world_transform, want.mesh.world_transform);
            EXPECT_EQ(got.mesh.placed, want.mesh.placed);
            EXPECT_EQ(got.mesh.rtc_rebased, want.mesh.rtc_rebased);
            EXPECT_EQ(got.known_outward(), want.known_outward());
            const auto got_drops = got.degenerate_if_known();
            const auto want_drops = want.degenerate_if_known();
            // Stops the test when just one side knows its dropped triangles, as the comparison
            // below reads through both pointers.
            ASSERT_EQ(got_drops == nullptr, want_drops == nullptr);
            if (got_drops) {
              EXPECT_EQ(*got_drops, *want_drops);
            }
          }
        }
      }
    }
  }
}

// A sub-mesh that leaves the shared arrays behind holds a copy of them.
TEST(SharedItemMeshes, MaterializingCopiesTheArrays) {
  auto entry = std::make_shared<router::SharedItemMeshes::Entry>();
  entry->mesh = box(false).mesh();
  SubMesh sub;
  sub.shared = std::shared_ptr<const SharedArrays>(entry, &entry->arrays);
  SharedArrays::materialize(sub);
  EXPECT_EQ(sub.shared, nullptr);
  EXPECT_EQ(sub.mesh.positions, entry->mesh.positions);
  EXPECT_EQ(sub.mesh.normals, entry->mesh.normals);
  EXPECT_EQ(sub.mesh.indices, entry->mesh.indices);
  // Equal content at another address: the sub-mesh can be changed from here on without touching
  // the entry.
  EXPECT_NE(sub.mesh.positions.data(), entry->mesh.positions.data());
}

// What the occurrences find once per arrays (a transform, a thin pass that changes nothing and
// one that does, the weld) is kept with the arrays, never so that the store's entry keeps itself:
// once the store and the occurrences let go of it, it goes.
TEST(SharedItemMeshes, DerivedArraysLetTheEntryGo) {
  const Matrix4 moved = Matrix4::translation({1.0, 2.0, 3.0});
  for (std::uint8_t mode = 0; mode < 3; ++mode) {
    std::weak_ptr<router::SharedItemMeshes::Entry> gone;
    // Weak pointers watch the entry and the derived arrays without keeping them alive.
    std::weak_ptr<const SharedArrays> derived;
    {
      auto entry = std::make_shared<router::SharedItemMeshes::Entry>();
      entry->mesh = box(false).mesh();
      gone = entry;
      const std::shared_ptr<const SharedArrays> root(entry, &entry->arrays);
      // With nothing to drop, the answer is the very same pointer. Keeping that answer inside the
      // arrays as an owning pointer would make the entry own itself.
      EXPECT_EQ(SharedArrays::thinned(root, mode), root) << int{mode};  // a box has nothing thin
      EXPECT_EQ(SharedArrays::thinned(root, mode), root) << int{mode};  // and says so again
      // These arrays are kept with the root they came from. Owning pointers in both directions
      // would form a cycle that no reference count could end.
      const auto transformed = SharedArrays::transformed(root, moved);
      ASSERT_NE(transformed, nullptr);
      EXPECT_EQ(SharedArrays::thinned(transformed, mode), transformed) << int{mode};
      (void)root->weld();
      (void)transformed->weld();
      derived = transformed;
    }
    // All owning pointers of the test went with the block, so anything still alive here is held by
    // the arrays themselves.
    EXPECT_TRUE(gone.expired()) << int{mode};
    EXPECT_TRUE(derived.expired()) << int{mode};
  }
}

}  // namespace
}  // namespace korvo::geometry
