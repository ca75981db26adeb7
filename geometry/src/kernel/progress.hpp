// The engine's process-wide progress hook: a callback without arguments that long exact work calls
// now and then (every 4096 exact evaluations of an element, once per opening candidate), so that an
// embedding program can show liveness or check for cancellation. It is set at most once, before or
// during work, and read without a lock; nothing in the engine sets it.
#pragma once

#include <atomic>

namespace korvo::geometry::kernel::progress {

using Hook = void (*)();

// The hook cell; null until set.
inline std::atomic<Hook> HOOK{nullptr};

// Installs `hook` when no hook is set yet; false (and nothing changed) otherwise.
[[nodiscard]] inline bool set_hook(Hook hook) noexcept {
  Hook expected = nullptr;
  return hook != nullptr && HOOK.compare_exchange_strong(expected, hook, std::memory_order_acq_rel);
}

// Calls the hook when one is set.
inline void poll() noexcept {
  if (const Hook hook = HOOK.load(std::memory_order_acquire)) hook();
}

}  // namespace korvo::geometry::kernel::progress
