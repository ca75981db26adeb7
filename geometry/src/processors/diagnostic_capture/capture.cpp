/*
 * Sets pending diagnostics aside while a scope is open, then puts them back. The constructor takes
 * both channels; finish restores the saved reports and hands out the new ones, while the
 * destructor publishes both.
 */
#include "korvo/geometry/advanced_face/bounds.hpp"
#include "korvo/geometry/advanced_face/bspline.hpp"
#include "korvo/geometry/diagnostics.hpp"

namespace korvo::geometry::diagnostic_capture {
namespace {

ConstructionReports take_channels() {
  ConstructionReports r;
  r.refused_faces = advanced_face::bounds::take_face_refused();
  r.curve_capped = advanced_face::bspline::take_curve_capped();
  return r;
}

void publish(const ConstructionReports& r) {
  // The flag is only raised here, so an uncapped report published after a capped one leaves it
  // set.
  if (r.curve_capped) advanced_face::bspline::set_curve_capped(true);
  for (const auto& t : r.refused_faces) advanced_face::bounds::note_face_refused(t);
}

}  // namespace

Scope::Scope() : saved_(take_channels()) {}

Scope::~Scope() {
  if (!saved_) return;
  const ConstructionReports produced = take_channels();
  publish(*saved_);
  publish(produced);
}

ConstructionReports Scope::finish() && {
  ConstructionReports produced = take_channels();
  publish(*saved_);
  // With the member empty, the destructor returns early instead of publishing the saved reports
  // again.
  saved_.reset();
  return produced;
}

void restore_before_current(const ConstructionReports& reports) {
  const ConstructionReports current = take_channels();
  publish(reports);
  publish(current);
}

}  // namespace korvo::geometry::diagnostic_capture
