// The registry of open models: path text -> (model, open count).

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "ifczip/ifczip.hpp"
#include "native_model/native_model.hpp"

namespace ostrel::native_model {

namespace {

struct Entry {
  ModelRef model;
  std::uint64_t refs = 0;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, Entry> models;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives to the end of the process; workers may still close
  return *r;
}

std::atomic<std::uint64_t> g_hashed_from{kHashedIndexFrom};

}  // namespace

void set_hashed_index_threshold(std::uint64_t bytes) { g_hashed_from.store(bytes, std::memory_order_relaxed); }

std::expected<ModelRef, std::string> acquire(const std::string& path) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    if (auto it = r.models.find(path); it != r.models.end()) {
      ++it->second.refs;
      return it->second.model;
    }
  }
  // Resolution, mapping and indexing run without the lock.
  auto resolved = ifczip::resolve_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  auto opened = NativeModel::open(*resolved, g_hashed_from.load(std::memory_order_relaxed));
  if (!opened) return std::unexpected(opened.error());
  ModelRef model = std::move(*opened);

  std::lock_guard lock(r.mu);
  auto [it, inserted] = r.models.try_emplace(path);
  if (inserted) {
    it->second.model = std::move(model);
    it->second.refs = 1;
  } else {
    // Another request registered the path meanwhile: share its model, drop ours.
    ++it->second.refs;
  }
  return it->second.model;
}

std::expected<ModelRef, std::string> get(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.models.find(path);
  if (it == r.models.end()) return std::unexpected("native model not open: " + path);
  return it->second.model;
}

void native_model_close(const std::string& path) {
  ModelRef dropped;  // released after the lock: the last holder unmaps the file
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.models.find(path);
  if (it == r.models.end()) return;
  if (it->second.refs <= 1) {
    dropped = std::move(it->second.model);
    r.models.erase(it);
  } else {
    --it->second.refs;
  }
}

std::uint64_t open_count(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.models.find(path);
  return it == r.models.end() ? 0 : it->second.refs;
}

}  // namespace ostrel::native_model
