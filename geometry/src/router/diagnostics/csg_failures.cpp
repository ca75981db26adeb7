// Boolean failure recording: records of the product in progress, product reports, and the
// quarantine of records that cannot be attributed to a finished product.
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/router.hpp"
#include "router/diagnostics/held_failures.hpp"
#include "router/processor.hpp"
#include "router/state.hpp"

namespace korvo::geometry {

namespace router::diagnostics {

// Moves boolean failures from where they arise, the processors' lists and the pending mapped-item
// list, into a map of recorded failures that a product takes when it finishes. Failures that
// cannot be handed to a finished product go to a second, quarantined map. While quarantine is
// active, lists drained from the processors go there as well, and an epoch counter rises with each
// request for quarantine so that a step can notice a new one. Product scopes nest: an inner one
// sets the outer's records aside and its closing puts them back.
void append_csg_failures(CsgFailureMap& target, CsgFailureMap source) {
  for (auto& [key, list] : source) {
    auto& into = target[key];
    into.insert(into.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
}

std::uint64_t attribution::count_attributed_products(const CsgFailureMap& failures) {
  std::uint64_t n = 0;
  for (const auto& [key, list] : failures) {
    if (key != 0) ++n;
  }
  return n;
}

}  // namespace router::diagnostics

namespace {

void append_to(router::diagnostics::CsgFailureMap& map, std::uint32_t key, std::vector<diagnostics::BoolFailure>&& list) {
  // Returning early keeps keys without failures out of the map; count_attributed_products counts
  // keys, not list lengths.
  if (list.empty()) return;
  auto& into = map[key];
  into.insert(into.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
}

}  // namespace

// Gathers the processors' recorder lists under key 0 of the recorded map, even while quarantine is
// active. Callers that want them quarantined park the map afterwards.
void GeometryRouter::capture_recorded_processor_failures() {
  std::vector<diagnostics::BoolFailure> gathered;
  state_->registry.for_each_processor([&](GeometryProcessor& processor) {
    std::vector<diagnostics::BoolFailure>* recorder = processor.boolean_recorder();
    if (recorder == nullptr || recorder->empty()) return;
    gathered.insert(gathered.end(), std::make_move_iterator(recorder->begin()), std::make_move_iterator(recorder->end()));
    // The moves leave hollow elements behind, which would be gathered again on the next call if
    // the list were not cleared.
    recorder->clear();
  });
  append_to(state_->recorded_csg_failures, 0, std::move(gathered));
}

// Counts without draining anything, so it can be called before and after a step and the two
// results compared.
std::size_t router::diagnostics::held_bool_failure_count(GeometryRouter& router) {
  std::size_t n = geometry::diagnostics::pending_mapped_bool_failures().size();
  for (const auto& [key, list] : router.recorded_csg_failures()) n += list.size();
  router.state().registry.for_each_processor([&](GeometryProcessor& processor) { n += processor.bool_failure_count(); });
  return n;
}

void GeometryRouter::drain_processor_failures() {
  // Recorder lists go to the recorded map whatever the quarantine flag says; only the lists taken
  // below follow the flag.
  capture_recorded_processor_failures();
  auto& target = state_->csg_quarantine_active ? state_->quarantined_csg_failures : state_->recorded_csg_failures;
  state_->registry.for_each_processor(
      [&](GeometryProcessor& processor) { append_to(target, 0, processor.take_bool_failures()); });
}

router::diagnostics::CsgFailureMap GeometryRouter::take_current_csg_failures() {
  drain_processor_failures();
  append_to(state_->recorded_csg_failures, 0, diagnostics::take_pending_mapped_bool_failures());
  // The exchange leaves an empty map behind, so a failure is handed out once.
  return std::exchange(state_->recorded_csg_failures, {});
}

void GeometryRouter::park_recorded_csg_failures() {
  capture_recorded_processor_failures();
  router::diagnostics::append_csg_failures(state_->quarantined_csg_failures,
                                           std::exchange(state_->recorded_csg_failures, {}));
}

void GeometryRouter::quarantine_recorded_csg_failures() {
  state_->csg_quarantine_active = true;
  // The epoch rises even if the flag was already set, which is how settle_opaque_csg_failures sees
  // a repeated request.
  ++state_->csg_quarantine_epoch;
  park_recorded_csg_failures();
}

void GeometryRouter::quarantine_unpublished_csg_failures(router::diagnostics::CsgFailureMap failures) {
  router::diagnostics::append_csg_failures(state_->quarantined_csg_failures, std::move(failures));
}

std::expected<router::diagnostics::CsgFailureMap, core::ProgramStop> GeometryRouter::take_csg_failures_checked() {
  if (auto stop = resource::check_current()) {
    quarantine_recorded_csg_failures();
    return std::unexpected(*stop);
  }
  auto taken = take_current_csg_failures();
  // A stop can also arise while the failures are being drained. The map is then out of the
  // router's state, so it is put into quarantine rather than lost with the error.
  if (auto stop = resource::check_current()) {
    state_->csg_quarantine_active = true;
    ++state_->csg_quarantine_epoch;
    router::diagnostics::append_csg_failures(state_->quarantined_csg_failures, std::move(taken));
    return std::unexpected(*stop);
  }
  return taken;
}

std::expected<router::diagnostics::CsgFailureMap, core::ProgramStop> GeometryRouter::finish_product_csg_failures() {
  auto taken = take_csg_failures_checked();
  // Set on success alone. close_product_scope reads it and starts quarantine for a product that
  // did not get its failures.
  if (taken) state_->product_csg_finished = true;
  return taken;
}

// Ends quarantine, but only in the outermost product scope. The flag is still set during the
// drain, so what the processors hold goes to quarantine and not to the current product. If the
// epoch moved meanwhile, a new request came in and quarantine stays on.
void GeometryRouter::settle_opaque_csg_failures() {
  if (state_->product_csg_depth != 1 || !state_->csg_quarantine_active) return;
  const std::uint64_t epoch = state_->csg_quarantine_epoch;
  drain_processor_failures();
  if (state_->csg_quarantine_epoch == epoch) state_->csg_quarantine_active = false;
}

void GeometryRouter::record_csg_failures(std::uint32_t host, std::vector<diagnostics::BoolFailure> failures) {
  if (failures.empty()) return;
  // Any host already set on a failure is overwritten, so the field and the map key agree.
  for (auto& failure : failures) failure.host = host;
  append_to(state_->recorded_csg_failures, host, std::move(failures));
}

GeometryRouter::ScopeSaved GeometryRouter::open_product_scope() {
  capture_recorded_processor_failures();
  ScopeSaved saved;
  saved.depth = state_->product_csg_depth;
  // Stopping at the maximum avoids a wrap to 0, which would make a nested scope look like the
  // outermost one.
  state_->product_csg_depth = saved.depth == UINT32_MAX ? UINT32_MAX : saved.depth + 1;
  saved.finished = state_->product_csg_finished;
  state_->product_csg_finished = false;
  // In a nested scope the outer product's records are set aside, so that the inner product cannot
  // take them as its own. The capture above ran first, so recorder entries made before this point
  // are among them.
  if (saved.depth != 0) {
    state_->csg_quarantine_active = true;
    ++state_->csg_quarantine_epoch;
    saved.outer = std::exchange(state_->recorded_csg_failures, {});
  }
  return saved;
}

void GeometryRouter::close_product_scope(ScopeSaved saved) noexcept {
  if (!state_->product_csg_finished) {
    state_->csg_quarantine_active = true;
    ++state_->csg_quarantine_epoch;
  }
  // Parking must precede the restore: it empties the recorded map of what the inner product left,
  // and in the other order the outer product's records would be quarantined too.
  park_recorded_csg_failures();
  if (saved.outer) state_->recorded_csg_failures = std::move(*saved.outer);
  // Restoring the saved value instead of subtracting one also undoes a depth that stopped at the
  // maximum.
  state_->product_csg_depth = saved.depth;
  state_->product_csg_finished = saved.finished;
}

const router::diagnostics::CsgFailureMap& GeometryRouter::recorded_csg_failures() const noexcept {
  return state_->recorded_csg_failures;
}
const router::diagnostics::CsgFailureMap& GeometryRouter::quarantined_csg_failures() const noexcept {
  return state_->quarantined_csg_failures;
}
std::uint32_t GeometryRouter::product_csg_depth() const noexcept { return state_->product_csg_depth; }
bool GeometryRouter::csg_quarantine_active() const noexcept { return state_->csg_quarantine_active; }
std::uint64_t GeometryRouter::csg_quarantine_epoch() const noexcept { return state_->csg_quarantine_epoch; }

}  // namespace korvo::geometry
