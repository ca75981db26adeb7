/*
 * Keeps one process-wide count of live lean scopes, raised by each constructor and lowered by its
 * destructor; SharedMemo::keep holds one entry while it is nonzero.
 */
#include "mesh/shared_memo.hpp"

#include "korvo/geometry/mesh_memo.hpp"

namespace korvo::geometry {

std::atomic<std::size_t>& detail::lean_memo_scopes() noexcept {
  static std::atomic<std::size_t> scopes{0};
  return scopes;
}

ScopedLeanMeshMemos::ScopedLeanMeshMemos() noexcept { detail::lean_memo_scopes().fetch_add(1, std::memory_order_relaxed); }

ScopedLeanMeshMemos::~ScopedLeanMeshMemos() { detail::lean_memo_scopes().fetch_sub(1, std::memory_order_relaxed); }

}  // namespace korvo::geometry
