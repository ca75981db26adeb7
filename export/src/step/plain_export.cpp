// The plain STEP writer: the records of one file copied in order (optionally only a reference
// closure of some ids), with attribute mutations, copy-on-write clones and generated property sets,
// each line passed through the schema conversion when the target family differs.
//
// Untouched records are copied byte for byte; only records with edits are rewritten. Every written
// record's references are checked against what the output holds, so that a caller can refuse an
// output that names a record it leaves out.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/guid.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/core/slots.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/exports/schema.hpp"
#include "korvo/exports/step.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "step/lexical.hpp"
#include "step/output_buffer.hpp"

namespace korvo::exports {

std::uint64_t SplicedText::size() const noexcept {
  std::uint64_t n = text.size();
  for (const Run& r : runs) n += r.size;
  return n;
}

std::string SplicedText::flatten(std::string_view source) const {
  std::string out;
  const std::uint64_t total = size();
  step::reserve_output(out, total);
  // Copied straight into the room made for it: a file whose lines end in CR LF is a piece or two
  // per line, and appending each would test the room every time.
  out.resize_and_overwrite(total, [&](char* at, std::size_t) {
    std::size_t filled = 0;
    for_each_piece(source, [&](std::string_view piece) {
      std::memcpy(at + filled, piece.data(), piece.size());
      filled += piece.size();
      return true;
    });
    return filled;
  });
  return out;
}

namespace step {

void advise_fill_once(void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Below two huge pages no range would be aligned to one.
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (data == nullptr || bytes < 2 * kHuge) return;
  static const auto page = static_cast<std::uintptr_t>(std::max(::sysconf(_SC_PAGESIZE), 4096L));
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (first + page - 1) & ~(page - 1);
  const std::uintptr_t end = (first + bytes) & ~(page - 1);
  // Only advice: where it is refused the buffer works the same.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void reserve_output(std::string& out, std::size_t bytes) {
  if (out.capacity() >= bytes) return;
  out.reserve(bytes);
  advise_fill_once(out.data() + out.size(), out.capacity() - out.size());
}

bool acceptable_value(std::string_view value) noexcept {
  return value.find("/*") == std::string_view::npos && core::is_step_value(value);
}

std::pair<std::vector<PropertyGroup>, std::uint64_t> group_property_mutations(
    const std::vector<step_api::PropertyMutation>& mutations, const std::function<bool(std::uint32_t)>& keep,
    bool keep_empty) {
  std::pair<std::vector<PropertyGroup>, std::uint64_t> out{{}, 0};
  if (mutations.empty()) return out;
  if (keep_empty) {
    out.second = mutations.size();
    return out;
  }
  std::map<std::pair<std::uint32_t, std::string>, std::size_t> group_of;
  for (const auto& m : mutations) {
    if (!keep(m.element) || !acceptable_value(m.value)) {
      ++out.second;
      continue;
    }
    auto [it, inserted] = group_of.try_emplace({m.element, m.pset_name}, out.first.size());
    if (inserted) out.first.push_back(PropertyGroup{m.element, m.pset_name, {}});
    out.first[it->second].properties.emplace_back(m.property_name, m.value);
  }
  return out;
}

}  // namespace step

namespace step_cow {

namespace {

struct Candidate {
  std::string holder_text;  // the holder's referencing attribute as the source has it
  const step_api::CopyOnWriteMutation* mutation;
};

std::optional<std::string_view> record_text(std::string_view bytes, const step_index::RecordIndex& spans,
                                            std::uint32_t id) {
  const step_index::Span* s = spans.find(id);
  if (s == nullptr || s->end > bytes.size() || s->start > s->end) return std::nullopt;
  return bytes.substr(s->start, s->end - s->start);
}

}  // namespace

CowResolution resolve(const std::vector<step_api::CopyOnWriteMutation>& mutations, std::string_view bytes,
                      const step_index::RecordIndex& spans, const std::function<bool(std::uint32_t)>& keep,
                      bool keep_empty, const core::IdMap<AttrEdits>& attribute_edits,
                      std::optional<std::uint32_t>& next_free_id) {
  CowResolution out;
  // 1. Candidates.
  std::vector<Candidate> candidates;
  for (const auto& m : mutations) {
    const auto shared = record_text(bytes, spans, m.shared);
    const auto holder = record_text(bytes, spans, m.holder);
    bool ok = shared && holder && !keep_empty && keep(m.holder) && step::acceptable_value(m.value) &&
              step_text::attribute_of(*shared, m.attribute).has_value();
    std::optional<std::string> holder_attr;
    if (ok) {
      holder_attr = step_text::attribute_of(*holder, m.holder_slot);
      ok = holder_attr && step_text::substitute_ref_in_attr(*holder_attr, m.shared, m.shared).has_value();
    }
    if (!ok) {
      ++out.skipped;
      continue;
    }
    candidates.push_back(Candidate{std::move(*holder_attr), &m});
  }
  // 2. A record being repointed is never cloned.
  core::IdHashSet shared_ids;
  for (const Candidate& c : candidates) shared_ids.insert(c.mutation->shared);
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::size_t>, std::size_t> clone_of;
  for (const Candidate& c : candidates) {
    const auto& m = *c.mutation;
    if (shared_ids.contains(m.holder)) {
      ++out.skipped;
      continue;
    }
    // 3. One clone per (shared, holder, slot).
    const auto triple = std::make_tuple(m.shared, m.holder, m.holder_slot);
    if (const auto it = clone_of.find(triple); it != clone_of.end()) {
      out.clones[it->second].edits.insert_or_assign(m.attribute, m.value);
      continue;
    }
    // 4. A new clone.
    if (!next_free_id) {
      ++out.skipped;
      continue;
    }
    // The holder attribute as the export will write it so far: an earlier clone's rewrite, else
    // the attribute edit, else the source text.
    std::string current = c.holder_text;
    const AttrEdits* cow_now = out.cow_edits.find(m.holder);
    const AttrEdits* attr = attribute_edits.find(m.holder);
    if (cow_now != nullptr && cow_now->contains(m.holder_slot)) {
      current = cow_now->at(m.holder_slot);
    } else if (attr != nullptr && attr->contains(m.holder_slot)) {
      current = attr->at(m.holder_slot);
    }
    const std::uint32_t id = *next_free_id;
    auto rewritten = step_text::substitute_ref_in_attr(current, m.shared, id);
    if (!rewritten) {
      ++out.skipped;
      continue;
    }
    next_free_id = id == 0xFFFFFFFFu ? std::nullopt : std::optional<std::uint32_t>(id + 1);
    clone_of.emplace(triple, out.clones.size());
    out.clones.push_back(Clone{id, m.shared, AttrEdits{{m.attribute, m.value}}});
    AttrEdits* cow = out.cow_edits.find(m.holder);
    if (cow == nullptr) cow = &out.cow_edits.insert_or_assign(m.holder, AttrEdits{});
    cow->insert_or_assign(m.holder_slot, std::move(*rewritten));
  }
  return out;
}

}  // namespace step_cow

namespace step {

namespace {

bool keyword_is(std::string_view keyword, std::string_view upper) noexcept {
  return core::unicode::equals_ascii_ignore_case(keyword, upper);
}

// The keyword of a record line, upper case (empty when it has no head).
std::string keyword_of(std::string_view line) {
  const auto head = step_record_frame::record_head(line);
  if (!head) return {};
  return core::unicode::to_ascii_upper(line.substr(head->keyword_start, head->keyword_end - head->keyword_start));
}

// Checks every reference of the written records against what the output holds. Records copied as
// they are get checked together at the end, on the pool; rewritten and generated ones at once. The
// first dangling reference is the first in output order.
class ClosureCheck {
 public:
  using Written = std::function<bool(std::uint32_t)>;

  // `all_written`: every source record is written unless `written_source` says otherwise only for
  // records left out by id (the common whole-file export answers from a bitmap then).
  ClosureCheck(const step_index::RecordIndex& index, Written written_source, bool all_written)
      : index_(index), written_source_(std::move(written_source)), all_written_(all_written) {
    // Which ids have a record, as a bitmap while the id range is small enough.
    if (index.max_id < (std::uint32_t{1} << 28)) {
      present_.assign(index.max_id / 64 + 1, 0);
      for (const std::uint32_t id : index.order) present_[id / 64] |= std::uint64_t{1} << (id % 64);
    }
  }

  std::uint64_t generated_end = 0;  // one past the last id the export has handed out

  struct Tally {
    std::uint64_t dangling = 0;
    std::uint64_t source_dangling = 0;
    std::optional<std::pair<std::uint64_t, DanglingReference>> first;  // (output position, reference)
  };

  // A record written under `own_id` as output record number `seq`; its own head is not counted.
  void written(std::string_view line, std::uint32_t own_id, std::uint64_t seq) {
    Tally t;
    check_line(line, own_id, seq, t);
    absorb(t);
  }

  // `written` apart from the totals, for threads that write records at positions counted from
  // their own start; `absorb_from` then adds the tally with the positions moved to the output's.
  void check(std::string_view line, std::uint32_t own_id, std::uint64_t seq, Tally& t) const {
    check_line(line, own_id, seq, t);
  }
  void absorb_from(Tally t, std::uint64_t offset) {
    if (t.first) t.first->first += offset;
    absorb(t);
  }

  // A source record copied as it stands: checked later. Such records come in stretches of
  // consecutive entries written one after another, kept as one entry each.
  void copied(std::uint32_t order_index, std::uint64_t seq) {
    if (!copied_.empty()) {
      Stretch& last = copied_.back();
      if (last.first + last.count == order_index && last.seq + last.count == seq) {
        ++last.count;
        return;
      }
    }
    copied_.push_back(Stretch{order_index, 0, seq});
    copied_.back().count = 1;
  }
  // A source record left out while writing.
  void late_drop(std::uint32_t id) { late_dropped_.insert(id); }
  [[nodiscard]] const core::IdHashSet& late_dropped() const noexcept { return late_dropped_; }

  // Checks the copied records on the pool.
  void finish(std::string_view bytes) {
    // Chunks of about kChunk records, a long stretch cut into several.
    constexpr std::uint64_t kChunk = 4096;
    std::vector<Stretch> chunks;
    for (const Stretch& s : copied_) {
      for (std::uint64_t k = 0; k < s.count; k += kChunk) {
        chunks.push_back(Stretch{static_cast<std::uint32_t>(s.first + k),
                                 static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, s.count - k)), s.seq + k});
      }
    }
    std::vector<Tally> tallies(chunks.size());
    processing::parallel_scan::pool_parallel_for(chunks.size(), [&](std::size_t c) {
      const Stretch& s = chunks[c];
      for (std::uint32_t k = 0; k < s.count; ++k) {
        const std::size_t i = std::size_t{s.first} + k;
        const step_index::Span& span = index_.order_spans[i];
        check_line(bytes.substr(span.start, span.end - span.start), index_.order[i], s.seq + k, tallies[c]);
      }
    });
    for (const Tally& t : tallies) absorb(t);
  }

  // Lets go of what only the checks of written records need, once `finish` has run.
  void release() {
    std::vector<Stretch>().swap(copied_);
    std::vector<std::uint64_t>().swap(present_);
  }

  // A reference of output record `seq` to a record left out while writing.
  void dangling(std::string_view line, std::uint32_t own_id, std::uint64_t seq, std::uint32_t target) {
    Tally t;
    t.dangling = 1;
    t.first.emplace(seq, DanglingReference{own_id, keyword_of(line), target});
    absorb(t);
  }

  void report(StepExportStats& stats) const {
    stats.dangling_references = total_.dangling;
    stats.source_dangling_references = total_.source_dangling;
    if (total_.first) stats.first_dangling = total_.first->second;
  }

 private:
  void check_line(std::string_view line, std::uint32_t own_id, std::uint64_t seq, Tally& t) const {
    // A record without a "#" past its first byte names nothing (strings and comments only hide
    // references); many records are such lists of numbers, and one search of the bytes settles it.
    if (line.size() < 2 || std::memchr(line.data() + 1, '#', line.size() - 1) == nullptr) return;
    bool head = true;
    for (const RefSpan& s : step_text::ref_spans(line)) {
      if (head) {
        head = false;
        continue;
      }
      if (!s.valid) continue;
      const std::uint32_t target = s.id;
      // Ids above the source's largest up to `generated_end` are the export's own records.
      if (target > index_.max_id) {
        if (target >= generated_end) ++t.source_dangling;
        continue;
      }
      const bool present = present_.empty() ? index_.contains(target)
                                            : ((present_[target / 64] >> (target % 64)) & 1) != 0;
      if (!present) {
        ++t.source_dangling;
        continue;
      }
      // (Records left out while writing are found by a scan of the output afterwards.)
      if (all_written_ || written_source_(target)) continue;
      ++t.dangling;
      if (!t.first || seq < t.first->first) t.first.emplace(seq, DanglingReference{own_id, keyword_of(line), target});
    }
  }

  void absorb(const Tally& t) {
    total_.dangling += t.dangling;
    total_.source_dangling += t.source_dangling;
    if (t.first && (!total_.first || t.first->first < total_.first->first)) total_.first = t.first;
  }

  Tally total_;
  const step_index::RecordIndex& index_;
  Written written_source_;
  bool all_written_ = false;
  std::vector<std::uint64_t> present_;
  struct Stretch {
    std::uint32_t first = 0;  // entry of the index
    std::uint32_t count = 0;
    std::uint64_t seq = 0;  // output record number of the first
  };
  std::vector<Stretch> copied_;
  core::IdHashSet late_dropped_;
};

}  // namespace

std::expected<std::pair<StepExportStats, std::vector<std::string>>, Error> emit(std::string_view bytes,
                                                                               const step_api::StepOptions& options,
                                                                               std::string& out, SplicedText* spliced) {
  StepExportStats stats;
  std::vector<SplicedText::Run>* runs = spliced != nullptr ? &spliced->runs : nullptr;
  // 1. The index.
  auto index = step_index::RecordIndex::build(bytes);

  // 2. The keep set: everything, or the reference closure of the given ids.
  const bool keep_all = !options.ids.has_value();
  core::IdHashSet keep_set;
  if (!keep_all) {
    std::vector<std::uint32_t> stack(options.ids->begin(), options.ids->end());
    while (!stack.empty()) {
      const std::uint32_t id = stack.back();
      stack.pop_back();
      if (!keep_set.insert(id).second) continue;
      const auto line = index.line(bytes, id);
      if (!line) continue;
      for (const RefSpan& s : step_text::ref_spans(*line)) {
        if (!s.valid) {
          ++stats.unresolved_references;
          continue;
        }
        if (!keep_set.contains(s.id)) stack.push_back(s.id);
      }
    }
  }
  const auto keeps = [&](std::uint32_t id) { return keep_all ? index.contains(id) : keep_set.contains(id); };
  const bool keep_empty = keep_all ? index.order.empty() : keep_set.empty();

  // 3-4. Header and schemas.
  const auto source = source_header::parse_source_header(bytes);
  const std::string source_label = schema::detect_schema(bytes);
  const std::string target_label = options.target_schema ? *options.target_schema : source_label;
  const bool converts = schema::needs_conversion(source_label, target_label);
  const bool ifc2x3_target = schema::canonical_label(target_label) == "IFC2X3";

  // 5-8. Conversion state.
  auto flatten = schema::StyleFlatten::for_export(bytes, source_label, target_label);
  // The owner history that fills empty required slots: the first kept record of that type, at its
  // id's last occurrence (the index's own records are read, on the pool). Only a conversion or an
  // IFC2X3 target fills slots, so a plain export does not read every record's head for it.
  std::optional<std::uint32_t> fill_owner;
  if (converts || ifc2x3_target || flatten.active()) {
    constexpr std::size_t kChunk = 16384;
    const std::size_t chunks = (index.order.size() + kChunk - 1) / kChunk;
    std::vector<std::vector<std::uint32_t>> found(chunks);
    processing::parallel_scan::pool_parallel_for(chunks, [&](std::size_t c) {
      const std::size_t end = std::min(index.order.size(), (c + 1) * kChunk);
      for (std::size_t i = c * kChunk; i < end; ++i) {
        const step_index::Span& s = index.order_spans[i];
        if (keyword_is(step_index::record_keyword(bytes.substr(s.start, s.end - s.start)), "IFCOWNERHISTORY")) {
          found[c].push_back(index.order[i]);
        }
      }
    });
    for (std::size_t c = 0; c < chunks && !fill_owner; ++c) {
      for (const std::uint32_t id : found[c]) {
        if (keeps(id)) {
          fill_owner = id;
          break;
        }
      }
    }
  }
  schema::Ifc2x3SlotFill slot_fill(fill_owner);
  std::optional<std::uint32_t> next_free =
      index.max_id == 0xFFFFFFFFu ? std::nullopt : std::optional<std::uint32_t>(index.max_id + 1);
  // The structural scans need the whole file as it stands: no id filter and no mutations.
  const bool allow_scans = converts && keep_all && options.attribute_mutations.empty() && options.copy_on_write.empty();
  auto checks = schema::ConversionChecks::for_source(
      bytes, source_label, target_label, allow_scans,
      [&](std::uint32_t id, std::uint64_t start) {
        const step_index::Span* span = index.find(id);
        return span != nullptr && span->start == start;
      },
      next_free, schema::IndexedRecords{index.order, index.order_spans});

  // 9. Attribute mutations by entity; a later one at the same index wins.
  core::IdMap<AttrEdits> attribute_edits;
  for (const auto& m : options.attribute_mutations) {
    if (!acceptable_value(m.value)) {
      ++stats.mutation_failures;
      continue;
    }
    AttrEdits* edits = attribute_edits.find(m.entity);
    if (edits == nullptr) edits = &attribute_edits.insert_or_assign(m.entity, AttrEdits{});
    edits->insert_or_assign(m.attribute, m.value);
  }

  // 10. Copy-on-write clones; grids kept only when written.
  const std::function<bool(std::uint32_t)> keep_fn = keeps;
  auto cow = step_cow::resolve(options.copy_on_write, bytes, index, keep_fn, keep_empty, attribute_edits,
                               next_free);
  if (flatten.active()) {
    std::vector<schema::StyleFlatten::CloneEdits> clone_edits;
    for (const auto& clone : cow.clones) clone_edits.push_back({clone.id, clone.shared, &clone.edits});
    std::vector<std::uint32_t> edited_ids;
    for (const auto& m : options.attribute_mutations) edited_ids.push_back(m.entity);
    std::sort(edited_ids.begin(), edited_ids.end());
    edited_ids.erase(std::unique(edited_ids.begin(), edited_ids.end()), edited_ids.end());
    flatten.note_edits(bytes, clone_edits, [&](std::uint32_t id) -> const AttrEdits* { return attribute_edits.find(id); },
                       edited_ids);
  }
  flatten.grid_frames().retain(keep_fn);

  // 11. Header.
  // The header may grow by the option texts; the body is the source's records (unless they stay
  // where they are, as runs), which a conversion may lengthen a little (renamed keywords, slots
  // added or filled). Room left unwritten costs no memory, where outgrowing the room would copy
  // the whole output into twice the space.
  if (keep_all && runs == nullptr) reserve_output(out, bytes.size() + (converts ? bytes.size() / 8 : 0) + 65536);
  step_header::write_header_inner(out, options, source ? &*source : nullptr,
                                  step_header::schema_identifier(source ? &*source : nullptr, converts, target_label),
                                  0);

  // 12. The DATA section goes through the body writer.
  schema::Body body(out, ifc2x3_target);
  ClosureCheck closure(
      index, [&](std::uint32_t id) { return keeps(id) && !flatten.drops(id) && !checks.drops(id); },
      keep_all && !flatten.active() && !converts);
  const bool rewrite_lines = flatten.active() || converts;
  const auto set_generated_end = [&] {
    closure.generated_end = next_free ? *next_free : std::uint64_t{1} << 32;
  };
  set_generated_end();

  // Writes one line that may need flattening and conversion; false when it was left out.
  const auto write_line = [&](std::string line, std::uint32_t id) -> std::expected<bool, Error> {
    if (flatten.active() && !flatten.line(source_label, line)) return false;
    if (converts) {
      auto converted = schema::convert_step_line(line, source_label, target_label, id, slot_fill, checks);
      if (!converted) return std::unexpected(Error{ErrorKind::UnrepresentedEntity, converted.error().text});
      line = std::move(*converted);
    }
    closure.written(line, id, stats.written_records);
    body.write_all(line);
    body.write_all("\n");
    ++stats.written_records;
    return true;
  };

  // 13. Source records. Records copied as they stand are gathered into runs of the source: records
  // that follow each other there with one line feed between them are one stretch of it. A run goes
  // out (into the text, or as a run of the splice) before anything else is written.
  // Spliced, a run is the stretch of index entries copied one after another (each record and a line
  // feed), whatever separates them in the source: one run where records end in CR LF too.
  const bool splice = runs != nullptr && !rewrite_lines && !body.buffers();
  std::uint64_t run_start = 0, run_end = 0;
  std::size_t run_first = 0, run_records = 0;
  std::uint64_t run_size = 0;
  bool run_open = false;
  const auto flush_run = [&] {
    if (!run_open) return;
    run_open = false;
    if (splice) {
      runs->push_back(SplicedText::Run{out.size(), run_first, run_size, run_records});
    } else {
      body.write_all(bytes.substr(run_start, run_end - run_start));
      body.write_all("\n");
    }
  };
  const bool any_edits = !attribute_edits.empty() || !cow.cow_edits.empty();
  // Only a flattening or a structural scan drops records; without them no record asks.
  const bool any_drops = flatten.active() || !checks.structural.varying.drops.empty();
  // Lines that only need flattening and conversion are rewritten on the pool, a run of records
  // at a time, each thread with checks of its own whose counts are added up afterwards; the runs'
  // texts join the output in file order. Edits and structural rewrites stay on this thread.
  const bool in_lanes = rewrite_lines && !any_edits && !checks.lines_need_scans();
  if (in_lanes) {
    struct Lane {
      schema::ConversionChecks checks;
      schema::Ifc2x3SlotFill slot_fill;
      schema::StyleFlatten::StyledTypes styled;
    };
    struct Run {
      std::size_t begin = 0, end = 0;  // entries of the index
      std::string text;
      std::uint64_t written = 0;
      ClosureCheck::Tally tally;
      std::vector<std::uint32_t> left_out;
      std::optional<Error> error;
    };
    // Runs of a few megabytes at most: a wave of them is all the output held besides the output.
    const std::uint64_t run_bytes = std::clamp<std::uint64_t>(bytes.size() / 256, 16 << 10, 4 << 20);
    std::vector<std::size_t> starts;
    std::uint64_t filled = run_bytes;
    for (std::size_t i = 0; i < index.order_spans.size(); ++i) {
      if (filled >= run_bytes) {
        starts.push_back(i);
        filled = 0;
      }
      filled += index.order_spans[i].end - index.order_spans[i].start + 1;
    }
    starts.push_back(index.order_spans.size());
    const std::size_t run_count = starts.size() - 1;
    const auto lanes_n =
        std::min(run_count, static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
    std::vector<Lane> lanes;
    lanes.reserve(lanes_n);
    for (std::size_t k = 0; k < lanes_n; ++k) {
      lanes.push_back(Lane{schema::ConversionChecks::lane(target_label), schema::Ifc2x3SlotFill(fill_owner), {}});
    }
    if (flatten.active()) flatten.grid_frames().prepare();
    const auto convert_run = [&](Run& run, Lane& lane) {
      std::uint64_t size = 0;
      if (run.end > run.begin) size = index.order_spans[run.end - 1].end - index.order_spans[run.begin].start;
      run.text.reserve(size + size / 8 + 64);
      std::string flat;
      for (std::size_t i = run.begin; i < run.end; ++i) {
        const std::uint32_t id = index.order[i];
        if (!keep_all && !keep_set.contains(id)) continue;
        if (any_drops && (flatten.drops(id) || checks.drops(id))) continue;
        const step_index::Span& span = index.order_spans[i];
        std::string_view line = bytes.substr(span.start, span.end - span.start);
        if (flatten.active()) {
          flat.assign(line);
          if (!flatten.line(source_label, flat, lane.styled)) {
            run.left_out.push_back(id);
            continue;
          }
          line = flat;
        }
        std::string converted;
        if (converts) {
          auto c = schema::convert_step_line(line, source_label, target_label, id, lane.slot_fill, lane.checks);
          if (!c) {
            run.error = Error{ErrorKind::UnrepresentedEntity, c.error().text};
            return;
          }
          converted = std::move(*c);
          line = converted;
        }
        closure.check(line, id, run.written, run.tally);
        run.text.append(line);
        run.text.push_back('\n');
        ++run.written;
      }
    };
    std::vector<Run> wave(lanes_n);
    std::vector<std::string> texts;  // the wave's texts, in file order
    texts.reserve(lanes_n);
    for (std::size_t first = 0; first < run_count; first += lanes_n) {
      const std::size_t n = std::min(lanes_n, run_count - first);
      for (std::size_t k = 0; k < n; ++k) wave[k] = Run{starts[first + k], starts[first + k + 1], {}, 0, {}, {}, {}};
      processing::parallel_scan::pool_parallel_for(n, [&](std::size_t k) { convert_run(wave[k], lanes[k]); });
      for (std::size_t k = 0; k < n; ++k) {
        Run& run = wave[k];
        if (run.error) return std::unexpected(std::move(*run.error));
        closure.absorb_from(std::move(run.tally), stats.written_records);
        for (const std::uint32_t id : run.left_out) closure.late_drop(id);
        texts.push_back(std::move(run.text));
        stats.written_records += run.written;
      }
      body.write_all(texts);
      texts.clear();
    }
    for (const Lane& lane : lanes) {
      checks.absorb(lane.checks);
      slot_fill.missing_owner_history += lane.slot_fill.missing_owner_history;
      slot_fill.unfilled_required_slots += lane.slot_fill.unfilled_required_slots;
    }
  }
  for (std::size_t i = 0; !in_lanes && i < index.order.size(); ++i) {
    const std::uint32_t id = index.order[i];
    if (!keep_all && !keep_set.contains(id)) continue;
    if (any_drops && (flatten.drops(id) || checks.drops(id))) continue;
    const step_index::Span& span = index.order_spans[i];
    const std::string_view line = bytes.substr(span.start, span.end - span.start);
    const AttrEdits* attr = any_edits ? attribute_edits.find(id) : nullptr;
    const AttrEdits* cow_edit = any_edits ? cow.cow_edits.find(id) : nullptr;
    if (attr == nullptr && cow_edit == nullptr && !rewrite_lines) {
      closure.copied(static_cast<std::uint32_t>(i), stats.written_records);
      if (splice) {
        if (!run_open || run_first + run_records != i) {
          flush_run();
          run_open = true;
          run_first = i;
          run_records = 0;
          run_size = 0;
        }
        ++run_records;
        run_size += span.end - span.start + 1;
      } else if (run_open && span.start == run_end + 1 && bytes[run_end] == '\n') {
        run_end = span.end;
      } else {
        flush_run();
        run_open = true;
        run_start = span.start;
        run_end = span.end;
      }
      ++stats.written_records;
      continue;
    }
    flush_run();
    std::string text(line);
    if (attr != nullptr || cow_edit != nullptr) {
      const auto merged = step_text::merge_edits(attr, cow_edit);
      text = step_text::apply_attr_mutations_counted(text, *merged.get(), stats.mutation_failures);
    }
    auto wrote = write_line(std::move(text), id);
    if (!wrote) return std::unexpected(wrote.error());
    if (!*wrote) closure.late_drop(id);
  }

  flush_run();

  // 14. Clones, after every source record.
  for (const auto& clone : cow.clones) {
    const auto line = index.line(bytes, clone.shared);
    if (!line) continue;
    const auto merged = step_text::merge_edits(attribute_edits.find(clone.shared), &clone.edits);
    std::string text = step_text::apply_attr_mutations_counted(*line, *merged.get(), stats.mutation_failures);
    text = step_text::renumber(text, clone.id);
    auto wrote = write_line(std::move(text), clone.id);
    if (!wrote) return std::unexpected(wrote.error());
  }

  // 15. Generated property sets: n properties, the set and its relationship on consecutive ids.
  auto [groups, skipped] = group_property_mutations(options.property_mutations, keep_fn, keep_empty);
  stats.skipped_properties = skipped;
  std::uint64_t generated_seq = stats.written_records;
  const auto write_synthesized = [&](std::string line, std::uint32_t id) {
    if (ifc2x3_target) line = slot_fill.apply(line);
    closure.written(line, id, generated_seq++);
    body.write_all(line);
    body.write_all("\n");
  };
  for (const PropertyGroup& group : groups) {
    const std::uint64_t n = group.properties.size();
    if (!next_free || static_cast<std::uint64_t>(*next_free) + n + 1 > 0xFFFFFFFFull) {
      stats.skipped_properties += n;
      continue;
    }
    const std::uint32_t first = *next_free;
    closure.generated_end = static_cast<std::uint64_t>(first) + n + 2;
    std::string members;
    for (std::uint64_t k = 0; k < n; ++k) {
      const auto pid = static_cast<std::uint32_t>(first + k);
      const auto& [name, value] = group.properties[k];
      write_synthesized(fmt::format("#{}=IFCPROPERTYSINGLEVALUE({},$,{},$);", pid, step_text::quoted(name), value),
                        pid);
      if (k > 0) members.push_back(',');
      members.append(fmt::format("#{}", pid));
    }
    const auto pset = static_cast<std::uint32_t>(first + n);
    const auto rel = static_cast<std::uint32_t>(first + n + 1);
    write_synthesized(fmt::format("#{}=IFCPROPERTYSET('{}',$,{},$,({}));", pset, core::guid::placeholder(pset),
                                  step_text::quoted(group.pset_name), members),
                      pset);
    write_synthesized(fmt::format("#{}=IFCRELDEFINESBYPROPERTIES('{}',$,$,$,(#{}),#{});", rel,
                                  core::guid::placeholder(rel), group.element, pset),
                      rel);
    next_free = rel == 0xFFFFFFFFu ? std::nullopt : std::optional<std::uint32_t>(rel + 1);
    stats.written_records += n + 2;
  }

  // The references of the records copied as they stand, checked before the body ends: the IFC2X3
  // placement rewrite indexes the whole body once more, and the source's index goes before it.
  closure.finish(bytes);
  closure.release();
  const std::uint64_t source_records = index.order.size();
  const std::uint64_t duplicate_ids = index.duplicates.size();
  if (body.buffers()) index = step_index::RecordIndex{};

  // 16. Records the checks held back, then the end of the body.
  auto finished = checks.finish(body);
  if (!finished) return std::unexpected(finished.error());
  if (*finished >= 0) {
    stats.written_records += static_cast<std::uint64_t>(*finished);
  } else {
    const auto less = static_cast<std::uint64_t>(-*finished);
    stats.written_records = stats.written_records > less ? stats.written_records - less : 0;
  }

  // The references to records left out while writing, found by reading the output once more.
  if (!closure.late_dropped().empty()) {
    // The scan reads the whole output as text.
    if (runs != nullptr && !runs->empty()) {
      out = SplicedText{std::move(out), std::move(*runs), index.order_spans}.flatten(bytes);
      runs->clear();
    }
    core::EntityScanner scanner(out);
    std::uint64_t seq = 0;
    while (const auto rec = scanner.next_entity()) {
      const std::string_view line = std::string_view(out).substr(rec->start, rec->end - rec->start);
      bool head = true;
      for (const RefSpan& s : step_text::ref_spans(line)) {
        if (head) {
          head = false;
          continue;
        }
        if (s.valid && closure.late_dropped().contains(s.id)) closure.dangling(line, rec->id, seq, s.id);
      }
      ++seq;
    }
  }
  closure.report(stats);
  // The runs of records read their spans from the result.
  if (runs != nullptr && !runs->empty()) spliced->spans = std::move(index.order_spans);

  // 17. Trailer.
  out.append("ENDSEC;\nEND-ISO-10303-21;\n");

  // 18. Statistics.
  stats.source_records = source_records;
  stats.cow_skipped = cow.skipped;
  stats.missing_owner_history = slot_fill.missing_owner_history;
  stats.unfilled_required_slots = slot_fill.unfilled_required_slots;
  stats.conversion_required_slots = checks.conversion_required_slots;
  stats.enum_values_lost = checks.enums.lost();
  stats.enum_values_refused = checks.enums.refused();
  stats.conversion_dropped_attributes = checks.conversion_dropped_attributes;
  stats.conversion_unknown_types = checks.conversion_unknown_types();
  stats.duplicate_ids = duplicate_ids;
  return std::pair{stats, checks.warnings()};
}

std::expected<StepExport, Error> export_step_with_diagnostics(std::string_view bytes,
                                                             const step_api::StepOptions& options) {
  StepExport result;
  auto emitted = emit(bytes, options, result.bytes);
  if (!emitted) return std::unexpected(emitted.error());
  result.stats = emitted->first;
  result.warnings = std::move(emitted->second);
  return result;
}

std::expected<SplicedStepExport, Error> export_step_spliced(std::string_view bytes,
                                                            const step_api::StepOptions& options) {
  SplicedStepExport result;
  auto emitted = emit(bytes, options, result.file.text, &result.file);
  if (!emitted) return std::unexpected(emitted.error());
  result.stats = emitted->first;
  result.warnings = std::move(emitted->second);
  return result;
}

std::expected<std::pair<std::string, StepExportStats>, Error> export_step_with_stats(
    std::string_view bytes, const step_api::StepOptions& options) {
  auto result = export_step_with_diagnostics(bytes, options);
  if (!result) return std::unexpected(result.error());
  return std::pair{std::move(result->bytes), result->stats};
}

}  // namespace step

}  // namespace korvo::exports
