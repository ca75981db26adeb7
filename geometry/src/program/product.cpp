// The product control: admits a product's representations, runs one child control per item,
// gathers the meshes in an accumulator, finishes it and places it with the product's placement.
#include <fmt/format.h>

#include "korvo/geometry/program/controls.hpp"
#include "korvo/geometry/representation.hpp"
#include "korvo/geometry/representation_walk.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/router.hpp"
#include "program/item_support.hpp"
#include "program/merged.hpp"
#include "program/router_link.hpp"
#include "router/annotation.hpp"
#include "router/mapped.hpp"
#include "router/textured.hpp"

namespace korvo::geometry::program {

using core::DecodedEntity;
using Kind = core::IfcType::Kind;

namespace detail {

// The phases of a product control, each with its data.
namespace phase {
// First phase of a top-level IfcAlignment product. A mesh from the router skips the item phases
// and goes straight to ResolvePlacement; no mesh leads to AdmitItems, as for other products.
struct AlignmentMesh {};
struct AdmitItems {};
// Index into items->entries, taken from the cursor as it steps forward, so one entry is asked for
// once.
struct NextRepresentation {
  std::size_t index = 0;
};
struct AnnotationFill {
  DecodedEntity item;
};
// The rings admitted from a fill area. Evaluating them moves this data out and leaves Taken, so
// the item id travels on in the reply, not in the phase.
struct AnnotationRings {
  Opaque<detail::AnnotationRings> rings;
  std::uint32_t item_id = 0;
};
struct ItemFrame {
  DecodedEntity item;
};
struct TexturedFaceSet {
  DecodedEntity item;
};
// A CacheControl child is at work on the item and its mesh goes through mesh_done. The offset flag
// tells whether the item had an element offset of its own; it is carried along when the phase is
// set up again between child steps.
struct CachedItem {
  DecodedEntity item;
  bool offset = false;
};
// Also driven by a CacheControl, but the result goes directly into the sub-mesh collection, and a
// failure may drop just this item instead of failing the product.
struct StyledItem {
  DecodedEntity item;
};
// The mode fixes what the mapping child must return: 0 is top level without an own offset, whose
// parts are merged; 1 is an item with its own offset, whose parts become one mesh; 2 is a styled
// run, which hands back the whole sub-mesh collection.
struct MappedItem {
  std::uint8_t mode = 0;
  std::uint32_t item_id = 0;
};
struct MergeMeshes {
  std::vector<Mesh> meshes;
};
struct FinishAccumulator {};
struct ResolvePlacement {};
struct PlaceOutput {
  ResolvedPlacement placement;
};
struct Finished {
  std::optional<Result<ProductOutput>> result;  // empty once taken
};
// Stands in while a step's data is moved out. After execute it means that a reply is owed; during
// accept it holds the place until a handler sets the next phase.
struct Taken {};
using Action = std::variant<AlignmentMesh, AdmitItems, NextRepresentation, AnnotationFill, AnnotationRings, ItemFrame,
                            TexturedFaceSet, CachedItem, StyledItem, MappedItem, MergeMeshes, FinishAccumulator,
                            ResolvePlacement, PlaceOutput, Finished, Taken>;
}  // namespace phase

// Marks the accumulator as lent to a styled mapping child, or as used up by the finishing or
// placing step until its reply arrives.
struct TakenBody {};
using Body = std::variant<Merged, SubMeshCollection, Opaque<Prepared>, TakenBody>;

// State that outlives a single step. The action says what to do next, the child does the work of
// the current item, and the body collects what finished items produced.
struct ProductState {
  DecodedEntity product;
  // Used when the accumulator is finished, unless the router's indexed colour flag is set, in
  // which case 1 takes its place.
  std::uint8_t opening_flags = 0;
  // Not owned, so the index must outlive the control; null means that no item is linked.
  const texture::TextureIndex* link_map = nullptr;
  std::uint8_t link_mode = ProductControl::kLinkTopLevel;
  // Set by Steps::child together with a CachedItem, StyledItem or MappedItem phase, and cleared
  // once the child's result has been taken.
  std::variant<std::monostate, CacheControl, std::unique_ptr<MappingControl>> child;
  // Filled once admission has found at least one item. From then on the stop and owner checks
  // apply.
  std::optional<AdmittedItems> items;
  std::size_t cursor = 0;
  std::vector<DecodedEntity> pending;  // the current representation's remaining items
  std::size_t next_item = 0;
  // True while the current representation is an Annotation2D or Surface2D one of an IfcAnnotation;
  // items other than fill areas are then skipped.
  bool annotation = false;
  std::uint32_t walk_budget = 65536;
  // Merged at top level and SubMeshCollection in the other link modes, then Prepared once
  // finished. Its alternative must fit the link mode, or the steps that read it fail the product.
  Body body;
  phase::Action action;
};

// Defined after ProductState is complete, because delete needs the full type to run the
// destructor.
void opaque_delete(ProductState* p) noexcept { delete p; }

}  // namespace detail

namespace {

using namespace detail::phase;
using detail::ProductState;

// Builds the error for a reply or accumulator that does not fit the current phase. It becomes the
// product's result, unlike a ProgramError, which execute returns to its caller without finishing
// the product.
Error product_protocol(std::string_view what) {
  return Error::geometry(fmt::format("product program protocol: {}", what));
}

bool is_triangulated(const core::IfcType& t) {
  return t.kind() == Kind::IfcTriangulatedFaceSet || t.kind() == Kind::IfcTriangulatedIrregularNetwork;
}

bool in_link(const ProductState& s, std::uint32_t id) { return s.link_map != nullptr && s.link_map->contains(id); }

// The product control's steps, shared by the protocol operations and the direct run.
struct Steps {
  // The sole member, so a Steps can be made afresh for each call; whatever must last belongs in
  // ProductState.
  ProductState& s;

  void finish(Result<ProductOutput> result) { s.action = Finished{std::move(result)}; }
  // Failure is an ordinary finish: the control counts as finished and the error comes out of
  // take_result.
  void fail(Error error) { finish(std::unexpected(std::move(error))); }

  // The stop and owner checks made once items exist.
  std::optional<Error> admitted_check(GeometryRouter& router, core::EntityDecoder& decoder) const {
    // Before admission is accepted there are no recorded owners to compare with.
    if (!s.items) return std::nullopt;
    // Tested ahead of the owners, so a resource stop is the error reported when both conditions
    // hold.
    if (auto stop = resource::check_current()) return Error(std::move(*stop));
    // Entities and offsets found so far belong to the decoder and router seen at admission, so
    // going on with a different pair is refused.
    if (link::decoder_owner(decoder).id != s.items->decoder_owner.id ||
        link::router_owner(router).id != s.items->router_owner.id) {
      return protocol_error(ProgramError::WrongOwner);
    }
    return std::nullopt;
  }

  // Collects the product's items without touching the state; the outcome travels in the reply and
  // shape_done stores it. The owner ids are recorded here, so this call fixes which decoder and
  // router later steps must use.
  ProductReply admit(GeometryRouter& router, core::EntityDecoder& decoder) const {
    representation::ProductItems record;
    std::optional<representation::ShapeError> walk_failure;
    // The walk is skipped when the record already says not to continue. A failed walk is noted in
    // the record instead of returned, which leaves it to strict() below to decide the outcome.
    if (record.check() == representation::WalkFlow::Continue) {
      representation::RepresentationWalk walk;
      walk.budget_limit = s.walk_budget;
      auto admitted = walk.product_admission(s.product, decoder, record);
      if (!admitted) record.shape_error = std::move(admitted.error());
    }
    AdmittedItems items;
    items.decoder_owner = link::decoder_owner(decoder);
    items.router_owner = link::router_owner(router);
    if (auto strict = record.strict(); !strict) {
      return ProductReply{ProductReply::Admitted{std::unexpected(std::move(strict.error()))}};
    }
    // The groups are moved out after strict() has passed, since that call still needs the complete
    // record.
    items.entries = std::move(record.groups);
    // A budget refusal is not an error here. It goes along with the entries that were admitted,
    // and shape_done reports it to the router.
    items.budget_refusal = std::move(record.budget_refusal);
    return ProductReply{ProductReply::Admitted{std::move(items)}};
  }

  // Picks the next phase.
  void advance() {
    const bool annotation_product = s.product.ifc_type.kind() == Kind::IfcAnnotation;
    // Remaining items come first, then the next representation, then the finish. With two
    // representations of one item each, the calls choose entry 0, its item, entry 1, its item, and
    // at last FinishAccumulator.
    while (s.next_item < s.pending.size()) {
      // The index moves on before the item is used, so the moved-from slot is not read again.
      DecodedEntity item = std::move(s.pending[s.next_item++]);
      const bool fill = item.ifc_type.kind() == Kind::IfcAnnotationFillArea;
      if (s.annotation) {
        if (fill) {
          s.action = AnnotationFill{std::move(item)};
          return;
        }
        // Skipped items cost no step: the loop runs on to the next fill area or out of the pending
        // list.
        continue;
      }
      // A fill area of an annotation product is filled in its other representations too; there the
      // remaining items take the normal paths instead of being skipped.
      if (annotation_product && fill) {
        s.action = AnnotationFill{std::move(item)};
      } else if (s.link_mode != ProductControl::kLinkTopLevel && in_link(s, item.id) && is_triangulated(item.ifc_type)) {
        // Texturing needs a link mode other than top level, an entry in the link map and a
        // triangulated type. When one is missing, the item takes the ItemFrame path.
        s.action = TexturedFaceSet{std::move(item)};
      } else {
        s.action = ItemFrame{std::move(item)};
      }
      return;
    }
    // The cursor advances as the phase is made: with two entries it yields index 0, then 1, and at
    // cursor 2 the accumulator is finished.
    if (s.items && s.cursor < s.items->entries.size()) {
      s.action = NextRepresentation{s.cursor++};
    } else {
      s.action = FinishAccumulator{};
    }
  }

  // Makes the given items the pending list and picks the first usable one. An empty list is fine,
  // as advance() then moves on to the next representation.
  void items_done(std::size_t index, std::vector<DecodedEntity> items) {
    // Still intact in a direct run, where execute moves out the item list of the entry but not its
    // representation.
    const auto& rep = s.items->entries[index].first;
    // Worked out anew for each representation; a value left from the previous one would wrongly
    // skip items.
    s.annotation = false;
    if (s.product.ifc_type.kind() == Kind::IfcAnnotation) {
      const auto type = representation::effective_element_rep_type(s.product, rep);
      s.annotation = type && (*type == "Annotation2D" || *type == "Surface2D");
    }
    s.pending = std::move(items);
    s.next_item = 0;
    advance();
  }

  // Turns the admission result into the first item phase, or finishes at once when there is
  // nothing to build.
  void shape_done(AdmittedItems items, GeometryRouter& router) {
    if (items.budget_refusal) {
      // A stop ends the product before the refusal is recorded, so the router gets no entry for
      // it.
      if (auto stop = resource::check_current()) {
        fail(Error(std::move(*stop)));
        return;
      }
      const auto& [entity, refusal] = *items.budget_refusal;
      // Other kinds of refusal are passed over. Without a detail record, the budget name is empty
      // and the used amount is 0, while the limit is still reported.
      if (const auto* budget = refusal.get_if<representation::WalkRefusal::WorkBudget>()) {
        router.record_budget_refusal(entity.id, budget->record ? budget->record->budget : std::string(),
                                     budget->limit, budget->record ? budget->record->used : 0, s.product);
      }
    }
    // Entries whose item lists are all empty count the same as no entries.
    bool any = false;
    for (const auto& entry : items.entries) any = any || !entry.second.empty();
    if (!any) {
      // Nothing to build is a success, not an error. Top-level callers get one part holding an
      // empty mesh, the others an empty sub-mesh list. Placement is not resolved and s.items stays
      // unset, so run() makes no closing owner check either.
      if (s.link_mode == ProductControl::kLinkTopLevel) {
        std::vector<Mesh> parts(1);
        finish(ProductOutput{ProductOutput::Parts{std::move(parts)}});
      } else {
        finish(ProductOutput{ProductOutput::SubMeshes{}});
      }
      return;
    }
    // Storing the items turns on admitted_check for the steps that follow.
    s.items = std::move(items);
    s.pending.clear();
    s.next_item = 0;
    advance();
  }

  // Delivers one item's mesh to the accumulator. For a Merged body this sets up a MergeMeshes
  // phase, because merging is done in execute; a sub-mesh collection takes the mesh right here
  // under its item id and the next phase is chosen at once.
  void mesh_done(Result<Mesh> mesh, std::uint32_t item_id) {
    if (!mesh) {
      fail(std::move(mesh.error()));
      return;
    }
    if (std::holds_alternative<Merged>(s.body)) {
      std::vector<Mesh> list;
      list.push_back(std::move(*mesh));
      s.action = MergeMeshes{std::move(list)};
      return;
    }
    if (auto* subs = std::get_if<SubMeshCollection>(&s.body)) {
      // A mesh without positions adds no sub-mesh, yet the item counts as done.
      if (!mesh->positions.empty()) subs->add(item_id, std::move(*mesh));
      advance();
      return;
    }
    fail(product_protocol("accumulators"));
  }

  // The child of an item, on its frame.
  void child(const DecodedEntity& item, const std::optional<Vec3d>& offset, GeometryRouter& router) {
    // Read from the router and both types before the branches, since each cache child needs it.
    const bool member_face = router::mapped::member_face_selected(router, item.ifc_type, s.product.ifc_type);
    const bool mapped = item.ifc_type.kind() == Kind::IfcMappedItem;
    const Vec3d frame = router.world_frame().offset;
    // An offset of the item's own replaces the router's world frame for the cache child. The path
    // is the same in every link mode, because mesh_done handles both accumulators.
    if (offset) {
      if (mapped) {
        s.child = std::make_unique<MappingControl>(MappingControl::plain(item));
        // Mode 1 has the parts joined into a single mesh before mesh_done sees them.
        s.action = MappedItem{1, item.id};
      } else {
        s.child = CacheControl(item, *offset, member_face);
        s.action = CachedItem{item, true};
      }
      return;
    }
    if (s.link_mode == ProductControl::kLinkTopLevel) {
      if (mapped) {
        s.child = std::make_unique<MappingControl>(MappingControl::plain(item));
        // Mode 0 passes the parts to the merge as they are, in one list.
        s.action = MappedItem{0, item.id};
      } else {
        s.child = CacheControl(item, frame, member_face);
        s.action = CachedItem{item, false};
      }
      return;
    }
    // A linked item goes through the styled mapping control even if it is not a mapped item. A
    // triangulated face set that gave no textured face also ends up here, by way of ItemFrame.
    if (mapped || in_link(s, item.id)) {
      auto* subs = std::get_if<SubMeshCollection>(&s.body);
      if (subs == nullptr) {
        fail(product_protocol("styled accumulator"));
        return;
      }
      // The child extends the sub-meshes gathered so far, so the collection moves into it. Until
      // mapping_next puts it back, the body is TakenBody and nothing else may add to it.
      SubMeshCollection so_far = std::move(*subs);
      s.body = detail::TakenBody{};
      s.child = std::make_unique<MappingControl>(
          MappingControl::styled(item, std::move(so_far), s.link_mode, s.link_map, frame));
      s.action = MappedItem{2, item.id};
      return;
    }
    s.child = CacheControl(item, frame, member_face);
    // Unlinked and unmapped: the same kind of child as CachedItem, but the phase makes cache_done
    // treat its result and errors as styled.
    s.action = StyledItem{item};
  }

  void cache_done(CacheReply reply, DecodedEntity item, bool styled, bool offset, GeometryRouter& router) {
    auto* cache = std::get_if<CacheControl>(&s.child);
    if (cache == nullptr) return;
    // The push and pop must stay paired around the child's accept, so that the recording setting
    // of a styled item does not reach later items.
    if (styled) {
      router.push_unsupported_recording(true);
      cache->accept(std::move(reply), router);
      router.pop_unsupported_recording();
    } else {
      cache->accept(std::move(reply), router);
    }
    // The child has more steps to run, so the same phase is set again and the next execute goes to
    // the same child.
    if (!cache->finished()) {
      if (styled) {
        s.action = StyledItem{std::move(item)};
      } else {
        s.action = CachedItem{std::move(item), offset};
      }
      return;
    }
    // A child that is finished but has no result to give is turned into a protocol error. The
    // result is moved out before the child is destroyed on the next line.
    auto result = cache->take_result().value_or(Result<Mesh>(std::unexpected(product_protocol("reply"))));
    s.child = std::monostate{};
    if (!styled) {
      mesh_done(std::move(result), item.id);
      return;
    }
    if (!result) {
      // Either hands back an error that must fail the product, or nothing, in which case the item
      // is left out and the run goes on.
      if (auto error = MappingControl::drop_styled_root(item, std::move(result.error()), router)) {
        fail(std::move(*error));
      } else {
        advance();
      }
      return;
    }
    auto* subs = std::get_if<SubMeshCollection>(&s.body);
    if (subs == nullptr) {
      fail(product_protocol("styled accumulator"));
      return;
    }
    // Styled results bypass mesh_done, so its test for empty positions is not made here.
    subs->add(item.id, std::move(*result));
    advance();
  }

  // Feeds a value to the mapping child and, once it is finished, routes its output by mode. Modes
  // 0 and 1 expect Parts, mode 2 expects SubMeshes; other pairings fall through to the protocol
  // error at the end.
  void mapping_next(MappingValue value, std::uint8_t mode, std::uint32_t item_id, GeometryRouter& router) {
    auto* holder = std::get_if<std::unique_ptr<MappingControl>>(&s.child);
    if (holder == nullptr || !*holder) return;
    MappingControl& mapping = **holder;
    mapping.accept(std::move(value), router);
    if (!mapping.finished()) {
      s.action = MappedItem{mode, item_id};
      return;
    }
    auto result = mapping.take_result().value_or(Result<MappingOutput>(std::unexpected(product_protocol("reply"))));
    s.child = std::monostate{};
    if (!result) {
      // In mode 2 the collection went into the child and is not restored here, which is harmless
      // because the product ends with this error.
      fail(std::move(result.error()));
      return;
    }
    if (auto* parts = std::get_if<MappingOutput::Parts>(&result->value)) {
      if (mode == 1) {
        // Joining the parts can itself fail; mesh_done takes the Result and turns an error into
        // the product's failure.
        mesh_done(router::frame_parts::single_frame_source("IfcMappedItem", item_id, std::move(parts->meshes)),
                  item_id);
        return;
      }
      if (mode == 0) {
        if (!std::holds_alternative<Merged>(s.body)) {
          fail(product_protocol("merged accumulator"));
          return;
        }
        s.action = MergeMeshes{std::move(parts->meshes)};
        return;
      }
    }
    if (auto* subs = std::get_if<MappingOutput::SubMeshes>(&result->value); subs && mode == 2) {
      SubMeshCollection collection;
      // Replaces the body with the collection returned by the child, which ends the loan begun in
      // Steps::child.
      collection.sub_meshes = std::move(subs->sub_meshes);
      s.body = std::move(collection);
      advance();
      return;
    }
    fail(product_protocol("mapping output"));
  }

  // A fill area that cannot be used is recorded as unsupported and also fails the whole product.
  // Errors from admitting the fill and from evaluating its rings both come here.
  void fill_refused(Error error, GeometryRouter& router) {
    router.record_unsupported_item(core::IfcType::IfcAnnotationFillArea);
    fail(std::move(error));
  }

  // ---- execute ----

  std::expected<ProductReply, ProgramError> execute(GeometryRouter& router, core::EntityDecoder& decoder,
                                                    bool direct) {
    // Through the protocol, the stop and owner checks come before each step, as the caller may
    // pass another router or decoder each time. A direct run keeps one pair throughout, so it
    // checks before the listed phases and once more in run() at the end.
    const bool check_here = !direct || std::holds_alternative<AlignmentMesh>(s.action) ||
                            std::holds_alternative<AnnotationFill>(s.action) ||
                            std::holds_alternative<AnnotationRings>(s.action) ||
                            std::holds_alternative<TexturedFaceSet>(s.action) ||
                            std::holds_alternative<ItemFrame>(s.action) ||
                            std::holds_alternative<ResolvePlacement>(s.action);
    const bool stepping_child = std::holds_alternative<CachedItem>(s.action) ||
                                std::holds_alternative<StyledItem>(s.action) ||
                                std::holds_alternative<MappedItem>(s.action);
    if (check_here && !(direct && stepping_child) && !std::holds_alternative<Finished>(s.action) &&
        !std::holds_alternative<Taken>(s.action)) {
      if (auto error = admitted_check(router, decoder)) {
        // The error rides in an ItemList reply whatever the phase is. This works because accept
        // looks for a carried error before it matches the reply to the phase.
        return ProductReply{ProductReply::ItemList{std::unexpected(std::move(*error))}};
      }
    }
    return std::visit(
        [&](auto& a) -> std::expected<ProductReply, ProgramError> {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, AlignmentMesh>) {
            return ProductReply{ProductReply::AlignmentMesh{router.alignment_mesh(s.product, decoder)}};
          } else if constexpr (std::is_same_v<T, AdmitItems>) {
            return admit(router, decoder);
          } else if constexpr (std::is_same_v<T, NextRepresentation>) {
            if (!s.items || a.index >= s.items->entries.size()) return std::unexpected(ProgramError::StaleRequest);
            auto& list = s.items->entries[a.index].second;
            // A direct run visits an entry once and can move its list. A protocol step copies it,
            // so executing the same request again before accept gives the same items.
            return ProductReply{ProductReply::ItemList{direct ? std::move(list) : list}};
          } else if constexpr (std::is_same_v<T, AnnotationFill>) {
            return ProductReply{ProductReply::Rings{router::annotation::admit_fill(a.item, decoder)}};
          } else if constexpr (std::is_same_v<T, AnnotationRings>) {
            // The data must leave the phase before Taken is assigned, since that assignment
            // destroys the object that a refers to.
            AnnotationRings data = std::move(a);
            s.action = Taken{};
            return ProductReply{
                ProductReply::AnnotationMesh{router::annotation::evaluate(*data.rings, router.unit_scale()), data.item_id}};
          } else if constexpr (std::is_same_v<T, ItemFrame>) {
            return ProductReply{ProductReply::ItemFrame{
                Result<std::optional<Vec3d>>(item_support::raw_item_element_offset(router, a.item, s.product, decoder))}};
          } else if constexpr (std::is_same_v<T, TexturedFaceSet>) {
            // Looked up again by item id instead of being stored in the phase. A missing map or a
            // type that is not triangulated makes the request stale.
            const texture::ResolvedTextureMap* map = s.link_map ? s.link_map->find(a.item.id) : nullptr;
            if (map == nullptr || !is_triangulated(a.item.ifc_type)) return std::unexpected(ProgramError::StaleRequest);
            const auto hint = router::textured::element_frame_rtc(router, s.product, decoder);
            return ProductReply{ProductReply::TexturedFace{
                Result<std::optional<TexturedMesh>>(router::textured::textured_face_set(router, a.item, decoder, *map, hint))}};
          } else if constexpr (std::is_same_v<T, CachedItem> || std::is_same_v<T, StyledItem>) {
            auto* cache = std::get_if<CacheControl>(&s.child);
            if (cache == nullptr) return std::unexpected(ProgramError::StaleRequest);
            auto reply = cache->execute(router, decoder);
            if (!reply) return std::unexpected(reply.error());
            return ProductReply{ProductReply::Cache{std::move(*reply)}};
          } else if constexpr (std::is_same_v<T, MappedItem>) {
            auto* holder = std::get_if<std::unique_ptr<MappingControl>>(&s.child);
            if (holder == nullptr || !*holder) return std::unexpected(ProgramError::StaleRequest);
            auto value = (*holder)->execute(router, decoder);
            if (!value) {
              // A failed mapping step may be recovered into a value that the child accepts like
              // any other. If not, the program error goes to the caller and the phase stays as it
              // is.
              auto recovered = MappingFailure::recover(std::move(value.error()), &s.product);
              if (!recovered) return std::unexpected(recovered.error());
              return ProductReply{ProductReply::Mapping{std::move(*recovered)}};
            }
            return ProductReply{ProductReply::Mapping{std::move(*value)}};
          } else if constexpr (std::is_same_v<T, MergeMeshes>) {
            // Moved out first, as assigning Taken destroys the phase that owns the list.
            std::vector<Mesh> meshes = std::move(a.meshes);
            s.action = Taken{};
            auto* merged = std::get_if<Merged>(&s.body);
            if (merged == nullptr) return std::unexpected(ProgramError::StaleRequest);
            return ProductReply{ProductReply::Merged{merged->merge(std::move(meshes))}};
          } else if constexpr (std::is_same_v<T, FinishAccumulator>) {
            s.action = Taken{};
            const std::uint8_t flags = router.indexed_colour_flag() ? 1 : s.opening_flags;
            // The accumulator is used up here, whichever kind it is. The prepared output comes
            // back in the reply and accept stores it as the new body.
            detail::Body body = std::exchange(s.body, detail::TakenBody{});
            if (auto* merged = std::get_if<Merged>(&body)) {
              return ProductReply{ProductReply::PreparedOutput{merged::finish(std::move(*merged), flags)}};
            }
            if (auto* subs = std::get_if<SubMeshCollection>(&body)) {
              return ProductReply{ProductReply::PreparedOutput{merged::finish(std::move(*subs), flags)}};
            }
            return std::unexpected(ProgramError::StaleRequest);
          } else if constexpr (std::is_same_v<T, ResolvePlacement>) {
            return ProductReply{ProductReply::Placement{router.resolve_object_placement(s.product, decoder)}};
          } else if constexpr (std::is_same_v<T, PlaceOutput>) {
            // Copied before Taken overwrites the phase that holds it.
            const ResolvedPlacement placement = a.placement;
            s.action = Taken{};
            detail::Body body = std::exchange(s.body, detail::TakenBody{});
            auto* prepared = std::get_if<Opaque<detail::Prepared>>(&body);
            if (prepared == nullptr || !*prepared) return std::unexpected(ProgramError::StaleRequest);
            return ProductReply{ProductReply::Output{place(std::move(**prepared), placement, router)}};
          } else {
            return std::unexpected(ProgramError::StaleRequest);
          }
        },
        s.action);
  }

  // ---- accept ----

  void accept(ProductReply reply, GeometryRouter& router) {
    // Moving the phase into a local lets the handlers assign s.action while they still read the
    // old phase's data through a.
    Action action = std::exchange(s.action, Taken{});
    // A cache or mapping reply without the matching child is dropped and nothing changes.
    if (std::holds_alternative<ProductReply::Cache>(reply.value) && !std::holds_alternative<CacheControl>(s.child)) {
      s.action = std::move(action);
      return;
    }
    if (std::holds_alternative<ProductReply::Mapping>(reply.value) &&
        !std::holds_alternative<std::unique_ptr<MappingControl>>(s.child)) {
      s.action = std::move(action);
      return;
    }
    // Carried errors are handled before the phase is looked at, so they fail the product even when
    // the reply kind does not belong to the phase.
    if (auto error = carried_error(reply)) {
      fail(std::move(*error));
      return;
    }
    std::visit(
        [&](auto& a) {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, AlignmentMesh>) {
            if (auto* r = std::get_if<ProductReply::AlignmentMesh>(&reply.value)) {
              if (r->mesh) {
                // The alignment mesh is stored as already prepared, so the accumulator's finishing
                // step and its flags do not apply to it; placement still does.
                s.body = Opaque<detail::Prepared>(new detail::Prepared{detail::Prepared::Single{std::move(*r->mesh)}});
                s.action = ResolvePlacement{};
              } else {
                s.action = AdmitItems{};
              }
              return;
            }
          } else if constexpr (std::is_same_v<T, AdmitItems>) {
            if (auto* r = std::get_if<ProductReply::Admitted>(&reply.value)) {
              shape_done(std::move(*r->items), router);
              return;
            }
          } else if constexpr (std::is_same_v<T, NextRepresentation>) {
            if (auto* r = std::get_if<ProductReply::ItemList>(&reply.value)) {
              items_done(a.index, std::move(*r->items));
              return;
            }
          } else if constexpr (std::is_same_v<T, AnnotationFill>) {
            if (auto* r = std::get_if<ProductReply::Rings>(&reply.value)) {
              if (!r->rings) {
                fill_refused(std::move(r->rings.error()), router);
              } else {
                s.action = AnnotationRings{std::move(*r->rings), a.item.id};
              }
              return;
            }
          } else if constexpr (std::is_same_v<T, ItemFrame>) {
            if (auto* r = std::get_if<ProductReply::ItemFrame>(&reply.value)) {
              child(a.item, *r->offset, router);
              return;
            }
          } else if constexpr (std::is_same_v<T, TexturedFaceSet>) {
            if (auto* r = std::get_if<ProductReply::TexturedFace>(&reply.value)) {
              // No textured face is not an error: the item starts over on the ordinary path with
              // its frame lookup.
              if (!*r->face) {
                s.action = ItemFrame{std::move(a.item)};
                return;
              }
              // The reply holds the mesh and its uvs but not the attachment, which has to come
              // from the map again.
              const texture::ResolvedTextureMap* map = s.link_map ? s.link_map->find(a.item.id) : nullptr;
              auto* subs = std::get_if<SubMeshCollection>(&s.body);
              if (map != nullptr && subs != nullptr) {
                subs->add_textured(a.item.id, std::move((*r->face)->mesh), std::move((*r->face)->uvs),
                                   map->attachment());
                advance();
              } else {
                fail(product_protocol("textured item"));
              }
              return;
            }
          } else if constexpr (std::is_same_v<T, CachedItem> || std::is_same_v<T, StyledItem>) {
            if (auto* r = std::get_if<ProductReply::Cache>(&reply.value)) {
              bool offset = false;
              // StyledItem has no offset member, so the read must be compiled for CachedItem
              // alone.
              if constexpr (std::is_same_v<T, CachedItem>) offset = a.offset;
              cache_done(std::move(r->reply), std::move(a.item), std::is_same_v<T, StyledItem>, offset, router);
              return;
            }
          } else if constexpr (std::is_same_v<T, MappedItem>) {
            if (auto* r = std::get_if<ProductReply::Mapping>(&reply.value)) {
              mapping_next(std::move(r->value), a.mode, a.item_id, router);
              return;
            }
          } else if constexpr (std::is_same_v<T, Taken>) {
            // Replies of the steps whose execute moved the phase's data out.
            if (auto* r = std::get_if<ProductReply::AnnotationMesh>(&reply.value)) {
              if (!r->mesh) {
                fill_refused(std::move(r->mesh.error()), router);
              } else {
                mesh_done(std::move(r->mesh), r->item_id);
              }
              return;
            }
            if (auto* r = std::get_if<ProductReply::Merged>(&reply.value)) {
              // When the merge says not to go on, the remaining items and representations are
              // skipped and what has been gathered is finished.
              if (r->go_on) {
                advance();
              } else {
                s.action = FinishAccumulator{};
              }
              return;
            }
            if (auto* r = std::get_if<ProductReply::PreparedOutput>(&reply.value)) {
              // The prepared output becomes the body, where PlaceOutput expects to find it once
              // the placement is known.
              s.body = std::move(*r->prepared);
              s.action = ResolvePlacement{};
              return;
            }
            if (auto* r = std::get_if<ProductReply::Output>(&reply.value)) {
              finish(std::move(r->output));
              return;
            }
          } else if constexpr (std::is_same_v<T, ResolvePlacement>) {
            if (auto* r = std::get_if<ProductReply::Placement>(&reply.value)) {
              s.action = PlaceOutput{*r->placement};
              return;
            }
          }
          // Reached when the reply kind does not match the phase, since each matching branch
          // returns before this point.
          fail(product_protocol("reply"));
        },
        action);
  }

  // The error a reply carries, if any (child replies carry theirs to the child).
  static std::optional<Error> carried_error(ProductReply& reply) {
    // Errors in Rings and AnnotationMesh replies are left alone here, because accept must send
    // them through fill_refused to have the fill area recorded as unsupported.
    return std::visit(
        [](auto& r) -> std::optional<Error> {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, ProductReply::Admitted> || std::is_same_v<T, ProductReply::ItemList>) {
            if (!r.items) return std::move(r.items.error());
          } else if constexpr (std::is_same_v<T, ProductReply::ItemFrame>) {
            if (!r.offset) return std::move(r.offset.error());
          } else if constexpr (std::is_same_v<T, ProductReply::TexturedFace>) {
            if (!r.face) return std::move(r.face.error());
          } else if constexpr (std::is_same_v<T, ProductReply::PreparedOutput>) {
            if (!r.prepared) return std::move(r.prepared.error());
          } else if constexpr (std::is_same_v<T, ProductReply::Placement>) {
            if (!r.placement) return std::move(r.placement.error());
          } else if constexpr (std::is_same_v<T, ProductReply::Output>) {
            if (!r.output) return std::move(r.output.error());
          }
          return std::nullopt;
        },
        reply.value);
  }
};

}  // namespace

// Sets the accumulator and first phase from the link mode. The two belong together: later steps
// look for Merged at top level and for SubMeshCollection otherwise.
ProductControl::ProductControl(core::DecodedEntity product, std::uint8_t opening_flags,
                               const texture::TextureIndex* link_map, std::uint8_t link_mode)
    : state_(new ProductState{}) {
  ProductState& s = *state_;
  // Read before the product is moved into the state on the next line.
  const bool alignment = product.ifc_type.kind() == Kind::IfcAlignment;
  s.product = std::move(product);
  s.opening_flags = opening_flags;
  s.link_map = link_map;
  s.link_mode = link_mode;
  if (link_mode == kLinkTopLevel) {
    s.body = Merged{};
    // The alignment shortcut exists at top level; in the other link modes an IfcAlignment is
    // admitted by its items like any other product.
    s.action = alignment ? Action{AlignmentMesh{}} : Action{AdmitItems{}};
  } else {
    s.body = SubMeshCollection{};
    s.action = AdmitItems{};
  }
}

ProductControl::ProductControl(ProductControl&&) noexcept = default;
ProductControl& ProductControl::operator=(ProductControl&&) noexcept = default;
ProductControl::~ProductControl() = default;

// Tells what the next step needs without running it. While a child is at work its own stage is
// passed on, so callers see the child's need, not the product's.
StageAnswer ProductControl::stage() const {
  const ProductState& s = *state_;
  return std::visit(
      [&s](const auto& a) -> StageAnswer {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, AlignmentMesh>) {
          // A group of its own, apart from the phases below and from the default at the end.
          return stage_kind(1);
        } else if constexpr (std::is_same_v<T, AnnotationRings> || std::is_same_v<T, MergeMeshes> ||
                             std::is_same_v<T, FinishAccumulator> || std::is_same_v<T, PlaceOutput>) {
          // These four phases work on data already gathered: their branches in Steps::execute do
          // not use the decoder.
          return stage_kind(2);
        } else if constexpr (std::is_same_v<T, CachedItem> || std::is_same_v<T, StyledItem>) {
          const auto* cache = std::get_if<CacheControl>(&s.child);
          if (cache == nullptr) return stage_error(ProgramError::Outstanding);
          return cache->stage();
        } else if constexpr (std::is_same_v<T, MappedItem>) {
          const auto* holder = std::get_if<std::unique_ptr<MappingControl>>(&s.child);
          if (holder == nullptr || !*holder) return stage_error(ProgramError::Outstanding);
          return (*holder)->stage();
        } else if constexpr (std::is_same_v<T, Finished>) {
          return stage_finished();
        } else if constexpr (std::is_same_v<T, Taken>) {
          // The data has been moved out by execute, so nothing can run until its reply is
          // accepted.
          return stage_error(ProgramError::Outstanding);
        } else {
          return stage_kind(0);
        }
      },
      s.action);
}

std::expected<ProductReply, ProgramError> ProductControl::execute(GeometryRouter& router,
                                                                  core::EntityDecoder& decoder) {
  // False selects the protocol behaviour: checks before each step, and item lists copied instead
  // of moved.
  return Steps{*state_}.execute(router, decoder, false);
}

void ProductControl::accept(ProductReply reply, GeometryRouter& router) {
  Steps{*state_}.accept(std::move(reply), router);
}

// Drives the same execute and accept steps in a loop until the product is finished. An empty
// answer means that the loop got there, not that the product succeeded; a geometry error is found
// through take_result.
RunAnswer ProductControl::run(GeometryRouter& router, core::EntityDecoder& decoder) {
  ProductState& s = *state_;
  Steps steps{s};
  for (;;) {
    if (std::holds_alternative<Finished>(s.action)) {
      if (s.items) {
        auto& finished_state = std::get<Finished>(s.action);
        // A stop or a change of owner replaces the result, even a successful one, so output is not
        // handed on after the limit was hit or from a mismatched router or decoder.
        if (auto stop = resource::check_current()) {
          finished_state.result = Result<ProductOutput>(std::unexpected(Error(std::move(*stop))));
        } else if (link::decoder_owner(decoder).id != s.items->decoder_owner.id ||
                   link::router_owner(router).id != s.items->router_owner.id) {
          finished_state.result = Result<ProductOutput>(std::unexpected(protocol_error(ProgramError::WrongOwner)));
        }
      }
      return {};
    }
    // Refuses to start while a reply from an earlier protocol execute is still owed, because the
    // data of that step is no longer in the state.
    if (std::holds_alternative<Taken>(s.action)) return std::unexpected(ProgramError::Outstanding);
    const StageAnswer answer = stage();
    // A program error leaves the loop without finishing the product, so take_result has nothing to
    // give in that case.
    if (!answer) return std::unexpected(answer.error());
    auto reply = steps.execute(router, decoder, true);
    if (!reply) return std::unexpected(reply.error());
    steps.accept(std::move(*reply), router);
  }
}

bool ProductControl::finished() const noexcept { return std::holds_alternative<Finished>(state_->action); }

// Hands the result out once. Later calls return nullopt, as they do before the finish, while
// finished() stays true because the phase is kept and just its content is cleared.
std::optional<Result<ProductOutput>> ProductControl::take_result() {
  auto* finished_state = std::get_if<Finished>(&state_->action);
  if (finished_state == nullptr || !finished_state->result) return std::nullopt;
  auto result = std::move(*finished_state->result);
  finished_state->result.reset();
  return result;
}

const core::DecodedEntity& ProductControl::product() const noexcept { return state_->product; }

}  // namespace korvo::geometry::program
