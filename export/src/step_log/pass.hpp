// The working state of one edit export: the replayed overlay and what its stages hand each other.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvo/core/id_hash.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log {

// Combines the replayed edits with the source file and answers what an entity looks like once they
// are applied: whether it is written, which type it has, which attribute edits wait for it. The
// public containers are the shared state that the export stages declared at the end take by
// reference. Fresh ids come from a single counter, so records generated by different stages cannot
// collide. mutate_line turns one source record into its edited text and reports which sorts of
// edit changed it. Owner history lookups are cached per host and depend on the overlay's deletions
// and retypes, so these should be settled before the first lookup.
struct MutatedLine {
  std::string line;
  Delivery delivery;
};

class Pass {
 public:
  // Keeps a reference to the source and a view of the label, so both must outlive the Pass; only
  // the overlay is taken over.
  Pass(const Source& source, std::string_view label, Overlay replayed)
      : overlay(std::move(replayed)), source_(source), label_(label) {
    // Reads the member overlay, since the parameter has already been moved from. Taking the larger
    // of both maxima keeps new ids clear of source records and of created entities: with a source
    // maximum of 120 and a created id of 135, the first id handed out is 136.
    const std::uint32_t top = std::max(source.max_id(), overlay.max_new_id);
    // When the highest possible id is taken, next_id_ stays empty; adding one would wrap to 0 and
    // start handing out ids already in use.
    if (top != 0xFFFFFFFFu) next_id_ = top + 1;
  }

  Overlay overlay;
  // Kept in first-touch order. queue_index_ stores positions into this vector, so entries must not
  // be erased or reordered from outside.
  std::vector<std::pair<std::uint32_t, std::vector<attrs::NamedEdit>>> attribute_queue;
  std::vector<std::string> warnings;
  Ledger ledger;
  Nominees nominees;
  core::IdHashSet withheld;
  core::IdHashSet rewritten_types;
  core::IdHashMap<core::IdHashSet> detached_members;
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> type_set_names;
  core::IdHashMap<std::vector<std::uint32_t>> type_set_ids;
  std::vector<std::pair<std::uint32_t, std::string>> generated_lines;
  std::vector<std::pair<std::uint32_t, std::string>> rewritten_type_lines;
  std::vector<std::pair<std::uint32_t, Json>> type_set_values;
  std::vector<std::pair<std::uint32_t, std::string>> georef_lines;
  core::TextHashSet string_attributes;  // (id, attribute name) keys whose queued value is a STEP string  // HasPropertySets of created type objects
  std::vector<std::pair<std::uint32_t, std::string>> created_lines;
  core::IdHashMap<std::pair<std::optional<std::string>, Delivery>> deliveries;
  std::uint64_t additions = 0;

  [[nodiscard]] const Source& source() const noexcept { return source_; }
  [[nodiscard]] std::string_view label() const noexcept { return label_; }
  [[nodiscard]] bool is_omitted(std::uint32_t id) const { return overlay.deleted_ids.contains(id); }
  [[nodiscard]] bool is_created(std::uint32_t id) const { return overlay.new_entity_index.contains(id); }
  [[nodiscard]] bool will_be_emitted(std::uint32_t id) const {
    // Deletion wins over everything else: an entity that was created and then deleted in the same
    // log is not written.
    if (is_omitted(id)) return false;
    return is_created(id) || source_.has(id);
  }

  // The type after all edits, in upper case for created and retyped entities. A retype takes
  // precedence over the type an entity was created with or has in the source; deleted and unknown
  // ids give none.
  [[nodiscard]] std::optional<std::string> type_of(std::uint32_t id) const {
    if (is_omitted(id)) return std::nullopt;
    const LogNewEntity* created = overlay.created(id);
    if (created == nullptr && !source_.has(id)) return std::nullopt;
    if (const auto it = overlay.retypes.find(id); it != overlay.retypes.end()) {
      return core::unicode::to_ascii_upper(it->second.type_name);
    }
    if (created != nullptr) return core::unicode::to_ascii_upper(created->type);
    return source_.type_of(id);
  }

  // The ids whose effective type is `upper`: indexed source records, created entities, retyped ones.
  [[nodiscard]] std::vector<std::uint32_t> of_type(std::string_view upper) const {
    std::vector<std::uint32_t> out;
    for (const std::uint32_t id : source_.by_type(upper)) {
      if (is_omitted(id)) continue;
      // A source record retyped away from `upper` still sits in the source's type index, so it has
      // to be filtered out here.
      if (const auto it = overlay.retypes.find(id);
          it != overlay.retypes.end() && core::unicode::to_ascii_upper(it->second.type_name) != upper) {
        continue;
      }
      out.push_back(id);
    }
    for (const LogNewEntity& entity : overlay.new_entities) {
      // type_of's answer, compared without building it: a log may create many entities.
      if (is_omitted(entity.express_id)) continue;
      // The empty check spares one hash lookup per created entity in logs without retypes.
      const auto retype = overlay.retypes.empty() ? overlay.retypes.end() : overlay.retypes.find(entity.express_id);
      if (upper_equals(retype != overlay.retypes.end() ? retype->second.type_name : entity.type, upper)) {
        out.push_back(entity.express_id);
      }
    }
    for (const std::uint32_t id : overlay.retype_order) {
      const auto& retype = overlay.retypes.at(id);
      if (core::unicode::to_ascii_upper(retype.type_name) != upper) continue;
      // Adds only source records that were retyped into `upper`. Created entities were covered by
      // the loop above, and records whose source type already is `upper` by the first loop, so
      // without these tests such ids would be listed twice.
      if (is_created(id) || is_omitted(id) || !source_.has(id) || source_.type_of(id) == upper) continue;
      out.push_back(id);
    }
    return out;
  }

  [[nodiscard]] std::expected<std::uint32_t, Unwritable> allocate() {
    // Running out of ids is returned as an error rather than wrapped around, because a reused id
    // would make references in the file ambiguous.
    if (!next_id_) {
      return std::unexpected(Unwritable{
          "the file has spent the express id space (an id of 4294967295 is taken), so there is no id for a record "
          "this export generates"});
    }
    const std::uint32_t id = *next_id_;
    // Id 4294967295 itself may still be handed out; the counter is emptied afterwards, so the next
    // call fails.
    next_id_ = id == 0xFFFFFFFFu ? std::nullopt : std::optional<std::uint32_t>(id + 1);
    return id;
  }
  // One past the last id handed out (2^32 once the id space is spent).
  [[nodiscard]] std::uint64_t generated_end() const noexcept {
    // Returned in 64 bits because 4294967296 does not fit into an id.
    return next_id_ ? *next_id_ : std::uint64_t{1} << 32;
  }

  // The pointer refers into attribute_queue and is invalidated when queue_attributes adds an entry
  // for a new id, so it should not be held across such a call.
  [[nodiscard]] const std::vector<attrs::NamedEdit>* attribute_edits(std::uint32_t id) const {
    const auto it = queue_index_.find(id);
    return it == queue_index_.end() ? nullptr : &attribute_queue[it->second].second;
  }

  void queue_attributes(std::uint32_t id, const std::vector<attrs::NamedEdit>& pairs) {
    // The position is taken before the append, so a new id maps to exactly the slot that the next
    // line creates.
    auto [it, inserted] = queue_index_.try_emplace(id, attribute_queue.size());
    if (inserted) attribute_queue.emplace_back(id, std::vector<attrs::NamedEdit>{});
    auto& list = attribute_queue[it->second].second;
    for (const attrs::NamedEdit& pair : pairs) {
      // One edit is kept per attribute name and the last value wins, while the name keeps its
      // first position. Queuing Name=A, Tag=1 and then Name=B leaves Name=B, Tag=1. Names are
      // compared exactly, including case.
      auto found = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.name == pair.name; });
      if (found != list.end()) {
        found->value = pair.value;
      } else {
        list.push_back(pair);
      }
    }
  }

  [[nodiscard]] bool is_written_owner_history(std::uint32_t id) const {
    // Asks for the effective type, so an owner history that was retyped to something else no
    // longer counts.
    return !is_omitted(id) && type_of(id) == "IFCOWNERHISTORY";
  }

  [[nodiscard]] std::optional<std::uint32_t> fallback_owner_history() {
    // Computed once, and a negative result is remembered too, so files without an owner history
    // are not searched again for every generated record. Deletions or retypes made after the first
    // call do not change the answer.
    if (!fallback_computed_) {
      fallback_computed_ = true;
      for (const std::uint32_t id : of_type("IFCOWNERHISTORY")) {
        if (is_written_owner_history(id)) {
          fallback_ = id;
          break;
        }
      }
    }
    return fallback_;
  }

  // The OwnerHistory token of a record generated for `host`.
  [[nodiscard]] std::string owner_history_token(std::uint32_t host) {
    std::optional<std::uint32_t> found;
    // The cached value may itself be empty, which means the host was read before and had no usable
    // reference.
    if (const auto it = owner_history_cache_.find(host); it != owner_history_cache_.end()) {
      found = it->second;
    } else {
      found = read_owner_history(host);
      owner_history_cache_.emplace(host, found);
    }
    // The reference is checked on each call, not just when read: the host may point to an owner
    // history that was deleted or retyped, and writing that id would leave a dangling or wrongly
    // typed reference.
    if (found && is_written_owner_history(*found)) return "#" + std::to_string(*found);
    const auto fallback = fallback_owner_history();
    // Without any owner history to point at, the slot is written as unset.
    return fallback ? "#" + std::to_string(*fallback) : "$";
  }

  // Applies the edits in a fixed order: retype, then named attributes, then positions. Each step
  // works on the line left by the one before, and the two later ones are resolved against the new
  // type, since a retype can change which slot a name stands for. A positional edit therefore wins
  // over a named edit of the same slot. The flags in `delivery` are set by comparing text, so an
  // edit that writes the value already present counts as no change.
  [[nodiscard]] std::expected<MutatedLine, Unwritable> mutate_line(std::uint32_t id, std::string_view source_line) {
    const std::string source_type = source_.type_of(id).value_or("");
    std::string working_type = source_type;
    MutatedLine out{std::string(source_line), {}};
    bool had_edits = false;
    if (const auto it = overlay.retypes.find(id); it != overlay.retypes.end()) {
      had_edits = true;
      // A type the written schema does not define would make the record unreadable.
      if (!retype::known_type(label_, it->second.type_name)) {
        return std::unexpected(Unwritable{fmt::format(
            "setEntityType: \"{}\" is not a recognizable IFC entity name (entity #{})", it->second.type_name, id)});
      }
      std::string next = retype::retype_line(out.line, source_type, it->second.type_name, it->second.predefined, label_);
      out.delivery.retyped = next != out.line;
      out.line = std::move(next);
      working_type = core::unicode::to_ascii_upper(it->second.type_name);
    }
    if (const auto* named = attribute_edits(id); named != nullptr && !named->empty()) {
      had_edits = true;
      // The callback tells apply_named which queued values were recorded in string_attributes as
      // STEP strings, under the same key of id and attribute name.
      auto applied = attrs::apply_named(out.line, working_type, *named, label_, [&](std::string_view name) {
        return !string_attributes.empty() && string_attributes.contains(set_key(id, name));
      });
      // A value refused by its slot only costs a warning; the other edits of the entity are still
      // applied.
      for (const attrs::NamedEdit& edit : applied.unwritten) {
        warnings.push_back(fmt::format("entity #{}: attribute {} not written - {} is not a number and the slot is REAL-typed",
                                       id, edit.name, Json(edit.value).dump()));
      }
      out.delivery.attributes_changed = applied.line != out.line;
      out.line = std::move(applied.line);
    }
    if (const auto it = overlay.positional_edits.find(id); it != overlay.positional_edits.end() && !it->second.empty()) {
      had_edits = true;
      auto applied = attrs::apply_positional(out.line, working_type, it->second, label_);
      // Unlike refused named edits, a failed positional edit ends the export of this record with
      // an error.
      if (!applied) return std::unexpected(applied.error());
      out.delivery.positions_changed = *applied != out.line;
      out.line = std::move(*applied);
    }
    const Delivery& d = out.delivery;
    // An unchanged line alone is no problem, as the edits may match what is there. The warning
    // needs both: no edit had an effect, and the argument list of the original record cannot be
    // scanned.
    if (had_edits && !d.attributes_changed && !d.retyped && !d.positions_changed &&
        !attrs::argument_list_scans(source_line)) {
      warnings.push_back(fmt::format(
          "Entity #{} ({}): its argument list could not be read as a list of attributes, so every edit queued for it "
          "(attribute, retype and positional alike) was dropped rather than applied to a slot that may not be the one "
          "meant. The usual cause is an apostrophe inside a string attribute that was not doubled.",
          id, source_type));
    }
    return out;
  }

 private:
  // Space plus the range from tab to carriage return, which also takes in line feed, vertical tab
  // and form feed, so records broken over several lines are handled.
  static bool is_blank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
  // Whether to_ascii_upper(name) == upper.
  static bool upper_equals(std::string_view name, std::string_view upper) noexcept {
    // Only `name` is folded, so `upper` must already be in upper case or nothing matches.
    if (name.size() != upper.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != upper[i]) return false;
    }
    return true;
  }

  // Finds the entity id in the second attribute, where records derived from IfcRoot hold
  // OwnerHistory after the GlobalId. It does not check what the id points at; owner_history_token
  // does that.
  [[nodiscard]] std::optional<std::uint32_t> read_owner_history(std::uint32_t host) const {
    if (const LogNewEntity* created = overlay.created(host)) {
      // Created entities have no source line, so the value comes from the log, and a missing
      // second attribute counts as null.
      Json value = created->attributes.size() >= 2 ? created->attributes[1] : Json(nullptr);
      if (const auto it = overlay.positional_edits.find(host); it != overlay.positional_edits.end()) {
        for (const auto& [position, v] : it->second) {
          // Positions count from zero, so 1 is the second attribute. The loop runs to the end so
          // that the last edit of that position wins.
          if (position == 1) value = v;
        }
      }
      std::vector<std::uint32_t> ids;
      if (value.is_string()) ids = readers::authored_entity_refs(value.get_ref<const std::string&>());
      if (value.is_array()) {
        for (const Json& item : value) {
          if (item.is_string()) {
            for (const auto id : readers::authored_entity_refs(item.get_ref<const std::string&>())) ids.push_back(id);
          }
        }
      }
      if (ids.empty()) return std::nullopt;
      // A value may hold several references; the first one is used.
      return ids.front();
    }
    const auto line = source_.line(host);
    if (!line) return std::nullopt;
    const auto head = step_record_frame::record_head(*line);
    if (!head) return std::nullopt;
    const std::string_view keyword = line->substr(head->keyword_start, head->keyword_end - head->keyword_start);
    // Rejects records whose keyword lacks the IFC prefix or consists of nothing else.
    if (keyword.size() <= 3 || !core::unicode::equals_ascii_ignore_case(keyword.substr(0, 3), "ifc")) return std::nullopt;
    std::size_t i = head->open + 1;
    const std::string_view t = *line;
    while (i < t.size() && is_blank(t[i])) ++i;
    // The first argument must be a string, as a GlobalId is. A record starting with a number or a
    // reference has no OwnerHistory in second place.
    if (i >= t.size() || t[i] != '\'') return std::nullopt;
    ++i;
    for (;;) {
      if (i >= t.size()) return std::nullopt;
      if (t[i] == '\'') {
        // A doubled apostrophe is an escaped one inside the string, so both characters are skipped
        // and the scan goes on.
        if (i + 1 < t.size() && t[i + 1] == '\'') {
          i += 2;
          continue;
        }
        if (i >= 3 && t.substr(i - 3, 3) == "\\S\\") {
          ++i;
          continue;
        }
        ++i;
        break;
      }
      ++i;
    }
    while (i < t.size() && is_blank(t[i])) ++i;
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    ++i;
    while (i < t.size() && is_blank(t[i])) ++i;
    // An unset OwnerHistory, written as $, ends here with none, and the caller then uses the
    // fallback.
    if (i >= t.size() || t[i] != '#') return std::nullopt;
    ++i;
    std::uint64_t value = 0;
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(t[i] - '0');
      // Checked after every digit, so the 64-bit value cannot overflow however long the number is.
      // #4294967296 yields none instead of being cut down to 0.
      if (value > 0xFFFFFFFFull) return std::nullopt;
      ++i;
    }
    if (i == start) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }

  const Source& source_;
  std::string_view label_;
  // Entity id to its position in attribute_queue.
  core::IdHashMap<std::size_t> queue_index_;
  std::optional<std::uint32_t> next_id_;
  // Tells a search that found nothing from one that has not run yet, as fallback_ is empty in both
  // cases.
  bool fallback_computed_ = false;
  std::optional<std::uint32_t> fallback_;
  core::IdHashMap<std::optional<std::uint32_t>> owner_history_cache_;
};

// The lines of records that a relationship detaches elements from.
[[nodiscard]] inline std::optional<std::string> cow_detach(const Pass& pass, std::uint32_t id, std::string line) {
  const auto it = pass.detached_members.find(id);
  // A record that nothing is detached from passes through unchanged.
  if (it == pass.detached_members.end()) return line;
  return refilter::detach_related_objects(line, it->second);
}

// The export plan: per element the sets to write anew (with the source property records each set
// may reuse by name), in first-touch order.
struct Collected {
  struct PsetEntry {
    std::uint32_t element = 0;
    std::vector<PSet> sets;
    // Keyed by the set name first, because the same property name may occur in several sets of one
    // element.
    core::TextHashMap<core::TextHashMap<std::uint32_t>> reuse;  // set name -> property name -> record
  };
  std::vector<PsetEntry> psets;
  std::vector<std::pair<std::uint32_t, std::vector<QSet>>> qsets;
};

[[nodiscard]] bool is_type_class(std::string_view keyword);
[[nodiscard]] std::vector<std::uint32_t> type_owned_ids(const Pass& pass, std::uint32_t type_object);
// Queues the attribute edits, plans the sets, detaches and withholds (copy-on-write).
[[nodiscard]] Collected collect(Pass& pass, BaseSets& base);
// Property records that a written set still lists are written even when withheld.
void retain_shared_atoms(Pass& pass);
// Writes the planned sets as new records (and the HasPropertySets of type objects).
[[nodiscard]] std::expected<void, Unwritable> generate(Pass& pass, Collected collected);
// Carries georeferencing edits into the file: edits of the first projected CRS and map conversion,
// or new records; `declared` is the schema the output declares.
[[nodiscard]] std::expected<void, Unwritable> apply_georef(Pass& pass, const GeorefMutations& edits,
                                                           std::string_view declared);
// Writes the log's created entities.
[[nodiscard]] std::expected<void, Unwritable> write_created(Pass& pass);
// The Name of a set record of the keyword, decoded; none without a line or a Name.
[[nodiscard]] std::optional<std::string> set_name(const Source& source, std::uint32_t set, std::string_view keyword);
// The deterministic GlobalId of a record generated for `owner`.
[[nodiscard]] std::string generated_global_id(const Source& source, std::uint32_t owner, std::uint32_t id);
// The text a generated GlobalId is derived from: the owner's GlobalId, or "#" and its id.
[[nodiscard]] std::string global_id_seed(const Source& source, std::uint32_t owner);
[[nodiscard]] std::string generated_global_id(std::string_view seed, std::uint32_t id);

}  // namespace korvo::exports::step_log
