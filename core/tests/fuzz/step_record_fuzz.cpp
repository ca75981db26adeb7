// Fuzz target: the zero-copy record readers (record view, list items, fast coordinate and index
// readers, leaf reader, project quick pass) must end on every input, stay inside it, and give
// items that are slices of it.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "decoder/leaf_read.hpp"
#include "korvo/core/fast_parse.hpp"
#include "korvo/core/project_locator.hpp"
#include "korvo/core/step_record.hpp"

namespace {

void require_slice(std::string_view whole, std::string_view part) {
  if (part.empty()) return;
  if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto view = StepRecord::parse(text)) {
    if (!(view->hash_at() < view->open_at() && view->open_at() < text.size())) std::abort();
    (void)view->id();
    if (const auto kw = view->keyword_bytes()) require_slice(text, *kw);
    (void)view->keyword_is("IFCFACEOUTERBOUND");
    std::vector<std::uint32_t> ids;
    for (std::size_t k = 0; k < 3; ++k) {
      (void)view->ref_at(k);
      if (!view->ref_list_at(k, ids) && !ids.empty()) std::abort();
    }
    (void)view->point_at();
    if (const auto bound = view->ref_and_enum(); bound && bound->second) require_slice(text, *bound->second);
  }
  for (auto it : {StepListItems::of_list(text), StepListItems::of_record(text)}) {
    if (!it) continue;
    while (const auto item = it->next()) require_slice(text, *item);
  }
  (void)nth_attribute_is_present(text, 1);
  (void)fast_parse::try_parse_coordinates_direct(text);
  (void)fast_parse::parse_coordinates_f64(text);
  (void)fast_parse::read_coord_index(text);
  if (const auto span = fast_parse::coordinate_list_span(text)) require_slice(text, *span);
  (void)leaf_read::fast_leaf(text, "IFCCARTESIANPOINT");
  (void)project_locator::find_site_ids(text);
  return 0;
}
