// The edit export: a source STEP file rewritten with the replayed edits of one model. Deleted
// records are left out, touched records rewritten (retype, named and positional attribute edits),
// relationship lines filtered, and every other record copied byte for byte, in ascending id order.
#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "korvo/core/id_hash.hpp"
#include "korvo/core/schema_family.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/exports/schema.hpp"
#include "korvo/exports/step_log.hpp"
#include "korvo/processing/parallel_scan.hpp"

namespace korvo::exports::step_log {
namespace {

Error invalid(std::string_view text) { return Error{ErrorKind::InvalidInput, fmt::format("export_step_with_log: {}", text)}; }

struct MutatedLine {
  std::string line;
  Delivery delivery;
};

// The working state of one export: the overlay and what the stages hand each other.
class Pass {
 public:
  Pass(const Source& source, std::string_view label, Overlay replayed)
      : overlay(std::move(replayed)), source_(source), label_(label) {
    const std::uint32_t top = std::max(source.max_id(), overlay.max_new_id);
    if (top != 0xFFFFFFFFu) next_id_ = top + 1;
  }

  Overlay overlay;
  std::vector<std::pair<std::uint32_t, std::vector<attrs::NamedEdit>>> attribute_queue;
  std::vector<std::string> warnings;
  Ledger ledger;
  Nominees nominees;
  core::IdHashSet withheld;
  core::IdHashSet rewritten_types;
  core::IdHashMap<std::pair<std::optional<std::string>, Delivery>> deliveries;
  std::uint64_t additions = 0;

  [[nodiscard]] std::string_view label() const noexcept { return label_; }
  [[nodiscard]] bool is_omitted(std::uint32_t id) const { return overlay.deleted_ids.contains(id); }
  [[nodiscard]] bool is_created(std::uint32_t id) const { return overlay.new_entity_index.contains(id); }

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
      if (const auto it = overlay.retypes.find(id);
          it != overlay.retypes.end() && core::unicode::to_ascii_upper(it->second.type_name) != upper) {
        continue;
      }
      out.push_back(id);
    }
    for (const LogNewEntity& entity : overlay.new_entities) {
      if (type_of(entity.express_id) == upper) out.push_back(entity.express_id);
    }
    for (const std::uint32_t id : overlay.retype_order) {
      const auto& retype = overlay.retypes.at(id);
      if (core::unicode::to_ascii_upper(retype.type_name) != upper) continue;
      if (is_created(id) || is_omitted(id) || !source_.has(id) || source_.type_of(id) == upper) continue;
      out.push_back(id);
    }
    return out;
  }

  [[nodiscard]] const std::vector<attrs::NamedEdit>* attribute_edits(std::uint32_t id) const {
    const auto it = queue_index_.find(id);
    return it == queue_index_.end() ? nullptr : &attribute_queue[it->second].second;
  }

  void queue_attributes(std::uint32_t id, const std::vector<attrs::NamedEdit>& pairs) {
    auto [it, inserted] = queue_index_.try_emplace(id, attribute_queue.size());
    if (inserted) attribute_queue.emplace_back(id, std::vector<attrs::NamedEdit>{});
    auto& list = attribute_queue[it->second].second;
    for (const attrs::NamedEdit& pair : pairs) {
      auto found = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.name == pair.name; });
      if (found != list.end()) {
        found->value = pair.value;
      } else {
        list.push_back(pair);
      }
    }
  }

  [[nodiscard]] std::optional<std::uint32_t> fallback_owner_history() {
    if (!fallback_computed_) {
      fallback_computed_ = true;
      for (const std::uint32_t id : of_type("IFCOWNERHISTORY")) {
        if (!is_omitted(id) && type_of(id) == "IFCOWNERHISTORY") {
          fallback_ = id;
          break;
        }
      }
    }
    return fallback_;
  }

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
      auto applied = attrs::apply_named(out.line, working_type, *named, label_, {});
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
      if (!applied) return std::unexpected(applied.error());
      out.delivery.positions_changed = *applied != out.line;
      out.line = std::move(*applied);
    }
    const Delivery& d = out.delivery;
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
  const Source& source_;
  std::string_view label_;
  core::IdHashMap<std::size_t> queue_index_;
  std::optional<std::uint32_t> next_id_;
  bool fallback_computed_ = false;
  std::optional<std::uint32_t> fallback_;
};

bool is_blank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The relating set and related ids of an unedited IFCRELDEFINESBYPROPERTIES line.
std::optional<std::pair<std::uint32_t, std::vector<std::uint32_t>>> read_definition(std::string_view line) {
  const auto frame = step_record_frame::record_frame(line);
  if (!frame) return std::nullopt;
  const std::size_t e = frame->close;
  std::size_t i = e;
  while (i > 0 && is_blank(line[i - 1])) --i;
  const std::size_t digits_end = i;
  while (i > 0 && line[i - 1] >= '0' && line[i - 1] <= '9') --i;
  if (i == digits_end || i == 0 || line[i - 1] != '#') return std::nullopt;
  std::uint64_t relating = 0;
  for (std::size_t k = i; k < digits_end; ++k) {
    relating = relating * 10 + static_cast<std::uint64_t>(line[k] - '0');
    if (relating > 0xFFFFFFFFull) return std::nullopt;
  }
  std::size_t before = i - 1;
  while (before > 0 && is_blank(line[before - 1])) --before;
  if (before == 0 || line[before - 1] != ',') return std::nullopt;
  std::vector<std::uint32_t> related;
  // The list whose closing parenthesis is followed by the relating reference and the end.
  for (std::size_t open = line.find('('); open != std::string_view::npos && open < e;
       open = line.find('(', open + 1)) {
    const std::size_t close = line.find(')', open + 1);
    if (close == std::string_view::npos || close >= e) break;
    const std::string_view inner = line.substr(open + 1, close - open - 1);
    if (inner.empty() || inner.find('(') != std::string_view::npos) continue;
    std::size_t k = close + 1;
    while (k < e && is_blank(line[k])) ++k;
    if (k >= e || line[k] != ',') continue;
    ++k;
    while (k < e && is_blank(line[k])) ++k;
    if (k >= e || line[k] != '#' || k + 1 >= e || line[k + 1] < '0' || line[k + 1] > '9') continue;
    ++k;
    while (k < e && line[k] >= '0' && line[k] <= '9') ++k;
    while (k < e && is_blank(line[k])) ++k;
    if (k != e) continue;
    related = readers::hash_ids(inner);
    break;
  }
  return std::pair{static_cast<std::uint32_t>(relating), std::move(related)};
}

// Queued attribute edits, relationships left without members, and the ledger's nominees.
void collect(Pass& pass, const Source& source) {
  for (const std::uint32_t id : pass.overlay.attribute_order) {
    pass.queue_attributes(id, pass.overlay.named_edits.at(id));
  }
  if (!pass.overlay.deleted_ids.empty()) {
    for (const std::uint32_t r : pass.of_type("IFCRELDEFINESBYPROPERTIES")) {
      if (pass.is_created(r)) continue;
      // Edited relationships are read by their edited slots when written; the filter handles them.
      if (pass.attribute_edits(r) != nullptr || pass.overlay.positional_edits.contains(r)) continue;
      const auto line = source.line(r);
      if (!line) continue;
      const auto definition = read_definition(*line);
      if (!definition || definition->second.empty()) continue;
      const auto& related = definition->second;
      if (std::all_of(related.begin(), related.end(), [&](std::uint32_t e) { return pass.is_omitted(e); })) {
        pass.withheld.insert(r);
      }
    }
  }
  for (const std::uint32_t id : pass.overlay.attribute_order) {
    if (!pass.is_created(id) && !pass.is_omitted(id) && source.has(id)) pass.nominees.first_nominees.insert(id);
  }
}

// Property records that a written set still lists are written even when withheld.
void retain_shared_atoms(Pass& pass, const Source& source) {
  if (pass.withheld.empty()) return;
  std::vector<std::uint32_t> rescued;
  for (const auto& [keyword, member, position] :
       {std::tuple{std::string_view("IFCPROPERTYSET"), std::string_view("HasProperties"), std::size_t{4}},
        std::tuple{std::string_view("IFCELEMENTQUANTITY"), std::string_view("Quantities"), std::size_t{5}}}) {
    for (const std::uint32_t p : pass.of_type(keyword)) {
      if (pass.withheld.contains(p)) continue;
      if (const auto it = pass.overlay.positional_edits.find(p); it != pass.overlay.positional_edits.end()) {
        const auto slot = std::find_if(it->second.begin(), it->second.end(), [&](const auto& e) { return e.first == position; });
        if (slot != it->second.end()) {
          const auto add = [&](const Json& v) {
            if (v.is_string()) {
              for (const auto id : readers::authored_entity_refs(v.get_ref<const std::string&>())) rescued.push_back(id);
            }
          };
          if (slot->second.is_array()) {
            for (const Json& item : slot->second) add(item);
          } else {
            add(slot->second);
          }
          continue;
        }
      }
      if (const auto* named = pass.attribute_edits(p)) {
        const auto edit = std::find_if(named->begin(), named->end(), [&](const auto& e) { return e.name == member; });
        if (edit != named->end()) {
          for (const auto id : readers::authored_entity_refs(edit->value)) rescued.push_back(id);
          continue;
        }
      }
      if (source.type_of(p) == keyword) {
        if (const auto line = source.line(p)) {
          for (const auto id : readers::property_ids_in_set(*line)) rescued.push_back(id);
        }
      }
    }
  }
  for (const std::uint32_t id : rescued) pass.withheld.erase(id);
}

// The first written reference to a record the output lacks, and the counts, over the whole body.
struct Closure {
  std::uint64_t dangling = 0;
  std::uint64_t source_dangling = 0;
  std::optional<std::tuple<std::uint32_t, std::string, std::uint32_t>> first;  // (id, type, target)
};

// One record line of the output: where it starts and how long it is.
struct WrittenLine {
  std::uint64_t start = 0;
  std::uint32_t length = 0;
};

// Checks the references of the written lines (records in `out`, in output order). `written` answers
// for ids the source holds; ids above the source's from `generated_end` on were never handed out.
Closure check_closure(std::string_view out, const std::vector<WrittenLine>& lines, const Source& source,
                      const std::function<bool(std::uint32_t)>& left_out, std::uint64_t generated_end) {
  constexpr std::size_t kChunk = 4096;
  const std::size_t chunks = (lines.size() + kChunk - 1) / kChunk;
  std::vector<Closure> parts(chunks);
  processing::parallel_scan::pool_parallel_for(chunks, [&](std::size_t c) {
    Closure& part = parts[c];
    const std::size_t end = std::min(lines.size(), (c + 1) * kChunk);
    for (std::size_t k = c * kChunk; k < end; ++k) {
      const std::string_view line = out.substr(lines[k].start, lines[k].length);
      bool head = true;
      std::uint32_t own = 0;
      for (const RefSpan& s : step_text::ref_spans(line)) {
        if (head) {
          head = false;
          own = s.id;
          continue;
        }
        if (!s.valid) continue;
        if (s.id > source.max_id() || !source.has(s.id)) {
          if (s.id > source.max_id() && s.id < generated_end) continue;
          ++part.source_dangling;
          continue;
        }
        if (!left_out(s.id)) continue;
        ++part.dangling;
        if (!part.first) {
          const auto head_of = step_record_frame::record_head(line);
          std::string type = head_of ? core::unicode::to_ascii_upper(line.substr(
                                           head_of->keyword_start, head_of->keyword_end - head_of->keyword_start))
                                     : std::string();
          part.first.emplace(own, std::move(type), s.id);
        }
      }
    }
  });
  Closure total;
  for (Closure& part : parts) {
    total.dangling += part.dangling;
    total.source_dangling += part.source_dangling;
    if (part.first && !total.first) total.first = std::move(part.first);
  }
  return total;
}

// The record lines of a finished output (when the body was post-processed as a whole).
std::vector<WrittenLine> lines_of(std::string_view out) {
  const auto index = step_index::RecordIndex::build(out);
  std::vector<WrittenLine> lines;
  lines.reserve(index.order_spans.size());
  for (const auto& span : index.order_spans) {
    lines.push_back({span.start, static_cast<std::uint32_t>(span.end - span.start)});
  }
  return lines;
}

bool has_georef_content(const MutationLog& log) {
  if (!log.georef) return false;
  const auto filled = [](const std::optional<Json>& part) { return part && part->is_object() && !part->empty(); };
  return filled(log.georef->projected_crs) || filled(log.georef->map_conversion);
}

}  // namespace

std::expected<LogExport, Error> export_step_with_log(std::string_view bytes, const step_api::StepOptions& options,
                                                     const MutationLog& log) {
  LogExport result;
  std::string& out = result.bytes;
  out.reserve(bytes.size() + 4096);
  if (options.ids) return std::unexpected(invalid("`included` is not supported with a mutation log"));
  if (!options.attribute_mutations.empty() || !options.property_mutations.empty() || !options.copy_on_write.empty()) {
    return std::unexpected(
        invalid("pass edits in the log, not in StepOptions' attribute/property/copy-on-write vectors"));
  }
  const Source source = Source::index(bytes);
  {
    const auto reused = [&](std::uint32_t id) -> std::optional<Error> {
      if (!source.has(id)) return std::nullopt;
      return invalid(fmt::format(
          "created entity #{} reuses source id #{}: the log was not written against this file", id, id));
    };
    for (const LogNewEntity& entity : log.new_entities) {
      if (auto e = reused(entity.express_id)) return std::unexpected(*e);
    }
    for (const LogMutation& m : log.mutations) {
      if (m.kind != MutationKind::CreateEntity) continue;
      if (auto e = reused(m.entity_id)) return std::unexpected(*e);
    }
  }
  const std::string_view label = attrs::schema_family(bytes);
  const std::string detected = schema::detect_schema(bytes);
  const std::string target = options.target_schema ? *options.target_schema : detected;
  const bool converting = options.target_schema.has_value() && schema::needs_conversion(detected, target);
  const auto target_family = core::SchemaFamily::from_label(target);
  const bool ifc2x3_target = target_family && *target_family == core::SchemaFamily::Ifc2x3;
  if (ifc2x3_target && has_georef_content(log)) {
    return std::unexpected(invalid(
        "Georeferencing creation and editing requires IFC4 or newer. IFC2X3 does not support IfcProjectedCRS or "
        "IfcMapConversion."));
  }
  core::IdHashSet touched;
  for (const LogMutation& m : log.mutations) touched.insert(m.entity_id);
  BaseSets base(source, touched);
  auto overlay = replay(log, base);
  if (!overlay) return std::unexpected(invalid(overlay.error()));
  // Edits this writer cannot carry into the file stop the export: nothing is written without them.
  if (!overlay->touched_sets.empty()) {
    const Touched& t = overlay->touched_sets.front();
    return std::unexpected(invalid(fmt::format(
        "the {} set \"{}\" of entity #{} cannot be written: property and quantity set edits are not carried into "
        "STEP files yet",
        t.quantity ? "quantity" : "property", t.name, t.entity)));
  }
  if (!overlay->new_entities.empty()) {
    return std::unexpected(invalid(fmt::format(
        "created entity #{} cannot be written: created entities are not carried into STEP files yet",
        overlay->new_entities.front().express_id)));
  }
  if (log.georef && (has_georef_content(log) || !log.georef->source_crs.empty())) {
    return std::unexpected(invalid("georeferencing edits are not carried into STEP files yet"));
  }

  Pass pass(source, label, std::move(*overlay));
  for (const std::uint32_t id : source.duplicates()) {
    pass.warnings.push_back(fmt::format(
        "Entity #{} appears more than once in the source; only its last record, the one korvo reads, was written, "
        "and every earlier record with that id was dropped.",
        id));
  }
  collect(pass, source);
  retain_shared_atoms(pass, source);

  const bool deletes_any = !pass.overlay.deleted_ids.empty();
  const auto omitted = [&](std::uint32_t id) { return pass.is_omitted(id); };
  {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, pairs] : pass.attribute_queue) ids.push_back(id);
    for (const auto& [id, list] : pass.overlay.positional_edits) ids.push_back(id);
    for (const std::uint32_t id : pass.overlay.retype_order) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const std::uint32_t id : ids) {
      if (pass.withheld.contains(id) || pass.rewritten_types.contains(id) || pass.is_omitted(id) ||
          pass.is_created(id)) {
        continue;
      }
      const auto line = source.line(id);
      if (!line) continue;
      auto mutated = pass.mutate_line(id, *line);
      if (!mutated) return std::unexpected(invalid(mutated.error().message));
      const std::string type_name = pass.type_of(id).value_or("");
      if (mutated->line != *line && !core::unicode::is_valid_utf8(*line)) {
        pass.warnings.push_back(fmt::format(
            "Entity #{} ({}) holds bytes that are not UTF-8; its edited record keeps them as they were, and readers "
            "may show those characters differently.",
            id, type_name));
      }
      auto filtered = refilter::filter_source_line(mutated->line, id, type_name, label, omitted, deletes_any);
      if (filtered.kind == refilter::Outcome::Kind::Withheld) {
        pass.deliveries.insert_or_assign(id, std::pair{std::optional<std::string>(), mutated->delivery});
        continue;
      }
      std::string text =
          filtered.kind == refilter::Outcome::Kind::Rewritten ? std::move(filtered.text) : std::move(mutated->line);
      if (mutated->delivery.retyped) pass.ledger.nominate(id, Kind::Retype);
      if (mutated->delivery.positions_changed) pass.ledger.nominate(id, Kind::PositionalAttributes);
      pass.nominees.nominate_delivered(pass.ledger, id, mutated->delivery);
      pass.deliveries.insert_or_assign(id, std::pair{std::optional<std::string>(std::move(text)), mutated->delivery});
    }
  }

  // Header.
  const auto header = source_header::parse_source_header(bytes);
  const SourceHeader* header_ptr = header ? &*header : nullptr;
  step_header::write_header_inner(out, options, header_ptr, step_header::schema_identifier(header_ptr, converting, target),
                                  pass.ledger.modified_count() + pass.additions);

  // Body.
  LogExportStats& stats = result.stats;
  schema::Body body(out, ifc2x3_target);
  schema::Ifc2x3SlotFill slot_fill(pass.fallback_owner_history());
  std::optional<std::uint32_t> next_free =
      source.max_id() == 0xFFFFFFFFu ? std::nullopt : std::optional<std::uint32_t>(source.max_id() + 1);
  const bool log_is_empty = log.mutations.empty() && log.new_entities.empty() && !log.georef.has_value();
  auto checks = schema::ConversionChecks::for_source(
      bytes, detected, target, converting && log_is_empty,
      [&](std::uint32_t id, std::uint64_t start) {
        const step_index::Span* span = source.records().spans.find(id);
        return span != nullptr && span->start == start;
      },
      next_free);
  auto flatten = schema::StyleFlatten::for_export(bytes, detected, target);
  if (flatten.active()) {
    std::vector<std::pair<std::uint32_t, std::string>> noted;
    for (const auto& [id, delivery] : pass.deliveries) {
      if (delivery.first) noted.emplace_back(id, *delivery.first);
    }
    std::sort(noted.begin(), noted.end());
    flatten.note_all(bytes, noted);
  }
  flatten.grid_frames().retain([&](std::uint32_t id) { return !pass.withheld.contains(id) && !pass.is_omitted(id); });

  // Source ids that have no record in the output; the closure check reads it once the body is done.
  core::IdHashSet left_out;
  std::vector<WrittenLine> written_lines;
  if (!body.buffers()) written_lines.reserve(source.ids().size());
  const auto emit = [&](std::string_view text) {
    if (!body.buffers()) {
      written_lines.push_back({out.size(), static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), 0xFFFFFFFFu))});
    }
    body.write_all(text);
    body.write_all("\n");
    ++stats.lines_written;
  };
  const auto write_line = [&](std::string_view line, std::uint32_t id) -> std::expected<void, Error> {
    if (!converting) {
      emit(line);
      return {};
    }
    std::string text(line);
    if (flatten.active() && !flatten.line(detected, text)) {
      left_out.insert(id);
      return {};
    }
    auto converted = schema::convert_step_line(text, detected, target, id, slot_fill, checks);
    if (!converted) return std::unexpected(Error{ErrorKind::UnrepresentedEntity, converted.error().text});
    emit(*converted);
    return {};
  };

  const bool any_delivery = !pass.deliveries.empty();
  for (const std::uint32_t id : source.ids()) {
    if (pass.withheld.contains(id) || pass.rewritten_types.contains(id) || pass.is_omitted(id) || flatten.drops(id) ||
        checks.drops(id)) {
      left_out.insert(id);
      continue;
    }
    if (any_delivery) {
      if (const auto it = pass.deliveries.find(id); it != pass.deliveries.end()) {
        if (!it->second.first) {
          left_out.insert(id);
          pass.warnings.push_back(fmt::format(
              "Relationship #{} ({}) was withheld from the export: it names at least one entity that has no line in "
              "this export, in a slot with no spelling for an omitted reference (a single-valued attribute, or a set "
              "whose every member is omitted). Anything else that relationship associated is no longer associated in "
              "the output.",
              id, pass.type_of(id).value_or("")));
          continue;
        }
        if (auto wrote = write_line(*it->second.first, id); !wrote) return std::unexpected(wrote.error());
        continue;
      }
    }
    const auto line = source.line(id);
    if (!line) continue;
    if (!deletes_any) {
      if (auto wrote = write_line(*line, id); !wrote) return std::unexpected(wrote.error());
      continue;
    }
    const std::string type_name = source.type_of(id).value_or("");
    auto filtered = refilter::filter_source_line(*line, id, type_name, label, omitted, deletes_any);
    switch (filtered.kind) {
      case refilter::Outcome::Kind::Withheld:
        left_out.insert(id);
        pass.warnings.push_back(std::move(filtered.text));
        break;
      case refilter::Outcome::Kind::Unchanged:
        if (auto wrote = write_line(*line, id); !wrote) return std::unexpected(wrote.error());
        break;
      case refilter::Outcome::Kind::Rewritten:
        if (auto wrote = write_line(filtered.text, id); !wrote) return std::unexpected(wrote.error());
        break;
    }
  }
  auto finished = checks.finish(body);
  if (!finished) return std::unexpected(finished.error());
  if (*finished >= 0) {
    stats.lines_written += static_cast<std::uint64_t>(*finished);
  } else {
    const auto less = static_cast<std::uint64_t>(-*finished);
    stats.lines_written = stats.lines_written > less ? stats.lines_written - less : 0;
  }
  out.append("ENDSEC;\nEND-ISO-10303-21;\n");

  // A written reference must name a written record, unless the source already lacked it.
  // (Records the IFC2X3 body rewrite appends take ids from `next_free` on, as the checks' do.)
  const std::uint64_t generated_end = next_free ? *next_free : std::uint64_t{1} << 32;
  const bool whole_body = body.buffers();
  const Closure closure = check_closure(out, whole_body ? lines_of(out) : written_lines, source,
                                        [&](std::uint32_t id) { return left_out.contains(id); },
                                        whole_body ? std::uint64_t{1} << 32 : generated_end);
  stats.dangling_references = closure.dangling;
  stats.source_dangling_references = closure.source_dangling;
  if (closure.first) {
    const auto& [id, type, target_id] = *closure.first;
    return std::unexpected(invalid(
        fmt::format("record #{} ({}) names #{}, which this export leaves out", id, type, target_id)));
  }

  stats.warnings = std::move(pass.warnings);
  for (auto& w : slot_fill.warnings()) stats.warnings.push_back(std::move(w));
  for (auto& w : checks.warnings()) stats.warnings.push_back(std::move(w));
  stats.source_records = source.ids().size();
  stats.additions = pass.additions;
  stats.modified = pass.ledger.modified_count();
  stats.unwritten_reals = static_cast<std::uint64_t>(std::count_if(
      stats.warnings.begin(), stats.warnings.end(),
      [](const std::string& w) { return w.find("is not a number and the slot is REAL-typed") != std::string::npos; }));
  stats.owner_history_unset = slot_fill.missing_owner_history;
  stats.ifc2x3_required_unset = slot_fill.unfilled_required_slots;
  stats.ifc4_required_unset = checks.conversion_required_slots;
  stats.enum_lost = checks.enums.lost();
  stats.enum_refused = checks.enums.refused();
  stats.unnamed_values = checks.conversion_dropped_attributes;
  stats.duplicate_ids = source.duplicates().size();
  return result;
}

}  // namespace korvo::exports::step_log
