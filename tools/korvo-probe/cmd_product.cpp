// korvo-probe product FILE '#ID'|--all [--entry parts|voids|styled|textured|map:#ID] [--stepwise]
//   [--stack-kib N]
//
// Meshes one product (or every product of the file) the way a processing run does: a router set
// up with the file's length unit, the relative-to-centre offset detected for the file (printed as
// "rtc"; zero when the file needs none), tessellation level 2 and the run's shared caches, the
// file's void and material-layer indexes, and the entry's geometry program run inside the product
// scope, directly or step by step, on a thread with the given stack. Prints per product the number
// of meshes, vertices and triangles, whether every mesh is closed, the total volume (null unless
// all are closed), the boolean failures of the product's report, the unsupported items by type, and
// what the program did (entry, path, requests, output kind, sub-mesh ids, budget refusals, the layer
// outcome); or the error text. The entries that cut openings (voids, styled) take closure, strict
// closure, volume and orientation over all the product's meshes together and list each opening's
// outcome ("openings": id, outcome, rung, reason).
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "csg_figures.hpp"
#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/program/layers.hpp"
#include "korvo/geometry/program/program.hpp"
#include "korvo/geometry/relationship_indexes.hpp"
#include "korvo/geometry/router/router.hpp"
#include "mapped_file.hpp"
#include "probe.hpp"

namespace probe {

namespace {

namespace geo = korvo::geometry;
namespace prog = korvo::geometry::program;
using korvo::core::DecodedEntity;
using korvo::core::EntityDecoder;

// The whole text must be one number that fits 32 bits: "#12" and "12" give 12, while "#", "12a",
// "-1" and "4294967296" give nothing. from_chars stops at the first character it cannot read, so
// the end pointer is compared too.
std::optional<std::uint32_t> parse_id(std::string_view text) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  std::uint32_t id = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), id);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
  return id;
}

struct Options {
  std::optional<std::uint32_t> id;  // none: every product
  std::string entry = "parts";
  // Set whenever entry is "map", because the argument loop sets both together; product_line relies
  // on that when it dereferences it.
  std::optional<std::uint32_t> map_id;
  bool stepwise = false;
  std::size_t stack_kib = 0;  // 0: the calling thread
};

// The relationship records the indexes are built from, and the products of the file.
struct Scan {
  std::vector<geo::RelationSpan> voids;
  std::vector<geo::RelationSpan> aggregates;
  std::vector<geo::RelationSpan> materials;
  std::vector<std::uint32_t> products;
};

// Collects in one pass everything the indexes need, so the file is not scanned once per index.
// With want_products false, as for a single '#ID', the type lookup per record is skipped and
// products stays empty.
Scan scan_file(std::string_view bytes, EntityDecoder& decoder, bool want_products) {
  Scan scan;
  korvo::core::EntityScanner scanner(bytes);
  while (auto record = scanner.next_entity()) {
    const std::string_view k = record->keyword;
    const geo::RelationSpan span{record->start, record->id, record->end};
    if (k == "IFCRELVOIDSELEMENT") {
      scan.voids.push_back(span);
    } else if (k == "IFCRELAGGREGATES") {
      scan.aggregates.push_back(span);
    } else if (k == "IFCRELASSOCIATESMATERIAL") {
      scan.materials.push_back(span);
    } else if (want_products && !k.empty()) {
      const auto type = korvo::core::IfcType::from_str(k);
      if (type.is_subtype_of(korvo::core::IfcType::IfcProduct) &&
          !type.is_subtype_of(korvo::core::IfcType::IfcOpeningElement)) {
        scan.products.push_back(record->id);
      }
    }
  }
  (void)decoder;
  return scan;
}

// Runs the work on a thread with a stack of the given size (the calling thread for 0).
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  // A false result means the work never started, so callers must not use what it would have
  // written. With 0 no thread is made and the result is true.
  if (stack_bytes == 0) {
    work();
    return true;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // Fails for sizes below the system's minimum stack, so a tiny --stack-kib ends here with false.
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    pthread_attr_destroy(&attr);
    return false;
  }
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attr);
  if (made != 0) return false;
  // Joining before the return is what allows `work` and all it captures by reference to live on
  // the caller's stack.
  pthread_join(thread, nullptr);
  return true;
}

// `requests` counts the steps of the stepwise path only and stays 0 when the program runs
// directly.
struct Run {
  geo::Result<prog::Output> output;
  std::uint64_t requests = 0;
};

// Runs a program directly or step by step, counting requests.
Run run_program(prog::GeometryProgram program, geo::GeometryRouter& router, EntityDecoder& decoder, bool stepwise) {
  Run run{std::unexpected(geo::Error::geometry("not run")), 0};
  if (!stepwise) {
    if (auto ran = program.run(router, decoder); !ran) {
      run.output = std::unexpected(std::move(ran.error()));
      return run;
    }
  } else {
    // One round is request, execute, accept. The loop ends when request succeeds with nothing left
    // to ask for; an error in one of the three ends the run with that error converted by
    // protocol_error. A request is counted before it is executed, so a failing one is included.
    for (;;) {
      auto next = program.request();
      if (!next) {
        run.output = std::unexpected(prog::protocol_error(next.error()));
        return run;
      }
      if (!*next) break;
      ++run.requests;
      auto reply = program.execute(**next, router, decoder);
      if (!reply) {
        run.output = std::unexpected(prog::protocol_error(reply.error()));
        return run;
      }
      if (auto rejected = program.accept(std::move(*reply), router)) {
        run.output = std::unexpected(prog::protocol_error(rejected->error));
        return run;
      }
    }
  }
  run.output = std::move(program).finish_output();
  return run;
}

struct Shared {
  // set_up hands these same caches to the router of each product and of each aggregate part, so
  // under --all they stay in use from one product to the next.
  std::shared_ptr<geo::router::ItemDedupCacheState> dedup = geo::GeometryRouter::new_dedup_cache();
  std::shared_ptr<geo::router::BrepSignatureCache> signatures = geo::GeometryRouter::new_brep_signature_cache();
  std::shared_ptr<geo::router::MappedItemCache> mapped = geo::GeometryRouter::new_mapped_item_cache();
  std::shared_ptr<const geo::material_layer_index::MaterialLayerIndex> layers;
  geo::VoidIndex voids;
  geo::AggregateMap aggregates;
  geo::Vec3d rtc{0.0, 0.0, 0.0};
};

// Judges each mesh alone and adds up the figures. The volumes are signed, so an inside-out mesh of
// volume -2 next to one of volume 3 gives 1. Empty meshes are passed over and do not count.
nlohmann::json mesh_figures(const std::vector<const geo::Mesh*>& meshes) {
  std::size_t count = 0, vertices = 0, triangles = 0;
  bool closed = true;
  double volume = 0.0;
  for (const geo::Mesh* mesh : meshes) {
    if (mesh->positions.empty()) continue;
    ++count;
    vertices += mesh->vertex_count();
    triangles += mesh->triangle_count();
    closed = closed && geo::mesh_check::ClosureVerdict::for_mesh(*mesh).closed();
    volume += geo::mesh_check::signed_volume(*mesh);
  }
  // Without a counted mesh `closed` still has its start value true, so count > 0 is needed to
  // report false. An open surface encloses no volume, hence null.
  return {{"meshes", count},
          {"vertices", vertices},
          {"triangles", triangles},
          {"closed", count > 0 && closed},
          {"volume", count > 0 && closed ? nlohmann::json(volume) : nlohmann::json(nullptr)}};
}

// For a cut product: closure, strict closure, volume and orientation taken over all its meshes
// together (the layers of a sliced wall are open along their shared planes, their union closed).
nlohmann::json cut_figures(const std::vector<const geo::Mesh*>& meshes) {
  geo::Mesh all;
  for (const geo::Mesh* mesh : meshes)
    if (!mesh->positions.empty()) all.merge(*mesh);
  if (all.positions.empty()) return {{"closed", false}, {"strictClosed", false}, {"volume", nullptr}, {"outward", false}};
  const bool closed = geo::mesh_check::ClosureVerdict::for_mesh(all).closed();
  const double volume = geo::mesh_check::signed_volume(all);
  // `outward` needs both conditions: the sign of the volume tells the orientation only of a closed
  // surface.
  return {{"closed", closed},
          {"strictClosed", geo::exact_topology::strict_closed_mesh(all)},
          {"volume", closed ? nlohmann::json(volume) : nlohmann::json(nullptr)},
          {"outward", closed && volume > 0.0}};
}

// The parts of an aggregate product, depth first, each once (cycles end at visited elements).
std::vector<std::uint32_t> aggregate_parts(std::uint32_t product, const geo::AggregateMap& aggregates) {
  // The product itself counts as visited from the start, so it does not appear among its own
  // parts, even in a cycle. With 1 -> {2, 3}, 2 -> {5} and 3 -> {4} the result is 2, 3, 4, 5: the
  // parts of one whole are listed together, then the last of them is opened first.
  std::vector<std::uint32_t> parts, stack{product};
  std::vector<std::uint32_t> visited{product};
  while (!stack.empty()) {
    const std::uint32_t whole = stack.back();
    stack.pop_back();
    const auto it = aggregates.find(whole);
    if (it == aggregates.end()) continue;
    for (const std::uint32_t part : it->second) {
      if (std::find(visited.begin(), visited.end(), part) != visited.end()) continue;
      visited.push_back(part);
      parts.push_back(part);
      stack.push_back(part);
    }
  }
  return parts;
}

// Folds a router's outcomes into `by_id`: an opening several hosts saw (the parts of an aggregate)
// is refused when any refused it, else cut when any cut it. With `only`, openings outside it are
// left out.
void fold_outcomes(geo::GeometryRouter& router, std::map<std::uint32_t, geo::router::diagnostics::OpeningOutcome>& by_id,
                   const std::vector<std::uint32_t>* only) {
  namespace rd = geo::router::diagnostics;
  for (auto& [host, record] : router.take_host_opening_diagnostics()) {
    for (rd::OpeningOutcome& o : record.outcomes) {
      // The binary search needs `only` in ascending order; product_line sorts the list before
      // passing it down.
      if (only && !std::binary_search(only->begin(), only->end(), o.opening)) continue;
      // The first outcome for an opening goes in as it is. A later one replaces it whole, rung and
      // reason included, only if its kind outranks the stored one. Equal kinds therefore keep the
      // first, and by_id can be fed from several routers in turn.
      auto [it, fresh] = by_id.try_emplace(o.opening, o);
      if (!fresh && rd::outcome_outranks(o.kind, it->second.kind)) it->second = o;
    }
  }
}

nlohmann::json opening_outcomes(const std::map<std::uint32_t, geo::router::diagnostics::OpeningOutcome>& by_id) {
  namespace rd = geo::router::diagnostics;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, o] : by_id) {
    list.push_back({{"id", id},
                    {"outcome", std::string(rd::to_string(o.kind))},
                    {"rung", o.rung.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.rung)},
                    {"reason", o.reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.reason)}});
  }
  return list;
}

// The product's router and those of its aggregate parts all pass through here, so their outcomes
// arise under the same settings and can be merged. A setting given to only one of them would break
// that.
void set_up(geo::GeometryRouter& router, const Shared& shared, EntityDecoder& decoder) {
  router.set_unit_scale(decoder.length_unit_scale());
  router.set_rtc_offset(shared.rtc);
  router.set_tessellation_quality(2);
  router.write_local_frame_mode(geo::GeometryRouter::kLocalFrameUnset);
  router.set_skip_small_cuts(false);
  router.set_instancing_batch_local(false);
  router.enable_content_dedup_shared(shared.dedup);
  router.enable_shared_brep_signature_cache(shared.signatures);
  router.enable_shared_mapped_item_cache(shared.mapped);
  if (shared.layers) router.set_material_layer_index(shared.layers);
}

// The outcomes of the product's own openings as the parts of an aggregate cut them (the openings
// of an aggregate reach its parts through the void index), each part on a router of its own. The
// ids of the parts that were cut.
nlohmann::json cut_aggregate_parts(std::uint32_t product, const std::vector<std::uint32_t>& openings,
                                   const Options& options, const Shared& shared, EntityDecoder& decoder,
                                   std::map<std::uint32_t, geo::router::diagnostics::OpeningOutcome>& by_id) {
  nlohmann::json ids = nlohmann::json::array();
  // Without openings of its own the product has nothing to look for in its parts, so none of them
  // is meshed.
  if (openings.empty()) return ids;
  for (const std::uint32_t id : aggregate_parts(product, shared.aggregates)) {
    auto part = decoder.decode_by_id(id);
    if (!part) continue;
    geo::GeometryRouter router;
    set_up(router, shared, decoder);
    bool ran = false;
    // Follows the product's entry, so that the parts of a styled product are cut through the
    // sub-mesh path as well. The meshes are dropped; only the outcomes recorded in the router are
    // read afterwards.
    const std::function<void()> work = [&] {
      ran = router.with_product_csg_scope([&] {
        router.settle_opaque_csg_failures();
        if (options.entry == "styled") return router.process_element_with_submeshes_and_voids(*part, decoder, shared.voids).has_value();
        return router.process_element_with_voids_parts(*part, decoder, shared.voids).has_value();
      });
    };
    if (!run_with_stack(options.stack_kib * 1024, work)) continue;
    (void)ran;
    // A part may also have openings of its own; the filter keeps the list to those of the product.
    fold_outcomes(router, by_id, &openings);
    ids.push_back(id);
  }
  return ids;
}

nlohmann::json product_line(std::uint32_t id, const Options& options, Shared& shared, EntityDecoder& decoder) {
  nlohmann::json out{{"id", id}};
  auto product = decoder.decode_by_id(id);
  if (!product) {
    out["error"] = geo::Error(product.error()).message();
    return out;
  }
  out["type"] = std::string(product->ifc_type.name());

  // With a router per product, the reports taken from it further down (refusals, layer outcomes,
  // unsupported items) concern this product alone.
  geo::GeometryRouter router;
  set_up(router, shared, decoder);
  out["rtc"] = {shared.rtc[0], shared.rtc[1], shared.rtc[2]};

  const auto found = shared.voids.find(id);
  std::vector<std::uint32_t> openings = found == shared.voids.end() ? std::vector<std::uint32_t>{} : found->second;

  // Which program to build is known only at run time, so this starts empty. One branch below fills
  // it and the work moves it out, after which it may not be used.
  std::optional<prog::GeometryProgram> program;
  if (options.entry == "parts") {
    program.emplace(prog::ProductControl(*product, prog::ProductControl::kNoOpenings, nullptr,
                                         prog::ProductControl::kLinkTopLevel));
  } else if (options.entry == "voids") {
    const std::uint8_t flags = openings.empty() ? prog::ProductControl::kNoOpenings : prog::ProductControl::kWithOpenings;
    program.emplace(prog::VoidControl(prog::ProductControl(*product, flags, nullptr, prog::ProductControl::kLinkTopLevel),
                                      openings));
  } else if (options.entry == "styled") {
    program.emplace(prog::StyledControl::with_openings(*product, openings));
  } else if (options.entry == "textured") {
    program.emplace(prog::StyledControl::textured(*product, nullptr));
  } else {
    auto map = decoder.decode_by_id(*options.map_id);
    if (!map) {
      out["error"] = geo::Error(map.error()).message();
      return out;
    }
    program.emplace(prog::GeometryProgram::type_map_for_product(*map, nullptr, *product));
  }
  out["entry"] = options.entry;
  out["path"] = options.stepwise ? "stepwise" : "direct";

  // Filled inside the product scope but read near the end of the function, so it lives out here.
  // It stays empty if the router gives no report.
  std::optional<geo::router::diagnostics::CsgFailureMap> failures;
  (void)geo::csg::census::take_records();
  Run run{std::unexpected(geo::Error::geometry("not run")), 0};
  // The results leave through captured references, which works because run_with_stack waits for
  // the thread. Inside the scope the order is settle, run the program, then take the report, and
  // the report is taken even when the program failed.
  const std::function<void()> work = [&] {
    run = router.with_product_csg_scope([&] {
      router.settle_opaque_csg_failures();
      Run r = run_program(std::move(*program), router, decoder, options.stepwise);
      if (auto report = router.finish_product_csg_failures()) failures = std::move(*report);
      return r;
    });
  };
  if (!run_with_stack(options.stack_kib * 1024, work)) {
    out["error"] = "no thread with that stack";
    return out;
  }
  out["requests"] = run.requests;
  nlohmann::json refusals = router.take_budget_refusal_report().total;
  out["budgetRefusals"] = std::move(refusals);
  const auto outcomes = prog::take_layer_outcomes(router);
  out["layerOutcome"] = outcomes.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(outcomes.back().second));
  // Checked only after the requests, refusals and layer outcome are stored, so the line of a
  // failed program still tells how far it came. Mesh figures, openings and failures are missing
  // from it.
  if (!run.output) {
    out["error"] = run.output.error().message();
    return out;
  }

  // These pointers lead into run.output, so it may not be moved or changed until the last figure
  // is taken.
  std::vector<const geo::Mesh*> meshes;
  nlohmann::json ids = nlohmann::json::array();
  std::string kind;
  // Reduces the different output shapes to one flat list of meshes, so the figures below need no
  // cases. Ids are gathered only from sub-meshes, in the same order as their meshes.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, geo::Mesh>) {
          kind = "mesh";
          meshes.push_back(&v);
        } else if constexpr (std::is_same_v<T, prog::ProductOutput>) {
          if (const auto* parts = std::get_if<prog::ProductOutput::Parts>(&v.value)) {
            kind = "parts";
            for (const auto& m : parts->meshes) meshes.push_back(&m);
          } else {
            kind = "subMeshes";
            for (const auto& s : std::get<prog::ProductOutput::SubMeshes>(v.value).sub_meshes) {
              meshes.push_back(&s.mesh);
              ids.push_back(s.item_id);
            }
          }
        } else if constexpr (std::is_same_v<T, prog::MappingOutput>) {
          if (const auto* parts = std::get_if<prog::MappingOutput::Parts>(&v.value)) {
            kind = "parts";
            for (const auto& m : parts->meshes) meshes.push_back(&m);
          } else if (const auto* subs = std::get_if<prog::MappingOutput::SubMeshes>(&v.value)) {
            kind = "subMeshes";
            for (const auto& s : subs->sub_meshes) {
              meshes.push_back(&s.mesh);
              ids.push_back(s.item_id);
            }
          } else {
            kind = "typeParts";
            for (const auto& p : std::get<prog::MappingOutput::TypeParts>(v.value).parts) meshes.push_back(&p.mesh);
          }
        } else {
          kind = "subMeshes";
          for (const auto& s : v.sub_meshes) {
            meshes.push_back(&s.mesh);
            ids.push_back(s.item_id);
          }
        }
      },
      run.output->value);
  out.update(mesh_figures(meshes));
  {
    // All meshes are merged here for every entry, whereas `closed` from mesh_figures judges them
    // one by one. Two halves that meet along a shared rim can thus be closed together although
    // each is open.
    geo::Mesh all;
    for (const geo::Mesh* m : meshes) all.merge(*m);
    out["strictClosed"] = geo::exact_topology::strict_closed_mesh(all);
    out["grid"] = grid_json(all);
  }
  // Read before any aggregate part is cut, so those cuts cannot enter the figures.
  out["census"] = census_json(geo::csg::census::counts());
  if (options.entry == "voids" || options.entry == "styled") {
    out.update(cut_figures(meshes));
    std::map<std::uint32_t, geo::router::diagnostics::OpeningOutcome> by_id;
    // The product's own router is folded in first and without a filter. The parts then merge into
    // the same map, where they can add an opening or replace an outcome by a higher-ranking one.
    fold_outcomes(router, by_id, nullptr);
    std::vector<std::uint32_t> own = openings;
    std::sort(own.begin(), own.end());
    out["aggregateParts"] = cut_aggregate_parts(id, own, options, shared, decoder, by_id);
    out["openings"] = opening_outcomes(by_id);
  }
  out["output"] = kind;
  if (kind == "subMeshes") out["subMeshIds"] = std::move(ids);
  // Failures are added up by label over all keys of the report. operator[] creates a missing entry
  // as null, which the null test turns into 1, so three failures with one label go null, 1, 2, 3.
  nlohmann::json by_label = nlohmann::json::object();
  if (failures) {
    for (const auto& [key, list] : *failures) {
      for (const auto& failure : list) {
        auto& count = by_label[std::string(failure.reason.label())];
        count = count.is_null() ? 1 : count.get<int>() + 1;
      }
    }
  }
  out["failures"] = std::move(by_label);
  nlohmann::json unsupported = nlohmann::json::object();
  for (const auto& [name, count] : router.take_unsupported_items()) unsupported[name] = count;
  out["unsupported"] = std::move(unsupported);
  return out;
}

int usage() {
  std::fputs(
      "usage: korvo-probe product FILE '#ID'|--all [--entry parts|voids|styled|textured|map:#ID] [--stepwise] "
      "[--stack-kib N]\n",
      stderr);
  return 2;
}

}  // namespace

int cmd_product(std::span<const std::string_view> args) {
  if (args.size() < 2) return usage();
  Options options;
  if (args[1] != "--all") {
    options.id = parse_id(args[1]);
    if (!options.id) {
      std::fprintf(stderr, "korvo-probe product: not an entity id: %.*s\n", int(args[1].size()), args[1].data());
      return 2;
    }
  }
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--stepwise") {
      options.stepwise = true;
    } else if (a == "--entry" && i + 1 < args.size()) {
      const std::string_view e = args[++i];
      if (e.starts_with("map:")) {
        options.map_id = parse_id(e.substr(4));
        if (!options.map_id) return usage();
        options.entry = "map";
      } else if (e == "parts" || e == "voids" || e == "styled" || e == "textured") {
        options.entry = std::string(e);
      } else {
        return usage();
      }
    } else if (a == "--stack-kib" && i + 1 < args.size()) {
      const std::string_view n = args[++i];
      const auto parsed = std::from_chars(n.data(), n.data() + n.size(), options.stack_kib);
      // The limit is 1u << 22 = 4194304 KiB, or 4 GiB, and is itself still accepted. It also keeps
      // the later multiplication by 1024 far from overflowing a 64-bit size.
      if (parsed.ec != std::errc() || parsed.ptr != n.data() + n.size() || options.stack_kib > (1u << 22)) {
        return usage();
      }
    } else {
      return usage();
    }
  }
  const auto file = open_input("product", args[0]);
  if (!file) return 1;

  EntityDecoder decoder(file->bytes());
  Shared shared;
  const Scan scan = scan_file(file->bytes(), decoder, !options.id.has_value());
  shared.voids = geo::void_rels::resolve_void_index(scan.voids, scan.aggregates, decoder);
  shared.aggregates = geo::void_rels::fold_aggregate_rels(scan.aggregates, decoder);
  {
    // A short-lived router with only the unit scale set does the detection; set_up later passes
    // the offset to the working routers.
    geo::GeometryRouter unit_router;
    unit_router.set_unit_scale(decoder.length_unit_scale());
    const auto detected = unit_router.detect_rtc_offset_for_file(file->bytes(), decoder);
    // The offset is kept only if it is flagged and some component exceeds 1e-9 in size: (0, 0,
    // 1e-12) leaves rtc at zero, while (500000, 0, 0) is taken over whole.
    if (detected && detected->first &&
        std::any_of(detected->second.begin(), detected->second.end(), [](double v) { return std::abs(v) > 1e-9; })) {
      shared.rtc = detected->second;
    }
  }
  if (!scan.materials.empty()) {
    shared.layers = std::make_shared<const geo::material_layer_index::MaterialLayerIndex>(
        geo::material_layer_index::MaterialLayerIndex::from_spans(scan.materials, decoder));
  }
  // For a single product the exit status tells of an error. Under --all errors stand only in the
  // products' lines, and the status is 0.
  if (options.id) {
    const nlohmann::json line = product_line(*options.id, options, shared, decoder);
    std::puts(line.dump().c_str());
    return line.contains("error") ? 1 : 0;
  }
  for (const std::uint32_t id : scan.products) {
    std::puts(product_line(id, options, shared, decoder).dump().c_str());
  }
  return 0;
}

}  // namespace probe
