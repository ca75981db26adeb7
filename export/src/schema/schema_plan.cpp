// Schema labels, type renames and the per-type conversion plans.
#include <algorithm>
#include <array>

#include "korvo/core/schema_family.hpp"
#include "korvo/core/schema_version.hpp"
#include "korvo/core/step_header.hpp"
#include "korvo/exports/schema.hpp"

namespace korvo::exports::schema {

namespace {

// Both views point at string literals in the tables below, so a rename handed out by look_up stays
// valid for the life of the program.
struct Rename {
  std::string_view from;
  std::string_view to;
};

// Scans the table from the top and returns the first exact match. The comparison is
// case-sensitive, so the keyword must arrive in upper case. An empty result means the type keeps
// its own name, which callers must tell apart from a rename.
template <std::size_t N>
std::optional<std::string_view> look_up(const std::array<Rename, N>& table, std::string_view keyword) noexcept {
  for (const Rename& r : table) {
    if (r.from == keyword) return r.to;
  }
  return std::nullopt;
}

// The stated size must follow the list. Too small a number does not compile, while too large a
// number leaves empty pairs at the end, which an empty keyword would match.
constexpr std::array<Rename, 31> kMap4x3To4{{
    {"IFCBRIDGE", "IFCBUILDING"},
    {"IFCFACILITY", "IFCBUILDING"},
    {"IFCMARINEFACILITY", "IFCBUILDING"},
    {"IFCRAILWAY", "IFCBUILDING"},
    {"IFCROAD", "IFCBUILDING"},
    {"IFCBRIDGEPART", "IFCBUILDINGSTOREY"},
    {"IFCFACILITYPART", "IFCBUILDINGSTOREY"},
    {"IFCFACILITYPARTCOMMON", "IFCBUILDINGSTOREY"},
    {"IFCMARINEPART", "IFCBUILDINGSTOREY"},
    {"IFCRAILWAYPART", "IFCBUILDINGSTOREY"},
    {"IFCROADPART", "IFCBUILDINGSTOREY"},
    {"IFCBUILTELEMENT", "IFCBUILDINGELEMENTPROXY"},
    {"IFCCOURSE", "IFCBUILDINGELEMENTPROXY"},
    {"IFCEARTHWORKSCUT", "IFCBUILDINGELEMENTPROXY"},
    {"IFCEARTHWORKSELEMENT", "IFCBUILDINGELEMENTPROXY"},
    {"IFCEARTHWORKSFILL", "IFCBUILDINGELEMENTPROXY"},
    {"IFCKERB", "IFCBUILDINGELEMENTPROXY"},
    {"IFCMOORINGDEVICE", "IFCBUILDINGELEMENTPROXY"},
    {"IFCNAVIGATIONELEMENT", "IFCBUILDINGELEMENTPROXY"},
    {"IFCRAIL", "IFCBUILDINGELEMENTPROXY"},
    {"IFCREINFORCEDSOIL", "IFCBUILDINGELEMENTPROXY"},
    {"IFCSIGN", "IFCBUILDINGELEMENTPROXY"},
    {"IFCSIGNAL", "IFCBUILDINGELEMENTPROXY"},
    {"IFCTRACKELEMENT", "IFCBUILDINGELEMENTPROXY"},
    {"IFCMOBILETELECOMMUNICATIONSAPPLIANCE", "IFCCOMMUNICATIONSAPPLIANCE"},
    {"IFCDISTRIBUTIONBOARD", "IFCELECTRICDISTRIBUTIONBOARD"},
    {"IFCCONVEYORSEGMENT", "IFCFLOWSEGMENT"},
    {"IFCLIQUIDTERMINAL", "IFCFLOWTERMINAL"},
    {"IFCELECTRICFLOWTREATMENTDEVICE", "IFCFLOWTREATMENTDEVICE"},
    {"IFCCAISSONFOUNDATION", "IFCFOOTING"},
    {"IFCPAVEMENT", "IFCSLAB"},
}};

// rename_type reads this table for IFC4 sources and, when the target is IFC2X3, for IFC4X3 and
// IFC5 sources as well. The facility rows repeat those of kMap4x3To4 because an IFC4 source does
// not pass through that table.
constexpr std::array<Rename, 26> kMap4To2x3{{
    {"IFCBRIDGE", "IFCBUILDING"},
    {"IFCFACILITY", "IFCBUILDING"},
    {"IFCMARINEFACILITY", "IFCBUILDING"},
    {"IFCRAILWAY", "IFCBUILDING"},
    {"IFCROAD", "IFCBUILDING"},
    {"IFCBRIDGEPART", "IFCBUILDINGSTOREY"},
    {"IFCFACILITYPART", "IFCBUILDINGSTOREY"},
    {"IFCFACILITYPARTCOMMON", "IFCBUILDINGSTOREY"},
    {"IFCMARINEPART", "IFCBUILDINGSTOREY"},
    {"IFCRAILWAYPART", "IFCBUILDINGSTOREY"},
    {"IFCROADPART", "IFCBUILDINGSTOREY"},
    {"IFCBEARING", "IFCBUILDINGELEMENTPROXY"},
    {"IFCBUILTELEMENT", "IFCBUILDINGELEMENTPROXY"},
    {"IFCCHIMNEY", "IFCBUILDINGELEMENTPROXY"},
    {"IFCCIVILELEMENT", "IFCBUILDINGELEMENTPROXY"},
    {"IFCCOURSE", "IFCBUILDINGELEMENTPROXY"},
    {"IFCGEOGRAPHICELEMENT", "IFCBUILDINGELEMENTPROXY"},
    {"IFCKERB", "IFCBUILDINGELEMENTPROXY"},
    {"IFCDOORTYPE", "IFCDOORSTYLE"},
    {"IFCWINDOWTYPE", "IFCWINDOWSTYLE"},
    {"IFCBURNERTYPE", "IFCGASTERMINALTYPE"},
    {"IFCDEEPFOUNDATION", "IFCFOOTING"},
    {"IFCPAVEMENT", "IFCSLAB"},
    {"IFCSTRUCTURALCURVEACTION", "IFCSTRUCTURALLINEARACTION"},
    {"IFCSTRUCTURALSURFACEACTION", "IFCSTRUCTURALPLANARACTION"},
    {"IFCSTRUCTURALLOADCASE", "IFCSTRUCTURALLOADGROUP"},
}};

// For an IFC2X3 target this table is asked before the version maps, so its rows win over theirs.
// IFCSIGNAL becomes IFCFLOWTERMINAL here, although kMap4x3To4 would make it
// IFCBUILDINGELEMENTPROXY. Being listed here also makes plan_for choose ByName when neither
// attribute list is a prefix of the other.
constexpr std::array<Rename, 71> kIfc2x3Type{{
    {"IFCACTUATOR", "IFCDISTRIBUTIONCONTROLELEMENT"},
    {"IFCALARM", "IFCDISTRIBUTIONCONTROLELEMENT"},
    {"IFCCONTROLLER", "IFCDISTRIBUTIONCONTROLELEMENT"},
    {"IFCFLOWINSTRUMENT", "IFCDISTRIBUTIONCONTROLELEMENT"},
    {"IFCPROTECTIVEDEVICETRIPPINGUNIT", "IFCDISTRIBUTIONCONTROLELEMENT"},
    {"IFCSENSOR", "IFCDISTRIBUTIONCONTROLELEMENT"},
    {"IFCUNITARYCONTROLELEMENT", "IFCDISTRIBUTIONCONTROLELEMENT"},
    {"IFCDISTRIBUTIONBOARD", "IFCELECTRICDISTRIBUTIONPOINT"},
    {"IFCELECTRICDISTRIBUTIONBOARD", "IFCELECTRICDISTRIBUTIONPOINT"},
    {"IFCAIRTOAIRHEATRECOVERY", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCBOILER", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCBURNER", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCCHILLER", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCCOIL", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCCONDENSER", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCCOOLEDBEAM", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCCOOLINGTOWER", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCELECTRICGENERATOR", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCELECTRICMOTOR", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCENGINE", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCEVAPORATIVECOOLER", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCEVAPORATOR", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCHEATEXCHANGER", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCHUMIDIFIER", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCMOTORCONNECTION", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCSOLARDEVICE", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCTRANSFORMER", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCTUBEBUNDLE", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCUNITARYEQUIPMENT", "IFCENERGYCONVERSIONDEVICE"},
    {"IFCAIRTERMINALBOX", "IFCFLOWCONTROLLER"},
    {"IFCDAMPER", "IFCFLOWCONTROLLER"},
    {"IFCELECTRICTIMECONTROL", "IFCFLOWCONTROLLER"},
    {"IFCFLOWMETER", "IFCFLOWCONTROLLER"},
    {"IFCPROTECTIVEDEVICE", "IFCFLOWCONTROLLER"},
    {"IFCSWITCHINGDEVICE", "IFCFLOWCONTROLLER"},
    {"IFCVALVE", "IFCFLOWCONTROLLER"},
    {"IFCCABLECARRIERFITTING", "IFCFLOWFITTING"},
    {"IFCCABLEFITTING", "IFCFLOWFITTING"},
    {"IFCDUCTFITTING", "IFCFLOWFITTING"},
    {"IFCJUNCTIONBOX", "IFCFLOWFITTING"},
    {"IFCPIPEFITTING", "IFCFLOWFITTING"},
    {"IFCCOMPRESSOR", "IFCFLOWMOVINGDEVICE"},
    {"IFCFAN", "IFCFLOWMOVINGDEVICE"},
    {"IFCPUMP", "IFCFLOWMOVINGDEVICE"},
    {"IFCCABLECARRIERSEGMENT", "IFCFLOWSEGMENT"},
    {"IFCCABLESEGMENT", "IFCFLOWSEGMENT"},
    {"IFCCONVEYORSEGMENT", "IFCFLOWSEGMENT"},
    {"IFCDUCTSEGMENT", "IFCFLOWSEGMENT"},
    {"IFCPIPESEGMENT", "IFCFLOWSEGMENT"},
    {"IFCELECTRICFLOWSTORAGEDEVICE", "IFCFLOWSTORAGEDEVICE"},
    {"IFCTANK", "IFCFLOWSTORAGEDEVICE"},
    {"IFCAIRTERMINAL", "IFCFLOWTERMINAL"},
    {"IFCAUDIOVISUALAPPLIANCE", "IFCFLOWTERMINAL"},
    {"IFCCOMMUNICATIONSAPPLIANCE", "IFCFLOWTERMINAL"},
    {"IFCELECTRICAPPLIANCE", "IFCFLOWTERMINAL"},
    {"IFCFIRESUPPRESSIONTERMINAL", "IFCFLOWTERMINAL"},
    {"IFCLAMP", "IFCFLOWTERMINAL"},
    {"IFCLIGHTFIXTURE", "IFCFLOWTERMINAL"},
    {"IFCLIQUIDTERMINAL", "IFCFLOWTERMINAL"},
    {"IFCMEDICALDEVICE", "IFCFLOWTERMINAL"},
    {"IFCMOBILETELECOMMUNICATIONSAPPLIANCE", "IFCFLOWTERMINAL"},
    {"IFCOUTLET", "IFCFLOWTERMINAL"},
    {"IFCSANITARYTERMINAL", "IFCFLOWTERMINAL"},
    {"IFCSIGNAL", "IFCFLOWTERMINAL"},
    {"IFCSPACEHEATER", "IFCFLOWTERMINAL"},
    {"IFCSTACKTERMINAL", "IFCFLOWTERMINAL"},
    {"IFCWASTETERMINAL", "IFCFLOWTERMINAL"},
    {"IFCDUCTSILENCER", "IFCFLOWTREATMENTDEVICE"},
    {"IFCELECTRICFLOWTREATMENTDEVICE", "IFCFLOWTREATMENTDEVICE"},
    {"IFCFILTER", "IFCFLOWTREATMENTDEVICE"},
    {"IFCINTERCEPTOR", "IFCFLOWTREATMENTDEVICE"},
}};

// Read only for an IFC2X3 source going to a newer target. The new name for
// IFCRELCONNECTSSTRUCTURALELEMENT does not suffice by itself: the slots of that relationship also
// change order, which structural::attributes takes care of.
constexpr std::array<Rename, 4> kUpgrade{{
    {"IFCELECTRICDISTRIBUTIONPOINT", "IFCELECTRICDISTRIBUTIONBOARD"},
    {"IFCEQUIPMENTELEMENT", "IFCBUILDINGELEMENTPROXY"},
    {"IFCGASTERMINALTYPE", "IFCBURNERTYPE"},
    {"IFCRELCONNECTSSTRUCTURALELEMENT", "IFCRELASSIGNSTOPRODUCT"},
}};

// An attribute that changed its name within one entity. The entity is part of the key because the
// same older name can be an ordinary attribute elsewhere, as "Description" is.
struct NewerName {
  std::string_view entity;
  std::string_view older;
  std::string_view newer;
};

constexpr std::array<NewerName, 14> kNewerNames{{
    {"IFCACTIONREQUEST", "RequestID", "Identification"},
    {"IFCCLASSIFICATIONREFERENCE", "ItemReference", "Identification"},
    {"IFCDOCUMENTREFERENCE", "ItemReference", "Identification"},
    {"IFCLIBRARYREFERENCE", "ItemReference", "Identification"},
    {"IFCPERMIT", "PermitID", "Identification"},
    {"IFCPROJECTORDER", "ID", "Identification"},
    {"IFCCOSTVALUE", "CostType", "Category"},
    {"IFCSTAIRFLIGHT", "NumberOfRiser", "NumberOfRisers"},
    {"IFCWORKPLAN", "Identifier", "Identification"},
    {"IFCWORKPLAN", "WorkControlType", "PredefinedType"},
    {"IFCWORKSCHEDULE", "Identifier", "Identification"},
    {"IFCWORKSCHEDULE", "WorkControlType", "PredefinedType"},
    {"IFCPROPERTYBOUNDEDVALUE", "Description", "Specification"},
    {"IFCPROPERTYTABLEVALUE", "Description", "Specification"},
}};

// Types that plan_for turns into a Proxy plan for targets other than IFC4X3 and IFC5. The test is
// made on the name after renaming.
constexpr std::array<std::string_view, 9> kProxied{
    "IFCALIGNMENT",         "IFCALIGNMENTCANT",   "IFCALIGNMENTHORIZONTAL",
    "IFCALIGNMENTSEGMENT",  "IFCALIGNMENTVERTICAL", "IFCLINEARELEMENT",
    "IFCLINEARPOSITIONINGELEMENT", "IFCPOSITIONINGELEMENT", "IFCREFERENT",
};

bool is_one_of(std::string_view label, std::initializer_list<std::string_view> labels) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Maps a target label to a number from 0 to 3, where 3 stands for every label not listed, IFC5
// among them. PlanCache::entry multiplies by 4 to make room for this number, so a fifth value
// would need that factor changed too.
std::size_t label_index(std::string_view label) noexcept {
  if (label == "IFC2X3") return 0;
  if (label == "IFC4") return 1;
  if (label == "IFC4X3") return 2;
  return 3;
}

// The attribute names of the source's own version (IFC4X1 and IFC4X2 have their own tables).
std::optional<std::span<const std::string_view>> source_names(std::string_view keyword, std::string_view source_label,
                                                               std::string_view canonical) {
  // Once the label names a known version, that version's answer is final, even when it is empty.
  // The canonical table is not asked as a second choice, so a keyword unknown to the file's own
  // version counts as unknown.
  if (const auto v = core::SchemaVersion::from_file_schema(source_label)) return v->attribute_names(keyword);
  return schema_attribute_names(canonical, keyword);
}

}  // namespace

// Maps a schema label to its family's label. The memo keeps a view of the answer and not a copy,
// so the text returned by label_or_default has to outlive the call.
std::string_view canonical_label(std::string_view label) noexcept {
  // The line conversion asks for every record, about the same one or two labels: each thread keeps
  // its last answer.
  struct Last {
    // Room for labels of up to 32 characters. A longer one is worked out again on each call and
    // leaves the remembered answer alone.
    std::array<char, 32> text{};
    // No real label has this length, so the first call in a thread misses. Starting from 0 would
    // let an empty label match at once and return an empty canonical label.
    std::size_t size = static_cast<std::size_t>(-1);
    std::string_view canonical;
  };
  thread_local Last last;
  // The length is compared first, which also keeps std::equal inside the 32 stored characters.
  if (label.size() == last.size && std::equal(label.begin(), label.end(), last.text.begin())) return last.canonical;
  const std::string_view canonical = core::SchemaFamily::label_or_default(core::SchemaFamily::from_label(label));
  if (label.size() <= last.text.size()) {
    std::copy(label.begin(), label.end(), last.text.begin());
    last.size = label.size();
    last.canonical = canonical;
  }
  return canonical;
}

// Returns the declared label without reducing it to its family, so that source_names can still
// tell IFC4X1 from IFC4. A header with no schema, or an empty one, counts as IFC4.
std::string detect_schema(std::string_view bytes) {
  auto declared = core::header::declared_schema(bytes);
  if (!declared || declared->empty()) return "IFC4";
  return std::move(*declared);
}

// Compares families and not the labels as written: two different labels with the same canonical
// label need no conversion.
bool needs_conversion(std::string_view from, std::string_view to) noexcept {
  return canonical_label(from) != canonical_label(to);
}

std::optional<std::string_view> map_4x3_to_4(std::string_view keyword) noexcept { return look_up(kMap4x3To4, keyword); }
std::optional<std::string_view> map_4_to_2x3(std::string_view keyword) noexcept { return look_up(kMap4To2x3, keyword); }
std::optional<std::string_view> ifc2x3_type(std::string_view keyword) noexcept { return look_up(kIfc2x3Type, keyword); }

// Finds the target type name for a keyword, or nothing if the name stays. Source and target are
// compared as exact text, so both must already be canonical labels.
std::optional<std::string_view> rename_type(std::string_view keyword, std::string_view source,
                                            std::string_view target) noexcept {
  if (target == "IFC2X3") {
    // This comes before the source is looked at, so these rows apply from every source version. A
    // miss falls through to the version maps.
    if (const auto t = ifc2x3_type(keyword)) return t;
  }
  if (source == "IFC4") return target == "IFC2X3" ? map_4_to_2x3(keyword) : std::nullopt;
  if (source == "IFC4X3" || source == "IFC5") {
    if (target == "IFC4") return map_4x3_to_4(keyword);
    if (target == "IFC2X3") {
      // Going from IFC4X3 to IFC2X3 passes through IFC4. IFCBRIDGE first becomes IFCBUILDING; the
      // second map has no row for that, so the first result stands.
      if (const auto n = map_4x3_to_4(keyword)) {
        if (const auto m = map_4_to_2x3(*n)) return m;
        return n;
      }
      // A name the first map does not change may still need the second step: IFCCHIMNEY is absent
      // from kMap4x3To4 and becomes IFCBUILDINGELEMENTPROXY here.
      return map_4_to_2x3(keyword);
    }
    return std::nullopt;
  }
  if (source == "IFC2X3" && (target == "IFC4" || target == "IFC5" || target == "IFC4X3")) {
    return look_up(kUpgrade, keyword);
  }
  return std::nullopt;
}

// Brings an attribute to its newer spelling so that old and new names can be compared as equals.
// For IFCSTAIRFLIGHT, "NumberOfRiser" and "NumberOfRisers" both give "NumberOfRisers". Without a
// matching row the caller's own view comes back, so the result may live no longer than the
// argument.
std::string_view newer_name(std::string_view entity, std::string_view attribute) noexcept {
  for (const NewerName& n : kNewerNames) {
    if (n.entity == entity && n.older == attribute) return n.newer;
  }
  return attribute;
}

bool should_skip_entity(std::string_view keyword, std::string_view target) noexcept {
  if (target == "IFC4X3" || target == "IFC5") return false;
  return std::find(kProxied.begin(), kProxied.end(), keyword) != kProxied.end();
}

// Limits the lookup to the three labels with a table here. Others, such as IFC5, give an empty
// result, which plan_for reads as "names unknown" and not as "no attributes".
std::optional<std::span<const std::string_view>> schema_attribute_names(std::string_view label,
                                                                       std::string_view keyword) {
  if (label != "IFC2X3" && label != "IFC4" && label != "IFC4X3") return std::nullopt;
  return core::attribute_names_for_schema(label, keyword);
}

// Tells whether the target can hold the type. For IFC4 a missing table entry counts against the
// type only if the IFC4X3 source knew it; a keyword the source did not know either is let through.
// IFC2X3 has no such allowance, and other targets accept everything.
bool has_representation(bool source_4x3_knows, std::string_view target_keyword, std::string_view target) noexcept {
  if (target == "IFC4") {
    return !source_4x3_knows || core::attribute_names_for_schema("IFC4", target_keyword).has_value();
  }
  if (target == "IFC2X3") return core::attribute_names_for_schema("IFC2X3", target_keyword).has_value();
  return true;
}

// Decides how one entity type is converted. The early returns are in order of weight: proxy, then
// unrepresented, then the comparison of attribute lists. Only the source label is canonicalised
// here, so the target must be passed in canonical form.
Plan plan_for(std::string_view keyword, std::string_view source_label, std::string_view target_label) {
  const std::string_view source = canonical_label(source_label);
  const std::string_view target = target_label;
  Plan plan;
  const auto renamed = rename_type(keyword, source, target);
  // From here on, e is the name looked up on the target side, while keyword remains the name for
  // the source tables and for newer_name.
  const std::string_view e = renamed ? *renamed : keyword;
  if (should_skip_entity(e, target)) {
    plan.kind = PlanKind::Proxy;
    return plan;
  }
  std::optional<std::span<const std::string_view>> s;
  // For another source family, such as IFC5, the list stays empty. The plan then carries the
  // rename but leaves its kind at the default.
  if (is_one_of(source, {"IFC4", "IFC2X3", "IFC4X3"})) s = source_names(keyword, source_label, source);
  const bool knows_4x3 = source == "IFC4X3" && s.has_value();
  if (!has_representation(knows_4x3, e, target)) {
    plan.kind = PlanKind::Unrepresented;
    return plan;
  }
  plan.target = renamed;
  plan.source_names = s;
  // With no attribute table for the target there is nothing to compare, so the plan goes back with
  // the rename and the source names alone.
  if (!is_one_of(target, {"IFC4", "IFC2X3", "IFC4X3"})) return plan;
  const auto t = schema_attribute_names(target, e);
  plan.target_names = t;
  if (!s || !t) return plan;
  // Names are compared after newer_name, so a mere renaming of an attribute does not break a
  // prefix match. The lookup uses the source keyword on both sides.
  const auto same = [&](std::string_view a, std::string_view b) {
    return newer_name(keyword, a) == newer_name(keyword, b);
  };
  // Indexes the longer list by the shorter one's positions, so the caller must first make sure of
  // the lengths. Both uses below test the sizes before calling it.
  const auto prefix = [&](std::span<const std::string_view> shorter, std::span<const std::string_view> longer) {
    for (std::size_t i = 0; i < shorter.size(); ++i) {
      if (!same(shorter[i], longer[i])) return false;
    }
    return true;
  };
  // The target has the same leading attributes and fewer of them, so the surplus values at the end
  // can be cut. With 8 target and 10 source names, count is 8.
  if (t->size() < s->size() && prefix(*t, *s)) {
    plan.kind = PlanKind::Truncate;
    plan.count = t->size();
    return plan;
  }
  // The reverse case: the source's values already stand in the right places and the end is
  // missing. The count is again the target's length, that is, the length to fill up to.
  if (s->size() < t->size() && prefix(*s, *t)) {
    plan.kind = PlanKind::Pad;
    plan.count = t->size();
    return plan;
  }
  const bool differs = e != keyword;
  // These renamed types are matched by name even when both lists have equal length, because equal
  // length alone does not show that the positions agree.
  if (differs && is_one_of(keyword, {"IFCDOORTYPE", "IFCWINDOWTYPE", "IFCSTRUCTURALCURVEACTION",
                                     "IFCSTRUCTURALSURFACEACTION"})) {
    plan.kind = PlanKind::ByName;
    return plan;
  }
  if (differs && target == "IFC2X3" && ifc2x3_type(keyword)) {
    plan.kind = PlanKind::ByName;
    return plan;
  }
  // The names are compared as they stand here, without newer_name. A difference at one position is
  // enough to choose ByName.
  if (keyword == "IFCGRIDPLACEMENT" && !std::equal(s->begin(), s->end(), t->begin(), t->end())) {
    plan.kind = PlanKind::ByName;
    return plan;
  }
  // Lists of different lengths, neither a prefix of the other: copying would write the source's
  // values under the target's keyword with the wrong count, so the values go by name.
  if (s->size() != t->size()) plan.kind = PlanKind::ByName;
  // Lists of equal length that met none of the cases above leave with the default kind.
  return plan;
}

// Returns a copy, which stays valid whatever the cache does next. entry gives a reference into the
// cache instead.
Plan PlanCache::get(std::string_view keyword, std::string_view source_label, std::string_view target_label) {
  return entry(keyword, source_label, target_label).plan;
}

// Looks in a small table of recent answers, then in the full map, and calls plan_for only when
// both miss. Even a hit may update last_source_ or a recent slot, so threads sharing one cache
// need a lock.
PlanEntry& PlanCache::entry(std::string_view keyword, std::string_view source_label, std::string_view target_label) {
  // One map per (source version, target): an IFC4 and an IFC4X1 model of one merged run do not
  // share plans built from different attribute tables.
  if (last_source_.empty() || last_source_ != source_label) {
    // Fallback index for labels that name no known version: 5 for the three main families, 6 for
    // the rest. They stay apart from real versions as long as version codes are below 5.
    std::size_t source = 5 + (label_index(canonical_label(source_label)) == 3 ? 1 : 0);
    if (const auto v = core::SchemaVersion::from_file_schema(source_label)) source = v->code();
    last_source_ = std::string(source_label);
    last_source_index_ = source;
  }
  // Four target places per source index: source index 1 with target IFC4X3 gives 1 * 4 + 2 = 6.
  // The fallback 6 with target index 3 gives 27, so maps_ needs at least 28 maps.
  const std::size_t which = last_source_index_ * 4 + label_index(target_label);
  // (Keywords share their "IFC" head: the hash reads the length and the tail.)
  const std::size_t n = keyword.size();
  // An empty keyword gets slot 0 because keyword[n - 1] would read out of range. For IFCWALL the
  // sum is 49 + 76 * 31 + 87 * 3 + 76 = 2742 before the remainder is taken.
  const std::size_t slot =
      n == 0 ? 0
             : (n * 7 + static_cast<unsigned char>(keyword[n - 1]) * 31 + static_cast<unsigned char>(keyword[n / 2]) * 3 +
                static_cast<unsigned char>(keyword[(n * 3) / 4])) %
                   recent_.size();
  Recent& recent = recent_[slot];
  // Different keywords can share a slot, so the hash is just a hint: both the map number and the
  // full keyword must agree before the stored pointer is used.
  if (recent.map == which && recent.keyword == keyword) return *recent.entry;
  auto& map = maps_[which];
  auto it = map.find(keyword);
  if (it == map.end()) it = map.emplace(std::string(keyword), PlanEntry{plan_for(keyword, source_label, target_label)}).first;
  // Overwrites whatever held the slot; the displaced plan is still in its map. The slot keeps a
  // pointer to the map's value, so the map type must not move its values when it grows.
  recent.keyword.assign(keyword);
  recent.map = which;
  recent.entry = &it->second;
  return it->second;
}

}  // namespace korvo::exports::schema
