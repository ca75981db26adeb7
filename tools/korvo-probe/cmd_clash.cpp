// korvo-probe clash FILE [FILE...] [--a all|IDS] [--b IDS] [--mode N] [--tolerance T] [--clearance C]
//   [--touch] [--cache] [--threads N] [--records] [--dump PATH]: a clash session prepared from the
// files (with --cache from the cache entry a streaming run commits first, else by meshing them), one
// rule run twice in it, then released. IDS are comma-separated express ids of the first file. With
// --dump the prepared elements of group A are written to PATH in the form `bench_clash --load`
// reads, so that a rule over a real model can be measured (under callgrind too) without meshing.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tbb/task_arena.h>

#include "clash/clash.hpp"
#include "korvo/core/hash.hpp"
#include "lib/headless_app.hpp"
#include "probe.hpp"

namespace probe {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Prints the failure to stdout as a JSON object, so a reader of the output gets one JSON line
// whether the run fails or succeeds. The returned 1 is meant to be passed on as the exit status.
int fail(const std::string& text) {
  std::printf("%s\n", nlohmann::json{{"error", text}}.dump().c_str());
  return 1;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Goes through memcpy because an offset into the bytes need not be aligned for a 32-bit read.
// Nothing checks the range here: the caller must keep at + 4 within the vector.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// Copies the bit pattern and converts nothing; the same range rule holds as for u32_at.
float f32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  float v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Gives nullopt for any part that is not a whole decimal number of 32 bits, so "5,x" and "5,,7"
// are refused. Empty text gives an empty list, and a trailing comma is accepted: "5," gives just
// 5. Duplicates are kept.
std::optional<std::vector<std::uint32_t>> parse_ids(std::string_view text) {
  std::vector<std::uint32_t> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    // strtoull needs a terminated string, which a view into the argument does not promise, hence
    // the copy.
    const std::string part(text.substr(0, comma));
    char* end = nullptr;
    const unsigned long long v = std::strtoull(part.c_str(), &end, 10);
    // Text left over after the digits, as in "12x", shows at *end. A number too large even for 64
    // bits comes back as the largest value, so the range test catches it too.
    if (part.empty() || end == nullptr || *end != '\0' || v > 0xFFFFFFFFull) return std::nullopt;
    out.push_back(static_cast<std::uint32_t>(v));
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The indices of the session's elements of the first file whose express id is listed.
std::vector<std::uint32_t> indices_of(const std::vector<std::uint8_t>& plca, const std::vector<std::uint32_t>* ids) {
  std::vector<std::uint32_t> out;
  // The element count stands at byte 12 of a 16-byte header, and one 32-byte record per element
  // follows it.
  const std::uint32_t n = u32_at(plca, 12);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Element 2 starts at 16 + 64 = 80 and has its express id at 84. Widening i first keeps the
    // product from wrapping at 32 bits.
    const std::size_t at = 16 + 32 * std::size_t{i};
    // A null list takes the elements of all files, since this comes before the file test below; an
    // empty list takes none.
    if (ids == nullptr) {
      out.push_back(i);
      continue;
    }
    if (u32_at(plca, at) != 0) continue;
    const std::uint32_t id = u32_at(plca, at + 4);
    for (const std::uint32_t want : *ids) {
      if (want == id) {
        out.push_back(i);
        // Stops at the first match, so an id listed twice does not put its element in the group
        // twice. The result follows the session's order, not the list's.
        break;
      }
    }
  }
  return out;
}

// The process's user and system CPU time so far, in milliseconds: on a shared machine a phase's
// CPU time says more than its wall time.
struct CpuTimes {
  double user_ms = 0.0;
  double system_ms = 0.0;
};
CpuTimes cpu_times() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // 2 s and 500000 us become 2000 + 500 = 2500 ms.
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return CpuTimes{ms(usage.ru_utime), ms(usage.ru_stime)};
}
// The usage is summed over all threads of the process, so with several workers user_ms can exceed
// the wall time of the same phase.
nlohmann::ordered_json cpu_since(const CpuTimes& t0) {
  const CpuTimes t1 = cpu_times();
  return {{"user_ms", t1.user_ms - t0.user_ms}, {"system_ms", t1.system_ms - t0.system_ms}};
}

std::uint64_t peak_rss_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in units of 1024 bytes. It is a high-water mark and does not fall when
  // memory is freed.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// The elements as the session holds them before any rule (vertices and bounds came from 32-bit
// floats, so writing them as floats loses nothing): "KCLD", version 1, the count, then per element
// its float count, index count, six bounds (min, max), floats and indices, all little-endian.
bool dump_elements(std::uint32_t session_id, const std::vector<std::uint32_t>& group, const std::string& path) {
  // The shared pointer keeps the slot alive once the table's lock is dropped, so that lock is held
  // for the lookup only and not while the file is written.
  std::shared_ptr<ostrel::clash::SessionSlot> slot;
  {
    ostrel::clash::SessionTable& table = ostrel::clash::sessions();
    std::lock_guard guard(table.lock);
    const auto it = table.map.find(session_id);
    if (it == table.map.end()) return false;
    slot = it->second;
  }
  // Held until the function returns, because the references taken below point into the session's
  // own arrays.
  std::lock_guard guard(slot->lock);
  const auto& elements = slot->session.elements();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = true;
  // After the first short write ok stays false and later calls write nothing, so the code below
  // need not test each write.
  const auto put = [&](const void* p, std::size_t n) { ok = ok && std::fwrite(p, 1, n, f) == n; };
  const auto put_u32 = [&](std::uint32_t v) { put(&v, 4); };
  put("KCLD", 4);
  put_u32(1);
  put_u32(static_cast<std::uint32_t>(group.size()));
  std::vector<float> floats;
  for (const std::uint32_t e : group) {
    // The group's numbers are positions in this vector, so they must come from the reply that
    // prepared the same session.
    const auto& el = elements[e];
    // A mesh built by an earlier rule holds the arrays instead.
    const std::vector<double>& vertices = el.mesh ? el.mesh->vertices() : el.vertices;
    const std::vector<std::uint32_t>& indices = el.mesh ? el.mesh->indices() : el.indices;
    // Narrows the doubles to floats; reusing one buffer across elements saves an allocation for
    // most of them.
    floats.assign(vertices.begin(), vertices.end());
    put_u32(static_cast<std::uint32_t>(floats.size()));
    put_u32(static_cast<std::uint32_t>(indices.size()));
    for (int i = 0; i < 3; ++i) {
      const auto v = static_cast<float>(el.bounds.min[i]);
      put(&v, 4);
    }
    for (int i = 0; i < 3; ++i) {
      const auto v = static_cast<float>(el.bounds.max[i]);
      put(&v, 4);
    }
    put(floats.data(), floats.size() * sizeof(float));
    put(indices.data(), indices.size() * sizeof(std::uint32_t));
  }
  // fclose stands first so that the file is closed even after a failed write. Its own result
  // counts as well, since buffered data may reach the disk only here.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// Returns 2 for bad arguments, 1 when a step of the run fails and 0 after the report is printed.
int cmd_clash(std::span<const std::string_view> args) {
  std::vector<std::string> files;
  // Left without a value it means every element, which differs from a list that is present but
  // empty.
  std::optional<std::vector<std::uint32_t>> a_ids;
  std::vector<std::uint32_t> b_ids;
  bool b_given = false;
  int mode = 0;
  double tolerance = 0.001;
  double clearance = 0.0;
  bool touch = false;
  bool cache = false;
  bool list = false;
  std::string dump;
  int threads = tbb::this_task_arena::max_concurrency();
  const auto usage = [] {
    std::fputs(
        "usage: korvo-probe clash FILE [FILE...] [--a all|IDS] [--b IDS] [--mode N] [--tolerance T] "
        "[--clearance C] [--touch] [--cache] [--threads N] [--records] [--dump PATH]\n",
        stderr);
    return 2;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // An option that lacks its value fails its own branch and falls through to the "--" test,
    // which prints the usage instead of taking it for a file name.
    const bool has_value = i + 1 < args.size();
    if (a == "--touch") {
      touch = true;
    } else if (a == "--cache") {
      cache = true;
    } else if (a == "--records") {
      list = true;
    } else if (a == "--dump" && has_value) {
      dump = std::string(args[++i]);
    } else if (a == "--a" && has_value) {
      const std::string_view v = args[++i];
      if (v != "all") {
        a_ids = parse_ids(v);
        if (!a_ids) return usage();
      }
    } else if (a == "--b" && has_value) {
      auto ids = parse_ids(args[++i]);
      if (!ids) return usage();
      b_ids = std::move(*ids);
      b_given = true;
    } else if (a == "--mode" && has_value) {
      mode = std::atoi(std::string(args[++i]).c_str());
    } else if (a == "--tolerance" && has_value) {
      tolerance = std::strtod(std::string(args[++i]).c_str(), nullptr);
    } else if (a == "--clearance" && has_value) {
      clearance = std::strtod(std::string(args[++i]).c_str(), nullptr);
    } else if (a == "--threads" && has_value) {
      threads = std::atoi(std::string(args[++i]).c_str());
      // atoi gives 0 for text that is not a number, so this refuses such text as well.
      if (threads < 1) return usage();
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      files.emplace_back(a);
    }
  }
  // The mode is narrowed to 8 bits when the rule runs; without the upper limit 256 would turn into
  // mode 0.
  if (files.empty() || mode < 0 || mode > 255) return usage();

  // A cache root of this run's own: the cache serves only with --cache, after a streaming run.
  const fs::path root = fs::temp_directory_path() / ("korvo-probe-clash-" + std::to_string(::getpid()));
  // A process id can be used again, so a directory left by an earlier run may have this name;
  // emptying it keeps old cache entries out of the measurement.
  fs::remove_all(root);
  fs::create_directories(root);
  ::setenv("OSTREL_NATIVE_RENDERER", "1", 1);
  ::setenv("OSTREL_NATIVE_TEST_CACHE_DIR", root.c_str(), 1);
  ::setenv("OSTREL_CACHE_MIN_MESH_MS", "0", 1);
  // Declared before the app and the arena, so it is destroyed after them: the directory goes only
  // once they are gone. It also covers the early exits below.
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      // The overload with an error code does not throw, which matters in a destructor.
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup{root};

  ostrel::lib::HeadlessApp app;
  // Parallel work started inside execute is limited to this many threads, the calling one
  // included.
  tbb::task_arena arena(threads);
  std::string error;
  nlohmann::ordered_json out;
  // A return in here leaves only the lambda. A failure travels out in error, which is tested after
  // execute, and the results travel in out.
  arena.execute([&] {
    if (cache) {
      // Runs before the clocks start, so filling the cache does not count towards prepare_ms. Each
      // file gets a key of its own: probe-0, probe-1 and so on.
      for (std::size_t i = 0; i < files.size(); ++i) {
        auto r = app.call("get_geometry_streaming_from_path",
                          nlohmann::json{{"path", files[i]}, {"cacheKey", "probe-" + std::to_string(i)}});
        if (!r.ok()) {
          error = r.text;
          return;
        }
      }
    }
    std::vector<ostrel::clash::ClashModelInput> models;
    for (const std::string& f : files) models.push_back(ostrel::clash::ClashModelInput{f, {0, 0, 0}, std::nullopt});
    ostrel::clash::PrepareStats prep;
    const CpuTimes c0 = cpu_times();
    const auto t0 = Clock::now();
    auto plca = ostrel::clash::native_clash_prepare(app, models, &prep);
    const double prepare_ms = ms_since(t0);
    const nlohmann::ordered_json prepare_cpu = cpu_since(c0);
    if (!plca) {
      error = plca.error();
      return;
    }
    const std::vector<std::uint32_t> group_a = indices_of(*plca, a_ids ? &*a_ids : nullptr);
    const std::vector<std::uint32_t> group_b = b_given ? indices_of(*plca, &b_ids) : std::vector<std::uint32_t>{};
    // Placed before the first rule and outside the timed spans, so that writing the file does not
    // distort them.
    if (!dump.empty() && !dump_elements(prep.session, group_a, dump)) {
      error = "cannot write " + dump;
      return;
    }
    korvo::clash::session::RuleStats stats;
    const CpuTimes c1 = cpu_times();
    const auto t1 = Clock::now();
    auto first = ostrel::clash::native_clash_run_rule(prep.session, group_a, group_b, static_cast<std::uint8_t>(mode),
                                                      tolerance, clearance, touch, &stats);
    const double rule_ms = ms_since(t1);
    const nlohmann::ordered_json rule_cpu = cpu_since(c1);
    korvo::clash::session::RuleStats again_stats;
    const CpuTimes c2 = cpu_times();
    const auto t2 = Clock::now();
    // Same session and same arguments as the first run: the report compares the two replies and
    // shows how many meshes had to be built a second time.
    auto second = ostrel::clash::native_clash_run_rule(prep.session, group_a, group_b,
                                                       static_cast<std::uint8_t>(mode), tolerance, clearance, touch,
                                                       &again_stats);
    const double again_ms = ms_since(t2);
    const nlohmann::ordered_json again_cpu = cpu_since(c2);
    // Asked for after both runs and before the release, so the figure includes what the rules left
    // in the session.
    const std::size_t session_bytes = ostrel::clash::session_bytes(prep.session).value_or(0);
    // Comes before the results are tested, so the session is released when a rule fails too.
    ostrel::clash::native_clash_release(prep.session);
    if (!first || !second) {
      error = first ? second.error() : first.error();
      return;
    }
    const std::vector<std::uint8_t>& r = *first;
    // This reply has its record count at byte 8, unlike the prepare reply, which has it at 12.
    const std::uint32_t n = u32_at(r, 8);
    std::uint64_t kinds[3] = {0, 0, 0};
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (std::uint32_t i = 0; i < n; ++i) {
      // Records are 56 bytes long after a 16-byte header: record 1 starts at 72, with its kind at
      // 80 and its estimated flag at 124.
      const std::size_t at = 16 + 56 * std::size_t{i};
      const std::uint32_t kind = u32_at(r, at + 8);
      // The test guards the three counters against a larger kind. Such a record still counts in n,
      // so the three need not add up to it.
      if (kind < 3) ++kinds[kind];
      if (!list) continue;
      // The reverse of indices_of: the rule's records name elements by index, and the prepare
      // reply turns an index back into an express id.
      const auto id_of = [&](std::uint32_t element) { return u32_at(*plca, 16 + 32 * std::size_t{element} + 4); };
      const float distance = f32_at(r, at + 12);
      nlohmann::ordered_json rec;
      rec["a"] = id_of(u32_at(r, at));
      rec["b"] = id_of(u32_at(r, at + 4));
      rec["kind"] = kind == 0 ? "clash" : (kind == 1 ? "clearance" : "touch");
      rec["distance"] = distance;
      // A clash has its depth as the negated distance, so -0.25 prints as 0.25; the other kinds
      // have none.
      rec["depth"] = kind == 0 ? -distance : 0.0F;
      rec["estimated"] = u32_at(r, at + 52) != 0;
      rec["point"] = {f32_at(r, at + 16), f32_at(r, at + 20), f32_at(r, at + 24)};
      rec["box"] = {f32_at(r, at + 28), f32_at(r, at + 32), f32_at(r, at + 36),
                    f32_at(r, at + 40), f32_at(r, at + 44), f32_at(r, at + 48)};
      records.push_back(std::move(rec));
    }
    // Covers the whole reply, header included, so replies of separate runs can be compared without
    // listing their records.
    const korvo::core::Value128 hash = korvo::core::ContentHash().write(r.data(), r.size()).finish();
    out["session"] = prep.session;
    out["elements"] = prep.elements;
    out["dropped_empty"] = prep.dropped_empty;
    out["remeshed"] = prep.remeshed;
    out["tris"] = prep.tris;
    out["prepare_ms"] = prepare_ms;
    out["rule_ms"] = rule_ms;
    out["rule_again_ms"] = again_ms;
    out["cpu"] = {{"prepare", prepare_cpu}, {"rule", rule_cpu}, {"rule_again", again_cpu}};
    // Compares the bytes, so the same records in another order count as different.
    out["identical"] = *first == *second;
    out["records"] = n;
    out["by_kind"] = {{"clash", kinds[0]}, {"clearance", kinds[1]}, {"touch", kinds[2]}};
    // These counters belong to the first run; only meshes_built_again is taken from the second.
    out["pairs"] = stats.pairs;
    out["triangle_tests"] = stats.triangle_tests;
    out["triangles_visited"] = stats.triangles_visited;
    out["budget_cut"] = stats.budget_cut;
    out["meshes_built_again"] = again_stats.meshes_built;
    // Padding each half to 16 digits keeps the text at 32 digits and the border between the halves
    // fixed; unpadded, 1 and 0x23 would read the same as 0x12 and 3.
    out["records_hash"] = fmt::format("{:016x}{:016x}", hash.high, hash.low);
    out["session_bytes"] = session_bytes;
    out["threads"] = threads;
    if (list) out["list"] = std::move(records);
  });
  if (!error.empty()) return fail(error);
  // Read last, so the peak covers the app, the streaming runs and both rules.
  out["peak_rss_bytes"] = peak_rss_bytes();
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace probe
