// korvo-probe glb FILE [--out OUT] [--quantize] [--element-nodes] [--threads N] [--two-pass]: the
// bounded GLB export of a model as the export command runs it: its planning pass (the projection),
// keeping the meshes within the command's budget, then the single pass (or, with --two-pass or past
// the budget, the write pass); sizes, counts, times and memory. OUT is written atomically, only on
// success.
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "korvo/exports/glb.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "mapped_file.hpp"
#include "output_file.hpp"
#include "probe.hpp"

namespace probe {

int cmd_glb(std::span<const std::string_view> args) {
  std::optional<std::string_view> path;
  std::optional<std::string_view> out_path;
  std::optional<int> threads;
  // The budget goes to the planning pass, which decides whether the meshes are kept; the write
  // step then follows the plan and takes no mode of its own.
  std::uint64_t retain_budget = korvo::exports::kSinglePassRetainBudget;
  korvo::exports::GltfOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--out" && i + 1 < args.size()) {
      out_path = args[++i];
    } else if (args[i] == "--quantize") {
      options.quantize = true;
    } else if (args[i] == "--element-nodes") {
      options.element_nodes = true;
    } else if (args[i] == "--two-pass") {
      // Two-pass mode is requested through the budget alone: zero leaves no room for keeping
      // meshes.
      retain_budget = 0;
    } else if (args[i] == "--threads" && i + 1 < args.size()) {
      int n = 0;
      const auto [ptr, ec] = std::from_chars(args[i + 1].data(), args[i + 1].data() + args[i + 1].size(), n);
      // The whole argument must be a number. "8x" parses as 8 but stops before the end and is
      // refused; "0" and "-2" parse fully and fail n < 1; a value too large for int is reported in
      // ec.
      if (ec != std::errc() || ptr != args[i + 1].data() + args[i + 1].size() || n < 1) {
        std::fputs("korvo-probe glb: --threads needs a positive number\n", stderr);
        return 2;
      }
      threads = n;
      ++i;
    } else if (!path && !args[i].starts_with("--")) {
      path = args[i];
    } else {
      path.reset();
      break;
    }
  }
  if (!path) {
    std::fputs("usage: korvo-probe glb FILE [--out OUT] [--quantize] [--element-nodes] [--threads N] [--two-pass]\n", stderr);
    return 2;
  }
  const auto file = open_input("glb", *path);
  if (!file) return 1;

  // Without --threads the run uses the concurrency TBB offers the calling thread.
  const int n = threads.value_or(tbb::this_task_arena::max_concurrency());
  // The two limits work together: the control caps TBB's parallelism for the process as long as it
  // lives, and the arena sets the slots for the work run inside it. Both must stay in scope until
  // the second execute returns.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(n));
  tbb::task_arena arena(n);
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };

  const auto t0 = Clock::now();
  // Built once and shared by the planning and the writing, so the file is indexed a single time.
  // The cost of building it is counted in the "plan" time.
  std::shared_ptr<const korvo::core::HashEntityIndex> index;
  korvo::exports::BoundedGlbPlan plan;
  // execute returns only when the work is done, which makes the captures by reference valid and t1
  // the true end of the planning.
  arena.execute([&] {
    index = std::make_shared<const korvo::core::HashEntityIndex>(
        korvo::processing::parallel_scan::native::build(file->bytes()));
    plan = korvo::exports::plan_bounded_glb(file->bytes(), options, index, retain_budget);
  });
  const auto t1 = Clock::now();
  // The projection and the mode are read here because the plan is moved into the export below;
  // afterwards plan.kept could no longer be relied on.
  const auto projection = korvo::exports::projection_of(plan);
  const bool single_pass = plan.kept.has_value();
  nlohmann::json projected{{"total_bytes", projection.total_bytes},
                           {"payload_bytes", projection.payload_bytes},
                           {"fits", projection.fits}};
  std::expected<korvo::exports::GlbExport, korvo::exports::GlbFailure> result;
  arena.execute([&] { result = korvo::exports::export_planned_glb(file->bytes(), options, index, std::move(plan)); });
  const auto t2 = Clock::now();
  if (!result) {
    // The projection goes out with the error as well, so a refused export still shows the sizes
    // that were planned.
    std::puts(nlohmann::json{{"error", result.error().text()}, {"projection", projected}}.dump().c_str());
    return 1;
  }
  if (out_path) {
    // The writer takes characters, so the bytes are viewed as such without a copy.
    if (auto written = write_output(*out_path, std::string_view(reinterpret_cast<const char*>(result->bytes.data()),
                                                                  result->bytes.size()));
        !written) {
      std::fprintf(stderr, "korvo-probe glb: %s\n", written.error().c_str());
      return 1;
    }
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto& c = result->counters;
  // "total" is the sum of "plan" and "write"; despite its name, "write" times the building of the
  // GLB in memory, not the writing of OUT. The peak memory is read later and does include that.
  nlohmann::json out{
      {"projection", projected},
      {"bytes", result->bytes.size()},
      {"meshes", c.meshes},
      {"vertices", c.vertices},
      {"triangles", c.triangles},
      {"materials", c.materials},
      {"instanced_groups", c.instanced_groups},
      {"single_pass", single_pass},
      {"seconds", {{"plan", seconds(t0, t1)}, {"write", seconds(t1, t2)}, {"total", seconds(t0, t2)}}},
      {"peak_rss_bytes", static_cast<std::uint64_t>(usage.ru_maxrss) * 1024},
  };
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace probe
