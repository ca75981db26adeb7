// korvo-probe ifc FILE [--out OUT] [--schema S]: the plain STEP export of a model; its counters,
// the conversion warnings, the size and the time. OUT is written atomically, only on success.
// korvo-probe merge OUT FILE... [--schema S] [--drop-empty] [--units normalize|assume-shared]: the
// merged export of the models; its statistics, the size and the time.
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include "korvo/exports/merged.hpp"
#include "korvo/exports/schema.hpp"
#include "korvo/exports/step.hpp"
#include "mapped_file.hpp"
#include "output_file.hpp"
#include "probe.hpp"

namespace probe {

namespace {

using Clock = std::chrono::steady_clock;

// An absent reference becomes JSON null, so the "first_dangling" key is present in the replies of
// both commands whether or not a dangling reference was found.
nlohmann::json dangling_json(const std::optional<korvo::exports::DanglingReference>& d) {
  if (!d) return nullptr;
  return {{"record", d->record}, {"type", d->type}, {"target", d->target}};
}

}  // namespace

// Returns 2 for bad arguments, 1 when the input, the export or the write of OUT fails, and 0
// otherwise. An export error is printed to stdout as a JSON object, so a caller that parses stdout
// can read it; a failed write goes to stderr and leaves stdout empty.
int cmd_ifc(std::span<const std::string_view> args) {
  std::optional<std::string_view> path, out_path, schema;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The bound on i + 1 guarantees a value to consume. With `ifc a.ifc --out` the option is last,
    // so this test fails, the positional test refuses the "--" prefix, and the final branch
    // rejects the command line.
    if (args[i] == "--out" && i + 1 < args.size()) {
      out_path = args[++i];
    } else if (args[i] == "--schema" && i + 1 < args.size()) {
      schema = args[++i];
    } else if (!path && !args[i].starts_with("--")) {
      path = args[i];
    } else {
      // Clearing the path is the error signal: the loop stops and the check below prints the
      // usage, even if FILE had already been read. A second positional argument ends here too.
      path.reset();
      break;
    }
  }
  if (!path) {
    std::fputs("usage: korvo-probe ifc FILE [--out OUT] [--schema S]\n", stderr);
    return 2;
  }
  const auto file = open_input("ifc", *path);
  if (!file) return 1;
  korvo::exports::step_api::StepOptions options;
  if (schema) options.target_schema = std::string(*schema);
  // The clock brackets the export alone; opening the input and writing OUT are outside "seconds"
  // and therefore outside the throughput figure.
  const auto t0 = Clock::now();
  auto result = korvo::exports::step::export_step_with_diagnostics(file->bytes(), options);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!result) {
    std::puts(nlohmann::json{{"error", result.error().message()}}.dump().c_str());
    return 1;
  }
  const auto& s = result->stats;
  // The write comes before the reply is built, so statistics appear on stdout only once OUT has
  // been written. Without --out the export still runs in full and its bytes are merely counted.
  if (out_path) {
    if (auto written = write_output(*out_path, result->bytes); !written) {
      std::fprintf(stderr, "korvo-probe ifc: %s\n", written.error().c_str());
      return 1;
    }
  }
  nlohmann::json stats{
      {"source_records", s.source_records},
      {"written_records", s.written_records},
      {"cow_skipped", s.cow_skipped},
      {"unresolved_references", s.unresolved_references},
      {"mutation_failures", s.mutation_failures},
      {"missing_owner_history", s.missing_owner_history},
      {"unfilled_required_slots", s.unfilled_required_slots},
      {"conversion_required_slots", s.conversion_required_slots},
      {"enum_values_lost", s.enum_values_lost},
      {"enum_values_refused", s.enum_values_refused},
      {"conversion_dropped_attributes", s.conversion_dropped_attributes},
      {"conversion_unknown_types", s.conversion_unknown_types},
      {"skipped_properties", s.skipped_properties},
      {"duplicate_ids", s.duplicate_ids},
      {"dangling_references", s.dangling_references},
      {"first_dangling", dangling_json(s.first_dangling)},
      {"source_dangling_references", s.source_dangling_references},
  };
  namespace conv = korvo::exports::schema;
  const std::string source_schema = conv::detect_schema(file->bytes());
  // Without --schema the target is the detected source schema, so both labels in the reply agree.
  // The comparison for "converted" takes the names as detected or typed; the canonical labels are
  // made only for printing.
  const std::string target_schema = schema ? std::string(*schema) : source_schema;
  // Read after the export and the optional write, so the peak covers the whole process up to here.
  // Linux gives ru_maxrss in kilobytes, hence the factor 1024 in the reply.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // The throughput divides the input size, not the output size, by decimal megabytes: 250,000,000
  // bytes in 2 s gives 125. A zero duration gives 0.0 instead of a division by zero.
  nlohmann::json reply{{"stats", stats},
                       {"warnings", result->warnings},
                       {"bytes", result->bytes.size()},
                       {"seconds", seconds},
                       {"source_schema", conv::canonical_label(source_schema)},
                       {"target_schema", conv::canonical_label(target_schema)},
                       {"converted", conv::needs_conversion(source_schema, target_schema)},
                       {"mb_per_s", seconds > 0 ? static_cast<double>(file->bytes().size()) / 1e6 / seconds : 0.0},
                       {"peak_rss_bytes", static_cast<std::uint64_t>(usage.ru_maxrss) * 1024}};
  std::puts(reply.dump().c_str());
  return 0;
}

// The first positional argument is OUT and the later ones are models, in the order given; options
// may stand anywhere between them. The exit codes are those of cmd_ifc.
int cmd_merge(std::span<const std::string_view> args) {
  std::optional<std::string_view> out_path;
  std::vector<std::string_view> paths;
  korvo::exports::merged::MergedOptions options;
  options.description = "korvo-probe merge";
  options.application = "korvo-probe";
  // Unlike cmd_ifc, a bad argument here does not end the loop: it sets this flag, and the usage is
  // printed once all arguments have been read.
  bool bad = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--schema" && i + 1 < args.size()) {
      options.schema = std::string(args[++i]);
    } else if (args[i] == "--drop-empty") {
      options.drop_empty_containers = true;
    } else if (args[i] == "--units" && i + 1 < args.size()) {
      // The value is consumed before it is checked, so an unknown mode cannot be mistaken for OUT
      // or a model path on the next turn.
      const std::string_view u = args[++i];
      if (u == "normalize") {
        options.unit_reconciliation = 1;
      } else if (u == "assume-shared") {
        options.unit_reconciliation = 2;
      } else {
        bad = true;
      }
    } else if (args[i].starts_with("--")) {
      // Catches unknown options and also an option left without its value: in `merge out.ifc a.ifc
      // --schema` the last argument arrives here.
      bad = true;
    } else if (!out_path) {
      out_path = args[i];
    } else {
      paths.push_back(args[i]);
    }
  }
  // One model is enough for a merge, but OUT alone is not.
  if (bad || !out_path || paths.empty()) {
    std::fputs("usage: korvo-probe merge OUT FILE... [--schema S] [--drop-empty] [--units normalize|assume-shared]\n",
               stderr);
    return 2;
  }
  // A deque keeps its elements in place when it grows at the end. The models hold views taken from
  // these inputs, and a vector would move the inputs on reallocation. The inputs must also outlive
  // the export call below.
  std::deque<Input> inputs;
  std::vector<korvo::exports::merged::MergedModel> models;
  for (const std::string_view p : paths) {
    auto file = open_input("merge", p);
    // One model that cannot be opened ends the command before anything is merged or written.
    if (!file) return 1;
    inputs.push_back(std::move(*file));
    // The view is taken from the stored element, because `file` has just been moved from. The path
    // as typed is the model's first field.
    models.push_back({std::string(p), std::nullopt, inputs.back().bytes()});
  }
  const auto t0 = Clock::now();
  const auto merged = korvo::exports::merged::export_merged_models(models, options);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto& s = merged.stats;
  // OUT is mandatory for a merge, so the write is attempted on every run that gets this far; if it
  // fails, no statistics are printed.
  if (auto written = write_output(*out_path, merged.bytes); !written) {
    std::fprintf(stderr, "korvo-probe merge: %s\n", written.error().c_str());
    return 1;
  }
  std::puts(nlohmann::json{{"warnings", s.warnings},
                           {"models", s.models},
                           {"written", s.written},
                           {"separate_projects", s.separate_projects},
                           {"overflow_models", s.overflow_models},
                           {"dropped_containers", s.dropped_containers},
                           {"rescale_required", s.rescale_required},
                           {"dangling_references", s.dangling_references},
                           {"first_dangling", dangling_json(s.first_dangling)},
                           {"source_dangling_references", s.source_dangling_references},
                           {"bytes", merged.bytes.size()},
                           {"seconds", seconds}}
                .dump()
                .c_str());
  return 0;
}

}  // namespace probe
