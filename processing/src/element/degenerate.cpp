/*
 * Keeps a per-thread pointer to the counter that dropped triangles are added to, with scopes that
 * swap it in and out, and reads the environment switch for the backstop once.
 */
#include "element/degenerate.hpp"

#include <cstdlib>
#include <string_view>

#include "korvo/core/unicode.hpp"

namespace korvo::processing::element::degenerate {
namespace {

thread_local std::uint64_t* g_current = nullptr;

}  // namespace

bool backstop_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("KORVO_DISABLE_DEGENERATE_BACKSTOP");
    return value == nullptr || !core::unicode::is_valid_utf8(std::string_view(value));
  }();
  return enabled;
}

void add_dropped(std::uint64_t triangles) noexcept {
  if (g_current != nullptr) *g_current += triangles;
}

ElementState::CounterScope::CounterScope(std::uint64_t* counter) noexcept : previous_(g_current) {
  g_current = counter;
}

// Restoring the previous pointer lets scopes nest, provided they end in reverse order.
ElementState::CounterScope::~CounterScope() { g_current = previous_; }

}  // namespace korvo::processing::element::degenerate
