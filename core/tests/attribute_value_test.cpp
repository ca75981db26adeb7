/*
 * Feeds short STEP record texts through the tokenizer and the token conversion, then checks what
 * the accessors of the resulting attribute values and decoded entities return. The helpers
 * values_of and one carry the cases from text to value, so a parse failure shows up there first.
 * The conversion reports out-of-range REALs through a flag shared by a whole record, while typed
 * accessors answer a mismatch with an empty optional. The last three tests build their subjects
 * directly.
 */
#include "korvo/core/attribute_value.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "korvo/core/tokenizer.hpp"

namespace korvo::core {
namespace {

// The attributes of one record text, with the overflow flag.
std::pair<std::vector<AttributeValue>, bool> values_of(std::string_view record) {
  auto parsed = parse_entity(record);
  EXPECT_TRUE(parsed) << record;
  bool overflow = false;
  std::vector<AttributeValue> out;
  // EXPECT_TRUE does not stop the function, so this return keeps a failed parse from being
  // dereferenced below.
  if (!parsed) return {out, overflow};
  // The same flag goes through every token; one overflow anywhere in the record leaves it true,
  // whatever follows.
  for (const auto& t : parsed->tokens) out.push_back(AttributeValue::from_token_noting(t, overflow));
  return {out, overflow};
}

// Drops the overflow flag. A text that fails to parse gives an empty vector, and at(0) then
// throws.
AttributeValue one(std::string_view arg) { return values_of("#1=X(" + std::string(arg) + ");").first.at(0); }

TEST(AttributeValue, ConversionOfEveryToken) {
  const auto [v, overflow] =
      values_of("#1=X(#5,'it''s \\X\\E9',7,2.5,\"0FF\",.Ab.,(1,$),ifcLabel('x'),$,*,IFCX(),IFCX(1,2));");
  EXPECT_FALSE(overflow);
  ASSERT_EQ(v.size(), 12u);
  EXPECT_EQ(v[0], AttributeValue(attr::EntityRef{5}));
  // The doubled quote becomes one quote, and \X\E9 becomes the two UTF-8 bytes of U+00E9.
  EXPECT_EQ(v[1].as_string(), "it's \xc3\xa9");
  EXPECT_EQ(v[2].as_int(), 7);
  EXPECT_EQ(v[3].as_float(), 2.5);
  EXPECT_EQ(v[4], AttributeValue(attr::Binary{"0FF"}));
  EXPECT_EQ(v[5].as_enum(), "Ab");
  ASSERT_TRUE(v[6].as_list());
  EXPECT_EQ(v[6].as_list()->size(), 2u);
  const auto* typed = v[7].get_if<attr::TypedValue>();
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->name, "IFCLABEL");
  EXPECT_EQ(v[7].as_string(), "x");
  EXPECT_TRUE(v[8].is_null());
  EXPECT_TRUE(v[9].is_derived());
  // Empty parentheses after a type name still give a typed value, whose inner value is null.
  EXPECT_TRUE(v[10].get_if<attr::TypedValue>()->inner->is_null());
  // IFCX(1,2) and IFCX((1,2)) are equal values.
  EXPECT_EQ(v[11], one("IFCX((1,2))"));
}

TEST(AttributeValue, OutOfRangeRealsBecomeInfinitiesAndSetTheFlag) {
  const auto [v, overflow] = values_of("#1=X(-1E400,+1E400,(1,IFCA(1E999)),2.);");
  EXPECT_TRUE(overflow);
  EXPECT_EQ(v[0].as_float(), -INFINITY);
  EXPECT_EQ(v[1].as_float(), INFINITY);
  // The only overflow here sits inside a list, so the flag has to be set from nested values too.
  EXPECT_EQ(values_of("#1=X((1E400));").second, true);
  EXPECT_EQ(values_of("#1=X(1.5);").second, false);
}

TEST(AttributeValue, NumericAccessors) {
  EXPECT_EQ(one("3").as_float(), 3.0);
  EXPECT_EQ(one("3.0").as_int(), 3);
  EXPECT_FALSE(one("3.5").as_int());
  // This is 2^63, one more than the largest int64, so there is no integer to return. The next line
  // is exactly INT64_MIN, which a double can hold and which therefore converts.
  EXPECT_FALSE(one("9223372036854775808.0").as_int());
  EXPECT_EQ(one("-9223372036854775808.0").as_int(), INT64_MIN);
  EXPECT_FALSE(one("1E400").as_int());
  // Numeric access looks through nested type names, here two of them.
  EXPECT_EQ(one("IFCA(IFCB(1.5))").as_float(), 1.5);
  EXPECT_FALSE(one("'1.5'").as_float());
}

TEST(AttributeValue, TextEnumAndLogical) {
  EXPECT_FALSE(one("\"0FF\"").as_string());
  EXPECT_FALSE(one(".T.").as_string());
  EXPECT_FALSE(one("'x'").as_enum());
  struct Case {
    const char* arg;
    std::optional<Logical> logical;
  };
  // Matching is exact and case-sensitive: .t. and .UNKNOWN. give nothing, while .X. counts as
  // Unknown just like .U. does.
  const Case cases[] = {{".T.", Logical::True},     {".TRUE.", Logical::True}, {".F.", Logical::False},
                        {".FALSE.", Logical::False}, {".U.", Logical::Unknown}, {".X.", Logical::Unknown},
                        {".t.", std::nullopt},       {".UNKNOWN.", std::nullopt}, {"'T'", std::nullopt},
                        {"IFCBOOLEAN(.T.)", Logical::True}};
  for (const auto& c : cases) EXPECT_EQ(one(c.arg).as_logical(), c.logical) << c.arg;
}

TEST(AttributeValue, ParameterValueUnwrapsOneLevel) {
  const auto v = one("ifcParameterValue(IFCREAL(2.))");
  ASSERT_TRUE(v.typed_value());
  // Only one wrapper comes off, so the result is still the typed value IFCREAL(2.). The next check
  // shows that another type name at the outside gives nothing.
  EXPECT_TRUE(v.typed_value()->get_if<attr::TypedValue>());
  EXPECT_FALSE(one("IFCREAL(2.)").typed_value());
  EXPECT_EQ(one("IFCA(IFCB(1.5))").as_float(), 1.5);
}

TEST(AttributeValue, CoordinateList) {
  // The pair (1,2) is padded with z = 0, the fourth number of (3,4,5,6) is dropped, and the bare 7
  // is skipped because it is not a list.
  const auto pts = one("((1,2),(3,4,5,6),7)").parse_coordinate_list_3d_f64();
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0], (std::array<double, 3>{1, 2, 0}));
  EXPECT_EQ(pts[1], (std::array<double, 3>{3, 4, 5}));
}

TEST(DecodedEntity, Getters) {
  auto [values, overflow] =
      values_of("#9=X((#1,$,(#2),#3),(),($,$),#5,IFCPROPERTYSETDEFINITIONSET((#7,#8)),IFCX((#1)),.TRUE.,.U.,"
                "IFCLABEL('n'),2);");
  const DecodedEntity e(9, IfcType::from_str("X"), std::move(values));
  using Ids = std::vector<std::uint32_t>;
  // Members that are not direct references are passed over: $ and the nested (#2) vanish, leaving
  // 1 and 3.
  EXPECT_EQ(e.get_refs(0), (Ids{1, 3}));
  // A list that yields no reference gives no value at all rather than an empty vector; ($,$) at
  // index 2 behaves the same.
  EXPECT_EQ(e.get_refs(1), std::nullopt);
  EXPECT_EQ(e.get_refs(2), std::nullopt);
  EXPECT_EQ(e.get_refs(3), (Ids{5}));
  // The list is unwrapped for this set type only; IFCX((#1)) at index 5 has the same shape and
  // gives nothing.
  EXPECT_EQ(e.get_refs(4), (Ids{7, 8}));
  EXPECT_EQ(e.get_refs(5), std::nullopt);
  EXPECT_EQ(e.get_bool(6), true);
  // .U. has no boolean value, though enum_at below still returns its text.
  EXPECT_EQ(e.get_bool(7), std::nullopt);
  EXPECT_EQ(e.get_string(8), "n");
  EXPECT_EQ(e.get_float(9), 2.0);
  EXPECT_EQ(e.enum_at(Slot<kind::Enum>{7}), "U");
  // With ten attributes, n is 10, the first index past the end; every getter must answer empty
  // there.
  const std::size_t n = e.size();
  EXPECT_FALSE(e.get_float(n));
  EXPECT_FALSE(e.get_string(n));
  EXPECT_FALSE(e.get_refs(n));
  EXPECT_FALSE(e.get_bool(n));
  EXPECT_FALSE(e.enum_at(Slot<kind::Enum>{static_cast<std::uint8_t>(n)}));
  // A lower-case set name is recognised after the upper-casing of the conversion.
  auto [lower, f2] = values_of("#1=X(ifcpropertysetdefinitionset((#4)));");
  EXPECT_EQ(DecodedEntity(1, IfcType::from_str("X"), std::move(lower)).get_refs(0), (Ids{4}));
}

TEST(DecodedEntity, CopiesShareTheAttributeList) {
  const DecodedEntity a(1, IfcType::IfcWall, {AttributeValue(attr::Integer{1})});
  const DecodedEntity b = a;
  // Copying an entity copies the pointer only, so both copies look at one attribute list.
  EXPECT_EQ(a.attributes.get(), b.attributes.get());
  EXPECT_EQ(a.attributes.use_count(), 2);
}

TEST(IfcSchema, ProfileCategories) {
  const IfcSchema schema;
  EXPECT_EQ(schema.profile_category(IfcType::IfcCircleProfileDef), ProfileCategory::Parametric);
  EXPECT_EQ(schema.profile_category(IfcType::IfcCompositeProfileDef), ProfileCategory::Composite);
  EXPECT_FALSE(schema.profile_category(IfcType::IfcDerivedProfileDef));
  EXPECT_FALSE(schema.profile_category(IfcType::from_str("NOTATYPE")));
  EXPECT_EQ(schema.geometry_categories.size(), 11u);
  EXPECT_EQ(schema.profile_categories.size(), 15u);
}

TEST(SchemaSlotTest, EntityDeclaredIn) {
  const SchemaSlot<kind::Ref> alignment{IfcType::IfcAlignment.type_id(), {0xFF, 0xFF, 7, 7, 0xFF}};
  EXPECT_FALSE(alignment.entity_declared_in(SchemaVersion::Ifc2x3));
  EXPECT_TRUE(alignment.entity_declared_in(SchemaVersion::Ifc4x3));
  // The slot positions are filled in for all five schema codes, yet the answer stays false: it
  // depends on the type id being known.
  const SchemaSlot<kind::Ref> unknown{0x12345678, {0, 0, 0, 0, 0}};
  for (std::uint8_t c = 0; c < 5; ++c) EXPECT_FALSE(unknown.entity_declared_in(*SchemaVersion::from_code(c)));
}

}  // namespace
}  // namespace korvo::core
