/*
 * Counts diagnostic lines and hands each to the installed receiver, or to stderr when there is
 * none. Any thread may emit while another swaps the receiver.
 */
#include "korvo/core/report_sink.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace korvo::core::report_sink {

namespace {

std::atomic<std::uint64_t> g_count{0};
// Lets deliver skip the mutex while no receiver is set.
std::atomic<bool> g_has_receiver{false};
std::mutex g_receiver_mu;
std::shared_ptr<Receiver> g_receiver;

void deliver(std::string line) {
  if (g_has_receiver.load(std::memory_order_acquire)) {
    std::shared_ptr<Receiver> receiver;
    {
      std::lock_guard lock(g_receiver_mu);
      // The copy keeps the receiver alive if it is replaced meanwhile, and calling it outside the
      // lock lets it emit or call set_receiver without deadlock.
      receiver = g_receiver;
    }
    if (receiver) {
      (*receiver)(line);
      return;
    }
  }
  // Only stderr gets the newline; receivers see the bare line.
  line.push_back('\n');
  // One fwrite holds the stream's lock for the whole line, so lines of different threads never
  // interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void emit(std::string_view message) {
  g_count.fetch_add(1, std::memory_order_relaxed);
  std::string line;
  // Eight bytes of prefix plus the newline deliver may add.
  line.reserve(message.size() + 9);
  line += "[korvo] ";
  line += message;
  deliver(std::move(line));
}

void emit_raw(std::string_view line) {
  g_count.fetch_add(1, std::memory_order_relaxed);
  std::string owned;
  owned.reserve(line.size() + 1);
  owned += line;
  deliver(std::move(owned));
}

std::uint64_t report_count() noexcept { return g_count.load(std::memory_order_relaxed); }

void set_receiver(Receiver receiver) {
  std::lock_guard lock(g_receiver_mu);
  if (receiver) {
    g_receiver = std::make_shared<Receiver>(std::move(receiver));
    g_has_receiver.store(true, std::memory_order_release);
  } else {
    g_receiver.reset();
    g_has_receiver.store(false, std::memory_order_release);
  }
}

}  // namespace korvo::core::report_sink
