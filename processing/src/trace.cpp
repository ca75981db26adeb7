/*
 * Passes events and span records to one process-wide receiver, reading an atomic flag first so
 * that nothing is locked while none is installed.
 */
#include "trace.hpp"

#include <atomic>
#include <mutex>

namespace korvo::processing::trace {
namespace {

std::atomic<bool> g_active{false};

std::mutex& receiver_mutex() {
  static std::mutex m;
  return m;
}
Receiver& receiver() {
  static Receiver r;
  return r;
}

void deliver(const Record& record) {
  // Held during the call, so a receiver must not emit or install from within: the mutex is not
  // recursive.
  std::lock_guard lock(receiver_mutex());
  // Tested again under the lock, as the receiver may have been removed since `active()` was read.
  if (receiver()) receiver()(record);
}

}  // namespace

void set_receiver(Receiver r) {
  std::lock_guard lock(receiver_mutex());
  receiver() = std::move(r);
  g_active.store(static_cast<bool>(receiver()), std::memory_order_release);
}

bool active() noexcept { return g_active.load(std::memory_order_acquire); }

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  if (!active()) return;
  deliver(Record{Kind::Event, level, target, message, std::move(fields)});
}

// `active_` is fixed here, so a span entered without a receiver stays silent on exit.
Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields)
    : level_(level), target_(target), name_(name), active_(active()) {
  if (active_) deliver(Record{Kind::SpanEnter, level_, target_, name_, std::move(fields)});
}

Span::~Span() {
  if (active_) deliver(Record{Kind::SpanExit, level_, target_, name_, std::move(recorded_)});
}

void Span::record(std::string name, Value value) {
  if (active_) recorded_.push_back(Field{std::move(name), std::move(value)});
}

}  // namespace korvo::processing::trace
