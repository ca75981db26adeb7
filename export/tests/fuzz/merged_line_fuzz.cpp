// Fuzz target: the merged export's record edits and readers on one record text. Removing nothing
// keeps the record; renumbering with no offset and no lookup keeps it; appending no ids keeps it;
// every edit only ever shortens or lengthens the text by what it cut or added.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvo/exports/merged.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo::exports::merged;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto refs = line_edit::arg_refs(text);
  korvo::core::IdHashSet remove;
  for (std::size_t i = 0; i < refs.size(); i += 2) remove.insert(refs[i]);
  const auto d = line_edit::decide_line(text, remove);
  if (d.kind == line_edit::Decision::Kind::Edit && d.text.size() >= text.size()) std::abort();
  if (line_edit::decide_line(text, {}).kind != line_edit::Decision::Kind::Keep) std::abort();
  (void)line_edit::classify_refs(text);
  if (line_edit::rewrite_refs(text, 0, {}) != text) {
    // Only references written with leading zeros change.
    if (text.find("#0") == std::string_view::npos) std::abort();
  }
  (void)line_edit::rewrite_refs(text, 4000000000u, {{1, 2}});
  if (const auto same = line_edit::append_to_list_attr(text, 1, {})) {
    if (*same != text) std::abort();
  }
  (void)line_edit::append_to_list_attr(text, 0, {1, 2});
  (void)spatial::entity_name(text);
  (void)spatial::storey_elevation(text);
  (void)single_parents::read_side(text, 4);
  auto claims = single_parents::ParentClaims::for_schema("IFC2X3");
  (void)claims.claim("IFCRELAGGREGATES", std::string(text), false);
  (void)claims.claim("IFCRELAGGREGATES", std::string(text), true);
  (void)claims.claim("IFCRELDEFINESBYTYPE", std::string(text), true);
  return 0;
}
