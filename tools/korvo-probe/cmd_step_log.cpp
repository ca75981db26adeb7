// korvo-probe step-log FILE LOG [--out OUT]: the model rewritten with an edit log (the log's JSON wire
// format); the statistics, the size and the time. OUT is written atomically, only on success.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "korvo/exports/step_log.hpp"
#include "mapped_file.hpp"
#include "output_file.hpp"
#include "probe.hpp"

namespace probe {

namespace sl = korvo::exports::step_log;

// The arguments are sorted in one pass, then the model and the log are loaded and the export is
// run before an output file is touched. Usage errors go to stderr with exit code 2; a later
// failure exits with 1.
int cmd_step_log(std::span<const std::string_view> args) {
  std::optional<std::string_view> path, log_path, out_path;
  bool bad = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The value is taken as it stands, even when it starts with two dashes, and a repeated --out
    // keeps the last. A trailing --out has no value, fails the bound check and ends in the next
    // branch as a usage error.
    if (args[i] == "--out" && i + 1 < args.size()) {
      out_path = args[++i];
    } else if (args[i].starts_with("--")) {
      bad = true;
    } else if (!path) {
      path = args[i];
    } else if (!log_path) {
      log_path = args[i];
    } else {
      bad = true;
    }
  }
  if (bad || !path || !log_path) {
    std::fputs("usage: korvo-probe step-log FILE LOG [--out OUT]\n", stderr);
    return 2;
  }
  const auto fail = [](const std::string& error) {
    std::puts(nlohmann::json{{"ok", false}, {"error", error}}.dump().c_str());
    return 1;
  };
  const auto file = open_input("step-log", *path);
  if (!file) return 1;
  std::ifstream in{std::string(*log_path), std::ios::binary};
  if (!in) return fail("cannot read the log " + std::string(*log_path));
  std::ostringstream text;
  text << in.rdbuf();
  auto log = sl::MutationLog::from_json(text.str());
  if (!log) return fail("Invalid edit log: " + log.error());

  // The clock covers the export alone: the log is already parsed, and OUT is written after the
  // time is taken.
  const auto t0 = std::chrono::steady_clock::now();
  // Spliced: the records copied as they stand go from the input straight to the output file.
  auto result = sl::export_step_with_log_spliced(file->bytes(), {}, *log);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!result) return fail(result.error().message());
  if (out_path) {
    // The pieces draw on the input bytes again, so the file must stay open until the write ends.
    const auto pieces = [&](const std::function<bool(std::string_view)>& put) {
      return result->file.for_each_piece(file->bytes(), put);
    };
    if (auto written = write_output_pieces(*out_path, pieces); !written) return fail(written.error());
  }
  const sl::LogExportStats& s = result->stats;
  const nlohmann::json stats{
      {"warnings", s.warnings},
      {"lines_written", s.lines_written},
      {"source_records", s.source_records},
      {"additions", s.additions},
      {"modified", s.modified},
      {"unwritten_reals", s.unwritten_reals},
      {"owner_history_unset", s.owner_history_unset},
      {"ifc2x3_required_unset", s.ifc2x3_required_unset},
      {"ifc4_required_unset", s.ifc4_required_unset},
      {"enum_lost", s.enum_lost},
      {"enum_refused", s.enum_refused},
      {"unnamed_values", s.unnamed_values},
      {"duplicate_ids", s.duplicate_ids},
      {"dangling_references", s.dangling_references},
      {"source_dangling_references", s.source_dangling_references},
  };
  // The rate is input size over export time in units of 1e6 bytes: 50,000,000 bytes in 0.5 s give
  // 100. A duration of zero gives 0 instead of a division by zero.
  const nlohmann::json reply{
      {"ok", true},
      {"bytes", result->file.size()},
      {"seconds", seconds},
      {"mb_per_s", seconds > 0 ? static_cast<double>(file->bytes().size()) / 1e6 / seconds : 0.0},
      {"stats", stats},
  };
  // An indent of -1 keeps the reply on one line. The replace handler turns invalid UTF-8 in a
  // string into U+FFFD, where the default handler would throw.
  std::puts(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

}  // namespace probe
