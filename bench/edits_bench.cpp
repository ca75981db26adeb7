// bench_edits FILE [--only export|names|created|types|deletions|keywords|generated|editbench]:
// the edit export of a model, printed one figure per line with the machine's load.
//   - export_step_with_log with one deletion (the first product that nothing but relationships
//     names) and one property edit, on one thread: MB/s (median of 5) and peak memory against the
//     file's size, as saved (spliced, written to a file piece by piece) and whole in memory, beside
//     the plain STEP writer on the same file;
//   - crafted logs that must stay linear: 50,000 set names on one entity, 100,000 created entities,
//     40,000 type objects with an edited set, 100,000 deletions, a 10 MB record of repeated keywords.
//   - the same export on a generated file of about 1 GB, its rate against FILE's in the same run
//     (goal: within 20%); skipped with a note when the folder ($BENCH_EDITS_DIR, else /tmp) lacks
//     the room.
// `--only` runs one of them (for a profiler); `--only editbench` runs the generated-file figure.
// `--generated-mb N` makes the generated file about N MB instead (a profiler's smaller run);
// `--only write-generated` writes that file and the log of its two edits ($BENCH_EDITS_DIR, else
// /tmp: generated_N.ifc, generated_N.json) for `korvo-probe step-log`, and runs nothing.
// `--out DIR` also writes the outputs to DIR (export.ifc, names.ifc, created.ifc, types.ifc,
// deletions.ifc, keywords.ifc): a change that must keep the bytes is checked against them.
// The edit commands' figures are bench_edit_commands': linking the shell here would raise the
// process's own memory, and with it the peak figures above.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "korvo/exports/step.hpp"
#include "korvo/exports/step_log.hpp"
#include "edit_pair.hpp"
#include "step/model_file_gen.hpp"
#include "whole_file.hpp"

namespace sl = korvo::exports::step_log;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string s;
  std::getline(in, s);
  return s;
}

// Processor seconds of the process so far: on a loaded machine the wall figures stretch, these less.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The peak of a child process that runs `work` (from the parent's memory at the fork on): each export
// is measured on its own, since memory a run frees may stay with the process and a peak only grows.
// Negative when the child failed.
template <class Work>
double child_peak_mb(Work&& work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(fds[0]);
    const double peak = work() ? peak_mb() : -1;
    (void)!::write(fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(fds[1]);
  double peak = -1;
  if (::read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return peak;
}

using bench_edits::mutation;

std::string small_file(std::string_view data) {
  return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
         "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" +
         std::string(data) + "ENDSEC;\nEND-ISO-10303-21;\n";
}

// Wall and processor seconds of the in-memory edit export (medians of `runs`); negative when refused.
struct Rate {
  double wall = -1;
  double cpu = -1;
};
Rate export_rate(const std::string& source, const sl::MutationLog& log, int runs) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    const auto out = sl::export_step_with_log(source, {}, log);
    wall.push_back(seconds_since(t0));
    cpu.push_back(cpu_seconds() - c0);
    if (!out) return {};
  }
  return {median(wall), median(cpu)};
}

const char* verdict(bool met) { return met ? "met" : "missed"; }

// The edit export of a generated model of about 1 GB (or the size asked), written to a file and read back as FILE is,
// so that its rate compares with FILE's: both on one thread, processor time judged (the wall time
// of a loaded machine stretches unevenly between the two).
void generated_file_figure(const std::string& source, const sl::MutationLog& log, std::size_t target) {
  const char* env = std::getenv("BENCH_EDITS_DIR");
  const std::filesystem::path dir = env != nullptr && *env != '\0' ? env : "/tmp";
  std::error_code ec;
  const auto space = std::filesystem::space(dir, ec);
  // The file, and as much again for whatever else writes there meanwhile.
  if (ec || space.available < 2 * target) {
    std::printf("a generated %.1f GB file: skipped, %s has %.1f GB free, wants %.1f GB\n",
                static_cast<double>(target) / 1e9, dir.c_str(), ec ? 0.0 : static_cast<double>(space.available) / 1e9,
                2 * static_cast<double>(target) / 1e9);
    return;
  }
  const std::filesystem::path path = dir / fmt::format("bench_edits_{}.ifc", ::getpid());
  {
    const std::string generated = korvo::bench::generate_model_file(target);
    std::ofstream out(path, std::ios::binary);
    out.write(generated.data(), static_cast<std::streamsize>(generated.size()));
    if (!out.flush()) {
      std::filesystem::remove(path, ec);
      std::printf("a generated file: skipped, writing %s failed\n", path.c_str());
      return;
    }
  }
  const std::string big = bench::whole_file(path);
  std::filesystem::remove(path, ec);
  const auto big_mutations = bench_edits::edit_pair(big);
  const sl::MutationLog big_log = sl::MutationLog::of(big_mutations);
  const Rate small = export_rate(source, log, 5);
  const Rate large = export_rate(big, big_log, 3);
  const double mb = static_cast<double>(source.size()) / 1e6;
  const double big_mb = static_cast<double>(big.size()) / 1e6;
  if (small.cpu <= 0 || large.cpu <= 0) {
    std::printf("a generated file: edit export refused\n");
    return;
  }
  const double ratio = (big_mb / large.cpu) / (mb / small.cpu);
  std::printf(
      "a generated %.0f MB file (%zu mutations), export_step_with_log, 1 thread: %.3f s, %.0f MB/s; processor %.3f "
      "s, %.0f MB/s; FILE processor %.0f MB/s, wall %.0f MB/s: %.0f%% of FILE's (goal within 20%%): %s\n",
      big_mb, big_mutations.size(), large.wall, big_mb / large.wall, large.cpu, big_mb / large.cpu, mb / small.cpu,
      mb / small.wall, ratio * 100, verdict(ratio >= 0.8 && ratio <= 1.2));
  // The same generator at FILE's size tells the cost of the size apart from that of the records'
  // shape, which differs between a generated model and FILE.
  const std::string same_size = korvo::bench::generate_model_file(source.size());
  const sl::MutationLog same_log = sl::MutationLog::of(bench_edits::edit_pair(same_size));
  const Rate same = export_rate(same_size, same_log, 5);
  const double same_mb = static_cast<double>(same_size.size()) / 1e6;
  if (same.cpu > 0) {
    std::printf("the generator at FILE's size (%.0f MB): processor %.0f MB/s; the generated file at %.0f%% of it\n",
                same_mb, same_mb / same.cpu, (big_mb / large.cpu) / (same_mb / same.cpu) * 100);
  }
}

// `out_dir` (when not empty) receives the output as `file`.
void timed(const char* name, const std::string& source, const sl::MutationLog& log, const std::string& out_dir,
           const char* file) {
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  const auto out = sl::export_step_with_log(source, {}, log);
  const double s = seconds_since(t0);
  std::printf("%s: %.3f s, processor %.3f s (%s)\n", name, s, cpu_seconds() - c0,
              out ? "written" : out.error().message().substr(0, 80).c_str());
  if (out && !out_dir.empty()) {
    std::ofstream(std::filesystem::path(out_dir) / file, std::ios::binary) << out->bytes;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(
        "usage: bench_edits FILE "
        "[--only export|names|created|types|deletions|keywords|generated|editbench|write-generated] [--generated-mb N] "
        "[--out DIR]\n",
        stderr);
    return 2;
  }
  std::string only;
  std::string out_dir;
  std::size_t generated_bytes = 1'000'000'000;
  for (int a = 2; a + 1 < argc; a += 2) {
    const std::string_view flag = argv[a];
    if (flag == "--only") {
      only = argv[a + 1];
    } else if (flag == "--generated-mb") {
      generated_bytes = static_cast<std::size_t>(std::strtoull(argv[a + 1], nullptr, 10)) * 1'000'000;
    } else if (flag == "--out") {
      out_dir = argv[a + 1];
    }
  }
  const auto runs_part = [&](std::string_view part) { return only.empty() || only == part; };
  const auto runs_editbench = [&](std::string_view part) { return runs_part(part) || only == "editbench"; };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (only == "write-generated") {
    const char* env = std::getenv("BENCH_EDITS_DIR");
    const std::filesystem::path dir = env != nullptr && *env != '\0' ? env : "/tmp";
    const std::string generated = korvo::bench::generate_model_file(generated_bytes);
    const std::string name = fmt::format("generated_{}", generated_bytes / 1'000'000);
    std::ofstream(dir / (name + ".ifc"), std::ios::binary) << generated;
    std::ofstream(dir / (name + ".json"), std::ios::binary)
        << bench_edits::edit_pair_json(bench_edits::edit_pair(generated));
    std::printf("%s\n", (dir / name).c_str());
    return 0;
  }
  std::printf("load: %s\n", load().c_str());
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  // Read straight into one string, so that the peak below holds the file once.
  const std::string source = bench::whole_file(argv[1]);
  const double mb = static_cast<double>(source.size()) / 1e6;

  // One deletion and one property edit. The index that finds them is gone before the export runs,
  // so that the peak below is the export's.
  const std::vector<sl::LogMutation> mutations = bench_edits::edit_pair(source);
  const sl::MutationLog log = sl::MutationLog::of(mutations);
  if (runs_part("export")) {
    // The peak after one edit export as it is saved (spliced: records copied as they stand stay in
    // the source, and the pieces go to a file one after another), and after one that returns the
    // whole file in memory; nothing else has run yet but the choice of the two mutations above.
    const double saved_peak = child_peak_mb([&] {
      const auto first = sl::export_step_with_log_spliced(source, {}, log);
      std::FILE* file = first ? std::tmpfile() : nullptr;
      if (file == nullptr) return false;
      const bool wrote = first->file.for_each_piece(source, [&](std::string_view piece) {
        return std::fwrite(piece.data(), 1, piece.size(), file) == piece.size();
      });
      return std::fclose(file) == 0 && wrote;
    });
    const double export_peak = child_peak_mb([&] { return sl::export_step_with_log(source, {}, log).has_value(); });
    if (saved_peak < 0 || export_peak < 0) {
      const auto first = sl::export_step_with_log(source, {}, log);
      std::printf("edit export refused: %s\n", first ? "the saved copy failed" : first.error().message().c_str());
      return 1;
    }
    std::vector<double> edited, spliced, plain, edited_cpu, spliced_cpu;
    std::size_t written = 0;
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clock::now();
      double c0 = cpu_seconds();
      {
        const auto out = sl::export_step_with_log_spliced(source, {}, log);
        spliced.push_back(seconds_since(t0));
        spliced_cpu.push_back(cpu_seconds() - c0);
        if (!out) return 1;
      }
      t0 = Clock::now();
      c0 = cpu_seconds();
      const auto out = sl::export_step_with_log(source, {}, log);
      edited.push_back(seconds_since(t0));
      edited_cpu.push_back(cpu_seconds() - c0);
      if (!out) {
        std::printf("edit export refused: %s\n", out.error().message().c_str());
        return 1;
      }
      written = out->bytes.size();
      if (i == 0 && !out_dir.empty()) {
        std::ofstream(std::filesystem::path(out_dir) / "export.ifc", std::ios::binary) << out->bytes;
      }
      t0 = Clock::now();
      const auto p = korvo::exports::step::export_step_with_stats(source, {});
      plain.push_back(seconds_since(t0));
    }
    std::printf("file: %.1f MB, %zu mutations, output %zu bytes\n", mb, mutations.size(), written);
    std::printf("export_step_with_log, 1 thread: %.3f s, %.0f MB/s (median of 5); processor %.3f s, %.0f MB/s\n",
                median(edited), mb / median(edited), median(edited_cpu), mb / median(edited_cpu));
    std::printf(
        "export_step_with_log_spliced (as saved), 1 thread: %.3f s, %.0f MB/s (median of 5); processor %.3f s, %.0f "
        "MB/s\n",
        median(spliced), mb / median(spliced), median(spliced_cpu), mb / median(spliced_cpu));
    std::printf("plain STEP writer, 1 thread: %.3f s, %.0f MB/s\n", median(plain), mb / median(plain));
    std::printf("peak memory of the process after one edit export saved to a file: %.0f MB = %.2f x the file\n",
                saved_peak, saved_peak / mb);
    std::printf("peak memory of the process after one edit export: %.0f MB = %.2f x the file\n", export_peak,
                export_peak / mb);
  }

  // Crafted logs.
  if (runs_part("names")) {
    std::vector<sl::LogMutation> names;
    for (int i = 0; i < 50'000; ++i) {
      sl::LogMutation m = mutation(sl::MutationKind::UpdateProperty, 1);
      m.pset_name = "Set" + std::to_string(i);
      m.prop_name = "P";
      m.new_value = i;
      names.push_back(std::move(m));
    }
    timed("50,000 set names on one entity", small_file("#1=IFCWALL('w',$,$,$,$,$,$,$,$);\n"), sl::MutationLog::of(names),
          out_dir, "names.ifc");
  }
  if (runs_part("created")) {
    sl::MutationLog created;
    for (std::uint32_t i = 0; i < 100'000; ++i) {
      created.mutations.push_back(mutation(sl::MutationKind::CreateEntity, 1000 + i));
      created.new_entities.push_back({1000 + i, "IfcCartesianPoint", {nlohmann::json::array({1.5, 2.5, 3.5})}});
    }
    timed("100,000 created entities", small_file("#1=IFCWALL('w',$,$,$,$,$,$,$,$);\n"), created, out_dir,
          "created.ifc");
  }
  if (runs_part("types")) {
    // Type objects keep their sets in their own HasPropertySets slot, rewritten per type object: half
    // of them in the file, half created by the log, each with an edited set.
    constexpr std::uint32_t kEach = 20'000;
    std::string data = "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n";
    sl::MutationLog types;
    for (std::uint32_t i = 0; i < kEach; ++i) {
      const std::uint32_t id = 10 + i;
      data += fmt::format("#{}=IFCWALLTYPE('t{}',#1,'T',$,$,$,$,$,$,.STANDARD.);\n", id, i);
      const std::uint32_t created = 1'000'000 + i;
      types.mutations.push_back(mutation(sl::MutationKind::CreateEntity, created));
      types.new_entities.push_back(
          {created, "IfcWallType", {fmt::format("c{}", i), "#1", "C", nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, ".STANDARD."}});
      for (const std::uint32_t e : {id, created}) {
        sl::LogMutation m = mutation(sl::MutationKind::UpdateProperty, e);
        m.pset_name = "Pset_WallCommon";
        m.prop_name = "P";
        m.new_value = static_cast<int>(i);
        types.mutations.push_back(std::move(m));
      }
    }
    timed("40,000 type objects with an edited set (half of them created)", small_file(data), types, out_dir,
          "types.ifc");
  }
  if (runs_part("deletions")) {
    std::string data;
    std::vector<sl::LogMutation> deletions;
    for (int i = 1; i <= 100'000; ++i) {
      data += fmt::format("#{}=IFCWALL('w',$,$,$,$,$,$,$,$);\n", i);
      deletions.push_back(mutation(sl::MutationKind::DeleteEntity, static_cast<std::uint32_t>(i)));
    }
    data += "#100001=IFCRELAGGREGATES('r',$,$,$,#1,(";
    for (int i = 2; i <= 100'000; ++i) data += fmt::format("{}#{}", i > 2 ? "," : "", i);
    data += "));\n";
    timed("100,000 deletions", small_file(data), sl::MutationLog::of(deletions), out_dir, "deletions.ifc");
  }
  if (runs_part("keywords")) {
    std::string record = "#1=IFCWALL('w',$,'";
    while (record.size() < 10'000'000) record += "IFCWALL IFCWALL(";
    record += "',$,$,$,$,$,$);\n";
    timed("10 MB record of repeated keywords", small_file(record),
          sl::MutationLog::of({[] {
            sl::LogMutation m = mutation(sl::MutationKind::UpdateAttribute, 1);
            m.attribute_name = "Name";
            m.new_value = "x";
            return m;
          }()}),
          out_dir, "keywords.ifc");
  }
  if (runs_editbench("generated")) generated_file_figure(source, log, generated_bytes);
  return 0;
}
