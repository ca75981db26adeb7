// Shared item arrays and what their occurrences derive from them once.
#include "korvo/geometry/shared_arrays.hpp"

#include <cstring>

#include "korvo/geometry/router/frames.hpp"
#include "mesh/fresh_arrays.hpp"

namespace korvo::geometry {

namespace {

std::atomic<std::size_t>& derived_bytes() {
  static std::atomic<std::size_t> bytes{0};
  return bytes;
}

std::size_t array_bytes(const Mesh& m) noexcept {
  std::size_t bytes = sizeof(Mesh) + (m.positions.size() + m.normals.size()) * sizeof(float) +
                      m.indices.size() * sizeof(std::uint32_t);
  if (m.plane_tags) bytes += m.plane_tags->size() * sizeof(PlaneTag);
  return bytes;
}

// Takes `bytes` from the process's budget of derived arrays; false (nothing taken) when it is spent.
bool charge(std::size_t bytes) noexcept {
  std::atomic<std::size_t>& used = derived_bytes();
  std::size_t now = used.load(std::memory_order_relaxed);
  do {
    if (bytes > SharedArrays::kDerivedByteBudget - std::min(now, SharedArrays::kDerivedByteBudget)) return false;
  } while (!used.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void release(std::size_t bytes) noexcept { derived_bytes().fetch_sub(bytes, std::memory_order_relaxed); }

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool same_matrix(const Matrix4& a, const Matrix4& b) noexcept { return std::memcmp(a.m.data(), b.m.data(), sizeof a.m) == 0; }

// A copy of the mesh with its arrays as they are (the store's arrays are never written through it).
Mesh copy_of(const Mesh& m) { return m; }

std::size_t weld_bytes(const mesh_weld::WeldLookup& w) noexcept {
  std::size_t bytes = 0;
  if (const mesh_weld::WeldedArrays* a = w.arrays()) {
    bytes += (a->positions.size() + a->normals.size() + (a->uvs ? a->uvs->size() : 0)) * sizeof(float) +
             a->indices.size() * sizeof(std::uint32_t);
  }
  return bytes;
}

// The arrays a derived step may keep at most: each costs some copies of the arrays it comes from,
// and the transforms of one arrays are few on the models this pays for.
constexpr std::size_t kTransformsPerArrays = 4;

}  // namespace

SharedArrays::SharedArrays(Mesh derived) : mesh(nullptr), own_(std::move(derived)) { mesh = &*own_; }

SharedArrays::~SharedArrays() {
  if (charged_ != 0) release(charged_);
}

std::shared_ptr<const SharedArrays> SharedArrays::transformed(const std::shared_ptr<const SharedArrays>& self,
                                                              const Matrix4& transform) {
  if (!self) return nullptr;
  std::lock_guard lock(self->mutex_);
  for (const auto& [key, arrays] : self->transformed_) {
    if (same_matrix(key, transform)) return arrays;
  }
  if (self->transformed_.size() >= kTransformsPerArrays) return nullptr;
  const std::size_t bytes = array_bytes(*self->mesh);
  if (!charge(bytes)) return nullptr;
  Mesh copy = copy_of(*self->mesh);
  router::transform_mesh_local(copy, transform);
  auto made = std::make_shared<SharedArrays>(std::move(copy));
  made->charged_ = bytes;
  self->transformed_.emplace_back(transform, made);
  return made;
}

std::shared_ptr<const SharedArrays> SharedArrays::thinned(const std::shared_ptr<const SharedArrays>& self,
                                                          std::uint8_t mode) {
  if (!self || mode >= 3) return nullptr;
  std::lock_guard lock(self->mutex_);
  auto& slot = self->thinned_[mode];
  if (slot) return *slot ? *slot : self;
  Mesh copy = copy_of(*self->mesh);
  copy.drop_thin_triangles_inner(mode, Mesh::kThinHeight);
  const Mesh& before = *self->mesh;
  if (same_bits(copy.positions, before.positions) && same_bits(copy.normals, before.normals) &&
      same_bits(copy.indices, before.indices) && copy.plane_tags == before.plane_tags) {
    // What else dropping may change (nothing but the arrays and the tags on this path) stays as it was.
    // The slot says so with an empty pointer: holding `self` in its own slot would keep it, and the
    // store entry it belongs to, alive for ever.
    slot = std::shared_ptr<const SharedArrays>();
    return self;
  }
  const std::size_t bytes = array_bytes(copy);
  if (!charge(bytes)) return nullptr;
  auto made = std::make_shared<SharedArrays>(std::move(copy));
  made->charged_ = bytes;
  slot = made;
  return made;
}

const mesh_weld::WeldLookup* SharedArrays::weld() const {
  std::lock_guard lock(mutex_);
  if (weld_found_) return weld_ ? &*weld_ : nullptr;
  weld_found_ = true;
  const Mesh& m = *mesh;
  if (m.normals.size() != m.positions.size() && m.positions.size() >= 3) return nullptr;
  // The lookup reads the arrays only (normals present): a copy's own lookup would find the same.
  mesh_weld::WeldLookup found = mesh_weld::weld_lookup(const_cast<Mesh&>(m), std::nullopt);
  const std::size_t bytes = 2 * weld_bytes(found) + (found.entry ? array_bytes(m) : 0);
  if (!charge(bytes)) return nullptr;
  charged_ += bytes;
  weld_ = std::move(found);
  return &*weld_;
}

void SharedArrays::materialize(SubMesh& sub) {
  if (!sub.shared) return;
  copy_arrays(sub.mesh, *sub.shared->mesh);
  sub.shared.reset();
}

void SharedArrays::copy_arrays(Mesh& mesh, const Mesh& from) {
  mesh.positions = fresh_arrays::copy(from.positions);
  mesh.normals = fresh_arrays::copy(from.normals);
  mesh.indices = fresh_arrays::copy(from.indices);
}

void SharedArrays::adopt_fields(Mesh& mesh, const Mesh& from) {
  static_assert(sizeof(Mesh) == 752, "a member added to Mesh is to be adopted here as well");
  mesh.origin = from.origin;
  mesh.plane_tags = from.plane_tags;
  mesh.world_transform = from.world_transform;
  mesh.local_bounds = from.local_bounds;
  mesh.rtc_rebased = from.rtc_rebased;
  mesh.placed = from.placed;
}

}  // namespace korvo::geometry
