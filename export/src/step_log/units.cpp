// Length unit names in one canonical form, and the project's own unit record of a name.
#include <cmath>

#include "korvo/core/unicode.hpp"
#include "korvo/core/unit_labels.hpp"
#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log::units {
namespace {

// The order is free: canonical compares the full length, so at most one prefix can match a word.
constexpr std::string_view kPrefixes[] = {"ATTO", "FEMTO", "PICO", "NANO", "MICRO", "MILLI", "CENTI", "DECI",
                                          "DECA", "HECTO", "KILO", "MEGA", "GIGA", "TERA", "PETA", "EXA"};

// Trimmed, upper-cased, runs of white space joined by one blank.
std::string display_form(std::string_view name) {
  const std::string upper = core::unicode::to_upper(core::unicode::trim(name));
  std::string out;
  std::size_t pos = 0;
  bool pending_blank = false;
  while (pos < upper.size()) {
    const auto d = core::unicode::decode_utf8(upper, pos);
    if (d.valid && core::unicode::is_white_space(d.code_point)) {
      pending_blank = true;
    } else {
      // The blank is written just before the next visible character, which leaves none at either
      // end.
      if (pending_blank && !out.empty()) out.push_back(' ');
      pending_blank = false;
      out.append(upper, pos, d.length);
    }
    pos += d.length;
  }
  return out;
}

// A string argument with every "." removed, upper-cased; empty for anything else.
std::string dotless_upper(const JsVal& v) {
  // An argument that is no string adds nothing when the SI prefix and name are joined below.
  if (v.kind != JsVal::Kind::String) return {};
  std::string s;
  for (const char c : v.text) {
    if (c != '.') s.push_back(c);
  }
  return core::unicode::to_upper(s);
}

// Clamps before the cast, because converting a double outside the target's range is undefined.
// 12.7 gives 12, a negative number gives 0, and NaN or a non-number gives no reference.
std::optional<std::uint32_t> reference_of(const JsVal& v) {
  if (v.kind != JsVal::Kind::Number || std::isnan(v.number)) return std::nullopt;
  if (v.number <= 0) return 0u;
  if (v.number >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v.number);
}

}  // namespace

// Splits at every byte other than 0-9 and A-Z. Lower-case letters split too, so the text must be
// upper-cased first: "US-FT 2" gives US, FT and 2.
std::vector<std::string> tokens(std::string_view upper) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : upper) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
      current.push_back(c);
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Expects one upper-case word without blanks and gives nothing for a unit it doesn't know.
std::optional<std::string> canonical(std::string_view word) {
  if (word == "METRE") return std::string("METRE");
  for (const std::string_view prefix : kPrefixes) {
    // The length test demands the prefix and METRE with nothing between or after: MILLIMETRE has
    // 10 letters, 5 + 5.
    if (word.size() == prefix.size() + 5 && word.starts_with(prefix) && word.ends_with("METRE")) return std::string(word);
  }
  if (word == "METER") return std::string("METRE");
  for (const std::string_view prefix : kPrefixes) {
    if (word.size() == prefix.size() + 5 && word.starts_with(prefix) && word.ends_with("METER")) {
      return std::string(prefix) + "METRE";
    }
  }
  if (word == "FOOT" || word == "FEET") return std::string("FOOT");
  for (const std::string_view survey : {"USFT", "FTUS", "USFOOT", "USFEET", "USSURVEYFT", "USSURVEYFOOT", "USSURVEYFEET"}) {
    if (word == survey) return std::string("US SURVEY FOOT");
  }
  return std::nullopt;
}

// Tries the joined words whole, then without S, then without ES. "Milli metres" is joined to
// MILLIMETRES, fails whole, and matches as MILLIMETRE once the S is gone. An unknown name comes
// back in its display form, so two spellings differing in case or spacing still compare equal.
std::string normalize_map_unit_name(std::string_view name) {
  std::string d = display_form(name);
  const std::vector<std::string> t = tokens(d);
  if (t.empty()) return d;
  if (core::unit_labels::is_us_survey_foot_tokens(t)) return "US SURVEY FOOT";
  std::string c;
  for (const std::string& token : t) c += token;
  if (auto found = canonical(c)) return *found;
  if (c.ends_with("S")) {
    if (auto found = canonical(std::string_view(c).substr(0, c.size() - 1))) return *found;
  }
  if (c.ends_with("ES")) {
    if (auto found = canonical(std::string_view(c).substr(0, c.size() - 2))) return *found;
  }
  return d;
}

// Walks from the first project record through its ninth argument to the unit assignment, then
// through the assignment's list; the first matching unit wins. The name must already be in the
// form normalize_map_unit_name returns, since it is compared by equality.
std::optional<std::uint32_t> find_length_unit_reference(std::string_view canonical_name, const Source& source,
                                                        const std::function<bool(std::uint32_t)>& omitted) {
  if (canonical_name.empty()) return std::nullopt;
  const auto& projects = source.by_type("IFCPROJECT");
  if (projects.empty()) return std::nullopt;
  const auto project_line = source.line(projects.front());
  if (!project_line) return std::nullopt;
  const auto project = extract_entity(*project_line);
  if (!project || project->args.size() <= 8) return std::nullopt;
  const auto assignment_id = reference_of(project->args[8]);
  // An omitted assignment ends the search, whereas an omitted or unreadable member of its list is
  // merely skipped. The predicate itself may be empty.
  if (!assignment_id || (omitted && omitted(*assignment_id))) return std::nullopt;
  const auto assignment_line = source.line(*assignment_id);
  if (!assignment_line) return std::nullopt;
  const auto assignment = extract_entity(*assignment_line);
  if (!assignment || assignment->args.empty() || assignment->args[0].kind != JsVal::Kind::List) return std::nullopt;
  for (const JsVal& member : assignment->args[0].items) {
    const auto unit_id = reference_of(member);
    if (!unit_id || (omitted && omitted(*unit_id))) continue;
    const auto unit_line = source.line(*unit_id);
    if (!unit_line) continue;
    const auto unit = extract_entity(*unit_line);
    // The second argument holds the unit's kind. Dots are removed before comparing, so
    // .LENGTHUNIT. and LENGTHUNIT are alike.
    if (!unit || unit->args.size() < 2 || dotless_upper(unit->args[1]) != "LENGTHUNIT") continue;
    if (unit->type_name == "IFCCONVERSIONBASEDUNIT") {
      if (unit->args.size() >= 3 && unit->args[2].kind == JsVal::Kind::String &&
          normalize_map_unit_name(unit->args[2].text) == canonical_name) {
        return *unit_id;
      }
    } else if (unit->type_name == "IFCSIUNIT") {
      // An SI unit has its prefix and name in separate arguments: .MILLI. and .METRE. join to
      // MILLIMETRE, while a missing prefix leaves METRE.
      const std::string prefix = unit->args.size() > 2 ? dotless_upper(unit->args[2]) : std::string();
      const std::string name = unit->args.size() > 3 ? dotless_upper(unit->args[3]) : std::string();
      if (normalize_map_unit_name(prefix + name) == canonical_name) return *unit_id;
    }
  }
  return std::nullopt;
}

}  // namespace korvo::exports::step_log::units
