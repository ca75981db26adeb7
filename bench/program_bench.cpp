// The per-product geometry program, figures printed:
//   1. 10^5 extruded walls through process_element_parts, run directly and step by step, against
//      their items meshed alone (the direct run should cost at most 10% more than the items);
//   2. one mapped source placed by 10^5 products with the run's shared mapped-item cache: the time
//      per product after the first stays flat;
//   3. boolean chains of 2,000 to 20,000 nodes, of half-spaces and of polygonal bounded half-spaces:
//      the time per node stays flat.
// Usage: bench_program [products]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/item_mesh.hpp"
#include "korvo/geometry/program/boolean_machine.hpp"
#include "korvo/geometry/program/program.hpp"
#include "korvo/geometry/router/router.hpp"
#include "processors/boolean/boolean.hpp"

namespace {

namespace geo = korvo::geometry;
namespace prog = korvo::geometry::program;
using Clock = std::chrono::steady_clock;

// Every generated model starts with these records, so generators must keep off ids 1 to 10, 12, 13
// and 20 to 24; #11 is free and bench_mapped takes it. Plane #8 lies at z = 0.5 and cuts the unit
// block #5 half-way up; half-spaces #9 and #24 share it, and #24 is also bounded by the triangle
// #23.
const char* kHead =
    "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
    "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCDIRECTION((0.,0.,1.));\n#3=IFCDIRECTION((1.,0.,0.));\n"
    "#4=IFCAXIS2PLACEMENT3D(#1,#2,#3);\n#5=IFCBLOCK(#4,1.,1.,1.);\n#6=IFCCARTESIANPOINT((0.,0.,0.5));\n"
    "#7=IFCAXIS2PLACEMENT3D(#6,#2,#3);\n#8=IFCPLANE(#7);\n#9=IFCHALFSPACESOLID(#8,.F.);\n"
    "#10=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,4.,0.3);\n#12=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#1,$,$);\n"
    "#13=IFCLOCALPLACEMENT($,#4);\n"
    "#20=IFCCARTESIANPOINT((0.,0.));\n#21=IFCCARTESIANPOINT((0.5,0.));\n#22=IFCCARTESIANPOINT((0.5,0.5));\n"
    "#23=IFCPOLYLINE((#20,#21,#22,#20));\n#24=IFCPOLYGONALBOUNDEDHALFSPACE(#8,.F.,#4,#23);\n";
const char* kTail = "ENDSEC;\nEND-ISO-10303-21;\n";

// Called for each product, so the cost of a new router is part of the time per product. What
// carries over from one product to the next is held in the two caches, which the caller creates
// and keeps for a whole pass.
geo::GeometryRouter make_router(const std::shared_ptr<geo::router::ItemDedupCacheState>& dedup,
                                const std::shared_ptr<geo::router::MappedItemCache>& mapped) {
  geo::GeometryRouter router;
  router.set_unit_scale(1.0);
  router.set_rtc_offset({0.0, 0.0, 0.0});
  router.set_tessellation_quality(2);
  router.enable_content_dedup_shared(dedup);
  router.enable_shared_mapped_item_cache(mapped);
  return router;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Product k: an extrusion of depth 3 + k/10^6 (distinct items), its representation, shape and wall.
std::string walls(std::size_t n) {
  std::string text = kHead;
  for (std::size_t k = 0; k < n; ++k) {
    // Four consecutive ids per product: k = 2 gives extrusion #1008, representation #1009, shape
    // #1010 and wall #1011. The benchmark loops find a wall as 1000 + 4k + 3, so both places must
    // change together.
    const std::size_t id = 1000 + 4 * k;
    // Six decimals are needed to keep the depths apart: k = 1 writes 3.000001 and k = 2 writes
    // 3.000002. With fewer, neighbours would have equal content and the dedup cache could spare
    // the work being timed.
    text += fmt::format("#{}=IFCEXTRUDEDAREASOLID(#10,$,#2,{:.6f});\n", id, 3.0 + static_cast<double>(k) * 1e-6);
    text += fmt::format("#{}=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#{}));\n", id + 1, id);
    text += fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));\n", id + 2, id + 1);
    text += fmt::format("#{}=IFCWALL('0uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#13,#{},$,$);\n", id + 3, id + 2);
  }
  return text + kTail;
}

// Three timed passes over one text: items alone, products run directly, products stepwise. The
// items pass must come first, because its time is the divisor of the ratio the other two print.
void bench_walls(std::size_t n) {
  const std::string text = walls(n);
  double items = 0.0;
  {
    korvo::core::EntityDecoder decoder(text);
    // Walls are decoded before the clock starts, which leaves the decoder's first-use work out of
    // the figure. The product passes do the same, so the times stay comparable.
    for (std::size_t k = 0; k < n; ++k) (void)decoder.decode_by_id(static_cast<std::uint32_t>(1000 + 4 * k + 3));
    const auto start = Clock::now();
    std::size_t triangles = 0;
    for (std::size_t k = 0; k < n; ++k) {
      auto item = decoder.decode_by_id(static_cast<std::uint32_t>(1000 + 4 * k));
      auto mesh = geo::mesh_representation_item(*item, decoder, geo::TessellationQuality());
      // An item that fails adds no triangles, so a total lower than that of the product passes
      // shows that the work was not the same.
      if (mesh) triangles += mesh->triangle_count();
    }
    items = seconds_since(start);
    std::printf("items alone:       %8.3f s  %6.2f us/item      (%zu triangles)\n", items, items * 1e6 / double(n),
                triangles);
  }
  for (int stepwise = 0; stepwise < 2; ++stepwise) {
    korvo::core::EntityDecoder decoder(text);
    for (std::size_t k = 0; k < n; ++k) (void)decoder.decode_by_id(static_cast<std::uint32_t>(1000 + 4 * k + 3));
    // New caches for each pass: with shared ones the stepwise pass would find the items the direct
    // pass had already meshed.
    auto dedup = geo::GeometryRouter::new_dedup_cache();
    auto mapped = geo::GeometryRouter::new_mapped_item_cache();
    const auto start = Clock::now();
    std::size_t triangles = 0;
    for (std::size_t k = 0; k < n; ++k) {
      geo::GeometryRouter router = make_router(dedup, mapped);
      auto product = decoder.decode_by_id(static_cast<std::uint32_t>(1000 + 4 * k + 3));
      prog::GeometryProgram program(prog::ProductControl(*product, 0, nullptr, prog::ProductControl::kLinkTopLevel));
      if (stepwise) {
        // The protocol spelled out: request names the next piece of work, execute does it with the
        // router and decoder, accept feeds the reply back. The loop ends on a failure, when
        // nothing more is requested, or when accept returns something that tests true.
        for (;;) {
          auto next = program.request();
          // The outer test must come first: next has to hold a result before its inner value can
          // be looked at for an empty request.
          if (!next || !*next) break;
          auto reply = program.execute(**next, router, decoder);
          if (!reply) break;
          if (program.accept(std::move(*reply), router)) break;
        }
      } else {
        (void)program.run(router, decoder);
      }
      // Reached however the run above ended; the program is given up here, and a failed product
      // adds no triangles.
      auto parts = std::move(program).finish_parts();
      if (parts) {
        for (const auto& m : *parts) triangles += m.triangle_count();
      }
    }
    const double t = seconds_since(start);
    // The goal of at most 10% over the items reads as 1.10x or less on the direct line.
    std::printf("products %-9s %8.3f s  %6.2f us/product   (%zu triangles)  %.2fx the items alone\n",
                stepwise ? "stepwise:" : "direct:", t, t * 1e6 / double(n), triangles, t / items);
  }
}

void bench_mapped(std::size_t n) {
  std::string text = kHead;
  // #30 refers to #31 before it is written, which the STEP format allows. All n mapped items point
  // at #30, so there is a single extrusion, #11, to mesh.
  text += "#11=IFCEXTRUDEDAREASOLID(#10,$,#2,3.);\n#30=IFCREPRESENTATIONMAP(#4,#31);\n"
          "#31=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#11));\n";
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t id = 1000 + 4 * k;
    text += fmt::format("#{}=IFCMAPPEDITEM(#30,#12);\n", id);
    text += fmt::format("#{}=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#{}));\n", id + 1, id);
    text += fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));\n", id + 2, id + 1);
    text += fmt::format("#{}=IFCFURNISHINGELEMENT('0uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#13,#{},$,$);\n", id + 3, id + 2);
  }
  text += kTail;
  korvo::core::EntityDecoder decoder(text);
  auto dedup = geo::GeometryRouter::new_dedup_cache();
  auto mapped = geo::GeometryRouter::new_mapped_item_cache();
  const std::size_t deciles = 10;
  // The first tenth carries the meshing of the source and the decoder's first use, as nothing is
  // decoded beforehand; flatness is to be judged from the later tenths.
  std::printf("one source, %zu products (us per product by tenth):", n);
  for (std::size_t d = 0; d < deciles; ++d) {
    const auto start = Clock::now();
    // Multiplying before dividing makes the tenths meet without gaps when n is not a multiple of
    // 10: n = 25 gives 0 to 2, 2 to 5, 5 to 7 and so on up to 25.
    const std::size_t lo = d * n / deciles, hi = (d + 1) * n / deciles;
    for (std::size_t k = lo; k < hi; ++k) {
      geo::GeometryRouter router = make_router(dedup, mapped);
      auto product = decoder.decode_by_id(static_cast<std::uint32_t>(1000 + 4 * k + 3));
      (void)router.process_element_parts(*product, decoder);
    }
    std::printf(" %.2f", seconds_since(start) * 1e6 / double(hi - lo));
  }
  std::printf("\n");
}

void bench_chains() {
  for (const bool bounded : {false, true}) {
    std::printf("%s chains (us per node):", bounded ? "bounded half-space" : "half-space");
    for (const std::size_t n : {2000u, 5000u, 10000u, 20000u}) {
      std::string text = kHead;
      for (std::size_t i = 0; i < n; ++i) {
        // Each node's first operand is the next node, and the last one holds the block #5. For n =
        // 2000 the chain runs from #100000 to #101999, nested 2,000 deep. The second operand is
        // the same in all nodes, so only the depth grows with n.
        const std::string first = i + 1 == n ? "#5" : fmt::format("#{}", 100001 + i);
        text += fmt::format("#{}=IFCBOOLEANRESULT(.DIFFERENCE.,{},{});\n", 100000 + i, first, bounded ? "#24" : "#9");
      }
      text += kTail;
      korvo::core::EntityDecoder decoder(text);
      // Decoding the root before the clock starts keeps the decoder's first lookup out of the time
      // per node.
      auto root = decoder.decode_by_id(100000);
      geo::processors::BooleanClippingProcessor processor;
      const auto start = Clock::now();
      auto mesh = prog::BooleanMachine::drain(prog::BooleanMachine(*root, geo::TessellationQuality()), processor, decoder);
      const double t = seconds_since(start);
      std::printf("  %zu: %.2f%s", n, t * 1e6 / double(n), mesh ? "" : " (failed)");
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The argument sets the walls and the mapped products only; the chains have fixed lengths.
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  bench_walls(n);
  bench_mapped(n);
  bench_chains();
  return 0;
}
