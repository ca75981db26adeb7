/*
 * Converts parsed STEP tokens into owned attribute values and reads those values back as numbers,
 * text, enumerations and references. Conversion recurses through lists and typed values; the
 * scalar accessors for numbers, strings and enumerations later look through typed wrappers at any
 * depth, while as_entity_ref and as_list see only the outermost value. DecodedEntity fetches an
 * attribute by position and passes it to these accessors, so a missing attribute and one of the
 * wrong kind both give an empty result. IfcSchema separately maps entity types to geometry and
 * profile categories.
 */
#include "korvo/core/attribute_value.hpp"

#include <cmath>
#include <limits>

#include "korvo/core/step_string.hpp"
#include "korvo/core/tokenizer.hpp"
#include "korvo/core/unicode.hpp"

namespace korvo::core {

namespace {

std::string lossy(std::string_view bytes) {
  if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
  return unicode::to_utf8_lossy(bytes);
}

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

// The value after looking through typed values at any depth.
const AttributeValue& innermost(const AttributeValue& v) noexcept {
  // The result refers into v, or is v itself when it is not a typed value, so it must not outlive
  // v.
  const AttributeValue* cur = &v;
  while (const auto* t = cur->get_if<attr::TypedValue>()) cur = &*t->inner;
  return *cur;
}

}  // namespace

// The overflow flag is only ever set, never cleared: the caller must initialise it, and one flag
// then covers the whole nested value.
AttributeValue AttributeValue::from_token_noting(const Token& token, bool& overflow) {
  return std::visit(
      [&](const auto& t) -> AttributeValue {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, token::EntityRef>) {
          return attr::EntityRef{t.id};
        } else if constexpr (std::is_same_v<T, token::String>) {
          return attr::String{std::move(decode_step_literal_inner(t.bytes)).into_owned()};
        } else if constexpr (std::is_same_v<T, token::Integer>) {
          return attr::Integer{t.value};
        } else if constexpr (std::is_same_v<T, token::Real>) {
          return attr::Float{t.value};
        } else if constexpr (std::is_same_v<T, token::RealOutOfRange>) {
          overflow = true;
          // A real too large for a double becomes an infinity with the sign of its text: -1E400
          // gives minus infinity, 1E400 plus infinity.
          const bool negative = !t.text.empty() && t.text.front() == '-';
          return attr::Float{negative ? -std::numeric_limits<double>::infinity()
                                      : std::numeric_limits<double>::infinity()};
        } else if constexpr (std::is_same_v<T, token::Binary>) {
          return attr::Binary{lossy(t.bytes)};
        } else if constexpr (std::is_same_v<T, token::Enum>) {
          return attr::Enum{lossy(t.name)};
        } else if constexpr (std::is_same_v<T, token::List>) {
          attr::List list;
          list.items.reserve(t.items.size());
          for (const Token& item : t.items) list.items.push_back(from_token_noting(item, overflow));
          return list;
        } else if constexpr (std::is_same_v<T, token::TypedValue>) {
          // Upper-casing here lets get_refs compare the type name exactly.
          std::string name = ascii_upper(lossy(t.name));
          // The inner value is present whatever the argument count: none gives Null, one gives
          // that value itself, and several are gathered into a List. The innermost loop relies on
          // this when it dereferences inner.
          if (t.items.empty()) return attr::TypedValue{std::move(name), Box<AttributeValue>(attr::Null{})};
          if (t.items.size() == 1) {
            return attr::TypedValue{std::move(name), Box<AttributeValue>(from_token_noting(t.items[0], overflow))};
          }
          attr::List list;
          list.items.reserve(t.items.size());
          for (const Token& item : t.items) list.items.push_back(from_token_noting(item, overflow));
          return attr::TypedValue{std::move(name), Box<AttributeValue>(AttributeValue(std::move(list)))};
        } else if constexpr (std::is_same_v<T, token::Null>) {
          return attr::Null{};
        } else {
          // Catches every token kind not named above, so a new kind would silently become Derived
          // unless it gets its own branch.
          return attr::Derived{};
        }
      },
      token.value);
}

std::optional<std::uint32_t> AttributeValue::as_entity_ref() const noexcept {
  if (const auto* r = get_if<attr::EntityRef>()) return r->id;
  return std::nullopt;
}

const std::vector<AttributeValue>* AttributeValue::as_list() const noexcept {
  if (const auto* l = get_if<attr::List>()) return &l->items;
  return nullptr;
}

std::optional<double> AttributeValue::as_float() const noexcept {
  const AttributeValue& v = innermost(*this);
  if (const auto* f = v.get_if<attr::Float>()) return f->value;
  // Integers are widened to double, so magnitudes above 2^53 may be rounded.
  if (const auto* i = v.get_if<attr::Integer>()) return static_cast<double>(i->value);
  return std::nullopt;
}

std::optional<std::int64_t> AttributeValue::as_int() const noexcept {
  const AttributeValue& v = innermost(*this);
  if (const auto* i = v.get_if<attr::Integer>()) return i->value;
  if (const auto* f = v.get_if<attr::Float>()) {
    const double x = f->value;
    constexpr double kTwo63 = 9223372036854775808.0;
    // The upper bound is exclusive because 2^63 does not fit in int64, while -2^63 does; casting a
    // value outside the range would be undefined behaviour. Thus 3.0 gives 3, whereas 3.5 and the
    // infinities made for out-of-range reals give nothing.
    if (std::isfinite(x) && x == std::trunc(x) && x >= -kTwo63 && x < kTwo63) return static_cast<std::int64_t>(x);
  }
  return std::nullopt;
}

std::optional<std::string_view> AttributeValue::as_string() const noexcept {
  const AttributeValue& v = innermost(*this);
  // The returned view points into this value's own text and is valid only while that value lives
  // unchanged.
  if (const auto* s = v.get_if<attr::String>()) return std::string_view(s->text);
  return std::nullopt;
}

std::optional<std::string_view> AttributeValue::as_enum() const noexcept {
  const AttributeValue& v = innermost(*this);
  if (const auto* e = v.get_if<attr::Enum>()) return std::string_view(e->name);
  return std::nullopt;
}

// Names are compared in upper case only. Because as_enum unwraps typed values, IFCLOGICAL(.T.)
// reads as True. Any other name gives nullopt, which callers can tell apart from an explicit
// Unknown.
std::optional<Logical> AttributeValue::as_logical() const noexcept {
  const auto name = as_enum();
  if (!name) return std::nullopt;
  if (*name == "T" || *name == "TRUE") return Logical::True;
  if (*name == "F" || *name == "FALSE") return Logical::False;
  if (*name == "U" || *name == "X") return Logical::Unknown;
  return std::nullopt;
}

const AttributeValue* AttributeValue::typed_value() const noexcept {
  const auto* t = get_if<attr::TypedValue>();
  // Unwraps IFCPARAMETERVALUE alone, one level deep and ignoring case; any other value gives null.
  // The length test must come first, as the loop below reads 17 characters of the name.
  if (t == nullptr || t->name.size() != 17) return nullptr;
  static constexpr std::string_view kName = "IFCPARAMETERVALUE";
  for (std::size_t i = 0; i < 17; ++i) {
    char c = t->name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != kName[i]) return nullptr;
  }
  return &*t->inner;
}

// Entries that are not lists are skipped, so the result can be shorter than the input and
// positions can shift. Missing or non-numeric coordinates become 0 and those past the third are
// ignored: ((1.,2.),$,(3.,4.,5.)) gives {1,2,0} and {3,4,5}.
std::vector<std::array<double, 3>> AttributeValue::parse_coordinate_list_3d_f64() const {
  std::vector<std::array<double, 3>> out;
  const auto* items = as_list();
  if (items == nullptr) return out;
  out.reserve(items->size());
  for (const AttributeValue& item : *items) {
    const auto* coords = item.as_list();
    if (coords == nullptr) continue;
    std::array<double, 3> p{0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < 3 && k < coords->size(); ++k) p[k] = (*coords)[k].as_float().value_or(0.0);
    out.push_back(p);
  }
  return out;
}

// ---- DecodedEntity ----

std::optional<double> DecodedEntity::get_float(std::size_t i) const noexcept {
  const auto* v = get(i);
  return v ? v->as_float() : std::nullopt;
}

std::optional<std::string_view> DecodedEntity::get_string(std::size_t i) const noexcept {
  const auto* v = get(i);
  return v ? v->as_string() : std::nullopt;
}

// Accepts a reference, a list, or one typed wrapper around either; a wrapped list counts only
// under the name IFCPROPERTYSETDEFINITIONSET. Entries that are not direct references are dropped,
// so (#5,$,#7) gives 5 and 7.
std::optional<std::vector<std::uint32_t>> DecodedEntity::get_refs(std::size_t i) const {
  const auto* v = get(i);
  if (v == nullptr) return std::nullopt;
  const AttributeValue* single = nullptr;
  const std::vector<AttributeValue>* items = nullptr;
  if (v->get_if<attr::EntityRef>() != nullptr) {
    single = v;
  } else if (const auto* list = v->as_list()) {
    items = list;
  } else if (const auto* t = v->get_if<attr::TypedValue>()) {
    if (t->inner->get_if<attr::EntityRef>() != nullptr) {
      single = &*t->inner;
    } else if (const auto* inner_list = t->inner->as_list(); inner_list && t->name == "IFCPROPERTYSETDEFINITIONSET") {
      items = inner_list;
    }
  }
  if (single != nullptr) return std::vector<std::uint32_t>{*single->as_entity_ref()};
  if (items == nullptr) return std::nullopt;
  std::vector<std::uint32_t> ids;
  for (const AttributeValue& item : *items) {
    if (const auto ref = item.as_entity_ref()) {
      // Reserving on the first hit keeps a list without references from allocating.
      if (ids.empty()) ids.reserve(4);
      ids.push_back(*ref);
    }
  }
  // A list without references reports nullopt, so a returned vector holds at least one id.
  if (ids.empty()) return std::nullopt;
  return ids;
}

// Unlike as_logical, an explicit unknown (.U. or .X.) gives nullopt here, the same as a missing
// attribute.
std::optional<bool> DecodedEntity::get_bool(std::size_t i) const noexcept {
  const auto* v = get(i);
  if (v == nullptr) return std::nullopt;
  const auto name = v->as_enum();
  if (!name) return std::nullopt;
  if (*name == "T" || *name == "TRUE") return true;
  if (*name == "F" || *name == "FALSE") return false;
  return std::nullopt;
}

std::optional<std::string_view> DecodedEntity::enum_at(Slot<kind::Enum> slot) const noexcept {
  const auto* v = get(slot.position);
  return v ? v->as_enum() : std::nullopt;
}

// ---- IfcSchema ----

IfcSchema::IfcSchema() {
  const std::pair<std::string_view, GeometryCategory> geometry[] = {
      {"IFCEXTRUDEDAREASOLID", GeometryCategory::SweptSolid},
      {"IFCREVOLVEDAREASOLID", GeometryCategory::SweptSolid},
      {"IFCBOOLEANRESULT", GeometryCategory::Boolean},
      {"IFCBOOLEANCLIPPINGRESULT", GeometryCategory::Boolean},
      {"IFCFACETEDBREP", GeometryCategory::ExplicitMesh},
      {"IFCTRIANGULATEDFACESET", GeometryCategory::ExplicitMesh},
      {"IFCPOLYGONALFACESET", GeometryCategory::ExplicitMesh},
      {"IFCFACEBASEDSURFACEMODEL", GeometryCategory::Surface},
      {"IFCSURFACEOFLINEAREXTRUSION", GeometryCategory::Surface},
      {"IFCSHELLBASEDSURFACEMODEL", GeometryCategory::Surface},
      {"IFCMAPPEDITEM", GeometryCategory::MappedItem},
  };
  const std::pair<std::string_view, ProfileCategory> profiles[] = {
      {"IFCRECTANGLEPROFILEDEF", ProfileCategory::Parametric},
      {"IFCROUNDEDRECTANGLEPROFILEDEF", ProfileCategory::Parametric},
      {"IFCCIRCLEPROFILEDEF", ProfileCategory::Parametric},
      {"IFCCIRCLEHOLLOWPROFILEDEF", ProfileCategory::Parametric},
      {"IFCRECTANGLEHOLLOWPROFILEDEF", ProfileCategory::Parametric},
      {"IFCISHAPEPROFILEDEF", ProfileCategory::Parametric},
      {"IFCASYMMETRICISHAPEPROFILEDEF", ProfileCategory::Parametric},
      {"IFCLSHAPEPROFILEDEF", ProfileCategory::Parametric},
      {"IFCUSHAPEPROFILEDEF", ProfileCategory::Parametric},
      {"IFCTSHAPEPROFILEDEF", ProfileCategory::Parametric},
      {"IFCCSHAPEPROFILEDEF", ProfileCategory::Parametric},
      {"IFCZSHAPEPROFILEDEF", ProfileCategory::Parametric},
      {"IFCARBITRARYCLOSEDPROFILEDEF", ProfileCategory::Arbitrary},
      {"IFCARBITRARYPROFILEDEFWITHVOIDS", ProfileCategory::Arbitrary},
      {"IFCCOMPOSITEPROFILEDEF", ProfileCategory::Composite},
  };
  // Keys go through IfcType::from_str, so lookups compare types rather than spellings.
  for (const auto& [name, category] : geometry) geometry_categories.emplace(IfcType::from_str(name), category);
  for (const auto& [name, category] : profiles) profile_categories.emplace(IfcType::from_str(name), category);
}

// Only the exact type is looked up, without trying its supertypes, so a further profile type needs
// its own entry in the constructor.
std::optional<ProfileCategory> IfcSchema::profile_category(const IfcType& type) const {
  const auto it = profile_categories.find(type);
  if (it == profile_categories.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvo::core
