// The pipeline's structured trace: spans and events with a target, a level, a name or message and
// named fields. Nothing receives them unless a receiver is installed (tests do); with none
// installed every call returns at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvo::processing::trace {

inline constexpr std::string_view kProcessor = "korvo_processing::processor";
inline constexpr std::string_view kGeoreferencing = "korvo_processing::georeferencing";

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };
enum class Kind : std::uint8_t { Event, SpanEnter, SpanExit };

using Value = std::variant<std::uint64_t, std::int64_t, double, bool, std::string>;

struct Field {
  std::string name;
  Value value;
};

struct Record {
  Kind kind = Kind::Event;
  Level level = Level::Info;
  std::string_view target;
  std::string_view name;  // a span's name or an event's message
  std::vector<Field> fields;
};

using Receiver = std::function<void(const Record&)>;

// Installs a receiver (an empty function removes it). Calls reach it one at a time.
void set_receiver(Receiver receiver);
[[nodiscard]] bool active() noexcept;

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

// Entered when made; on exit reports the fields recorded since.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();
  void record(std::string name, Value value);

 private:
  Level level_;
  std::string_view target_;
  std::string_view name_;
  bool active_;
  std::vector<Field> recorded_;
};

}  // namespace korvo::processing::trace
