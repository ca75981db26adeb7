// Fuzz target: the edit export of a small file with a log. The input is the DATA records, a line
// "====", then the log's JSON; a log that does not parse is replaced by deletions of the ids named
// in it. A written output must end with the trailer and every reference in it must resolve; the
// spliced form must be the same file with the same refusal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvo/exports/step_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo::exports;
  namespace sl = step_log;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find("\n====\n");
  const std::string_view records = split == std::string_view::npos ? input : input.substr(0, split);
  const std::string_view log_text = split == std::string_view::npos ? std::string_view() : input.substr(split + 6);
  const std::string source = "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
                             "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" +
                             std::string(records) + "\nENDSEC;\nEND-ISO-10303-21;\n";
  auto log = sl::MutationLog::from_json(log_text);
  if (!log) {
    std::vector<sl::LogMutation> deletions;
    for (const std::uint32_t id : sl::readers::hash_ids(log_text)) {
      sl::LogMutation m;
      m.kind = sl::MutationKind::DeleteEntity;
      m.entity_id = id;
      deletions.push_back(m);
    }
    log = sl::MutationLog::of(std::move(deletions));
  }
  const auto out = sl::export_step_with_log(source, {}, *log);
  const auto spliced = sl::export_step_with_log_spliced(source, {}, *log);
  if (out.has_value() != spliced.has_value()) std::abort();
  if (!out) {
    if (out.error().message() != spliced.error().message()) std::abort();
    return 0;
  }
  if (spliced->file.flatten(source) != out->bytes || spliced->stats.lines_written != out->stats.lines_written) {
    std::abort();
  }
  if (!out->bytes.ends_with("ENDSEC;\nEND-ISO-10303-21;\n")) std::abort();
  if (out->stats.dangling_references != 0) std::abort();
  return 0;
}
