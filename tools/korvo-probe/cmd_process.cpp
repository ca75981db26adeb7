// korvo-probe process FILE [--threads N] [--product-hashes] [--skip-openings]: the geometry stream's processing
// request over a whole model, on a pool of N threads; counts, failures, phase times, a hash of the
// mesh stream, memory, the space and zone properties left out for the budget and the five products
// with the most triangles. With --product-hashes, also a hash per product of its meshes (positions
// relative to their origin, normals, indices, colour), so that two versions of a model can be
// compared product by product.
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <xxhash.h>

#include "korvo/processing/process.hpp"
#include "mapped_file.hpp"
#include "probe.hpp"

namespace probe {
namespace {

using korvo::processing::MeshData;

// XXH3-128 over the mesh stream: every batch's size, then each mesh's identity and geometry. The
// hashing runs on a thread of its own, in batch order, so that it does not hold up the pipeline
// between passes: a batch is handed over as small records that point into the meshes' arrays. The
// request keeps its meshes (keep_meshes), so those arrays live on in the result, unchanged, until
// the command ends; `finish` waits for the last batch.
class StreamHasher final : public korvo::processing::ProcessingSink {
 public:
  // The worker starts in the initialiser list, before the body resets the state. Until then it can
  // only sleep on the empty queue: a batch can arrive only once the object is built, and the mutex
  // it passes through makes the reset visible to the worker.
  explicit StreamHasher(bool product_hashes)
      : product_hashes_(product_hashes), state_(XXH3_createState()), worker_([this] { drain(); }) {
    XXH3_128bits_reset(state_);
  }
  StreamHasher(const StreamHasher&) = delete;
  StreamHasher& operator=(const StreamHasher&) = delete;
  // The worker has to be joined before any state is freed, since it may still be updating one. If
  // the command has already called finish, this call returns at once.
  ~StreamHasher() override {
    finish();
    XXH3_freeState(state_);
    for (auto& [id, st] : products_state_) XXH3_freeState(st);
  }

  // The cheap bookkeeping is done on the caller's side and only the hashing is left to the worker.
  // The batch span itself is not kept, only spans into each mesh's arrays, so the meshes may not
  // be changed or freed before finish returns.
  void on_batch(std::span<const MeshData> batch, std::size_t /*processed*/, std::size_t /*total*/) override {
    ++batches_;
    std::vector<Record> records;
    records.reserve(batch.size());
    for (const MeshData& m : batch) {
      Record r;
      r.express_id = m.express_id;
      r.ifc_type = m.ifc_type;
      r.global_id = m.global_id.to_optional();
      r.name = m.name.to_optional();
      r.layer = m.layer.to_optional();
      r.color = m.color;
      r.origin = m.origin;
      r.positions = m.positions;
      r.normals = m.normals;
      r.indices = m.indices;
      // An absent array stays absent instead of becoming an empty span: hash_batch writes nothing
      // for it, whereas an empty one still writes its length 0.
      if (m.uvs) r.uvs = std::span<const float>(*m.uvs);
      r.geometry_item_id = m.geometry_item_id.value_or(0);
      r.material_id = m.material_id.value_or(0);
      r.role = m.role;
      records.push_back(std::move(r));
      // Counts positions, normals and indices but not the uvs. One triangle with three vertices of
      // its own gives (9 + 9) * 4 + 3 * 4 = 84 bytes.
      mesh_bytes_ += (m.positions.size() + m.normals.size()) * sizeof(float) + m.indices.size() * sizeof(std::uint32_t);
      auto& product = products_[m.express_id];
      product.first = m.ifc_type;
      product.second += m.indices.size() / 3;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(records));
    }
    wake_.notify_one();
  }

  // Waits until every handed-over batch is hashed.
  void finish() {
    {
      // Setting the flag under the mutex keeps the worker from missing it between testing its wait
      // condition and going to sleep. A second call finds it set and returns, as a thread can be
      // joined only once. No batch may be handed over afterwards, since nothing would hash it.
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }

  // The products with the most triangles, most first (ties by id).
  [[nodiscard]] nlohmann::json heaviest(std::size_t n) const {
    std::vector<std::pair<std::uint32_t, const std::pair<std::string, std::uint64_t>*>> all;
    all.reserve(products_.size());
    for (const auto& [id, p] : products_) all.emplace_back(id, &p);
    // With 3 products and n = 5, k is 3: partial_sort needs a middle position inside the range.
    const std::size_t k = std::min(n, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end(), [](const auto& a, const auto& b) {
      return a.second->second != b.second->second ? a.second->second > b.second->second : a.first < b.first;
    });
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < k; ++i) {
      out.push_back({{"id", all[i].first}, {"type", all[i].second->first}, {"triangles", all[i].second->second}});
    }
    return out;
  }

  // The digest; call after finish.
  [[nodiscard]] std::string digest() const {
    const XXH128_hash_t h = XXH3_128bits_digest(state_);
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(h.high64),
                  static_cast<unsigned long long>(h.low64));
    return buf;
  }
  [[nodiscard]] std::size_t batches() const noexcept { return batches_; }

  // The per-product digests by id; call after finish.
  [[nodiscard]] nlohmann::json product_hashes() const {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [id, st] : products_state_) {
      const XXH128_hash_t h = XXH3_128bits_digest(st);
      char buf[33];
      std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(h.high64),
                    static_cast<unsigned long long>(h.low64));
      // JSON object keys are strings and come out in text order, so product 10 is printed before
      // product 9.
      out[std::to_string(id)] = buf;
    }
    return out;
  }
  [[nodiscard]] std::size_t mesh_bytes() const noexcept { return mesh_bytes_; }

 private:
  // What the hash reads of one mesh: its small fields copied, its arrays borrowed.
  struct Record {
    std::uint32_t express_id = 0;
    std::string ifc_type;
    std::optional<std::string> global_id, name, layer;
    korvo::processing::Rgba color;
    std::array<double, 3> origin{};
    std::span<const float> positions, normals;
    std::span<const std::uint32_t> indices;
    std::optional<std::span<const float>> uvs;
    std::uint64_t geometry_item_id = 0, material_id = 0, role = 0;
  };

  void drain() {
    for (;;) {
      std::vector<Record> batch;
      {
        // The lock covers only taking the front batch. Hashing happens outside it, so on_batch
        // never has to wait for a hash to end.
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty() || done_; });
        // The queue decides, not the flag: once finish has set done_, the loop still goes on until
        // it has emptied the queue. Two batches waiting at that moment are both hashed before the
        // thread ends.
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
      }
      hash_batch(batch);
    }
  }

  void hash_batch(const std::vector<Record>& batch) {
    // The batch size enters the digest, so the same meshes split into other batches give another
    // mesh_hash. Two runs can be compared only if they deliver equal batches in equal order.
    word(batch.size());
    for (const Record& m : batch) {
      word(m.express_id);
      text(m.ifc_type);
      optional_text(m.global_id);
      optional_text(m.name);
      optional_text(m.layer);
      // Numbers go in as their raw bytes, so the comparison is exact: even 0.0 and -0.0 give
      // different digests.
      bytes(&m.color, sizeof(m.color));
      bytes(m.origin.data(), sizeof(m.origin));
      array(m.positions);
      array(m.normals);
      array(m.indices);
      if (m.uvs) array(*m.uvs);
      word(m.geometry_item_id);
      word(m.material_id);
      word(m.role);
      if (product_hashes_) product(m);
    }
  }

  // One mesh into its product's digest.
  void product(const Record& m) {
    // The first mesh of a product creates its state and later ones add to it in stream order, so
    // the digest depends on the order of a product's meshes but not on how they were batched.
    // Origin, ids, names and uvs are left out: a product moved as a whole keeps its digest as long
    // as its relative positions stay equal bit for bit.
    auto [it, inserted] = products_state_.try_emplace(m.express_id, nullptr);
    if (inserted) {
      it->second = XXH3_createState();
      XXH3_128bits_reset(it->second);
    }
    XXH3_state_t* st = it->second;
    const auto put = [st](const void* p, std::size_t n) { XXH3_128bits_update(st, p, n); };
    const auto list = [&](const auto& v) {
      const std::uint64_t n = v.size();
      put(&n, sizeof n);
      put(v.data(), v.size() * sizeof(v[0]));
    };
    list(m.positions);
    list(m.normals);
    list(m.indices);
    put(&m.color, sizeof(m.color));
  }

  void bytes(const void* p, std::size_t n) { XXH3_128bits_update(state_, p, n); }
  void word(std::uint64_t v) { bytes(&v, sizeof v); }
  void text(const std::string& s) {
    // The length goes first so that neighbouring texts stay apart: "ab", "c" and "a", "bc" have
    // the same characters but different lengths.
    word(s.size());
    bytes(s.data(), s.size());
  }
  void optional_text(const std::optional<std::string>& s) {
    // The leading word tells an absent text (0) from an empty one (1, then length 0).
    word(s ? 1 : 0);
    if (s) text(*s);
  }
  template <class T>
  void array(std::span<const T> v) {
    word(v.size());
    bytes(v.data(), v.size() * sizeof(T));
  }

  bool product_hashes_ = false;
  std::map<std::uint32_t, XXH3_state_t*> products_state_;  // worker thread only
  XXH3_state_t* state_;
  // The two counters and products_ belong to the on_batch side and are not touched by the worker,
  // so they need no lock.
  std::size_t batches_ = 0;
  std::size_t mesh_bytes_ = 0;
  std::map<std::uint32_t, std::pair<std::string, std::uint64_t>> products_;  // id -> (type, triangles)
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<Record>> queue_;
  bool done_ = false;
  std::thread worker_;  // last: starts once the rest is set up
};

}  // namespace

int cmd_process(std::span<const std::string_view> args) {
  std::optional<int> threads;
  std::optional<std::string_view> path;
  bool product_hashes = false;
  bool skip_openings = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--product-hashes") {
      product_hashes = true;
    } else if (args[i] == "--skip-openings") {
      skip_openings = true;
    } else if (args[i] == "--threads" && i + 1 < args.size()) {
      int n = 0;
      const auto [ptr, ec] = std::from_chars(args[i + 1].data(), args[i + 1].data() + args[i + 1].size(), n);
      if (ec != std::errc() || n < 1) {
        std::fputs("korvo-probe process: --threads needs a positive number\n", stderr);
        return 2;
      }
      threads = n;
      ++i;
    } else if (!path) {
      path = args[i];
    } else {
      // A second free argument clears the path, so that the test below prints the usage text.
      path.reset();
      break;
    }
  }
  if (!path) {
    std::fputs("usage: korvo-probe process FILE [--threads N] [--product-hashes] [--skip-openings]\n", stderr);
    return 2;
  }
  const auto file = open_input("process", *path);
  if (!file) return 1;

  korvo::processing::ProcessingRequest request;
  request.batch_size = 128;
  request.pass_size = 2048;
  request.tessellation_quality = 2;
  request.space_properties = true;
  request.presentation_layers = true;
  request.keep_meshes = true;
  request.skip_openings = skip_openings;
  request.drop_content_pages = [&file] { file->drop_resident_pages(); };

  StreamHasher sink(product_hashes);
  const int n = threads.value_or(tbb::this_task_arena::max_concurrency());
  // The arena gives the work n slots, and the global limit lets TBB use n threads in the process,
  // even beyond its default. The hasher's thread is not one of TBB's and comes on top of n.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(n));
  tbb::task_arena arena(n);
  const auto t0 = std::chrono::steady_clock::now();
  korvo::processing::ProcessingResult result;
  arena.execute([&] { result = korvo::processing::process(file->bytes(), request, sink); });
  // Taken before finish, so time spent waiting for the hasher to catch up is not in the wall
  // figure.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Both digest and product_hashes below rely on the worker having ended. Its records point into
  // the meshes held by `result`, which must still be alive here.
  sink.finish();

  const auto& stats = result.stats;
  nlohmann::json csg = nlohmann::json::object();
  nlohmann::json unsupported = nlohmann::json::object();
  std::uint64_t budget_refusals = 0;
  if (stats.diagnostics) {
    for (const auto& r : stats.diagnostics->failures_by_reason) csg[r.reason] = r.count;
    for (const auto& r : stats.diagnostics->unsupported_items_by_type) unsupported[r.reason] = r.count;
    budget_refusals = stats.diagnostics->total_budget_refusals;
  }
  // On Linux ru_maxrss is the peak of the whole process in KiB, hence the factor 1024 below.
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](std::uint64_t ms) { return static_cast<double>(ms) / 1000.0; };
  nlohmann::json out{
      {"file", std::string(*path)},
      {"threads", n},
      {"schema", result.metadata.schema_version},
      {"frame", static_cast<int>(stats.mesh_coordinate_space)},
      {"products", result.metadata.geometry_entities},
      {"meshes", stats.mesh_count},
      {"vertices", stats.vertex_count},
      {"triangles", stats.triangle_count},
      {"batches", sink.batches()},
      {"failures",
       {{"csg", csg},
        {"unsupported", unsupported},
        {"refused_jobs", stats.refused_jobs},
        {"refused_records", stats.refused_records},
        {"budget_refusals", budget_refusals},
        {"unusable_length_unit", result.metadata.unusable_length_unit ? nlohmann::json(*result.metadata.unusable_length_unit)
                                                                      : nlohmann::json(nullptr)}}},
      {"seconds",
       {{"scan", seconds(stats.entity_scan_time_ms)},
        {"lookup", seconds(stats.lookup_time_ms)},
        {"preprocess", seconds(stats.preprocess_time_ms)},
        {"parse", seconds(stats.parse_time_ms)},
        {"geometry", seconds(stats.geometry_time_ms)},
        {"total", seconds(stats.total_time_ms)},
        {"wall", wall}}},
      {"omitted_properties", stats.omitted_properties},
      {"mesh_hash", sink.digest()},
      {"peak_rss_bytes", static_cast<std::uint64_t>(usage.ru_maxrss) * 1024},
      {"mesh_bytes", sink.mesh_bytes()},
      {"heaviest", sink.heaviest(5)},
  };
  if (stats.diagnostics) {
    const auto& openings = stats.diagnostics->openings;
    nlohmann::json o = korvo::geometry::router::diagnostics::to_json(openings);
    o.erase("hostsOpenAfterCut");
    out["openings"] = std::move(o);
    out["hostsOpenAfterCut"] = openings.hosts_open_after_cut;
  } else {
    // Without diagnostics a default summary goes through the same steps, so the output has the
    // same two keys either way.
    out["openings"] = korvo::geometry::router::diagnostics::to_json(korvo::geometry::router::diagnostics::OpeningsSummary{});
    out["openings"].erase("hostsOpenAfterCut");
    out["hostsOpenAfterCut"] = 0;
  }
  if (product_hashes) out["product_hashes"] = sink.product_hashes();
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace probe
