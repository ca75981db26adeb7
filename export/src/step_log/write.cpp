// The edit export: a source STEP file rewritten with the replayed edits of one model. Deleted
// records are left out, touched records rewritten (retype, named and positional attribute edits),
// relationship lines filtered, and every other record copied byte for byte, in ascending id order.
#include <algorithm>
#include <atomic>
#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "korvo/core/id_hash.hpp"
#include "korvo/core/schema_family.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/exports/schema.hpp"
#include "korvo/exports/step_log.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "step/output_buffer.hpp"
#include "step/ref_list.hpp"
#include "step_log/pass.hpp"

namespace korvo::exports::step_log {
namespace {

Error invalid(std::string_view text) { return Error{ErrorKind::InvalidInput, fmt::format("export_step_with_log: {}", text)}; }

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

// Facts about the ids of one export, up to the largest id of the source: one byte per id when the ids
// are dense enough, else a hash map (a file of few records with huge ids costs no more memory than
// its records).
class IdState {
 public:
  static constexpr std::uint8_t kInSource = 1;  // the source has a record
  static constexpr std::uint8_t kSkip = 2;      // withheld, a rewritten type object or deleted
  static constexpr std::uint8_t kDelivery = 4;  // the line pass rewrote (or withheld) its record
  static constexpr std::uint8_t kGone = 8;      // no record of it is written
  static constexpr std::uint8_t kOmitted = 16;  // the log deletes it

  IdState(std::uint32_t max_id, std::size_t records) {
    const std::uint64_t span = std::uint64_t{max_id} + 1;
    if (span <= 16 * static_cast<std::uint64_t>(records) + 4096) dense_.assign(static_cast<std::size_t>(span), 0);
  }
  void set(std::uint32_t id, std::uint8_t bit) {
    if (id < dense_.size()) {
      dense_[id] |= bit;
    } else {
      sparse_[id] |= bit;
    }
  }
  [[nodiscard]] bool has(std::uint32_t id, std::uint8_t bit) const {
    if (id < dense_.size()) return (dense_[id] & bit) != 0;
    if (sparse_.empty()) return false;
    const auto it = sparse_.find(id);
    return it != sparse_.end() && (it->second & bit) != 0;
  }

 private:
  std::vector<std::uint8_t> dense_;
  core::IdHashMap<std::uint8_t> sparse_;
};

// A written reference whose target was not known to be written when its line was: checked once the
// body is complete.
struct Deferred {
  std::uint64_t line_start = 0;  // of the line in the output
  std::uint32_t own = 0;         // the line's record id
  std::uint32_t target = 0;
};

// Checks the references of the written lines (records in `out`, in output order): `present` tells
// whether the output holds a record, `known` whether the source or the log had one.
Closure check_closure(std::string_view out, const std::vector<WrittenLine>& lines,
                      const std::function<bool(std::uint32_t)>& present,
                      const std::function<bool(std::uint32_t)>& known) {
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
        if (!s.valid || present(s.id)) continue;
        if (!known(s.id)) {
          ++part.source_dangling;
          continue;
        }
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

namespace {

// The export; copied without conversion, records copied as they stand are left in the source as runs.
std::expected<LogSplicedExport, Error> run_export(std::string_view bytes, const step_api::StepOptions& options,
                                                  const MutationLog& log) {
  LogSplicedExport result;
  std::string& out = result.file.text;
  if (options.ids) return std::unexpected(invalid("`included` is not supported with a mutation log"));
  if (!options.attribute_mutations.empty() || !options.property_mutations.empty() || !options.copy_on_write.empty()) {
    return std::unexpected(
        invalid("pass edits in the log, not in StepOptions' attribute/property/copy-on-write vectors"));
  }
  Source source = Source::index(bytes);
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
  touched.reserve(log.mutations.size());
  for (const LogMutation& m : log.mutations) touched.insert(m.entity_id);
  BaseSets base(source, touched);
  auto overlay = replay(log, base);
  if (!overlay) return std::unexpected(invalid(overlay.error()));
  // Edits this writer cannot carry into the file stop the export: nothing is written without them.

  Pass pass(source, label, std::move(*overlay));
  for (const std::uint32_t id : source.duplicates()) {
    pass.warnings.push_back(fmt::format(
        "Entity #{} appears more than once in the source; only its last record, the one korvo reads, was written, "
        "and every earlier record with that id was dropped.",
        id));
  }
  Collected collected = collect(pass, base);
  const auto header = source_header::parse_source_header(bytes);
  const SourceHeader* header_ptr = header ? &*header : nullptr;
  const std::string declared = step_header::schema_identifier(header_ptr, converting, target);
  if (log.georef) {
    if (auto applied = apply_georef(pass, *log.georef, declared); !applied) {
      return std::unexpected(invalid(applied.error().message));
    }
  }
  retain_shared_atoms(pass);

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
      auto detached = cow_detach(pass, id, std::move(mutated->line));
      if (!detached) {
        pass.withheld.insert(id);
        continue;
      }
      mutated->line = std::move(*detached);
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

  if (auto generated = generate(pass, std::move(collected)); !generated) {
    return std::unexpected(invalid(generated.error().message));
  }
  if (auto created = write_created(pass); !created) return std::unexpected(invalid(created.error().message));

  // Copied without conversion into an unbuffered body, a spliced export leaves the records copied as
  // they stand where they are in the source, as runs: the output is never held whole beside the
  // export's working state. Otherwise the whole output is text: room for it at once, where
  // outgrowing the room would copy it into twice the space.
  const bool fused = !converting && !ifc2x3_target;
  const bool splice = fused;
  if (!splice) step::reserve_output(out, bytes.size() + 65536);

  // Header.
  step_header::write_header_inner(out, options, header_ptr, declared, pass.ledger.modified_count() + pass.additions);

  // Body.
  LogExportStats& stats = result.stats;
  schema::Body body(out, ifc2x3_target);
  std::vector<SplicedText::Run>& runs = result.file.runs;
  schema::Ifc2x3SlotFill slot_fill(pass.fallback_owner_history());
  // Records the conversion appends take ids after the export's own.
  std::optional<std::uint32_t> next_free = pass.generated_end() > 0xFFFFFFFFull
                                               ? std::nullopt
                                               : std::optional<std::uint32_t>(static_cast<std::uint32_t>(pass.generated_end()));
  const bool log_is_empty = log.mutations.empty() && log.new_entities.empty() && !log.georef.has_value();
  auto checks = schema::ConversionChecks::for_source(
      bytes, detected, target, converting && log_is_empty,
      [&](std::uint32_t id, std::uint64_t start) {
        const step_index::Span* span = source.records().find(id);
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
    for (const auto* list : {&pass.generated_lines, &pass.rewritten_type_lines, &pass.georef_lines, &pass.created_lines}) {
      noted.insert(noted.end(), list->begin(), list->end());
    }
    flatten.note_all(bytes, noted);
  }
  flatten.grid_frames().retain([&](std::uint32_t id) { return !pass.withheld.contains(id) && !pass.is_omitted(id); });

  // Source ids that have no record in the output; the closure check reads it once the body is done.
  // Copied without conversion into an unbuffered body, every written line's references are read
  // once, as it is written: those whose target is already known to be written are settled, the rest
  // (forward references, ids the source lacks) are checked when the body is complete. Otherwise the
  // written lines are read again at the end.
  IdState state(source.max_id(), source.ids().size());
  for (const std::uint32_t id : source.ids()) state.set(id, IdState::kInSource);
  for (const std::uint32_t id : pass.withheld) state.set(id, IdState::kSkip);
  for (const std::uint32_t id : pass.rewritten_types) state.set(id, IdState::kSkip);
  for (const std::uint32_t id : pass.overlay.deleted_ids) state.set(id, IdState::kSkip | IdState::kOmitted);
  for (const auto& [id, delivery] : pass.deliveries) state.set(id, IdState::kDelivery);
  core::IdHashSet left_out;
  const auto leave_out = [&](std::uint32_t id) {
    if (fused) {
      state.set(id, IdState::kGone);
    } else {
      left_out.insert(id);
    }
  };
  std::vector<WrittenLine> written_lines;
  if (!fused && !body.buffers()) written_lines.reserve(source.ids().size());
  std::vector<Deferred> deferred;
  // The references of the line being written (its own id first), read once.
  std::vector<RefSpan> refs;
  const auto read_refs = [&](std::string_view text) { step_text::ref_spans_into(text, refs); };
  // Whether the line read last names a record the log deletes (only such lines can change in the
  // relationship filter).
  const auto names_omitted = [&]() {
    for (std::size_t k = 1; k < refs.size(); ++k) {
      if (refs[k].valid && state.has(refs[k].id, IdState::kOmitted)) return true;
    }
    return false;
  };
  // Source lines copied as they stand, gathered into one run of records while they are consecutive
  // entries of the source's index, whatever separates them in the source (one run where lines end
  // in CR LF too). Every line of a run stands for its bytes and one line feed in the output, as a
  // written line does; the run goes out before anything else is written.
  constexpr std::size_t kNotInSource = static_cast<std::size_t>(-1);
  std::size_t run_first = 0, run_records = 0;
  std::uint64_t run_size = 0, runs_size = 0;
  bool run_open = false;
  const auto flush_run = [&] {
    if (!run_open) return;
    run_open = false;
    runs.push_back(SplicedText::Run{out.size(), run_first, run_size, run_records});
    runs_size += run_size;
  };
  // Where the next line starts in the whole output.
  const auto written_size = [&]() -> std::uint64_t { return out.size() + runs_size + (run_open ? run_size : 0); };
  // Emits the line whose references were read last; `settled_below`: ids below it are decided. A
  // line that is a record of the source as it stands (entry `entry` of its index) joins the runs.
  const auto emit_read = [&](std::string_view text, std::uint32_t settled_below, std::size_t entry) {
    const std::uint64_t start = written_size();
    if (!refs.empty()) {
      const std::uint32_t own = refs.front().id;
      for (std::size_t k = 1; k < refs.size(); ++k) {
        const RefSpan& r = refs[k];
        if (!r.valid) continue;
        if (r.id < settled_below && state.has(r.id, IdState::kInSource) && !state.has(r.id, IdState::kGone)) continue;
        deferred.push_back({start, own, r.id});
      }
    }
    ++stats.lines_written;
    if (entry != kNotInSource && splice) {
      if (!run_open || run_first + run_records != entry) {
        flush_run();
        run_open = true;
        run_first = entry;
        run_records = 0;
        run_size = 0;
      }
      ++run_records;
      run_size += text.size() + 1;
      return;
    }
    flush_run();
    body.write_all(text);
    body.write_all("\n");
  };
  const auto emit = [&](std::string_view text) {
    if (!body.buffers()) {
      written_lines.push_back({out.size(), static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), 0xFFFFFFFFu))});
    }
    body.write_all(text);
    body.write_all("\n");
    ++stats.lines_written;
  };
  // Whether the line went out: the style flattening may leave it out.
  const auto write_line = [&](std::string_view line, std::uint32_t id) -> std::expected<bool, Error> {
    if (fused) {
      read_refs(line);
      emit_read(line, id, kNotInSource);
      return true;
    }
    if (!converting) {
      emit(line);
      return true;
    }
    std::string text(line);
    if (flatten.active() && !flatten.line(detected, text)) {
      leave_out(id);
      return false;
    }
    auto converted = schema::convert_step_line(text, detected, target, id, slot_fill, checks);
    if (!converted) return std::unexpected(Error{ErrorKind::UnrepresentedEntity, converted.error().text});
    emit(*converted);
    return true;
  };

  const bool any_delivery = !pass.deliveries.empty();
  // Records in ascending id order already (the usual file) are read in file order, span by span.
  const auto& order = source.records().order;
  const bool file_order = std::is_sorted(order.begin(), order.end()) &&
                          std::adjacent_find(order.begin(), order.end()) == order.end();
  const bool any_left_out = !pass.withheld.empty() || !pass.rewritten_types.empty() || deletes_any;
  const bool any_drops = flatten.active() || !checks.structural.varying.drops.empty();
  const bool any_detached = !pass.detached_members.empty();
  for (std::size_t i = 0; i < source.ids().size(); ++i) {
    const std::uint32_t id = source.ids()[i];
    if ((any_left_out && state.has(id, IdState::kSkip)) || (any_drops && (flatten.drops(id) || checks.drops(id)))) {
      leave_out(id);
      continue;
    }
    if (any_delivery && state.has(id, IdState::kDelivery)) {
      const auto it = pass.deliveries.find(id);
      if (!it->second.first) {
        leave_out(id);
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
    std::size_t entry = kNotInSource;
    const auto& spans = source.records().order_spans;
    if (file_order) {
      entry = i;
    } else if (const step_index::Span* span = source.records().find(id)) {
      entry = static_cast<std::size_t>(span - spans.data());
    }
    if (entry == kNotInSource) continue;
    const std::string_view line = bytes.substr(spans[entry].start, spans[entry].end - spans[entry].start);
    std::optional<std::string> detached;
    std::string_view text = line;
    if (any_detached && pass.detached_members.contains(id)) {
      detached = cow_detach(pass, id, std::string(line));
      if (!detached) {
        leave_out(id);
        continue;
      }
      text = *detached;
    }
    if (fused) {
      read_refs(text);
      if (!deletes_any || !names_omitted()) {
        emit_read(text, id, detached ? kNotInSource : entry);
        continue;
      }
    } else if (!deletes_any || [&] {
                 read_refs(text);
                 return !names_omitted();
               }()) {
      if (auto wrote = write_line(text, id); !wrote) return std::unexpected(wrote.error());
      continue;
    }
    const std::string type_name = source.type_of(id).value_or("");
    auto filtered = refilter::filter_source_line(text, id, type_name, label, omitted, deletes_any);
    switch (filtered.kind) {
      case refilter::Outcome::Kind::Withheld:
        leave_out(id);
        pass.warnings.push_back(std::move(filtered.text));
        break;
      case refilter::Outcome::Kind::Unchanged:
        if (auto wrote = write_line(text, id); !wrote) return std::unexpected(wrote.error());
        break;
      case refilter::Outcome::Kind::Rewritten:
        if (auto wrote = write_line(filtered.text, id); !wrote) return std::unexpected(wrote.error());
        break;
    }
  }
  // The export's own records, after every source record. A rewritten type object keeps its source
  // id: it was left out where the source has it and is written here, so references to it still
  // hold.
  std::vector<std::uint32_t> written_at_end;
  for (const auto* list : {&pass.generated_lines, &pass.rewritten_type_lines, &pass.georef_lines, &pass.created_lines}) {
    for (const auto& [id, line] : *list) {
      if (flatten.drops(id)) continue;
      auto wrote = write_line(line, id);
      if (!wrote) return std::unexpected(wrote.error());
      if (*wrote) written_at_end.push_back(id);
    }
  }
  flush_run();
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
  // Ids above the source's and the log's were handed out by this export (and by the conversion,
  // which takes them from `next_free` on); the IFC2X3 body rewrite may add more.
  const bool whole_body = body.buffers();
  const std::uint64_t generated_end = whole_body ? std::uint64_t{1} << 32
                                      : next_free ? *next_free
                                                  : std::uint64_t{1} << 32;
  const std::uint32_t top = std::max(source.max_id(), pass.overlay.max_new_id);
  // The records written after the source's (and the created ones the style flattening left out),
  // and the log's created ids: asked only about references the body did not settle, so gathered
  // into sets on the first such question (a log of many created entities rarely has one).
  core::IdHashSet written_at_end_set;
  core::IdHashSet log_created;
  bool end_sets_built = false;
  const auto build_end_sets = [&] {
    if (end_sets_built) return;
    end_sets_built = true;
    written_at_end_set.reserve(pass.created_lines.size() + written_at_end.size());
    for (const auto& [id, line] : pass.created_lines) written_at_end_set.insert(id);
    for (const std::uint32_t id : written_at_end) written_at_end_set.insert(id);
    log_created.reserve(log.new_entities.size());
    for (const LogNewEntity& entity : log.new_entities) log_created.insert(entity.express_id);
  };
  // Both are read by several threads in check_closure: the sets are built before they start.
  if (!fused) build_end_sets();
  const auto present = [&](std::uint32_t id) {
    if (id > top) return id < generated_end;
    build_end_sets();
    if (written_at_end_set.contains(id)) return true;
    if (fused) return state.has(id, IdState::kInSource) && !state.has(id, IdState::kGone);
    return source.has(id) && !left_out.contains(id);
  };
  const auto known = [&](std::uint32_t id) {
    if (source.has(id)) return true;
    build_end_sets();
    return log_created.contains(id);
  };
  Closure closure;
  if (fused) {
    // The refusal names the type of the first line at fault: the output is put together for it.
    std::optional<std::string> whole;
    for (const Deferred& d : deferred) {
      if (present(d.target)) continue;
      if (!known(d.target)) {
        ++closure.source_dangling;
        continue;
      }
      ++closure.dangling;
      if (!closure.first) {
        if (!whole) whole = SplicedText{out, runs, source.records().order_spans}.flatten(bytes);
        const std::string_view rest = std::string_view(*whole).substr(d.line_start);
        const auto head_of = step_record_frame::record_head(rest.substr(0, rest.find('\n')));
        std::string type = head_of ? core::unicode::to_ascii_upper(rest.substr(
                                         head_of->keyword_start, head_of->keyword_end - head_of->keyword_start))
                                   : std::string();
        closure.first.emplace(d.own, std::move(type), d.target);
      }
    }
  } else {
    closure = check_closure(out, whole_body ? lines_of(out) : written_lines, present, known);
  }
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
  // The runs of records read their spans from the result (the source is not asked anything after).
  if (!runs.empty()) result.file.spans = source.take_spans();
  return result;
}

}  // namespace

std::expected<LogExport, Error> export_step_with_log(std::string_view bytes, const step_api::StepOptions& options,
                                                     const MutationLog& log) {
  // Put together from the spliced form once the export's working state is gone: the whole output
  // is then held beside the source and the runs only, not beside the record index too.
  auto written = run_export(bytes, options, log);
  if (!written) return std::unexpected(std::move(written.error()));
  SplicedText& file = written->file;
#ifdef __GLIBC__
  // The working state was freed into the heap, where the allocator keeps its pages; the whole
  // output, a block of its own, would otherwise come on top of them.
  (void)::malloc_trim(0);
#endif
  std::string whole = file.runs.empty() ? std::move(file.text) : file.flatten(bytes);
  return LogExport{std::move(whole), std::move(written->stats)};
}

std::expected<LogSplicedExport, Error> export_step_with_log_spliced(std::string_view bytes,
                                                                   const step_api::StepOptions& options,
                                                                   const MutationLog& log) {
  return run_export(bytes, options, log);
}

}  // namespace korvo::exports::step_log
