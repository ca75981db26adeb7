#pragma once
// The bounded channel between a session's decoder thread and the `scan_next` calls: one sender, one
// receiver, items either a chunk or the decoder's error text.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "scan_native/chunk.hpp"

namespace ostrel::scan_native {

using ChannelItem = std::variant<PackedChunk, std::string>;

namespace detail {

struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::condition_variable can_send;
  std::condition_variable can_receive;
  std::deque<ChannelItem> queue;
  std::size_t capacity;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

// The sending end. Dropping it ends the stream once the queued items are taken.
class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  ChunkSender(ChunkSender&&) noexcept = default;
  ChunkSender& operator=(ChunkSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChunkSender(const ChunkSender&) = delete;
  ChunkSender& operator=(const ChunkSender&) = delete;
  ~ChunkSender() { close(); }

  // Queues the item, waiting while the channel is full. False (the item dropped) when the
  // receiving end is gone.
  bool send(ChannelItem item) {
    std::unique_lock lock(state_->mutex);
    state_->can_send.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(item));
    lock.unlock();
    state_->can_receive.notify_one();
    return true;
  }

  // Whether the receiving end still exists (a hint; it may go at any time).
  [[nodiscard]] bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  void close() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->can_receive.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState> state_;
};

// The receiving end. Dropping it makes every later send fail.
class ChunkReceiver {
 public:
  explicit ChunkReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&&) = delete;
  ChunkReceiver(const ChunkReceiver&) = delete;
  ChunkReceiver& operator=(const ChunkReceiver&) = delete;
  ~ChunkReceiver() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      // Queued chunks go with the receiver rather than waiting for the sender's last reference.
      state_->queue.clear();
    }
    state_->can_send.notify_all();
  }

  // The next item, waiting without limit; none once the channel is empty and the sender is gone.
  std::optional<ChannelItem> receive() {
    std::unique_lock lock(state_->mutex);
    state_->can_receive.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_alive; });
    if (state_->queue.empty()) return std::nullopt;
    ChannelItem item = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->can_send.notify_one();
    return item;
  }

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

inline std::pair<ChunkSender, ChunkReceiver> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState>(capacity);
  return {ChunkSender(state), ChunkReceiver(state)};
}

}  // namespace ostrel::scan_native
