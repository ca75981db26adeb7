/*
 * Keeps the effects of a cut in recording order until `publish` hands each one to the matching
 * router call. The other methods join, shorten, split or filter the list, so a caller can discard
 * part of it before anything reaches the router.
 */
#include "program/openings/effects.hpp"

#include "korvo/geometry/router/router.hpp"

namespace korvo::geometry::program::openings {

void EffectSet::append(EffectSet other) {
  effects_.reserve(effects_.size() + other.effects_.size());
  for (Effect& e : other.effects_) effects_.push_back(std::move(e));
}

void EffectSet::truncate(std::size_t length) {
  // Only shortens; a greater length changes nothing.
  if (length < effects_.size()) effects_.resize(length);
}

EffectSet EffectSet::split_off(std::size_t index) {
  EffectSet tail;
  // Also keeps the iterator below within range. With 5 effects, index 3 leaves 0 to 2 here and
  // moves 3 and 4 to the tail.
  if (index >= effects_.size()) return tail;
  tail.effects_.assign(std::make_move_iterator(effects_.begin() + static_cast<std::ptrdiff_t>(index)),
                       std::make_move_iterator(effects_.end()));
  effects_.resize(index);
  return tail;
}

EffectSet EffectSet::failures_only() && {
  EffectSet kept;
  for (Effect& e : effects_)
    if (std::holds_alternative<Failures>(e.payload)) kept.effects_.push_back(std::move(e));
  effects_.clear();
  return kept;
}

void EffectSet::publish(GeometryRouter& router) && {
  for (Effect& e : effects_) {
    if (auto* c = std::get_if<RectFastCounters>(&e.payload)) {
      router.add_rect_fast_stats(c->counts);
    } else if (auto* f = std::get_if<Failures>(&e.payload)) {
      // The summary must come first, since the next call moves the list away.
      router.record_host_failure_summary(e.host, f->list);
      router.record_csg_failures(e.host, std::move(f->list));
    } else if (std::holds_alternative<ConsumedHost>(e.payload)) {
      router.insert_host_consumed_by_void(e.host);
    } else if (auto* h = std::get_if<HostCut>(&e.payload)) {
      router.record_host_cut_effect(e.host, h->triangles_before, h->triangles_after, h->axis_boxes, h->bounds);
    } else if (auto* o = std::get_if<Outcomes>(&e.payload)) {
      router.record_opening_outcomes(e.host, o->list);
    }
  }
  // Emptied so that a second call publishes nothing twice.
  effects_.clear();
}

}  // namespace korvo::geometry::program::openings
