// Shared pieces of the program tests: generated STEP texts, a router set up like a processing run's,
// and a thread with a small stack.
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/router/router.hpp"
#include "step_fixture.hpp"

namespace korvo::geometry::testing {

using StepText = StepFixture;

// Placement, unit block and a unit-square extrusion at ids 1 to 12, a product placement at 13:
//   #5 IFCBLOCK 1x1x1 at the origin; #9 the half-space of material above z = 0.5;
//   #11 an extrusion of a 1x1 square by 1.
inline std::vector<std::string> base_lines() {
  return {
      "#1=IFCCARTESIANPOINT((0.,0.,0.));",
      "#2=IFCDIRECTION((0.,0.,1.));",
      "#3=IFCDIRECTION((1.,0.,0.));",
      "#4=IFCAXIS2PLACEMENT3D(#1,#2,#3);",
      "#5=IFCBLOCK(#4,1.,1.,1.);",
      "#6=IFCCARTESIANPOINT((0.,0.,0.5));",
      "#7=IFCAXIS2PLACEMENT3D(#6,#2,#3);",
      "#8=IFCPLANE(#7);",
      "#9=IFCHALFSPACESOLID(#8,.F.);",
      "#10=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);",
      "#11=IFCEXTRUDEDAREASOLID(#10,$,#2,1.);",
      "#12=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#1,$,$);",
      "#13=IFCLOCALPLACEMENT($,#4);",
  };
}

// A product of the given type with one body representation of the given items, at ids `id` (the
// product), id + 1 (its shape) and id + 2 (the representation).
inline std::vector<std::string> product_lines(std::uint32_t id, const std::string& type, const std::string& items,
                                              const std::string& rep_type = "SweptSolid") {
  return {
      fmt::format("#{}={}('0uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#13,#{},$,$);", id, type, id + 1),
      fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));", id + 1, id + 2),
      fmt::format("#{}=IFCSHAPEREPRESENTATION($,'Body','{}',({}));", id + 2, rep_type, items),
  };
}

// A router configured in a processing run's order, with the run's shared caches.
inline GeometryRouter run_router(double unit_scale = 1.0, bool shared_caches = true) {
  GeometryRouter router;
  router.set_unit_scale(unit_scale);
  router.set_rtc_offset({0.0, 0.0, 0.0});
  router.set_tessellation_quality(2);
  router.set_skip_small_cuts(false);
  router.set_instancing_batch_local(false);
  if (shared_caches) {
    router.enable_content_dedup_shared(GeometryRouter::new_dedup_cache());
    router.enable_shared_brep_signature_cache(GeometryRouter::new_brep_signature_cache());
    router.enable_shared_mapped_item_cache(GeometryRouter::new_mapped_item_cache());
  }
  return router;
}

// Runs the work on a thread whose stack is `stack_bytes` long; false when no thread could be made.
inline bool run_with_stack(std::size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto* task = new std::function<void()>(std::move(work));
  const int made = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      task);
  pthread_attr_destroy(&attr);
  if (made != 0) {
    delete task;
    return false;
  }
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace korvo::geometry::testing
