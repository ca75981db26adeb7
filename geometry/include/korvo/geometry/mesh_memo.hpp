// The process's memos of recent weld and thin-triangle cleanup results (each keeps a few entries per
// thread that meshes, up to some megabytes) can be made to keep fewer.
#pragma once

namespace korvo::geometry {

// While one lives, every mesh memo keeps one recent entry, whatever the threads, rather than its
// usual number per thread, and the next entry kept pushes out the others. For the last stretch of a run,
// where the memos sit beside every mesh the run made: a kept entry then serves fewer later meshes
// than the room it takes from them. What a memo finds is what the step would give, so results do
// not change, only how often a step is worked out again. Scopes may overlap (on any threads); the
// usual number comes back when the last one ends.
class ScopedLeanMeshMemos {
 public:
  ScopedLeanMeshMemos() noexcept;
  ~ScopedLeanMeshMemos();
  ScopedLeanMeshMemos(const ScopedLeanMeshMemos&) = delete;
  ScopedLeanMeshMemos& operator=(const ScopedLeanMeshMemos&) = delete;
};

}  // namespace korvo::geometry
