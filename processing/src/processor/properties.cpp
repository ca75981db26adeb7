#include "processor/properties.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "korvo/core/id_hash.hpp"
#include "korvo/core/step_string.hpp"
#include "korvo/core/tokenizer.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/geometry/decimal.hpp"
#include "pool.hpp"

namespace korvo::processing::properties {
namespace {

using core::AttributeValue;
using core::DecodedEntity;
using core::IfcType;

bool is_target(const IfcType& t) {
  return t == IfcType::IfcSpace || t == IfcType::IfcSpaceType || t == IfcType::IfcSpatialZone ||
         t == IfcType::IfcSpatialZoneType || t == IfcType::IfcZone;
}

std::optional<std::string> optional_text_of(const DecodedEntity& e, std::size_t index) {
  const AttributeValue* v = e.get(index);
  if (v == nullptr) return std::nullopt;
  const auto text = core::optional_text(v->as_string());
  if (!text) return std::nullopt;
  return std::string(*text);
}

// A list attribute at `first` (when the record is long enough), else one at `second`.
const AttributeValue* list_attribute(const DecodedEntity& e, std::size_t first, std::size_t second) {
  if (e.size() > first && e.get(first)->as_list() != nullptr) return e.get(first);
  if (e.size() > second && e.get(second)->as_list() != nullptr) return e.get(second);
  return nullptr;
}

// The trimmed text, none when empty or "$".
std::optional<std::string> trimmed_value(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  const std::string_view t = core::unicode::trim(*text);
  if (t.empty() || t == "$") return std::nullopt;
  return std::string(t);
}

// Relations read by one task of the pool.
constexpr std::size_t kRelationsPerTask = 512;

// Whether decoding the relation record `text` can matter: it names one of the targets (a reference
// anywhere in its text, quoted text included), or it may hold a REAL beyond the double range, whose
// refusal the decode notes. Most relations of a model name none of its few spaces and zones, and
// reading them in full was most of the work of this function. A REAL overflows only with 100
// integer digits or more, or with an exponent of 100 or more (fewer digits give less than 1e200):
// any run of 100 digits, or any exponent of three digits after a digit or a point, sends the record
// to the decoder, quoted text or not.
bool relation_may_matter(std::string_view text, const core::IdHashSet& targets) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  constexpr std::size_t kLongDigits = 100;
  std::size_t run = 0;  // digits just before position i
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c)) {
      if (++run >= kLongDigits) return true;
      continue;
    }
    const bool after_number = run > 0 || (i > 0 && text[i - 1] == '.');
    run = 0;
    if (c == '#') {
      const auto [count, id] = core::parse_express_id_prefix(text.substr(i + 1));
      if (id && targets.contains(*id)) return true;
      i += count;  // the digits of the reference are no number
      continue;
    }
    if ((c == 'E' || c == 'e') && after_number) {
      std::size_t j = i + 1;
      if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
      while (j < text.size() && text[j] == '0') ++j;
      std::size_t digits = 0;
      while (j + digits < text.size() && is_digit(text[j + digits])) ++digits;
      if (digits >= 3) return true;
    }
  }
  return false;
}

struct Link {
  std::vector<std::uint32_t> definitions;
  std::vector<std::uint32_t> objects;
};

struct PropertySet {
  std::optional<std::string> name;
  std::vector<std::uint32_t> properties;
};

struct Property {
  std::string name;  // trimmed, not empty
  std::string value;
};

// The record of the id, decoded without the decoder's entity cache so that tasks of the pool can
// share the decoder: admitted as the decoder admits (a refusal is recorded), or with `lossless` as it
// stands, a REAL beyond the double range included. None when the record is missing or unreadable.
std::optional<DecodedEntity> decode_uncached(const core::EntityDecoder& decoder, std::uint32_t id, bool lossless) {
  const auto& index = decoder.index();
  const auto span = index ? index->lookup(id) : std::nullopt;
  if (!span) return std::nullopt;
  auto parsed = decoder.parse_at(span->start, span->end, "space properties");
  if (!parsed) return std::nullopt;
  if (!lossless) {
    auto admitted = decoder.admit(parsed->id, std::move(parsed->type), parsed->tokens);
    if (!admitted) return std::nullopt;
    return std::move(admitted->first);
  }
  bool overflow = false;
  std::vector<AttributeValue> values;
  values.reserve(parsed->tokens.size());
  for (const core::Token& token : parsed->tokens) values.push_back(AttributeValue::from_token_noting(token, overflow));
  return DecodedEntity(parsed->id, std::move(parsed->type), std::move(values));
}

// Property records read by one task of the pool.
constexpr std::size_t kRecordsPerTask = 256;

// A property's trimmed name and value, none when either is missing or empty. The record is read with
// strict REALs off: a value beyond the double range is still text to show.
std::optional<Property> read_property(const core::EntityDecoder& decoder, std::uint32_t id) {
  const auto p = decode_uncached(decoder, id, true);
  std::optional<std::string> name;
  std::optional<std::string> value;
  if (p) {
    name = optional_text_of(*p, 0);
    if (!name) name = optional_text_of(*p, 2);
    auto text_at = [&](std::size_t i) -> std::optional<std::string> {
      const AttributeValue* v = p->get(i);
      return v == nullptr ? std::nullopt : attribute_value_to_string(*v);
    };
    const IfcType& t = p->ifc_type;
    if (t == IfcType::IfcPropertySingleValue || t == IfcType::IfcPropertyEnumeratedValue ||
        t == IfcType::IfcPropertyListValue || t == IfcType::IfcPropertyReferenceValue) {
      value = text_at(2);
    } else if (t == IfcType::IfcPropertyBoundedValue) {
      const auto upper = text_at(2);
      const auto lower = text_at(3);
      if (upper && lower) {
        value = fmt::format("{}..{}", *upper, *lower);
      } else {
        value = upper ? upper : lower;
      }
    }
  }
  value = trimmed_value(std::move(value));
  const std::string_view trimmed_name = name ? core::unicode::trim(*name) : std::string_view();
  if (!name || trimmed_name.empty() || !value) return std::nullopt;
  return Property{std::string(trimmed_name), std::move(*value)};
}

using SharedPairs = std::shared_ptr<const AttributePairs>;

struct MemoKey {
  const void* state;
  std::size_t link;
  friend bool operator==(const MemoKey&, const MemoKey&) = default;
};
struct MemoHash {
  std::size_t operator()(const MemoKey& k) const noexcept {
    return std::hash<const void*>()(k.state) * 31 + std::hash<std::size_t>()(k.link);
  }
};

}  // namespace

std::uint64_t entry_bytes(std::string_view key, std::string_view value) noexcept {
  // A node of 32 bytes with two strings of 32 bytes each, as the allocator rounds it; a string holds
  // up to 15 characters inside itself.
  constexpr std::uint64_t kNode = 112;
  constexpr std::size_t kInline = 15;
  const auto text = [](std::string_view s) -> std::uint64_t { return s.size() > kInline ? s.size() + 1 : 0; };
  return kNode + text(key) + text(value);
}

std::vector<std::uint32_t> related_object_ids(const AttributeValue& value) {
  std::vector<std::uint32_t> out;
  if (const auto* items = value.as_list()) {
    for (const auto& item : *items) {
      if (const auto id = item.as_entity_ref()) out.push_back(*id);
    }
  }
  return out;
}

std::optional<std::string> attribute_value_to_string(const AttributeValue& value) {
  using Kind = AttributeValue::Kind;
  switch (value.kind()) {
    case Kind::EntityRef: return fmt::format("#{}", *value.as_entity_ref());
    case Kind::String: {
      const auto text = core::optional_text(value.as_string());
      return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
    }
    case Kind::Binary: {
      const auto text = core::optional_text(std::string_view(value.get_if<core::attr::Binary>()->text));
      return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
    }
    case Kind::Integer: return fmt::format("{}", value.get_if<core::attr::Integer>()->value);
    case Kind::Float: return geometry::decimal_text(value.get_if<core::attr::Float>()->value);
    case Kind::Enum: {
      std::string_view name = value.get_if<core::attr::Enum>()->name;
      while (!name.empty() && name.front() == '.') name.remove_prefix(1);
      while (!name.empty() && name.back() == '.') name.remove_suffix(1);
      const auto text = core::optional_text(name);
      return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
    }
    case Kind::List: {
      std::string joined;
      bool any = false;
      for (const auto& item : value.get_if<core::attr::List>()->items) {
        const auto text = attribute_value_to_string(item);
        if (!text) continue;
        if (any) joined += "; ";
        joined += *text;
        any = true;
      }
      return any ? std::optional<std::string>(std::move(joined)) : std::nullopt;
    }
    case Kind::TypedValue: return attribute_value_to_string(*value.get_if<core::attr::TypedValue>()->inner);
    case Kind::Null:
    case Kind::Derived: return std::nullopt;
  }
  return std::nullopt;
}

PropertiesReport resolve_space_zone_properties_lazy(std::vector<EntityJob>& jobs, core::EntityDecoder& decoder,
                                                    std::span<const SpanOfRecord> property_spans,
                                                    std::uint64_t budget) {
  PropertiesReport report;
  core::IdHashSet targets;
  for (const EntityJob& job : jobs) {
    if (is_target(job.ifc_type)) targets.insert(job.express_id);
  }
  if (targets.empty()) return report;

  // The relations are read side by side: decoding without the entity cache touches the decoder
  // only to note refusals, under its own lock. Their links keep file order.
  std::vector<std::optional<Link>> read(property_spans.size());
  pool::for_each_range(property_spans.size(), kRelationsPerTask, [&](std::size_t begin, std::size_t end) {
    const std::string_view content = decoder.content();
    for (std::size_t i = begin; i < end; ++i) {
      const SpanOfRecord& span = property_spans[i];
      if (span.start > span.end || span.end > content.size()) continue;  // no record to read
      if (!relation_may_matter(content.substr(span.start, span.end - span.start), targets)) continue;
      const auto rel = decoder.decode_at_uncached(span.start, span.end);
      if (!rel) continue;
      Link link;
      if (const auto defs = rel->get_refs(5)) {
        link.definitions = *defs;
      } else if (const auto legacy = rel->get_refs(3)) {
        link.definitions = *legacy;
      }
      if (link.definitions.empty()) continue;
      const AttributeValue* objects = list_attribute(*rel, 4, 2);
      if (objects == nullptr) continue;
      link.objects = related_object_ids(*objects);
      if (link.objects.empty()) continue;
      read[i] = std::move(link);
    }
  });
  std::vector<Link> links;
  for (std::optional<Link>& link : read) {
    if (link) links.push_back(std::move(*link));
  }
  std::vector<std::optional<Link>>().swap(read);

  // The property sets and properties the links that reach a target name, each decoded once, side
  // by side: without the entity cache a decode touches the decoder only to note a refusal.
  decoder.build_index();
  std::vector<std::uint8_t> reaches(links.size(), 0);
  std::vector<std::uint32_t> wanted_sets;
  {
    core::IdHashSet listed;
    for (std::size_t l = 0; l < links.size(); ++l) {
      const Link& link = links[l];
      reaches[l] = std::any_of(link.objects.begin(), link.objects.end(), [&](std::uint32_t o) { return targets.contains(o); });
      if (!reaches[l]) continue;
      for (const std::uint32_t def : link.definitions) {
        if (listed.insert(def).second) wanted_sets.push_back(def);
      }
    }
  }
  std::vector<std::optional<PropertySet>> decoded_sets(wanted_sets.size());
  pool::for_each_range(wanted_sets.size(), kRecordsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto set = decode_uncached(decoder, wanted_sets[i], false);
      const AttributeValue* props =
          set && set->ifc_type == IfcType::IfcPropertySet ? list_attribute(*set, 4, 2) : nullptr;
      std::vector<std::uint32_t> ids = props != nullptr ? related_object_ids(*props) : std::vector<std::uint32_t>{};
      if (ids.empty()) continue;
      PropertySet ps;
      ps.name = optional_text_of(*set, 2);
      if (!ps.name) ps.name = optional_text_of(*set, 0);
      ps.properties = std::move(ids);
      decoded_sets[i] = std::move(ps);
    }
  });
  core::IdHashMap<PropertySet> sets;
  std::vector<std::uint32_t> wanted_properties;
  {
    core::IdHashSet listed;
    for (std::size_t i = 0; i < wanted_sets.size(); ++i) {
      if (!decoded_sets[i]) continue;
      for (const std::uint32_t p : decoded_sets[i]->properties) {
        if (listed.insert(p).second) wanted_properties.push_back(p);
      }
      sets.emplace(wanted_sets[i], std::move(*decoded_sets[i]));
    }
  }
  std::vector<std::optional<PropertySet>>().swap(decoded_sets);
  std::vector<std::optional<Property>> read_properties(wanted_properties.size());
  pool::for_each_range(wanted_properties.size(), kRecordsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) read_properties[i] = read_property(decoder, wanted_properties[i]);
  });
  core::IdHashMap<Property> cache;
  for (std::size_t i = 0; i < wanted_properties.size(); ++i) {
    if (read_properties[i]) cache.emplace(wanted_properties[i], std::move(*read_properties[i]));
  }
  std::vector<std::optional<Property>>().swap(read_properties);

  // The known property sets of each link, each once, in order; and what applying them may add.
  std::vector<std::vector<std::uint32_t>> link_sets(links.size());
  std::vector<std::uint64_t> link_weight(links.size(), 0);
  for (std::size_t l = 0; l < links.size(); ++l) {
    if (!reaches[l]) continue;
    core::IdHashSet seen;
    for (const std::uint32_t def : links[l].definitions) {
      const auto it = sets.find(def);
      if (it == sets.end() || !seen.insert(def).second) continue;
      link_sets[l].push_back(def);
      link_weight[l] += it->second.properties.size();
    }
  }

  // Links that name the same property sets do the same thing: number each distinct list once.
  std::vector<std::size_t> link_kind(links.size(), 0);
  {
    std::map<std::vector<std::uint32_t>, std::size_t> kinds;
    for (std::size_t l = 0; l < links.size(); ++l) {
      link_kind[l] = kinds.try_emplace(link_sets[l], kinds.size()).first->second;
    }
  }

  // Each target's map grows link by link; the same sets applied to the same map always give the
  // same map, so holders with the same history share one. A map is kept as the entries its last
  // steps added over the map it grew from: copying the whole map at every step that adds to it cost
  // most of this function on models with many spaces, and only the maps the targets end with are
  // ever handed out. Those are written once each, side by side, at the end. A chain is cut (the map
  // kept whole) every kChain steps, so that a look-up visits at most that many steps' entries
  // however many steps a target takes.
  constexpr std::size_t kChain = 8;
  struct State {
    const State* from = nullptr;      // the map this one grew from; none for the empty map
    AttributePairs added;             // keys never already in `from`'s chain
    std::size_t chain = 1;            // states in the chain from this one
    std::uint64_t bytes = kMapBytes;  // the whole map: kMapBytes and entry_bytes of every entry
    SharedPairs whole;                // the map written out, for the final states
    [[nodiscard]] bool has(const std::string& key) const {
      for (const State* s = this; s != nullptr; s = s->from) {
        if (s->added.contains(key)) return true;
      }
      return false;
    }
  };
  std::deque<State> states;  // stable addresses
  State* const empty = &states.emplace_back();
  core::IdHashMap<State*> state;
  std::unordered_map<MemoKey, State*, MemoHash> memo;
  std::uint64_t spent = 0;
  auto apply = [&](State* from, std::size_t l) -> State* {
    State& base = from != nullptr ? *from : *empty;
    State* grown = nullptr;
    auto has = [&](const std::string& key) { return base.has(key) || (grown != nullptr && grown->added.contains(key)); };
    auto result = [&] { return grown != nullptr ? grown : &base; };
    std::uint64_t left = link_weight[l];
    for (const std::uint32_t set_id : link_sets[l]) {
      const PropertySet& set = sets.at(set_id);
      for (const std::uint32_t p : set.properties) {
        if (spent >= budget) {
          report.omitted += left;
          return result();
        }
        spent += kLookBytes;
        const auto prop = cache.find(p);
        if (prop == cache.end()) {
          --left;
          continue;
        }
        const std::string& name = prop->second.name;
        const std::string& value = prop->second.value;
        std::optional<std::string> qualified;
        if (set.name) qualified = fmt::format("{}.{}", *set.name, name);
        const bool bare_new = !has(name);
        const bool qualified_new = qualified && !has(*qualified);
        // What the property adds: its new entries, and the copy of the map they grow, paid before
        // it is made (the charge of the copy the map stands for, though it is no longer made).
        std::uint64_t need = (bare_new ? entry_bytes(name, value) : 0) +
                             (qualified_new ? entry_bytes(*qualified, value) : 0);
        if (need != 0 && grown == nullptr) need += base.bytes;
        if (need > budget - std::min(spent, budget)) {
          report.omitted += left;
          return result();
        }
        --left;
        if (need == 0) continue;
        spent += need;
        if (grown == nullptr) {
          grown = &states.emplace_back();
          grown->bytes = base.bytes;
          if (base.chain < kChain) {
            grown->from = &base;
            grown->chain = base.chain + 1;
          } else {
            for (const State* s = &base; s != nullptr; s = s->from) grown->added.insert(s->added.begin(), s->added.end());
          }
        }
        if (bare_new) {
          grown->bytes += entry_bytes(name, value);
          grown->added.emplace(name, value);
        }
        if (qualified_new) {
          grown->bytes += entry_bytes(*qualified, value);
          grown->added.emplace(std::move(*qualified), value);
        }
      }
    }
    return result();
  };
  for (std::size_t l = 0; l < links.size(); ++l) {
    if (link_sets[l].empty()) continue;
    for (const std::uint32_t object : links[l].objects) {
      if (!targets.contains(object)) continue;
      State*& current = state[object];
      const MemoKey key{current, link_kind[l]};
      if (const auto hit = memo.find(key); hit != memo.end()) {
        current = hit->second;
        continue;
      }
      if (spent >= budget) {
        report.omitted += link_weight[l];
        if (current == nullptr) current = empty;
        continue;
      }
      State* next = apply(current, l);
      memo.emplace(key, next);
      current = next;
    }
  }
  // The final maps, each written once from its chain.
  std::vector<State*> finals;
  {
    std::unordered_set<const State*> listed;
    for (const auto& [object, final_state] : state) {
      if (listed.insert(final_state).second) finals.push_back(final_state);
    }
  }
  pool::for_each_index(finals.size(), [&](std::size_t i) {
    auto whole = std::make_shared<AttributePairs>();
    for (const State* s = finals[i]; s != nullptr; s = s->from) whole->insert(s->added.begin(), s->added.end());
    finals[i]->whole = std::move(whole);
  });
  for (EntityJob& job : jobs) {
    if (const auto it = state.find(job.express_id); it != state.end()) job.attributes = it->second->whole;
  }
  return report;
}

}  // namespace korvo::processing::properties
