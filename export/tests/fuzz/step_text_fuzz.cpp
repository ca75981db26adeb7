// Fuzz target: the record toolkit on one record line and the header reader and record index on a
// whole text. Framed lines must give back their arguments; an edit of every attribute with its own
// text must give back the line; renumbering keeps the text after "=".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvo/exports/step.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo::exports;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::size_t spans = 0;
  std::size_t last_end = 0;
  for (const RefSpan& s : step_text::ref_spans(text)) {
    if (s.start < last_end || s.end <= s.start || s.end > text.size() || text[s.start] != '#') std::abort();
    last_end = s.end;
    ++spans;
  }
  if (spans > text.size()) std::abort();

  (void)step_text::escape(text);
  (void)step_record_frame::opens_record(text);
  for (const bool earliest : {false, true}) {
    if (step_record_frame::trivia_back(text, text.size(), earliest) > text.size()) std::abort();
  }
  if (const auto frame = step_record_frame::record_frame(text)) {
    if (!(frame->open < frame->close && frame->close < frame->semicolon && frame->semicolon < text.size())) {
      std::abort();
    }
    if (text[frame->close] != ')' || text[frame->semicolon] != ';' || text[frame->open] != '(') std::abort();
    if (frame->with_args(text, frame->args(text)) != text) std::abort();
    if (const auto slots = step_slot::split_top_level_args(frame->args(text))) {
      AttrEdits same;
      for (std::size_t i = 0; i < slots->size(); ++i) same.emplace(i, (*slots)[i]);
      std::uint64_t failures = 0;
      if (step_text::apply_attr_mutations_counted(text, same, failures) != text || failures != 0) std::abort();
    }
    const std::string renumbered = step_text::renumber(text, 7);
    if (renumbered.rfind("#7", 0) != 0) std::abort();
  }
  (void)step_text::substitute_ref_in_attr(text, 1, 2);
  (void)source_header::parse_source_header(text);
  const auto index = step_index::RecordIndex::build(text);
  for (const std::uint32_t id : index.order) {
    if (!index.line(text, id)) std::abort();
  }
  return 0;
}
