#pragma once
// The shared key/value state that keeps every web view in step, with the loaded model records and
// the edit log, behind one mutex.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lib/json_util.hpp"
#include "native_edits/edit_log.hpp"
#include "panel_state/model_record.hpp"

namespace ostrel {
class AppHandle;
}

namespace ostrel::panel_state {

using IdSet = std::set<std::int64_t>;

// A JSON value held as its compact text, members in ascending key order as `json` writes them: a
// document of tens of megabytes is held as a tree several times its size, so it is kept as the
// text it came in, shared and never copied. `owner` keeps the bytes `text` points into alive.
struct JsonText {
  std::shared_ptr<const void> owner;
  std::string_view text;
};

// One key's slot. Its kind (JSON value or id set) is fixed when it is created; a JSON value may be
// held as a tree or as its text.
struct Entry {
  std::variant<json, IdSet, JsonText> value;
  std::uint64_t rev = 0;
};

// One effective change of one key; the payload of "shared-state://changed".
struct Change {
  std::string key;
  std::string origin;
  std::optional<json> value;
  std::vector<std::int64_t> add;
  std::vector<std::int64_t> remove;
  std::uint64_t rev = 0;

  [[nodiscard]] ordered_json to_json() const;
  // The same as compact text, written without copying the value first.
  [[nodiscard]] std::string to_text() const;
};

inline constexpr std::string_view kChangedEvent = "shared-state://changed";

class StateHub {
 public:
  // Sets a JSON key; no change when the key holds an id set or an equal value.
  std::optional<Change> set(const std::string& key, json value, const std::string& origin);

  // The same for a value prepared before the lock was taken: `twin`, an equal copy of `value`, is
  // what the change carries, so that nothing is copied here, and the value replaced is moved to
  // `replaced`, to be freed once the lock is released.
  std::optional<Change> set_prepared(const std::string& key, json value, json twin, const std::string& origin,
                                     json& replaced);

  // The same, keeping no copy of the value: the value moves into the hub and the change comes back
  // as the text of its event, written from the stored value (large documents are held once).
  std::optional<std::string> set_text(const std::string& key, json value, const std::string& origin);

  // The same for a value given as its compact text (see JsonText); the text of the change event, or
  // nothing when the key holds an id set or the same value.
  std::optional<std::string> set_json_text(const std::string& key, JsonText value, const std::string& origin);

  // Removes then adds ids of an id-set key; creates an empty set (rev 0) when the key is new.
  std::optional<Change> patch_ids(const std::string& key, std::span<const std::int64_t> add,
                                  std::span<const std::int64_t> remove, const std::string& origin);

  // The JSON value under the key; nothing when absent, an id set or held as text.
  [[nodiscard]] const json* value(const std::string& key) const;

  // The JSON value under the key held as text; nothing otherwise.
  [[nodiscard]] const JsonText* json_text(const std::string& key) const;

  // The compact text of the JSON value under the key, however it is held; nothing when absent or
  // an id set.
  [[nodiscard]] std::optional<std::string> value_text(const std::string& key) const;

  // The id set under the key; nothing when absent or a JSON value.
  [[nodiscard]] const IdSet* ids(const std::string& key) const;

  // Sets "notice" to a fresh notice object; zero or one change.
  std::vector<Change> post_notice(const std::string& text);

  // Makes the shared keys forget the element ids lo..=hi of the removed model `model_id` (clash
  // overlay, filter result and groups, id sets, selection); the changes in step order.
  std::vector<Change> forget_model_ids(const std::string& model_id, std::int64_t lo, std::int64_t hi);

  // Removes every entry of a popup ("popup.<label>." keys); emits nothing.
  void forget_popup(std::string_view label);

  // Every key with its revision, kind and value, as `shared_state_snapshot` replies.
  [[nodiscard]] ordered_json snapshot() const;

  [[nodiscard]] const std::unordered_map<std::string, Entry>& entries() const { return entries_; }

  // Loaded models and their counters (model records).
  std::vector<ModelRecord> models;
  std::int64_t next_id_offset = 0;
  std::uint64_t scene = 0;
  std::uint32_t next_model_index = 0;

  // The native edit history of the loaded models.
  native_edits::EditLog edits;

 private:
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t notice_seq_ = 0;
};

// The application's managed state: one mutex around one hub.
class SharedState {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    const HoldTimer timer(holds_);
    return f(hub_);
  }

  // While a sink is set, the length of every hold of the lock (seconds) is appended to it, under
  // the lock: a benchmark reads the holds of a command one by one instead of guessing them from a
  // waiter's delays. Null stops it.
  void record_holds(std::vector<double>* sink) {
    std::lock_guard lock(mutex_);
    holds_ = sink;
  }

 private:
  // Times one hold when a sink is set; declared after the lock, so it ends before the lock is released.
  class HoldTimer {
   public:
    explicit HoldTimer(std::vector<double>* sink) : sink_(sink) {
      if (sink_ != nullptr) start_ = std::chrono::steady_clock::now();
    }
    ~HoldTimer() {
      if (sink_ != nullptr) {
        sink_->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
      }
    }
    HoldTimer(const HoldTimer&) = delete;
    HoldTimer& operator=(const HoldTimer&) = delete;

   private:
    std::vector<double>* sink_;
    std::chrono::steady_clock::time_point start_{};
  };

  std::mutex mutex_;
  StateHub hub_;
  std::vector<double>* holds_ = nullptr;
};

// Sets one JSON key under the lock and emits its change after releasing it; a change of "locale"
// also refreshes the window titles.
void set_shared(AppHandle& app, const std::string& key, json value, const std::string& origin);
// The same for a value given as its compact text.
void set_shared_text(AppHandle& app, const std::string& key, JsonText value, const std::string& origin);

// Sets one JSON key to `fn` of its current value (null when absent or an id set) in one step under
// the lock, so that two updates of the key at once both count; emits the change after releasing
// it. Returns the value stored. `fn` runs under the lock: it must not call into the application.
json update_shared(AppHandle& app, const std::string& key, const std::function<json(const json* current)>& fn,
                   const std::string& origin);

// Emits each change, in order, to every web view. Call without the lock held.
void broadcast(AppHandle& app, std::vector<Change> changes);

}  // namespace ostrel::panel_state
