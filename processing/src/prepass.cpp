/*
 * Resolves the styles, materials, openings and voids that meshing needs, from record spans found
 * by an earlier scan. resolve_prepass_with_style_seeds drives it: styled items and relationship
 * lists are read first, in turn or side by side on the pool, and the material colours are built
 * last because they need those results. The parallel path must give the serial outcome, so choices
 * that depend on file order are made in order after the reading. Styles put off by the caller are
 * read later from their deferred spans, and ids that pool decoders refused are gathered for the
 * run's count.
 */
#include "prepass.hpp"

#include <algorithm>
#include <mutex>

#include "korvo/core/id_hash.hpp"
#include "korvo/core/step_string.hpp"
#include "korvo/core/unicode.hpp"
#include "pool.hpp"

namespace korvo::processing::prepass {
namespace {

using core::DecodedEntity;
using core::EntityDecoder;

// A record that does not decode becomes nullopt and its error is dropped, so callers skip it and
// go on.
std::optional<DecodedEntity> decode_span(EntityDecoder& decoder, std::uint64_t start, std::uint64_t end) {
  auto e = decoder.decode_at(start, end);
  if (!e) return std::nullopt;
  return std::move(*e);
}

// A missing attribute and one that is not an entity reference both give nullopt.
std::optional<std::uint32_t> ref_at(const DecodedEntity& e, std::size_t i) {
  const core::AttributeValue* v = e.get(i);
  return v == nullptr ? std::nullopt : v->as_entity_ref();
}

// An attribute that cannot be read as a list gives an empty one, so loops over the result simply
// do nothing.
std::vector<std::uint32_t> refs_of(const DecodedEntity& e, std::size_t i) {
  auto refs = e.get_refs(i);
  return refs ? std::move(*refs) : std::vector<std::uint32_t>{};
}

bool is_placeholder_name(std::string_view name) {
  return core::unicode::equals_ascii_ignore_case(name, "unnamed") ||
         core::unicode::equals_ascii_ignore_case(name, "<unnamed>");
}

}  // namespace

// The colours decide whether there is a result; the name is optional. A style that decodes but has
// no colours counts as unresolved, which lets callers try the next candidate.
std::optional<GeometryStyleInfo> extract_surface_style_info(std::uint32_t style_id, EntityDecoder& decoder) {
  const auto style = decoder.decode_by_id(style_id);
  if (!style) return std::nullopt;
  const auto colours = style::extract_surface_style_colors(decoder, style_id);
  if (!colours) return std::nullopt;
  GeometryStyleInfo info;
  const core::AttributeValue* name = style->get(0);
  if (const auto text = core::optional_text(name == nullptr ? std::nullopt : name->as_string())) {
    // A placeholder name is dropped while the colours are kept.
    if (!is_placeholder_name(*text)) info.name = std::string(*text);
  }
  info.color = colours->color;
  info.diffuse = colours->diffuse;
  return info;
}

// The id returned with the info is that of the style which supplied the colours, and
// resolve_geometry_finishes uses it to look up the specular part.
std::optional<std::pair<std::uint32_t, GeometryStyleInfo>> surface_style_from_styled_item(const DecodedEntity& item,
                                                                                        EntityDecoder& decoder) {
  for (const std::uint32_t ref : refs_of(item, 1)) {
    const auto style = decoder.decode_by_id(ref);
    if (!style) continue;
    // A reference may lead to a wrapper that lists styles or to a surface style itself. The listed
    // ones are tried first, then the reference as a style; the first that yields colours wins.
    for (const std::uint32_t inner : refs_of(*style, 0)) {
      if (auto info = extract_surface_style_info(inner, decoder)) return std::pair{inner, std::move(*info)};
    }
    if (auto info = extract_surface_style_info(ref, decoder)) return std::pair{ref, std::move(*info)};
  }
  return std::nullopt;
}

void collect_geometry_style_info(GeometryStyles& geometry_styles, const DecodedEntity& styled_item,
                                 EntityDecoder& decoder) {
  const auto item = ref_at(styled_item, 0);
  // The first styled item that resolves keeps its target. When neither a surface nor a fill is
  // found nothing is stored, so a later styled item can still supply the style.
  if (!item || geometry_styles.contains(*item)) return;
  if (auto surface = surface_style_from_styled_item(styled_item, decoder)) {
    geometry_styles.emplace(*item, std::move(surface->second));
    return;
  }
  if (auto fill = style::fill_style_from_styled_item(styled_item, decoder)) geometry_styles.emplace(*item, std::move(*fill));
}

void resolve_styled_items_into(std::span<const RecordSpan> spans, EntityDecoder& decoder, bool defer_item_styles,
                               style::StyledItemColours& styled_item_colours, GeometryStyles& geometry_styles,
                               std::vector<DeferredSpan>& deferred) {
  for (const RecordSpan& span : spans) {
    const auto item = decode_span(decoder, span.start, span.end);
    if (!item) {
      // A span that failed to decode is deferred as well, so that resolve_styled_item_spans tries
      // it again.
      if (defer_item_styles) deferred.push_back({span.start, span.end});
      continue;
    }
    // A styled item without a target is filed under its own id, where the material colours find
    // it. It is resolved even when item styles are deferred, since only targeted ones can wait.
    if (item->size() == 0 || !ref_at(*item, 0)) {
      std::optional<Rgba> colour;
      if (auto surface = surface_style_from_styled_item(*item, decoder)) {
        colour = surface->second.color;
      } else if (auto fill = style::fill_style_from_styled_item(*item, decoder)) {
        colour = fill->color;
      }
      // A later record with the same id replaces the colour, unlike the targeted styles, where the
      // first one stays.
      if (colour) styled_item_colours.insert_or_assign(item->id, *colour);
      continue;
    }
    if (defer_item_styles) {
      deferred.push_back({span.start, span.end});
    } else {
      collect_geometry_style_info(geometry_styles, *item, decoder);
    }
  }
}

namespace {

// Styled items are read side by side from this many on; fewer are read in order by the caller.
constexpr std::size_t kStyledItemsSideBySide = 2048;
// Each range makes one decoder of its own, so this size spreads that cost over many records.
constexpr std::size_t kStyledItemsPerTask = 256;

// The style a styled item gives the item it names: its surface style, else its fill.
std::optional<GeometryStyleInfo> style_of_styled_item(const DecodedEntity& styled_item, EntityDecoder& decoder) {
  // Surface before fill, as in collect_geometry_style_info; a different order here would make the
  // parallel result depart from the serial one.
  if (auto surface = surface_style_from_styled_item(styled_item, decoder)) return std::move(surface->second);
  return style::fill_style_from_styled_item(styled_item, decoder);
}

// What reading one styled item record gave.
struct StyledRead {
  enum class Kind : std::uint8_t { Failed, Untargeted, Targeted };
  // Failed is the default, so a record that does not decode needs no write.
  Kind kind = Kind::Failed;
  std::optional<DecodedEntity> item;  // Targeted, while its style is still to be read
  std::optional<Rgba> colour;         // Untargeted
};

// resolve_styled_items_into with the records read on the pool, each task with a decoder of its own.
// The order-dependent choices are made in file order, so the outcome is the serial one: of the
// styled items that name one item, the first whose style resolves wins, and only the styles the
// serial reading would resolve are read (the first candidate of each item side by side, a later one
// in order when the earlier ones gave nothing).
void resolve_styled_items_side_by_side(std::span<const RecordSpan> spans, EntityDecoder& decoder,
                                       const DecoderFactory& make_decoder, bool defer_item_styles,
                                       style::StyledItemColours& styled_item_colours,
                                       GeometryStyles& geometry_styles, std::vector<DeferredSpan>& deferred,
                                       std::vector<std::uint32_t>& refused) {
  // One slot per span: tasks write only to their own indices and need no lock. The refused list is
  // shared by the tasks and is guarded by the mutex.
  std::vector<StyledRead> reads(spans.size());
  std::mutex refused_mutex;
  const auto keep_refusals = [&](const EntityDecoder& d) {
    const auto ids = d.refused_ids();
    if (ids.empty()) return;
    std::lock_guard lock(refused_mutex);
    refused.insert(refused.end(), ids.begin(), ids.end());
  };
  pool::for_each_range(spans.size(), kStyledItemsPerTask, [&](std::size_t begin, std::size_t end) {
    EntityDecoder local = make_decoder();
    for (std::size_t i = begin; i < end; ++i) {
      auto item = local.decode_at(spans[i].start, spans[i].end);
      if (!item) continue;
      StyledRead& read = reads[i];
      if (item->size() == 0 || !ref_at(*item, 0)) {
        read.kind = StyledRead::Kind::Untargeted;
        // Read at once, because the serial path resolves each untargeted item too and no earlier
        // record can make it needless.
        if (auto surface = surface_style_from_styled_item(*item, local)) {
          read.colour = surface->second.color;
        } else if (auto fill = style::fill_style_from_styled_item(*item, local)) {
          read.colour = fill->color;
        }
        continue;
      }
      read.kind = StyledRead::Kind::Targeted;
      // When styles are deferred only the span is needed later, so the decoded item is not kept.
      if (!defer_item_styles) read.item = std::move(*item);
    }
    keep_refusals(local);
  });

  // The first candidate of each item without a style yet, and the styles of those candidates.
  std::vector<std::size_t> firsts;
  if (!defer_item_styles) {
    core::IdHashSet named;
    for (std::size_t i = 0; i < reads.size(); ++i) {
      if (reads[i].kind != StyledRead::Kind::Targeted) continue;
      const std::uint32_t target = *ref_at(*reads[i].item, 0);
      // Targets styled by the seeds are skipped, as are repeats. If records 0, 1 and 2 name items
      // 40, 40 and 41, firsts becomes 0 and 2, and record 1 waits for the ordered pass.
      if (geometry_styles.contains(target) || !named.insert(target).second) continue;
      firsts.push_back(i);
    }
  }
  std::vector<std::optional<GeometryStyleInfo>> first_styles(firsts.size());
  pool::for_each_range(firsts.size(), kStyledItemsPerTask, [&](std::size_t begin, std::size_t end) {
    EntityDecoder local = make_decoder();
    for (std::size_t k = begin; k < end; ++k) first_styles[k] = style_of_styled_item(*reads[firsts[k]].item, local);
    keep_refusals(local);
  });

  // firsts is in ascending order, so one cursor follows it through the ordered pass.
  std::size_t next_first = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    StyledRead& read = reads[i];
    switch (read.kind) {
      case StyledRead::Kind::Failed:
        if (defer_item_styles) deferred.push_back({spans[i].start, spans[i].end});
        break;
      case StyledRead::Kind::Untargeted:
        // The decoded item was not kept, so the id comes from the span.
        if (read.colour) styled_item_colours.insert_or_assign(spans[i].id, *read.colour);
        break;
      case StyledRead::Kind::Targeted: {
        if (defer_item_styles) {
          deferred.push_back({spans[i].start, spans[i].end});
          break;
        }
        const std::uint32_t target = *ref_at(*read.item, 0);
        std::optional<GeometryStyleInfo> style;
        // The cursor moves on even when the candidate gave no style; otherwise it would stick and
        // the later candidates would not be matched.
        if (next_first < firsts.size() && firsts[next_first] == i) {
          style = std::move(first_styles[next_first++]);
        } else if (!geometry_styles.contains(target)) {
          style = style_of_styled_item(*read.item, decoder);
        }
        if (style) geometry_styles.try_emplace(target, std::move(*style));
        break;
      }
    }
    // Frees each decoded item once it has been used, so memory falls as the pass goes on.
    read.item.reset();
  }
}

// The pieces of the prepass that read one relationship list each.
void read_indexed_colour_maps(std::span<const RecordSpan> spans, EntityDecoder& decoder, bool keep_full,
                              ResolvedPrepass& out) {
  for (const RecordSpan& span : spans) {
    const auto map = decode_span(decoder, span.start, span.end);
    if (!map) continue;
    auto full = style::resolve_indexed_colour_map_full(*map, decoder);
    if (!full) continue;
    const std::uint32_t key = full->face_set_id;
    // The dominant colour is taken before the full map is moved away. In both tables the first map
    // of a face set stays.
    out.indexed_colours.try_emplace(key, full->dominant());
    if (keep_full) out.full_indexed_colours.try_emplace(key, std::move(*full));
  }
}

void read_material_representations(std::span<const RecordSpan> spans, EntityDecoder& decoder,
                                   style::MaterialRepresentations& out) {
  for (const RecordSpan& span : spans) {
    const auto rec = decode_span(decoder, span.start, span.end);
    if (!rec || rec->size() < 4) continue;
    const auto material = ref_at(*rec, 3);
    if (!material) continue;
    // Several records may name one material, so their representations are appended in file order.
    // The entry is created even if the list turns out empty.
    auto& list = out[*material];
    for (const std::uint32_t rep : refs_of(*rec, 2)) list.push_back(rep);
  }
}

// The materials of elements, then of the elements typed by a type that has one.
void read_element_materials(std::span<const RecordSpan> associations, std::span<const RecordSpan> type_links,
                            EntityDecoder& decoder, style::ElementMaterials& out) {
  for (const RecordSpan& span : associations) {
    const auto rec = decode_span(decoder, span.start, span.end);
    if (!rec || rec->size() < 6) continue;
    const auto material = ref_at(*rec, 5);
    if (!material) continue;
    // For an element with several associations the last one read wins.
    for (const std::uint32_t object : refs_of(*rec, 4)) out.insert_or_assign(object, *material);
  }
  // This loop must come second, because it looks up the type's material among the associations
  // just read. With no materials at all there is nothing to pass on and it stops.
  for (const RecordSpan& span : type_links) {
    if (out.empty()) break;
    const auto rec = decode_span(decoder, span.start, span.end);
    if (!rec || rec->size() < 6) continue;
    const auto type = ref_at(*rec, 5);
    if (!type) continue;
    const auto it = out.find(*type);
    if (it == out.end()) continue;
    // Copied out first, since inserting into the map can invalidate the iterator.
    const std::uint32_t material = it->second;
    // An element's own material is kept. If type 20 has material 6 and types elements 10 and 11,
    // and 10 already has material 5, then 10 keeps 5 and 11 gets 6.
    for (const std::uint32_t object : refs_of(*rec, 4)) out.try_emplace(object, material);
  }
}

void read_opening_fillings(std::span<const RecordSpan> spans, EntityDecoder& decoder,
                           core::IdHashMap<std::uint32_t>& out) {
  for (const RecordSpan& span : spans) {
    const auto rec = decode_span(decoder, span.start, span.end);
    if (!rec || rec->size() < 6) continue;
    const auto opening = ref_at(*rec, 4);
    const auto element = ref_at(*rec, 5);
    // Both ends must be references. A later record for the same opening replaces the earlier
    // element.
    if (opening && element) out.insert_or_assign(*opening, *element);
  }
}

}  // namespace

GeometryStyles resolve_styled_item_spans(std::span<const DeferredSpan> spans, EntityDecoder& decoder) {
  GeometryStyles styles;
  for (const DeferredSpan& span : spans) {
    const auto item = decode_span(decoder, span.start, span.end);
    // Items without a target are left out here, because the prepass resolves their colours even
    // when it defers the rest.
    if (!item || !ref_at(*item, 0)) continue;
    collect_geometry_style_info(styles, *item, decoder);
  }
  return styles;
}

void merge_indexed_colours(GeometryStyles& geometry_styles, const IndexedColours& indexed_colours) {
  for (const auto& [face_set, colour] : indexed_colours) {
    // A style from a styled item takes precedence; the indexed colour only fills in face sets that
    // have none, and brings no name.
    geometry_styles.try_emplace(face_set, GeometryStyleInfo{std::nullopt, colour, std::nullopt});
  }
}

ResolvedPrepass resolve_prepass_with_style_seeds(const PrepassSpans& spans, EntityDecoder& decoder,
                                                 bool keep_full_indexed_maps, bool defer_item_styles,
                                                 std::optional<StyleSeeds> seeds, const DecoderFactory& make_decoder) {
  ResolvedPrepass out;
  // Seeds go in before any record is read, so a seeded geometry style outranks the styled items
  // read here. A seeded untargeted colour, by contrast, is replaced by a record with the same id.
  if (seeds) {
    out.styled_item_colours = std::move(seeds->styled_item_colours);
    out.geometry_styles = std::move(seeds->geometry_styles);
  }
  // The relationship lists are independent of one another and of the styles: with a decoder factory
  // each is read on the pool by a decoder of its own (their refusals kept for the run's count), beside
  // the styled items and indexed colour maps, which the caller's decoder reads. The material colours
  // below need the styles, the materials and the type links.
  const bool side_by_side = make_decoder && pool::thread_count() > 1;
  // One slot per part, 0 to 3 for the relationship lists and 4 for the styled items, so parts that
  // run at once do not share a list.
  std::vector<std::uint32_t> refused[5];
  style::SelectionMaterials selection_materials;
  std::vector<std::uint32_t> selection_refused;
  const auto read_styles = [&] {
    if (side_by_side && spans.styled_items.size() >= kStyledItemsSideBySide) {
      resolve_styled_items_side_by_side(spans.styled_items, decoder, make_decoder, defer_item_styles,
                                        out.styled_item_colours, out.geometry_styles, out.deferred_styled_items,
                                        refused[4]);
    } else {
      resolve_styled_items_into(spans.styled_items, decoder, defer_item_styles, out.styled_item_colours,
                                out.geometry_styles, out.deferred_styled_items);
    }
    read_indexed_colour_maps(spans.indexed_colour_maps, decoder, keep_full_indexed_maps, out);
  };
  // In the serial case the caller's decoder is used and the slot stays empty. Otherwise the
  // refusals are copied out before the local decoder goes away.
  const auto with_decoder = [&](std::size_t slot, const auto& read) {
    if (!side_by_side) {
      read(decoder);
      return;
    }
    EntityDecoder local = make_decoder();
    read(local);
    refused[slot] = local.refused_ids();
  };
  const std::function<void()> parts[] = {
      read_styles,
      [&] {
        with_decoder(0, [&](EntityDecoder& d) {
          read_material_representations(spans.material_definition_representations, d, out.material_representations);
        });
      },
      [&] {
        with_decoder(1, [&](EntityDecoder& d) {
          read_element_materials(spans.rel_associates_material, spans.rel_defines_by_type, d, out.element_materials);
          if (!side_by_side) return;
          // The selections' materials are read here, off the material colours' path; what that
          // reading refuses counts only when the colours come to the selections.
          const auto before = d.refused_ids();
          // Has to follow read_element_materials within the same part, as it reads the map that
          // call has just filled.
          selection_materials = style::resolve_selection_materials(out.element_materials, d);
          const auto after = d.refused_ids();
          const core::IdHashSet known(before.begin(), before.end());
          for (const std::uint32_t id : after) {
            if (!known.contains(id)) selection_refused.push_back(id);
          }
        });
      },
      [&] { with_decoder(2, [&](EntityDecoder& d) { read_opening_fillings(spans.rel_fills_element, d, out.opening_fillings); }); },
      [&] {
        with_decoder(3, [&](EntityDecoder& d) {
          out.void_index = geometry::void_rels::resolve_void_index(spans.rel_voids_element, spans.rel_aggregates, d);
        });
      },
  };
  if (side_by_side) {
    // Returns only when all parts are done, so the code below can read their results without a
    // lock.
    pool::for_each_index(std::size(parts), [&](std::size_t i) { parts[i](); });
  } else {
    for (const auto& part : parts) part();
  }
  // Slot 1 was copied after the selections were read and so includes their refusals. They are
  // taken out here and added back below only if the colours made use of the selections.
  std::erase_if(refused[1], [&](std::uint32_t id) {
    return std::find(selection_refused.begin(), selection_refused.end(), id) != selection_refused.end();
  });
  for (const auto& list : refused) out.refused_ids.insert(out.refused_ids.end(), list.begin(), list.end());
  if (side_by_side) {
    bool selections_used = false;
    out.element_material_colours =
        style::build_element_material_colors(out.material_representations, out.styled_item_colours,
                                             out.element_materials, selection_materials, decoder, selections_used);
    // Without this condition the parallel run would count refusals for selections that the colours
    // never came to.
    if (selections_used) out.refused_ids.insert(out.refused_ids.end(), selection_refused.begin(), selection_refused.end());
  } else {
    out.element_material_colours = style::build_element_material_colors(
        out.material_representations, out.styled_item_colours, out.element_materials, decoder);
  }
  return out;
}

// Picks the styled item for each target by the same rule as collect_geometry_style_info, so that
// finish and colour come from the same record.
Finishes resolve_geometry_finishes(std::span<const RecordSpan> spans, EntityDecoder& decoder) {
  Finishes finishes;
  core::IdHashSet fill_only;
  for (const RecordSpan& span : spans) {
    const auto item = decode_span(decoder, span.start, span.end);
    if (!item) continue;
    const auto target = ref_at(*item, 0);
    if (!target || finishes.contains(*target) || fill_only.contains(*target)) continue;
    if (const auto surface = surface_style_from_styled_item(*item, decoder)) {
      auto finish = style::extract_surface_style_specular(decoder, surface->first);
      // A surface style without a specular part still stores a default entry, which keeps later
      // styled items from supplying the finish.
      finishes.emplace(*target, finish ? *finish : SpecularMaterial{});
    } else if (style::fill_style_from_styled_item(*item, decoder)) {
      // A fill has no finish but settles the target, so it is noted here. Otherwise a later
      // surface style would give its finish to an item coloured by the fill.
      fill_only.insert(*target);
    }
  }
  return finishes;
}

}  // namespace korvo::processing::prepass
