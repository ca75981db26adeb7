// The GLB planning pass: one pipeline run that keeps a fixed-size record per mesh and decides the
// whole file from those records.
#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "korvo/core/hash.hpp"
#include "korvo/core/huge_page_allocator.hpp"
#include "korvo/geometry/instancing.hpp"
#include "korvo/exports/glb.hpp"
#include "korvo/processing/parallel_scan.hpp"

namespace korvo::exports {

// ---- per-mesh helpers

namespace frame {

namespace {

// Works in double so that the squares of tiny float components do not underflow: 1e-30 squared is
// zero in float but 1e-60 here. Rejects zero, infinite and NaN lengths.
bool unit_ok(double x, double y, double z, double& len) {
  len = std::sqrt(x * x + y * y + z * z);
  return std::isfinite(len) && len > 0;
}

}  // namespace

// Fills the scratch with the mesh turned by (x, y, z) -> (x, z, -y) and its normals scaled to unit
// length. The turn is a pure rotation, so triangle winding holds and the indices are copied as
// they are. Trailing values that do not make a whole triple are dropped.
void to_yup_into(YUpScratch& scratch, std::span<const float> positions, std::span<const float> normals,
                 std::span<const std::uint32_t> indices, const std::array<double, 3>& origin) {
  scratch.positions.resize(positions.size() / 3 * 3);
  for (std::size_t v = 0; v + 2 < positions.size(); v += 3) {
    scratch.positions[v] = positions[v];
    scratch.positions[v + 1] = positions[v + 2];
    scratch.positions[v + 2] = -positions[v + 1];
  }
  scratch.normals.resize(normals.size() / 3 * 3);
  std::size_t broken = 0;
  for (std::size_t v = 0; v + 2 < normals.size(); v += 3) {
    const double x = normals[v];
    const double y = normals[v + 2];
    const double z = -static_cast<double>(normals[v + 1]);
    double len = 0;
    if (unit_ok(x, y, z, len)) {
      scratch.normals[v] = static_cast<float>(x / len);
      scratch.normals[v + 1] = static_cast<float>(y / len);
      scratch.normals[v + 2] = static_cast<float>(z / len);
    } else {
      // Marked for the face normal below.
      scratch.normals[v] = std::numeric_limits<float>::quiet_NaN();
      ++broken;
    }
  }
  scratch.indices.assign(indices.begin(), indices.end());
  // The origin takes the same turn as the positions, since the two are added together later.
  scratch.origin = {origin[0], origin[2], -origin[1]};
  if (broken == 0) return;

  // A normal that cannot be normalised takes the face normal of the first non-degenerate triangle
  // that uses its vertex, else the up axis.
  const std::size_t normal_vertices = scratch.normals.size() / 3;
  const std::size_t vertices = scratch.positions.size() / 3;
  const auto& p = scratch.positions;
  // Triangles are tried in index order and the scan ends once no marked normal is left, so meshes
  // with few broken normals are rarely read in full.
  for (std::size_t t = 0; t + 2 < scratch.indices.size() && broken > 0; t += 3) {
    const std::uint32_t a = scratch.indices[t], b = scratch.indices[t + 1], c = scratch.indices[t + 2];
    if (a >= vertices || b >= vertices || c >= vertices) continue;
    const bool needs = (a < normal_vertices && std::isnan(scratch.normals[3 * a])) ||
                       (b < normal_vertices && std::isnan(scratch.normals[3 * b])) ||
                       (c < normal_vertices && std::isnan(scratch.normals[3 * c]));
    if (!needs) continue;
    // The edges are taken in double and their cross product follows the winding: (0,0,0), (1,0,0),
    // (0,0,-1) gives (0, 1, 0), which points up.
    const double e1[3] = {double(p[3 * b]) - p[3 * a], double(p[3 * b + 1]) - p[3 * a + 1],
                          double(p[3 * b + 2]) - p[3 * a + 2]};
    const double e2[3] = {double(p[3 * c]) - p[3 * a], double(p[3 * c + 1]) - p[3 * a + 1],
                          double(p[3 * c + 2]) - p[3 * a + 2]};
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    double len = 0;
    // A triangle without area has no direction to offer; its vertices wait for a later triangle.
    if (!unit_ok(n[0], n[1], n[2], len)) continue;
    for (const std::uint32_t v : {a, b, c}) {
      if (v < normal_vertices && std::isnan(scratch.normals[3 * v])) {
        scratch.normals[3 * v] = static_cast<float>(n[0] / len);
        scratch.normals[3 * v + 1] = static_cast<float>(n[1] / len);
        scratch.normals[3 * v + 2] = static_cast<float>(n[2] / len);
        // Writing the normal removes its mark, so each broken normal is counted down once.
        --broken;
      }
    }
  }
  if (broken == 0) return;
  // What is left belongs to no usable triangle and gets the up axis.
  for (std::size_t v = 0; v < normal_vertices; ++v) {
    if (std::isnan(scratch.normals[3 * v])) {
      scratch.normals[3 * v] = 0.0F;
      scratch.normals[3 * v + 1] = 1.0F;
      scratch.normals[3 * v + 2] = 0.0F;
    }
  }
}

}  // namespace frame

// NaN is handled before the clamp because std::clamp would hand it back unchanged. It becomes 0 in
// a colour channel and 1 in alpha, so a broken alpha means opaque. Infinities clamp to 0 or 1.
std::array<float, 4> clean_colour(const std::array<float, 4>& rgba) noexcept {
  std::array<float, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const float c = rgba[i];
    if (std::isnan(c)) {
      out[i] = i == 3 ? 1.0F : 0.0F;
    } else {
      out[i] = std::clamp(c, 0.0F, 1.0F);
    }
  }
  return out;
}

// Packs each channel as hundredths into one byte, red lowest: (0.5, 0.25, 1, 1) gives 50, 25, 100,
// 100, which is 0x64641932. Channels that are not finite pack as 0. Colours that agree to the
// nearest hundredth share a value, and that value decides which materials and groups are merged.
std::uint32_t quantized_colour(const std::array<float, 4>& rgba) noexcept {
  std::uint32_t packed = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const float c = rgba[i];
    std::uint32_t q = 0;
    if (std::isfinite(c)) q = static_cast<std::uint32_t>(std::clamp(std::round(static_cast<double>(c) * 100.0), 0.0, 100.0));
    packed |= q << (8 * i);
  }
  return packed;
}

// Hashes the Y-up arrays and the quantized colour. The origin is left out on purpose of sharing:
// equal shapes in different places get the same key and can use one glTF mesh.
u128 geom_color_key(std::span<const float> positions, std::span<const float> normals,
                    std::span<const std::uint32_t> indices, const std::array<float, 4>& rgba) {
  // The same bytes as ContentHash::write_f32s feeds (a little-endian count, then each value's
  // little-endian bits), handed over whole instead of value by value.
  static_assert(std::endian::native == std::endian::little);
  core::ContentHash h;
  const auto f32s = [&h](std::span<const float> values) {
    // Each array is preceded by its length, so moving a value from the end of one array to the
    // start of the next changes the hash.
    const std::uint64_t n = values.size();
    h.write(&n, sizeof n);
    if (!values.empty()) h.write(values.data(), values.size() * sizeof(float));
  };
  f32s(positions);
  f32s(normals);
  const std::uint64_t count = indices.size();
  h.write(&count, sizeof count);
  if (!indices.empty()) h.write(indices.data(), indices.size() * sizeof(std::uint32_t));
  const std::uint32_t colour = quantized_colour(rgba);
  h.write(&colour, sizeof colour);
  const core::Value128 v = h.finish();
  return (static_cast<u128>(v.high) << 64) | v.low;
}

namespace {

// Asks for at least one index, three vertices, whole triples and one normal per vertex.
bool arrays_ok(std::span<const float> positions, std::span<const float> normals,
               std::span<const std::uint32_t> indices) {
  if (indices.empty() || positions.size() < 9 || positions.size() % 3 != 0 || normals.size() != positions.size()) {
    return false;
  }
  return true;
}

std::array<float, 4> colour_of(const processing::MeshData& mesh) {
  return {mesh.color.r, mesh.color.g, mesh.color.b, mesh.color.a};
}

}  // namespace

// Decides whether a mesh is written and, if so, leaves its Y-up form in scratch. The cheap tests
// come first and the conversion last, so after most refusals scratch still holds an earlier mesh
// and must not be read.
bool accept_mesh(const processing::MeshData& mesh, const ElementFilter& filter, YUpScratch& scratch) {
  if (mesh.role == 2) return false;
  if (!filter.keeps(mesh.express_id, mesh.ifc_type.str())) return false;
  if (!arrays_ok(mesh.positions, mesh.normals, mesh.indices)) return false;
  // A position that is not finite or an index past the vertices makes the mesh unwritable.
  for (const float v : mesh.positions) {
    if (!std::isfinite(v)) return false;
  }
  const std::size_t vertices = mesh.positions.size() / 3;
  // Vertex counts are stored in 32 bits in the mesh records.
  if (vertices > 0xFFFFFFFFull) return false;
  for (const std::uint32_t i : mesh.indices) {
    if (i >= vertices) return false;
  }
  for (const double o : mesh.origin) {
    if (!std::isfinite(o)) return false;
  }
  frame::to_yup_into(scratch, mesh.positions, mesh.normals, mesh.indices, mesh.origin);
  return arrays_ok(scratch.positions, scratch.normals, scratch.indices);
}

// Does the per-mesh work of a batch on the pool: acceptance, conversion, local bounds and key.
// Each task writes its own slot, so no lock is needed.
void prepare_batch(std::span<const processing::MeshData> meshes, const ElementFilter& filter,
                   std::vector<PreparedMesh>& out) {
  // The vector grows but does not shrink, which lets the scratch buffers be reused between
  // batches. Slots past meshes.size() are left over from a larger batch.
  if (out.size() < meshes.size()) out.resize(meshes.size());
  processing::parallel_scan::pool_parallel_for(meshes.size(), [&](std::size_t i) {
    const processing::MeshData& mesh = meshes[i];
    PreparedMesh& p = out[i];
    p.accepted = accept_mesh(mesh, filter, p.scratch);
    // The bounds and key of a refused mesh are not updated, so accepted must be tested before they
    // are used.
    if (!p.accepted) return;
    const std::vector<float>& pos = p.scratch.positions;
    std::array<float, 3> mn{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::infinity()};
    // Starting from +infinity and -infinity makes the first vertex set both bounds.
    std::array<float, 3> mx{-mn[0], -mn[1], -mn[2]};
    for (std::size_t v = 0; v < pos.size(); v += 3) {
      for (std::size_t a = 0; a < 3; ++a) {
        mn[a] = std::min(mn[a], pos[v + a]);
        mx[a] = std::max(mx[a], pos[v + a]);
      }
    }
    p.min = mn;
    p.max = mx;
    p.key = geom_color_key(p.scratch.positions, p.scratch.normals, p.scratch.indices, colour_of(mesh));
  });
}

processing::ProcessingRequest glb_request(const GltfOptions& options, std::shared_ptr<const core::HashEntityIndex> index) {
  processing::ProcessingRequest request;
  request.batch_size = 50;
  request.pass_size = 50;
  // Quality values above 4 are treated as 4.
  request.tessellation_quality = std::min<std::uint8_t>(options.quality, 4);
  request.material_layers = options.material_layers;
  return std::move(request).index(std::move(index));
}

// ---- kept meshes

KeptMeshes::KeptMeshes(KeptMeshes&& other) noexcept
    : block_bytes_(other.block_bytes_),
      blocks_(std::move(other.blocks_)),
      entries_(std::move(other.entries_)),
      source_(std::move(other.source_)) {
  // A moved-from container or function is merely valid, not surely empty. Clearing them leaves the
  // source with no blocks to free and no entries that point to blocks it gave away.
  other.blocks_.clear();
  other.entries_.clear();
  other.source_ = nullptr;
}

KeptMeshes& KeptMeshes::operator=(KeptMeshes&& other) noexcept {
  // Without this test a self-move would free the blocks it is about to keep.
  if (this != &other) {
    free_all();
    block_bytes_ = other.block_bytes_;
    blocks_ = std::move(other.blocks_);
    entries_ = std::move(other.entries_);
    source_ = std::move(other.source_);
    other.blocks_.clear();
    other.entries_.clear();
    other.source_ = nullptr;
  }
  return *this;
}

KeptMeshes::~KeptMeshes() { free_all(); }

// Goes through release, which skips blocks already given back, so a block is not freed twice.
void KeptMeshes::free_all() noexcept {
  for (std::size_t b = 0; b < blocks_.size(); ++b) release(b);
}

// Carves space for one mesh out of the current block and registers it at once, leaving the caller
// to fill it. A key already held gives nullopt. Positions, normals and indices lie back to back:
// for one triangle that is 9 + 9 + 3 values or 84 bytes, with the indices at byte 72. The elements
// are all 4 bytes wide, so alignment holds.
std::optional<KeptMeshes::Room> KeptMeshes::reserve(u128 key, std::size_t positions, std::size_t normals,
                                                    std::size_t indices) {
  static_assert(sizeof(float) == 4 && sizeof(std::uint32_t) == 4);
  if (entries_.contains(key)) return std::nullopt;
  const std::size_t bytes = 4 * (positions + normals + indices);
  // Only the last block is considered; space left at the end of earlier ones stays unused. A last
  // block that was released also forces a new one.
  if (blocks_.empty() || blocks_.back().data == nullptr || blocks_.back().size - blocks_.back().used < bytes) {
    // A mesh larger than a block gets a block of its own size.
    const std::size_t size = std::max(block_bytes_, std::max<std::size_t>(bytes, 4));
    // The source is asked for blocks of the usual size only. What it returns must come from
    // core::huge_pages::allocate with that size, because release gives it back that way.
    std::byte* data = size == block_bytes_ && source_ ? source_(size) : nullptr;
    if (data == nullptr) data = static_cast<std::byte*>(core::huge_pages::allocate(size));
    blocks_.push_back(Block{data, size, 0});
  }
  Block& block = blocks_.back();
  std::byte* at = block.data + block.used;
  // Entries name a block by index, so growth of blocks_ does not disturb them.
  entries_.emplace(key, Entry{blocks_.size() - 1, block.used, positions, normals, indices});
  block.used += bytes;
  auto* floats = reinterpret_cast<float*>(at);
  auto* ints = reinterpret_cast<std::uint32_t*>(at + 4 * (positions + normals));
  return Room{{floats, positions}, {floats + positions, normals}, {ints, indices}};
}

// Copies a mesh in. A key already held is left as it is and the arguments are ignored.
void KeptMeshes::add(u128 key, std::span<const float> positions, std::span<const float> normals,
                     std::span<const std::uint32_t> indices) {
  const auto room = reserve(key, positions.size(), normals.size(), indices.size());
  if (!room) return;
  std::copy(positions.begin(), positions.end(), room->positions.begin());
  std::copy(normals.begin(), normals.end(), room->normals.begin());
  std::copy(indices.begin(), indices.end(), room->indices.begin());
}

// The spans point into the block itself and are valid until that block is released. A released
// block gives the same answer as an unknown key.
std::optional<KeptMeshes::View> KeptMeshes::find(u128 key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  const Block& block = blocks_[e.block];
  if (block.data == nullptr) return std::nullopt;
  const std::byte* at = block.data + e.offset;
  const auto* floats = reinterpret_cast<const float*>(at);
  const auto* indices = reinterpret_cast<const std::uint32_t*>(at + 4 * (e.positions + e.normals));
  return View{{floats, e.positions}, {floats + e.positions, e.normals}, {indices, e.indices}};
}

// Still answers for a block that has been released, since the entries outlive their memory.
std::optional<std::size_t> KeptMeshes::block_of(u128 key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.block;
}

// Frees one block ahead of the rest. Its slot stays in the list with a null pointer so that the
// indices held by entries keep their meaning; an index out of range or a second call does nothing.
void KeptMeshes::release(std::size_t block) noexcept {
  if (block >= blocks_.size() || blocks_[block].data == nullptr) return;
  core::huge_pages::deallocate(blocks_[block].data, blocks_[block].size);
  blocks_[block].data = nullptr;
}

// ---- planning

namespace {

constexpr Mat4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The placement of one instanceable record: the hash of its representation and its row-major world
// matrix.
struct Occurrence {
  u128 hash = 0;
  Mat4 matrix = kIdentity;
};

// What an instanced group takes from its first member: the inverse of that member's placement, its
// record index, and the origin of the geometry that the group shares.
struct RepGroup {
  Mat4 inverse = kIdentity;
  std::size_t first = 0;
  std::array<double, 3> origin{0, 0, 0};
};

// The colour is part of the key because a shared glTF mesh carries its material with it.
struct GroupKey {
  u128 hash = 0;
  std::uint32_t colour = 0;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct U128Hash {
  std::size_t operator()(u128 v) const noexcept {
    // The key is a strong hash already; fold it.
    return static_cast<std::size_t>(static_cast<std::uint64_t>(v) ^ static_cast<std::uint64_t>(v >> 64) * 0x9E3779B97F4A7C15ULL);
  }
};
struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const noexcept {
    return U128Hash()(k.hash) ^ (static_cast<std::size_t>(k.colour) * 0xBF58476D1CE4E5B9ULL);
  }
};

// Blocks for the kept meshes, each touched page by page on a thread of its own before it is asked
// for. A model's kept meshes run to a gigabyte and more of fresh memory, and on a virtual machine the
// first write to a fresh page costs far more than the copy into it (the host backs it then, and with
// huge pages the kernel may compact memory first): paid by the pool's threads it would come out of
// the meshing. The first block is made at once; the next one is only made ready once a model has
// filled one, so that a small model touches no block it does not use. At most one block stands ready.
class PrefaultedBlocks {
 public:
  explicit PrefaultedBlocks(std::size_t block_bytes) : block_bytes_(block_bytes) {}
  PrefaultedBlocks(const PrefaultedBlocks&) = delete;
  PrefaultedBlocks& operator=(const PrefaultedBlocks&) = delete;
  ~PrefaultedBlocks() {
    {
      // The flag is set under the lock, so the worker cannot miss it between testing its condition
      // and going to sleep.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    // The join comes before the ready block is freed, because a worker in the middle of a block
    // still stores it in ready_.
    if (worker_.joinable()) worker_.join();
    if (ready_ != nullptr) core::huge_pages::deallocate(ready_, block_bytes_);
  }

  // A block of the usual size, from core::huge_pages::allocate: the one made ready when there is
  // one, else fresh memory.
  std::byte* take() {
    std::byte* block = nullptr;
    {
      std::lock_guard lock(mutex_);
      block = std::exchange(ready_, nullptr);
      // The first call asks for nothing ahead. The second sets wanted_ and starts the thread, so
      // the third is the first that can find a block waiting.
      wanted_ = taken_ > 0;
      ++taken_;
    }
    if (taken_ > 1 && !failed_) {
      // Without a thread of its own (the system has none to give) every block is made on demand.
      if (!worker_.joinable()) {
        try {
          worker_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          // Remembered so that later calls do not try to start a thread again.
          failed_ = true;
        }
      }
      wake_.notify_one();
    }
    // Does not wait for a worker that is still busy. Its block stays for the next call and this
    // one gets fresh memory.
    return block != nullptr ? block : static_cast<std::byte*>(core::huge_pages::allocate(block_bytes_));
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || (wanted_ && ready_ == nullptr); });
      if (stop_) return;
      // Cleared before unlocking, so that a request made while the block is being prepared is not
      // lost.
      wanted_ = false;
      // Allocation and page touching run without the lock; otherwise take() would stall for as
      // long as they last.
      lock.unlock();
      std::byte* block = nullptr;
      try {
        block = static_cast<std::byte*>(core::huge_pages::allocate(block_bytes_));
      } catch (const std::bad_alloc&) {
        // Nothing made ready: the next block is asked of the system when it is taken, as without
        // this thread, and fails there.
      }
      if (block != nullptr) {
        // One write per 4096 bytes is enough to make the system back each page.
        for (std::size_t at = 0; at < block_bytes_; at += 4096) block[at] = std::byte{0};
      }
      lock.lock();
      // No block is lost here: the wait required ready_ to be null, and this thread alone sets it
      // to anything else. After a failed allocation it stays null and the worker sleeps until
      // asked again.
      ready_ = block;
    }
  }

  std::size_t block_bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::byte* ready_ = nullptr;
  std::size_t taken_ = 0;  // touched only by the taking thread
  bool failed_ = false;    // likewise: no thread could be started
  bool wanted_ = false;
  bool stop_ = false;
  std::thread worker_;
};

// Keeps converted meshes while they fit a byte budget. Retention is all or nothing: the first mesh
// over budget discards everything kept, since the plan hands kept meshes on only when the set is
// complete. A budget of 0 turns it off.
class Retention {
 public:
  Retention(std::uint64_t budget, std::size_t block_bytes) : budget_(budget) {
    if (budget > 0) {
      blocks_ = std::make_unique<PrefaultedBlocks>(block_bytes);
      kept_.emplace(block_bytes);
      // The raw pointer holds because the blocks object lives on the heap and outlasts kept_, both
      // in destruction and in the reset order used by keep.
      kept_->set_block_source([blocks = blocks_.get()](std::size_t) { return blocks->take(); });
    }
  }
  // The kept meshes, their blocks no longer coming from this retention.
  std::optional<KeptMeshes> release() {
    // The source is dropped because its target dies with this object, while the returned meshes
    // live on.
    if (kept_) kept_->set_block_source(nullptr);
    return std::move(kept_);
  }
  // Room for a mesh to keep, which the caller fills from `s`; none when the key is kept already or
  // retention has ended (the budget ran out).
  std::optional<KeptMeshes::Room> keep(u128 key, const YUpScratch& s) {
    if (!kept_ || kept_->contains(key)) return std::nullopt;
    // Counts 4 bytes per value plus a fixed 288 per mesh, so a single triangle with 21 values is
    // charged 372.
    const std::uint64_t charge = 4 * (s.positions.size() + s.normals.size() + s.indices.size()) + 288;
    if (charged_ + charge > budget_) {
      // This frees memory behind rooms handed out earlier, so callers must check kept() again
      // before they write to such a room.
      kept_.reset();
      blocks_.reset();
      return std::nullopt;
    }
    charged_ += charge;
    return kept_->reserve(key, s.positions.size(), s.normals.size(), s.indices.size());
  }
  std::optional<KeptMeshes>& kept() { return kept_; }

 private:
  std::uint64_t budget_;
  std::uint64_t charged_ = 0;
  std::unique_ptr<PrefaultedBlocks> blocks_;  // outlives kept_, which takes blocks from it
  std::optional<KeptMeshes> kept_;
};

// glTF colour factors are linear. Dark values use the straight part of the sRGB curve and the rest
// the power part: 0.5 becomes about 0.214.
float srgb_to_linear(float c) {
  const double x = std::clamp(static_cast<double>(c), 0.0, 1.0);
  return static_cast<float>(x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4));
}

}  // namespace

// Plans the whole GLB. The pipeline run turns each accepted mesh into a record and may keep its
// arrays. With the bounds known, the records are sorted into instanced groups, shared content and
// single meshes. From that follow the accessors, bake slots, nodes and JSON. The order matters:
// node matrices need the centre, which needs the bounds of all records, and sharing needs the
// final groups.
BoundedGlbPlan plan_bounded_glb(std::string_view bytes, const GltfOptions& options,
                                std::shared_ptr<const core::HashEntityIndex> index, std::uint64_t retain_budget,
                                std::size_t kept_block_bytes) {
  // 1. Set-up.
  const ElementFilter filter = ElementFilter::from(options);
  std::array<double, 3> lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::infinity()};
  std::array<double, 3> hi{-lo[0], -lo[1], -lo[2]};
  // Each distinct type name is stored once and the records share it, which keeps records small.
  core::TextHashMap<std::shared_ptr<const std::string>> interned;
  std::vector<Occurrence> occurrences;
  std::unordered_map<std::size_t, std::size_t> occurrence_of;  // record index -> occurrence
  BoundedGlbPlan plan;
  auto& records = plan.records;
  Retention retention(retain_budget, kept_block_bytes);
  ModelFrame model_frame;

  // 2-3. One pipeline run; per accepted mesh one record.
  class PlanSink final : public processing::ProcessingSink {
   public:
    std::function<void(std::span<const processing::MeshData>)> batch;
    // The frame is stored as it arrives and read after the run, when the matrices are computed.
    ModelFrame* frame_out = nullptr;
    void on_frame(const processing::MeshFrame& frame, const std::array<double, 16>& native_to_baked) override {
      frame_out->frame = frame;
      frame_out->native_to_baked = native_to_baked;
    }
    void on_batch(std::span<const processing::MeshData> meshes, std::size_t, std::size_t) override { batch(meshes); }
  } sink;
  sink.frame_out = &model_frame;
  // Lives outside the callback so that its buffers are reused from batch to batch.
  std::vector<PreparedMesh> prepared;
  std::vector<std::pair<KeptMeshes::Room, std::size_t>> to_copy;  // (room, mesh in batch)
  // Handles a batch in three steps: conversion on the pool, records built in turn on this thread,
  // then copies on the pool. The middle step is serial because record order fixes the order of
  // meshes and nodes in the output, and because the maps and retention have no locks.
  sink.batch = [&](std::span<const processing::MeshData> meshes) {
    prepare_batch(meshes, filter, prepared);
    to_copy.clear();
    for (std::size_t i = 0; i < meshes.size(); ++i) {
      const processing::MeshData& mesh = meshes[i];
      const PreparedMesh& ready = prepared[i];
      if (!ready.accepted) continue;
      const YUpScratch& scratch = ready.scratch;
      StreamedMeshMeta meta;
      const std::array<float, 3> mn = ready.min;
      const std::array<float, 3> mx = ready.max;
      for (std::size_t a = 0; a < 3; ++a) {
        // Mesh bounds are relative to the mesh origin. Adding it in double keeps the detail that
        // float would lose far from zero.
        const double l = static_cast<double>(mn[a]) + scratch.origin[a];
        const double h = static_cast<double>(mx[a]) + scratch.origin[a];
        if (!std::isnan(l)) lo[a] = std::min(lo[a], l);
        if (!std::isnan(h)) hi[a] = std::max(hi[a], h);
      }
      auto [it, inserted] = interned.try_emplace(mesh.ifc_type, nullptr);
      if (inserted) it->second = std::make_shared<const std::string>(mesh.ifc_type);
      meta.type_name = it->second;
      meta.colour = colour_of(mesh);
      if (mesh.frame && mesh.frame->instanceable) {
        // The record is pushed at the end of the loop body, so records.size() is the index it is
        // about to get.
        occurrence_of.emplace(records.size(), occurrences.size());
        occurrences.push_back(
            Occurrence{mesh.frame->representation_hash, geometry::instancing::compose_instance_world_row_major(*mesh.frame)});
      }
      meta.key = ready.key;
      meta.global_id = mesh.global_id.to_optional();
      meta.origin = scratch.origin;
      meta.express_id = mesh.express_id;
      meta.vertex_count = static_cast<std::uint32_t>(scratch.positions.size() / 3);
      meta.index_count = static_cast<std::uint32_t>(scratch.indices.size());
      meta.min = mn;
      meta.max = mx;
      // This reserves the room and registers the key, so a twin later in the batch gets none. It
      // must come before meta is moved into records.
      if (auto room = retention.keep(meta.key, scratch)) to_copy.emplace_back(*room, i);
      records.push_back(std::move(meta));
    }
    // The kept meshes are copied side by side: their memory is fresh, and taking it page by page
    // costs more than the copy.
    if (retention.kept()) {
      // Reached only while retention is still on: a later mesh of the batch may have used up the
      // budget, and the noted rooms would then point to freed memory. The rooms do not overlap, so
      // the copies need no lock.
      processing::parallel_scan::pool_parallel_for(to_copy.size(), [&](std::size_t k) {
        const auto& [room, i] = to_copy[k];
        const YUpScratch& s = prepared[i].scratch;
        std::copy(s.positions.begin(), s.positions.end(), room.positions.begin());
        std::copy(s.normals.begin(), s.normals.end(), room.normals.begin());
        std::copy(s.indices.begin(), s.indices.end(), room.indices.begin());
      });
    }
  };
  {
    auto result = processing::process(bytes, glb_request(options, std::move(index)), sink);
    (void)result;
  }

  // 5. Centre.
  std::array<double, 3> centre{0, 0, 0};
  // The centre is the midpoint of the bounds: 100 to 300 gives 200. It stays 0 on an axis without
  // finite bounds, and for a model with no records.
  if (!records.empty()) {
    for (std::size_t a = 0; a < 3; ++a) {
      if (std::isfinite(lo[a]) && std::isfinite(hi[a])) centre[a] = (lo[a] + hi[a]) / 2;
    }
  }

  // 6. A representation whose occurrences disagree in size is never instanced.
  std::unordered_map<u128, std::pair<std::uint32_t, std::uint32_t>, U128Hash> rep_size;
  std::unordered_map<u128, bool, U128Hash> excluded;
  std::vector<std::size_t> with_occurrence;
  with_occurrence.reserve(occurrence_of.size());
  for (const auto& [rec, occ] : occurrence_of) with_occurrence.push_back(rec);
  // The hash map yields its keys in no fixed order. Sorting makes the lowest record the first
  // member of its group and makes the result repeatable.
  std::sort(with_occurrence.begin(), with_occurrence.end());
  for (const std::size_t r : with_occurrence) {
    const u128 hash = occurrences[occurrence_of[r]].hash;
    const std::pair<std::uint32_t, std::uint32_t> size{records[r].vertex_count, records[r].index_count};
    auto [it, inserted] = rep_size.try_emplace(hash, size);
    // The first record of a representation sets the expected vertex and index counts. One that
    // differs, such as 30 vertices after 24, bars the representation for its other records too.
    if (!inserted && it->second != size) excluded[hash] = true;
  }

  // 7-8. Groups of (representation, colour) with at least two members and an invertible first
  // occurrence whose node matrices are all plain translation, rotation and scale.
  std::vector<std::optional<GroupKey>> group_key(records.size());
  std::unordered_map<GroupKey, std::pair<std::size_t, std::size_t>, GroupKeyHash> group_count;  // first, count
  for (const std::size_t r : with_occurrence) {
    const u128 hash = occurrences[occurrence_of[r]].hash;
    if (excluded.contains(hash)) continue;
    const GroupKey k{hash, quantized_colour(records[r].colour)};
    group_key[r] = k;
    // The entry holds the first record and a count that starts at 0 and is raised on the next
    // line, for new and known keys alike.
    auto [it, inserted] = group_count.try_emplace(k, std::pair<std::size_t, std::size_t>{r, 0});
    ++it->second.second;
  }
  std::unordered_map<GroupKey, RepGroup, GroupKeyHash> groups;
  for (const auto& [k, fc] : group_count) {
    // A lone member gains nothing from instancing and goes on to the content test further down.
    if (fc.second < 2) continue;
    const auto inverse = matrix::affine_inverse(occurrences[occurrence_of[fc.first]].matrix);
    // Without an inverse the other members cannot be placed relative to the first.
    if (!inverse) continue;
    groups.emplace(k, RepGroup{*inverse, fc.first, records[fc.first].origin});
  }
  // Node matrices of every member, computed once; a group with a sheared or non-finite one is
  // dissolved (glTF nodes must split into translation, rotation and scale).
  std::vector<std::array<float, 16>> member_matrix(records.size());
  for (const std::size_t r : with_occurrence) {
    if (!group_key[r]) continue;
    const auto g = groups.find(*group_key[r]);
    if (g == groups.end()) continue;
    member_matrix[r] = matrix::occurrence_node_matrix_composed(occurrences[occurrence_of[r]].matrix, g->second.inverse,
                                                               model_frame, g->second.origin, centre);
  }
  // One unsuitable member removes the group for all of them, because they would share its mesh.
  // Their records then fall through to shared content or to a mesh of their own.
  for (const std::size_t r : with_occurrence) {
    if (!group_key[r]) continue;
    const auto g = groups.find(*group_key[r]);
    if (g != groups.end() && !matrix::is_trs(member_matrix[r])) groups.erase(g);
  }
  // Membership is looked up in groups each time, since group_key stays set for records whose group
  // was dropped.
  const auto member_of = [&](std::size_t r) -> const RepGroup* {
    if (!group_key[r]) return nullptr;
    const auto g = groups.find(*group_key[r]);
    return g == groups.end() ? nullptr : &g->second;
  };
  {
    // The count is by representation: one shape instanced in red and in blue has two groups here
    // but counts once.
    std::vector<u128> hashes;
    for (const auto& [k, g] : groups) hashes.push_back(k.hash);
    std::sort(hashes.begin(), hashes.end());
    plan.counters.instanced_groups = static_cast<std::uint64_t>(std::unique(hashes.begin(), hashes.end()) - hashes.begin());
  }

  // 9. Content shared by records outside groups.
  std::unordered_map<u128, std::size_t, U128Hash> content_count;
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (member_of(r) == nullptr) ++content_count[records[r].key];
  }

  // 10-11. Emit meshes, materials and the node plan.
  gltf::Gltf doc;
  std::vector<gltf::Material> materials;
  std::unordered_map<std::uint32_t, std::uint32_t> material_of;
  // Each cursor counts from the start of its own region. The regions are laid end to end when the
  // buffer views are made.
  std::uint64_t pos_region = 0, nrm_region = 0, idx_region = 0;
  const bool quantize = options.quantize;

  // What later users of an emitted mesh need: its index, and the centre and half extent that turn
  // quantized positions back into lengths.
  struct Remembered {
    std::uint32_t mesh = 0;
    std::array<double, 3> centre{0, 0, 0};
    std::array<double, 3> half{1, 1, 1};
  };
  std::unordered_map<GroupKey, Remembered, GroupKeyHash> by_group;
  std::unordered_map<u128, Remembered, U128Hash> by_content;

  // Appends one glTF mesh built from record r and advances the three regions. It fills the bake
  // slot of that record alone; records that reuse the mesh keep an unset slot, which the final
  // check of the kept meshes relies on. The offset is baked into float positions and has no effect
  // on quantized ones.
  const auto emit_mesh = [&](std::size_t r, const std::array<double, 3>& offset) -> Remembered {
    StreamedMeshMeta& rec = records[r];
    Remembered out;
    for (std::size_t a = 0; a < 3; ++a) {
      const double mn = rec.min[a], mx = rec.max[a];
      out.centre[a] = (mn + mx) / 2;
      const double h = (mx - mn) / 2;
      // A flat axis gets a half extent of 1 to avoid dividing by zero. With min = max = 5 each
      // value quantizes to 0 and returns as 0 * 1 + 5.
      out.half[a] = h > 0 ? h : 1.0;
    }
    const auto accessor_base = static_cast<std::uint32_t>(doc.accessors.size());
    gltf::Accessor pos, nrm, idx;
    // Views 0, 1 and 2 are positions, normals and indices; the code that adds the buffer views
    // must keep this order.
    pos.buffer_view = 0;
    pos.byte_offset = pos_region;
    pos.count = rec.vertex_count;
    pos.type = "VEC3";
    nrm.buffer_view = 1;
    nrm.byte_offset = nrm_region;
    nrm.count = rec.vertex_count;
    nrm.type = "VEC3";
    idx.buffer_view = 2;
    idx.byte_offset = idx_region;
    idx.count = rec.index_count;
    idx.type = "SCALAR";
    // The offsets are noted before the cursors move on, so they mark where this mesh begins.
    rec.slot.positions_offset = pos_region;
    rec.slot.normals_offset = nrm_region;
    rec.slot.indices_offset = idx_region;
    if (!quantize) {
      // The bounds of exactly the values baked: rounding to f32 is monotonic, so the baked extremes
      // are the extremes' baked values.
      std::array<float, 3> mn{}, mx{};
      for (std::size_t a = 0; a < 3; ++a) {
        mn[a] = static_cast<float>(static_cast<double>(rec.min[a]) + offset[a]);
        mx[a] = static_cast<float>(static_cast<double>(rec.max[a]) + offset[a]);
      }
      pos.component_type = 5126;
      pos.min = mn;
      pos.max = mx;
      nrm.component_type = 5126;
      idx.component_type = 5125;
      // Positions and normals take three floats per vertex, and an index takes 4 bytes.
      pos_region += 12ull * rec.vertex_count;
      nrm_region += 12ull * rec.vertex_count;
      idx_region += 4ull * rec.index_count;
      rec.slot.translation = offset;
      rec.slot.encoding = BakeSlot::kFloat;
    } else {
      std::array<float, 3> mn{}, mx{};
      for (std::size_t a = 0; a < 3; ++a) {
        // The extremes map to -1 and 1: for bounds 2 to 6 the centre is 4 and the half extent 2,
        // so 2 gives -1 and 6 gives 1. A reader needs the node's scale and translation to get the
        // sizes back.
        mn[a] = quantize_unit((static_cast<double>(rec.min[a]) - out.centre[a]) / out.half[a]);
        mx[a] = quantize_unit((static_cast<double>(rec.max[a]) - out.centre[a]) / out.half[a]);
      }
      pos.component_type = 5122;
      pos.normalized = true;
      pos.min = mn;
      pos.max = mx;
      nrm.component_type = 5122;
      nrm.normalized = true;
      // Index 65535 is the primitive-restart value of 16-bit indices: 16 bits only below it.
      const bool short_indices = rec.vertex_count <= 65535;
      idx.component_type = short_indices ? 5123 : 5125;
      // Three 16-bit values fill 6 bytes, but glTF wants vertex strides in multiples of 4, hence
      // 8.
      pos_region += 8ull * rec.vertex_count;
      nrm_region += 8ull * rec.vertex_count;
      idx_region += (short_indices ? 2ull : 4ull) * rec.index_count;
      // Pads to a multiple of 4, because the next mesh may use 32-bit indices. Three short indices
      // take 6 bytes and get 2 more; a length that already fits gets none.
      idx_region += (4 - idx_region % 4) % 4;
      rec.slot.translation = {0, 0, 0};
      rec.slot.encoding = short_indices ? BakeSlot::kQuantized16 : BakeSlot::kQuantized32;
    }
    rec.slot.centre = out.centre;
    rec.slot.half_extent = out.half;
    doc.accessors.push_back(std::move(pos));
    doc.accessors.push_back(std::move(nrm));
    doc.accessors.push_back(std::move(idx));

    const std::array<float, 4> colour = clean_colour(rec.colour);
    const std::uint32_t qc = quantized_colour(colour);
    // Materials are found by quantized colour, so 0.499 and 0.501 both count as 50 and share one.
    // The first colour met supplies the exact factors.
    auto [m, inserted] = material_of.try_emplace(qc, static_cast<std::uint32_t>(materials.size()));
    if (inserted) {
      gltf::Material mat;
      const std::array<float, 3> linear{srgb_to_linear(colour[0]), srgb_to_linear(colour[1]), srgb_to_linear(colour[2])};
      // Alpha is not a light value and stays as it is; only the colour channels are converted.
      mat.pbr.base_color_factor = {linear[0], linear[1], linear[2], colour[3]};
      if (options.emissive) mat.emissive_factor = linear;
      if (colour[3] < 1.0F) mat.alpha_mode = "BLEND";
      mat.unlit = !options.lit && !options.emissive;
      materials.push_back(std::move(mat));
    }
    gltf::Mesh mesh;
    gltf::Primitive prim;
    prim.attributes.position = accessor_base;
    prim.attributes.normal = accessor_base + 1;
    // The three accessors were pushed in the order position, normal, index, which is what these
    // offsets from accessor_base count on.
    prim.indices = accessor_base + 2;
    prim.material = m->second;
    mesh.primitives.push_back(prim);
    doc.meshes.push_back(std::move(mesh));
    out.mesh = static_cast<std::uint32_t>(doc.meshes.size() - 1);
    ++plan.counters.meshes;
    // The counters describe stored geometry: a mesh that is used ten times is counted once.
    plan.counters.vertices += rec.vertex_count;
    plan.counters.triangles += rec.index_count / 3;
    return out;
  };

  std::vector<Emitted> emitted;
  emitted.reserve(records.size());
  const auto big = [](const std::array<double, 3>& v) {
    return std::abs(v[0]) > 1e-9 || std::abs(v[1]) > 1e-9 || std::abs(v[2]) > 1e-9;
  };
  // Each record takes the first case that fits: instanced group, shared content, or a mesh of its
  // own. A mesh with several users is emitted at its first one with offset 0, since no single
  // placement could be baked in; the nodes place it.
  for (std::size_t r = 0; r < records.size(); ++r) {
    const StreamedMeshMeta& rec = records[r];
    const std::array<double, 3> rel{rec.origin[0] - centre[0], rec.origin[1] - centre[1], rec.origin[2] - centre[2]};
    Emitted e;
    if (member_of(r) != nullptr) {
      Remembered m;
      if (const auto it = by_group.find(*group_key[r]); it != by_group.end()) {
        m = it->second;
      } else {
        m = emit_mesh(r, {0, 0, 0});
        by_group.emplace(*group_key[r], m);
      }
      e.mesh = m.mesh;
      e.matrix = member_matrix[r];
      // Kind 1 makes push_occurrence_node add an inner node for the centre and half extent, which
      // float positions do not need.
      e.matrix_kind = quantize ? 1 : 0;
      e.quant_centre = m.centre;
      e.quant_half = m.half;
    } else if (content_count[rec.key] >= 2) {
      Remembered m;
      if (const auto it = by_content.find(rec.key); it != by_content.end()) {
        m = it->second;
      } else {
        m = emit_mesh(r, {0, 0, 0});
        by_content.emplace(rec.key, m);
      }
      e.mesh = m.mesh;
      if (quantize) {
        e.has_translation = true;
        // Scale acts before translation, so the mesh centre is simply added. With rel 10, centre 4
        // and half 2, the quantized value 1 becomes 2 + 14 = 16, the true 6 + 10.
        e.translation = {rel[0] + m.centre[0], rel[1] + m.centre[1], rel[2] + m.centre[2]};
        e.has_scale = true;
        e.scale = m.half;
      } else if (big(rel)) {
        e.has_translation = true;
        e.translation = rel;
      }
    } else if (!quantize) {
      // With a single user the placement goes into the vertices and the node needs no transform.
      e.mesh = emit_mesh(r, rel).mesh;
    } else {
      const Remembered m = emit_mesh(r, {0, 0, 0});
      e.mesh = m.mesh;
      e.has_translation = true;
      e.translation = {rel[0] + m.centre[0], rel[1] + m.centre[1], rel[2] + m.centre[2]};
      e.has_scale = true;
      e.scale = m.half;
    }
    emitted.push_back(e);
  }

  // 12. Nodes, then the root or element nodes.
  element_nodes::SceneNodes scene(options.element_nodes);
  for (std::size_t r = 0; r < records.size(); ++r) {
    const StreamedMeshMeta& rec = records[r];
    const Emitted& e = emitted[r];
    auto extras = node_extras(options.extras, rec.express_id, *rec.type_name, rec.global_id, options.model_id);
    // The index of the record's topmost node, which is the one the scene must refer to.
    std::uint32_t standing = 0;
    if (e.matrix_kind == 2) {
      gltf::Node n;
      n.mesh = e.mesh;
      if (e.has_translation) n.translation = e.translation;
      if (e.has_scale) n.scale = e.scale;
      n.extras = std::move(extras);
      doc.nodes.push_back(std::move(n));
      standing = static_cast<std::uint32_t>(doc.nodes.size() - 1);
    } else {
      standing = push_occurrence_node(doc.nodes, e.mesh, e.matrix, e.matrix_kind, e.quant_centre, e.quant_half,
                                      std::move(extras));
    }
    scene.push(standing, rec.express_id, rec.global_id);
  }
  // Runs after the loop because it appends the parents of the nodes collected so far and puts the
  // model back in its place.
  doc.scenes.push_back(gltf::Scene{scene.finish(doc.nodes, scene_root(centre, model_frame))});

  // 13. Buffers.
  plan.positions_region = pos_region;
  plan.normals_region = nrm_region;
  plan.payload_size = pos_region + nrm_region + idx_region;
  // An empty model gets a buffer of length 0 and no views.
  if (plan.payload_size == 0 && plan.counters.meshes == 0) {
    doc.buffers.push_back(gltf::Buffer{0, std::nullopt});
  } else {
    const std::uint32_t stride = quantize ? 8 : 12;
    // The views follow one another as positions, normals, indices, at offsets that are multiples
    // of 4. The index view has no stride, which glTF allows for vertex attributes only.
    doc.buffer_views.push_back(gltf::BufferView{0, 0, pos_region, stride, 34962});
    doc.buffer_views.push_back(gltf::BufferView{0, pos_region, nrm_region, stride, 34962});
    doc.buffer_views.push_back(gltf::BufferView{0, pos_region + nrm_region, idx_region, std::nullopt, 34963});
    doc.buffers.push_back(gltf::Buffer{plan.payload_size, std::nullopt});
  }

  // 14. The document.
  plan.counters.materials = materials.size();
  if (options.extras) {
    JsonObject extras;
    extras.members.push_back({"meshCount", true, plan.counters.meshes, {}});
    extras.members.push_back({"triangleCount", true, plan.counters.triangles, {}});
    extras.members.push_back({"vertexCount", true, plan.counters.vertices, {}});
    doc.asset.extras = std::move(extras);
  }
  // glTF does not allow empty arrays, so the member stays unset when there are no materials. The
  // same holds for the extension list.
  if (!materials.empty()) doc.materials = std::move(materials);
  std::vector<std::string> used;
  // The condition matches the one that marks a material as unlit.
  if (plan.counters.materials > 0 && !options.lit && !options.emissive) used.emplace_back("KHR_materials_unlit");
  if (quantize) used.emplace_back("KHR_mesh_quantization");
  if (!used.empty()) doc.extensions_used = std::move(used);
  // Quantization is also required, since a reader that lacks it cannot interpret 16-bit positions.
  // Unlit shading is merely listed, as a reader can fall back to ordinary shading.
  if (quantize) doc.extensions_required = std::vector<std::string>{"KHR_mesh_quantization"};

  // 15. JSON and the total size.
  plan.json = gltf::serialize(doc);
  plan.total_size = glb_total_size(plan.json.size(), plan.payload_size);

  // 16. The kept meshes, when they hold every record that carries a glTF mesh. Those no record
  // bakes stay until the single pass gives their blocks back.
  if (retention.kept()) {
    const KeptMeshes& kept = *retention.kept();
    // A record with an unset slot uses the mesh of another record, so it need not be kept. If any
    // baked record is absent, plan.kept stays empty and the kept meshes are freed with the
    // retention.
    const bool complete = std::all_of(records.begin(), records.end(), [&](const StreamedMeshMeta& rec) {
      return rec.slot.encoding == BakeSlot::kUnset || kept.contains(rec.key);
    });
    if (complete) plan.kept = retention.release();
  }
  return plan;
}

}  // namespace korvo::exports
