/*
 * Checks IfcType as a value and as a view of a fixed schema table. Text goes in through from_str,
 * which folds case and gives either a known type or an Unknown that carries the folded name and
 * its CRC-32; from_canonical_name and from_id do no folding and give nothing on a miss. Loops over
 * the whole table turn each index below kKnownCount into a type and check rules that hold for
 * every row, while the parameterised suites and short tables pin single rows. Totals such as 876,
 * 142 and 6004 are exact, so a change to the table has to change them too. The tests share no
 * state and can run in any order.
 */
#include "korvo/core/ifc_type.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <unordered_set>

namespace korvo::core {

// Readable GoogleTest output for parameters and failed comparisons.
void PrintTo(const IfcType& t, std::ostream* os) { *os << t.debug_string(); }

namespace {

// Changes only the bytes a to z, by subtracting 32 (97 for 'a' becomes 65 for 'A'), and leaves
// digits and other bytes alone. It gives the expected canonical name without calling the code
// under test: IfcSIUnit becomes IFCSIUNIT.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// Relies on the known kinds being numbered from 0 without gaps. The cast is unchecked, so callers
// keep index below kKnownCount.
IfcType at(std::size_t index) { return IfcType(static_cast<IfcType::Kind>(index)); }

// ---- enumeration, names and type ids

TEST(IfcTypeNames, EveryKnownTypeRoundTrips) {
  // Collects every id so that the size check after the loop fails if two names share a CRC;
  // from_id could then return only one of them.
  std::set<std::uint32_t> ids;
  for (std::size_t i = 0; i < IfcType::kKnownCount; ++i) {
    const IfcType t = at(i);
    SCOPED_TRACE(std::string(t.name()));
    EXPECT_TRUE(t.is_known());
    EXPECT_EQ(t.as_str(), ascii_upper(t.name()));
    ASSERT_TRUE(t.known_as_str());
    EXPECT_EQ(*t.known_as_str(), t.as_str());
    EXPECT_TRUE(t.name().starts_with("Ifc"));
    // The bounds are the shortest and longest canonical names: IFCFAN has 6 bytes, and
    // IFCCARTESIANTRANSFORMATIONOPERATOR2DNONUNIFORM has 46. The lookup cases on five and
    // forty-seven bytes sit just outside them.
    EXPECT_GE(t.as_str().size(), 6u);
    EXPECT_LE(t.as_str().size(), 46u);
    EXPECT_EQ(t.type_id(), crc32(t.as_str()));
    EXPECT_EQ(IfcType::from_canonical_name(t.as_str()), t);
    EXPECT_EQ(IfcType::from_id(t.type_id()), t);
    // The mixed-case schema name goes through the case folding here, while from_canonical_name
    // above gets text that is already upper case.
    EXPECT_EQ(IfcType::from_str(t.name()), t);
    EXPECT_EQ(fmt::format("{}", t), t.name());
    EXPECT_EQ(t.debug_string(), t.name());
    ids.insert(t.type_id());
  }
  EXPECT_EQ(ids.size(), IfcType::kKnownCount);
}

TEST(IfcTypeNames, ConstantsCarryTheirNames) {
  EXPECT_EQ(IfcType::IfcWall.name(), "IfcWall");
  EXPECT_EQ(IfcType::IfcWall.as_str(), "IFCWALL");
  EXPECT_EQ(IfcType::IfcRelSpaceBoundary1stLevel.as_str(), "IFCRELSPACEBOUNDARY1STLEVEL");
  EXPECT_EQ(IfcType::IfcCartesianTransformationOperator2DnonUniform.as_str(),
            "IFCCARTESIANTRANSFORMATIONOPERATOR2DNONUNIFORM");
  EXPECT_EQ(IfcType::IfcSIUnit.name(), "IfcSIUnit");
  EXPECT_EQ(IfcType::Ifc2DCompositeCurve.as_str(), "IFC2DCOMPOSITECURVE");
  // The id is the CRC of the upper-case name, not of the schema spelling. The static_assert on the
  // next line needs crc32 to stay usable at compile time.
  EXPECT_EQ(IfcType::IfcCsgSolid.type_id(), 0x80052A42u);
  static_assert(crc32("IFCCSGSOLID") == 0x80052A42u);
}

// ALL holds only the IFC4X3 types. Legacy names such as IfcBuildingElement are known to the
// lookups and counted in kKnownCount, but must stay out of this list.
TEST(IfcTypeNames, AllListsEachIfc4x3TypeInByteOrder) {
  const auto& all = IfcType::ALL;
  ASSERT_EQ(all.size(), 876u);
  EXPECT_EQ(all[0], IfcType::IfcActionRequest);
  EXPECT_EQ(all[1], IfcType::IfcActor);
  EXPECT_EQ(all[2], IfcType::IfcActorRole);
  EXPECT_EQ(all[3], IfcType::IfcActuator);
  EXPECT_EQ(all[874], IfcType::IfcZShapeProfileDef);
  EXPECT_EQ(all[875], IfcType::IfcZone);
  // The order compares the bytes of the mixed-case names, so capitals come before small letters:
  // IfcZShapeProfileDef precedes IfcZone because 'S' is 0x53 and 'o' is 0x6F. Sorting by the
  // canonical upper-case names would swap the two.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const IfcType& a, const IfcType& b) { return a.name() < b.name(); }));
  // is_sorted accepts equal neighbours, so duplicates need this second check; in a sorted list
  // they can only be adjacent.
  EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), IfcType::IfcBuiltElement), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), IfcType::IfcBuildingElement), all.end());
  const auto pos = [&](const IfcType& t) { return std::find(all.begin(), all.end(), t) - all.begin(); };
  // The first differing bytes decide: 'S' comes before 'e' here, and 'I' before 'a' in the next
  // pair.
  EXPECT_LT(pos(IfcType::IfcBSplineCurve), pos(IfcType::IfcBeam));
  EXPECT_LT(pos(IfcType::IfcSIUnit), pos(IfcType::IfcSanitaryTerminal));
  for (const IfcType& t : all) EXPECT_TRUE(t.is_ifc4x3());
  EXPECT_FALSE(IfcType::IfcBuildingElement.is_ifc4x3());
}

// ---- lookups

struct FromStrCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits and
  // underscores only.
  const char* label;
  std::string input;
  std::optional<IfcType> known;  // expected known type, or none for Unknown
  // Left empty in the cases that expect a known type, where it is not read.
  std::string unknown_name;      // expected Unknown name
};

class FromStr : public ::testing::TestWithParam<FromStrCase> {};

// A known result is compared by value. For an Unknown, the record, the id, both name accessors and
// the formatted text must all come from the same folded name, and known_as_str must give nothing.
TEST_P(FromStr, GivesTheExpectedType) {
  const FromStrCase& c = GetParam();
  const IfcType t = IfcType::from_str(c.input);
  if (c.known) {
    EXPECT_EQ(t, *c.known);
    EXPECT_TRUE(t.is_known());
  } else {
    ASSERT_TRUE(t.is_unknown());
    // Has to stop the test, since the next line dereferences the pointer.
    ASSERT_NE(t.unknown(), nullptr);
    EXPECT_EQ(t.unknown()->name, c.unknown_name);
    EXPECT_EQ(t.type_id(), crc32(c.unknown_name));
    EXPECT_EQ(t.as_str(), c.unknown_name);
    EXPECT_EQ(t.name(), c.unknown_name);
    EXPECT_FALSE(t.known_as_str());
    EXPECT_EQ(fmt::format("{}", t), c.unknown_name);
  }
}

// Folding works on UTF-8 text, not just on ASCII. The dotless i (bytes C4 B1) becomes a plain I,
// so that input still finds IfcWall, and sharp s (C3 9F) becomes the two letters SS. The dotless i
// literal is split in two because a hex escape takes in every hex digit after it and would swallow
// the "fc" of "fcwall". Blanks are kept, so "IFCWALL " is an Unknown and not a wall.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromStr,
    ::testing::Values(
        FromStrCase{"canonical", "IFCWALL", IfcType::IfcWall, ""},
        FromStrCase{"schema_name", "IfcWall", IfcType::IfcWall, ""},
        FromStrCase{"lower_case", "ifcwall", IfcType::IfcWall, ""},
        FromStrCase{"trailing_blank_kept", "IFCWALL ", std::nullopt, "IFCWALL "},
        FromStrCase{"leading_blank_kept", " ifcwall", std::nullopt, " IFCWALL"},
        FromStrCase{"unknown_upper_cased", "IfcFooBar", std::nullopt, "IFCFOOBAR"},
        FromStrCase{"underscore_unchanged", "IFC_WALL", std::nullopt, "IFC_WALL"},
        FromStrCase{"empty", "", std::nullopt, ""},
        FromStrCase{"shortest", "IFCFAN", IfcType::IfcFan, ""},
        FromStrCase{"longest_2d", "IFCCARTESIANTRANSFORMATIONOPERATOR2DNONUNIFORM",
                    IfcType::IfcCartesianTransformationOperator2DnonUniform, ""},
        FromStrCase{"longest_3d", "ifcCartesianTransformationOperator3DnonUniform",
                    IfcType::IfcCartesianTransformationOperator3DnonUniform, ""},
        FromStrCase{"five_bytes", "IFCFA", std::nullopt, "IFCFA"},
        FromStrCase{"forty_seven_bytes", "IFCCARTESIANTRANSFORMATIONOPERATOR2DNONUNIFORMX", std::nullopt,
                    "IFCCARTESIANTRANSFORMATIONOPERATOR2DNONUNIFORMX"},
        FromStrCase{"dotless_i", "\xC4\xB1" "fcwall", IfcType::IfcWall, ""},
        FromStrCase{"sharp_s", "ifcwall\xC3\x9F", std::nullopt, "IFCWALLSS"},
        FromStrCase{"legacy_only", "IfcBuildingElement", IfcType::IfcBuildingElement, ""},
        FromStrCase{"accent_upper_cased", "ifc\xC3\xA9", std::nullopt, "IFC\xC3\x89"},
        FromStrCase{"digits_only", "1234567", std::nullopt, "1234567"},
        FromStrCase{"eight_bytes_mixed", "IfcActor", IfcType::IfcActor, ""},
        FromStrCase{"nine_bytes", "IFCSIUNIT", IfcType::IfcSIUnit, ""}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// This lookup neither folds case nor trims, so a caller with free text must use from_str instead.
TEST(IfcTypeLookup, CanonicalLookupIsExact) {
  EXPECT_EQ(IfcType::from_canonical_name("IFCWALL"), IfcType::IfcWall);
  EXPECT_FALSE(IfcType::from_canonical_name("IfcWall"));
  EXPECT_FALSE(IfcType::from_canonical_name("IFCWALL "));
  EXPECT_FALSE(IfcType::from_canonical_name(""));
  EXPECT_FALSE(IfcType::from_canonical_name("IFCWALLX"));
  // Lengths just outside the window never reach the hash; inside it a wrong name is still refused.
  for (std::size_t n = 0; n <= 60; ++n) {
    EXPECT_FALSE(IfcType::from_canonical_name(std::string(n, 'Z'))) << n;
  }
}

TEST(IfcTypeLookup, IdLookupAcceptsOnlyKnownIds) {
  EXPECT_EQ(IfcType::from_id(0x80052A42u), IfcType::IfcCsgSolid);
  EXPECT_FALSE(IfcType::from_id(0));
  EXPECT_FALSE(IfcType::from_id(0xFFFFFFFFu));
  // Ids are taken over upper-case names only, so the CRC of the schema spelling matches no type.
  EXPECT_FALSE(IfcType::from_id(crc32("IfcWall")));
  // An Unknown has a real CRC as its id, yet the id alone cannot bring the value back: the name
  // would be lost.
  EXPECT_FALSE(IfcType::from_id(IfcType::from_str("IfcFooBar").type_id()));
}

// ---- Unknown values

TEST(IfcTypeUnknown, EmptyNameGivesIdZeroAndRecordForm) {
  const IfcType t = IfcType::from_str("");
  EXPECT_TRUE(t.is_unknown());
  // The CRC of no bytes is 0. The default-constructed value is this same empty Unknown, as the
  // last check shows.
  EXPECT_EQ(t.type_id(), 0u);
  EXPECT_EQ(fmt::format("{}", t), "");
  EXPECT_EQ(t.debug_string(), R"(Unknown(UnknownIfcType { name: "", id: 0 }))");
  EXPECT_EQ(t, IfcType());
}

TEST(IfcTypeUnknown, DebugTextEscapesTheName) {
  // Building the record directly bypasses from_str: the name is not folded and the id 7 is kept as
  // given, not computed.
  const IfcType t(UnknownIfcType{"A\"B\\C\n\x01", 7});
  // The raw string shows the output literally: quote, backslash and newline get short escapes, and
  // the other control byte is written as its code in hex between braces.
  EXPECT_EQ(t.debug_string(), R"(Unknown(UnknownIfcType { name: "A\"B\\C\n\u{1}", id: 7 }))");
}

TEST(IfcTypeUnknown, EqualityComparesNameAndId) {
  const IfcType a = IfcType::from_str("IFCFOO");
  const IfcType b = IfcType::from_str("ifcfoo");
  const IfcType c = IfcType::from_str("IFCFOP");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Equal values must hash alike, or the unordered set below would keep both spellings as separate
  // keys.
  EXPECT_EQ(std::hash<IfcType>{}(a), std::hash<IfcType>{}(b));
  // Same name, different id: not equal.
  EXPECT_NE(a, IfcType(UnknownIfcType{"IFCFOO", 1}));
  // An Unknown never equals a known type, even with its canonical name.
  const IfcType fake(UnknownIfcType{"IFCWALL", crc32("IFCWALL")});
  // The ids are equal here, so comparing ids alone would wrongly match. Both operand orders are
  // checked.
  EXPECT_NE(fake, IfcType::IfcWall);
  EXPECT_NE(IfcType::IfcWall, fake);
  EXPECT_NE(IfcType(), IfcType::IfcWall);
}

// The source is destroyed at the end of the inner block, so a copy that only pointed at its text
// would dangle when the name is read afterwards. The later assignments take one variable from
// known to Unknown and back, which must first take on the text and then drop it.
TEST(IfcTypeUnknown, CopyOwnsItsText) {
  IfcType copy;
  {
    auto source = std::make_unique<IfcType>(IfcType::from_str("IfcSomethingNew"));
    copy = *source;
    EXPECT_EQ(copy, *source);
  }
  EXPECT_EQ(copy.name(), "IFCSOMETHINGNEW");
  EXPECT_EQ(copy.type_id(), crc32("IFCSOMETHINGNEW"));
  IfcType moved = std::move(copy);
  EXPECT_EQ(moved.name(), "IFCSOMETHINGNEW");
  IfcType assigned = IfcType::IfcWall;
  assigned = moved;
  EXPECT_EQ(assigned, moved);
  assigned = IfcType::IfcSlab;
  EXPECT_EQ(assigned, IfcType::IfcSlab);
}

TEST(IfcTypeUnknown, WorksAsHashMapKey) {
  std::unordered_set<IfcType> set{IfcType::IfcWall, IfcType::from_str("IFCX1"), IfcType::from_str("ifcx1"),
                                  IfcType::IfcSlab};
  // Four values go in, but IFCX1 and ifcx1 fold to the same key, which leaves three.
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(IfcType::from_str("IfcX1")));
  EXPECT_FALSE(set.contains(IfcType::IfcBeam));
}

// A switch works because the value converts to its Kind and the named constants can be case
// labels. Every Unknown lands in the single Unknown case whatever its name, so telling them apart
// needs a comparison of the values.
TEST(IfcTypeValue, SwitchesOnConstants) {
  const auto classify = [](const IfcType& t) {
    switch (t) {
      case IfcType::IfcWall:
        return 1;
      case IfcType::IfcSlab:
        return 2;
      case IfcType::Kind::Unknown:
        return 3;
      default:
        return 0;
    }
  };
  EXPECT_EQ(classify(IfcType::from_str("IFCWALL")), 1);
  EXPECT_EQ(classify(IfcType::IfcSlab), 2);
  EXPECT_EQ(classify(IfcType::from_str("IFCNOPE")), 3);
  EXPECT_EQ(classify(IfcType::IfcBeam), 0);
  EXPECT_TRUE(IfcType::IfcWall == IfcType::Kind::IfcWall);
}

TEST(IfcTypeValue, DisplayIgnoresWidth) {
  // Padding to 12 would put five blanks before the seven letters; the width is accepted but has no
  // effect.
  EXPECT_EQ(fmt::format("[{:>12}]", IfcType::IfcWall), "[IfcWall]");
  EXPECT_EQ(fmt::format("{}", IfcType::IfcRelVoidsElement), "IfcRelVoidsElement");
}

// ---- hierarchy

struct SubtypeCase {
  IfcType type;
  IfcType ancestor;
  bool expected;
};

class Subtype : public ::testing::TestWithParam<SubtypeCase> {};

// The relation is reflexive and follows parent links upwards only, so swapping type and ancestor
// turns a true answer into a false one unless the two are equal.
TEST_P(Subtype, FollowsTheParentTable) {
  const SubtypeCase& c = GetParam();
  EXPECT_EQ(c.type.is_subtype_of(c.ancestor), c.expected) << c.type.name() << " < " << c.ancestor.name();
}

// IfcWall reaches IfcElement through IfcBuiltElement, so the legacy IfcBuildingElement is not
// among its ancestors even though it has the same parent. An Unknown has no parents: it is a
// subtype of an equal Unknown and of nothing else shown here, not even IfcRoot.
INSTANTIATE_TEST_SUITE_P(
    Cases, Subtype,
    ::testing::Values(SubtypeCase{IfcType::IfcWall, IfcType::IfcWall, true},
                      SubtypeCase{IfcType::IfcWall, IfcType::IfcBuiltElement, true},
                      SubtypeCase{IfcType::IfcWall, IfcType::IfcElement, true},
                      SubtypeCase{IfcType::IfcWall, IfcType::IfcProduct, true},
                      SubtypeCase{IfcType::IfcWall, IfcType::IfcObject, true},
                      SubtypeCase{IfcType::IfcWall, IfcType::IfcObjectDefinition, true},
                      SubtypeCase{IfcType::IfcWall, IfcType::IfcRoot, true},
                      SubtypeCase{IfcType::IfcWall, IfcType::IfcBuildingElement, false},
                      SubtypeCase{IfcType::IfcWall, IfcType::IfcWallStandardCase, false},
                      SubtypeCase{IfcType::IfcWallStandardCase, IfcType::IfcBuiltElement, true},
                      SubtypeCase{IfcType::IfcWallStandardCase, IfcType::IfcBuildingElement, false},
                      SubtypeCase{IfcType::IfcBuildingElementComponent, IfcType::IfcBuildingElement, true},
                      SubtypeCase{IfcType::IfcBuildingElement, IfcType::IfcBuildingElement, true},
                      SubtypeCase{IfcType::IfcBeamStandardCase, IfcType::IfcBeam, true},
                      SubtypeCase{IfcType::IfcFan, IfcType::IfcRoot, true},
                      SubtypeCase{IfcType::IfcRoot, IfcType::IfcWall, false},
                      SubtypeCase{IfcType::IfcWall, IfcType(), false},
                      SubtypeCase{IfcType::from_str("IFCFOO"), IfcType::from_str("ifcfoo"), true},
                      SubtypeCase{IfcType::from_str("IFCFOO"), IfcType::from_str("IFCBAR"), false},
                      SubtypeCase{IfcType::from_str("IFCFOO"), IfcType::IfcRoot, false}),
    [](const auto& param_info) {
      // The index keeps the names unique and covers an empty type name: the pair of IfcWall and
      // the default value becomes 16_IfcWall_.
      return fmt::format("{}_{}_{}", param_info.index, param_info.param.type.name(), param_info.param.ancestor.name());
    });

TEST(IfcTypeHierarchy, ParentsAndAbstractFlags) {
  EXPECT_FALSE(IfcType::IfcRoot.parent());
  EXPECT_TRUE(IfcType::IfcRoot.is_abstract());
  EXPECT_FALSE(IfcType::IfcWall.is_abstract());
  EXPECT_EQ(IfcType::IfcWall.parent(), IfcType::IfcBuiltElement);
  EXPECT_EQ(IfcType::IfcBuildingElementPart.parent(), IfcType::IfcElementComponent);
  EXPECT_EQ(IfcType::IfcBuildingElement.parent(), IfcType::IfcElement);
  EXPECT_TRUE(IfcType::IfcBuildingElement.is_abstract());
  // Legacy types take part in the hierarchy but carry no attribute lists, not even those their
  // IFC4X3 parent has.
  EXPECT_TRUE(IfcType::IfcBuildingElement.attribute_names().empty());
  EXPECT_TRUE(IfcType::IfcBuildingElement.attribute_flags().empty());
  EXPECT_EQ(IfcType::IfcBuildingElementComponent.parent(), IfcType::IfcBuildingElement);
  EXPECT_EQ(IfcType::IfcBeamStandardCase.parent(), IfcType::IfcBeam);
  // Having subtypes does not make a type abstract: IfcBuiltElement is the parent of IfcWall and is
  // still concrete.
  for (const IfcType& t : {IfcType::IfcBuiltElement, IfcType::IfcFacility, IfcType::IfcDistributionElement,
                           IfcType::IfcGroup, IfcType::IfcTypeProduct}) {
    EXPECT_FALSE(t.is_abstract()) << t.name();
  }
  for (const IfcType& t : {IfcType::IfcObjectDefinition, IfcType::IfcProduct, IfcType::IfcSpatialStructureElement,
                           IfcType::IfcFacilityPart, IfcType::IfcRelationship, IfcType::IfcRepresentationItem}) {
    EXPECT_TRUE(t.is_abstract()) << t.name();
  }
  const IfcType unknown = IfcType::from_str("IfcFoo");
  // An Unknown answers every table question with nothing, false or an empty list, so callers need
  // no check beforehand.
  EXPECT_FALSE(unknown.parent());
  EXPECT_FALSE(unknown.is_abstract());
  EXPECT_TRUE(unknown.attribute_names().empty());
  EXPECT_TRUE(unknown.attribute_flags().empty());
}

TEST(IfcTypeHierarchy, TableFigures) {
  std::size_t abstract = 0;
  std::size_t roots = 0;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < IfcType::kKnownCount; ++i) {
    const IfcType t = at(i);
    abstract += t.is_abstract() ? 1 : 0;
    roots += t.parent() ? 0 : 1;
    // The type itself counts as one level, so a root such as IfcRoot has depth 1.
    std::size_t depth = 1;
    for (auto p = t.parent(); p; p = p->parent()) {
      ++depth;
      // Also ends the walk if a wrong row made the parent links circular, which would otherwise
      // loop forever.
      ASSERT_LE(depth, 9u) << t.name();
      EXPECT_TRUE(t.is_subtype_of(*p));
      // The rule runs one way: legacy IfcBuildingElement may hang below IfcElement, but no IFC4X3
      // type may hang below a legacy one.
      if (t.is_ifc4x3()) {
        EXPECT_TRUE(p->is_ifc4x3()) << t.name() << " has a legacy-only supertype";
      }
    }
    longest = std::max(longest, depth);
  }
  EXPECT_EQ(abstract, 142u);
  // Roots are types without a parent, so the table is a forest of 84 trees and not one tree under
  // IfcRoot.
  EXPECT_EQ(roots, 84u);
  EXPECT_EQ(longest, 9u);
}

// ---- attributes

TEST(IfcTypeAttributes, ListsArePrefixedByTheParentsAndParallel) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < IfcType::kKnownCount; ++i) {
    const IfcType t = at(i);
    const auto names = t.attribute_names();
    const auto flags = t.attribute_flags();
    // Name i belongs to flag byte i, so the lists must be equally long before either is indexed by
    // the other.
    ASSERT_EQ(names.size(), flags.size()) << t.name();
    total += names.size();
    if (!t.is_ifc4x3()) {
      EXPECT_TRUE(names.empty()) << t.name();
      continue;
    }
    for (const std::uint8_t b : flags) {
      // The low four bits hold a value from 0 to 9 and the top two bits stay clear, which leaves
      // 0x10 and 0x20 as separate bits: 0x39 is 9 with both set.
      EXPECT_LE(b & 0x0F, 9) << t.name();
      EXPECT_EQ(b & 0xC0, 0) << t.name();
    }
    if (const auto p = t.parent()) {
      const auto pn = p->attribute_names();
      const auto pf = p->attribute_flags();
      // The three-iterator std::equal below trusts the second range to be long enough, so a child
      // list shorter than its parent's has to stop the test here.
      ASSERT_LE(pn.size(), names.size()) << t.name();
      EXPECT_TRUE(std::equal(pn.begin(), pn.end(), names.begin())) << t.name();
      EXPECT_TRUE(std::equal(pf.begin(), pf.end(), flags.begin())) << t.name();
    }
  }
  // Inherited attributes are counted again for each subtype, because every list is complete:
  // IfcWall alone adds nine.
  EXPECT_EQ(total, 6004u);
}

// The full attribute list of one type, inherited entries first, as pairs of name and flag byte.
struct AttributeRow {
  IfcType type;
  std::vector<std::pair<std::string_view, std::uint8_t>> attributes;
};

TEST(IfcTypeAttributes, TellingRows) {
  // The last two rows show that an empty list is also right for some IFC4X3 types, so emptiness
  // does not mark a type as legacy or Unknown.
  const AttributeRow rows[] = {
      {IfcType::IfcCartesianPoint, {{"Coordinates", 0x12}}},
      {IfcType::IfcPropertySingleValue, {{"Name", 0x05}, {"Specification", 0x25}, {"NominalValue", 0x39}, {"Unit", 0x20}}},
      {IfcType::IfcSIUnit, {{"Dimensions", 0x00}, {"UnitType", 0x06}, {"Prefix", 0x26}, {"Name", 0x06}}},
      {IfcType::IfcMeasureWithUnit, {{"ValueComponent", 0x19}, {"UnitComponent", 0x00}}},
      {IfcType::IfcTrimmedCurve,
       {{"BasisCurve", 0x00}, {"Trim1", 0x12}, {"Trim2", 0x12}, {"SenseAgreement", 0x07}, {"MasterRepresentation", 0x06}}},
      {IfcType::IfcIndexedPolyCurve, {{"Points", 0x00}, {"Segments", 0x32}, {"SelfIntersect", 0x27}}},
      {IfcType::IfcOrientedEdge, {{"EdgeStart", 0x00}, {"EdgeEnd", 0x00}, {"EdgeElement", 0x00}, {"Orientation", 0x07}}},
      {IfcType::IfcQuantityCount,
       {{"Name", 0x05}, {"Description", 0x25}, {"Unit", 0x20}, {"CountValue", 0x04}, {"Formula", 0x25}}},
      {IfcType::IfcRelAssigns,
       {{"GlobalId", 0x05}, {"OwnerHistory", 0x20}, {"Name", 0x25}, {"Description", 0x25}, {"RelatedObjects", 0x11},
        {"RelatedObjectsType", 0x27}}},
      {IfcType::IfcWall,
       {{"GlobalId", 0x05}, {"OwnerHistory", 0x20}, {"Name", 0x25}, {"Description", 0x25}, {"ObjectType", 0x25},
        {"ObjectPlacement", 0x20}, {"Representation", 0x20}, {"Tag", 0x25}, {"PredefinedType", 0x26}}},
      {IfcType::IfcRepresentationItem, {}},
      {IfcType::IfcPoint, {}},
  };
  for (const AttributeRow& row : rows) {
    SCOPED_TRACE(std::string(row.type.name()));
    const auto names = row.type.attribute_names();
    const auto flags = row.type.attribute_flags();
    // Stops before the loop, which uses the same index for all three lists.
    ASSERT_EQ(names.size(), row.attributes.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(names[i], row.attributes[i].first);
      EXPECT_EQ(flags[i], row.attributes[i].second) << names[i];
    }
  }
  EXPECT_EQ(IfcType::IfcTaskTimeRecurring.attribute_names().size(), 21u);
}

}  // namespace
}  // namespace korvo::core
