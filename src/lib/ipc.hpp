#pragma once
// One IPC call as the dispatcher sees it, its reply, and the decoding of named arguments.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/byte_buffer.hpp"
#include "lib/json_util.hpp"

namespace ostrel {

// Bytes that a file holds whole, from its start: a reply can hand the page the open file instead of
// a copy of its bytes. Owns the descriptor.
class FileBytes {
 public:
  FileBytes(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::uint64_t length() const { return length_; }

 private:
  int fd_;
  std::uint64_t length_;
};

// What a command answers: JSON text, raw bytes, or an error text for the user.
struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string text = "null";  // JSON text, or the error text
  ByteBuffer bytes;
  // Bytes: when set, the reply's bytes are the file's (and `bytes` is empty). Only for an
  // invocation that takes files.
  std::shared_ptr<const FileBytes> file;

  static Reply null() { return {}; }
  static Reply value(const json& v) { return {Kind::Json, dump_compact(v), {}, {}}; }
  static Reply value(const ordered_json& v) { return {Kind::Json, dump_compact(v), {}, {}}; }
  static Reply raw(ByteBuffer b) { return {Kind::Bytes, {}, std::move(b), {}}; }
  static Reply raw(std::shared_ptr<const FileBytes> f) { return {Kind::Bytes, {}, {}, std::move(f)}; }
  static Reply fail(std::string message) { return {Kind::Error, std::move(message), {}, {}}; }
  bool ok() const { return kind != Kind::Error; }
};

using RawBody = std::vector<std::uint8_t>;

struct Invocation {
  std::string command;
  // The members of the JSON object, or the raw request body.
  std::variant<json, RawBody> payload = json::object();
  // Keys the payload's text gave twice in one object.
  RepeatedKeys repeated_keys;
  // Request headers, names in lower case.
  std::map<std::string, std::string> headers;
  std::string webview_label;
  std::string window_label;
  // Completes the call; called exactly once, from any thread.
  std::function<void(Reply)> respond;
  // The caller hands byte replies on as open files: a command may answer with a file's bytes by the
  // file itself (Reply::file) instead of reading them.
  bool takes_files = false;
};

// One argument value being decoded, with the payload's notes of repeated keys, so that decoders of
// records that refuse a repeated key can ask about it.
class ArgValue {
 public:
  ArgValue(const json& value, const RepeatedKeys* repeats) : value_(value), repeats_(repeats) {}

  [[nodiscard]] const json& json_value() const { return value_; }
  // Whether this value is an object whose text gave `key` more than once.
  [[nodiscard]] bool repeated(std::string_view key) const {
    return repeats_ != nullptr && !repeats_->empty() && repeats_->repeated(value_, key);
  }
  // A member of this object (which must hold `key`), or an element of this array.
  [[nodiscard]] ArgValue member(std::string_view key) const { return ArgValue(*value_.find(key), repeats_); }
  [[nodiscard]] ArgValue element(std::size_t index) const { return ArgValue(value_.at(index), repeats_); }

 private:
  const json& value_;
  const RepeatedKeys* repeats_ = nullptr;
};

namespace detail {

std::string json_kind(const json& v);

template <class T>
struct ArgType;

template <>
struct ArgType<bool> {
  static std::expected<bool, std::string> from(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::unexpected("invalid type: " + json_kind(v) + ", expected a boolean");
  }
};

template <>
struct ArgType<std::string> {
  static std::expected<std::string, std::string> from(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::unexpected("invalid type: " + json_kind(v) + ", expected a string");
  }
};

template <>
struct ArgType<double> {
  static std::expected<double, std::string> from(const json& v) {
    if (v.is_number()) return v.get<double>();
    return std::unexpected("invalid type: " + json_kind(v) + ", expected f64");
  }
};

template <>
struct ArgType<float> {
  static std::expected<float, std::string> from(const json& v) {
    if (v.is_number()) return static_cast<float>(v.get<double>());
    return std::unexpected("invalid type: " + json_kind(v) + ", expected f32");
  }
};

template <>
struct ArgType<json> {
  static std::expected<json, std::string> from(const json& v) { return v; }
};

template <class I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
struct ArgType<I> {
  static std::string type_name() {
    return std::string(std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
  }
  static std::expected<I, std::string> from(const json& v) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected " +
                               type_name());
      }
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      const auto s = v.get<std::int64_t>();
      if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))) {
        return std::unexpected("invalid value: integer `" + std::to_string(s) + "`, expected " +
                               type_name());
      }
      return static_cast<I>(s);
    }
    return std::unexpected("invalid type: " + json_kind(v) + ", expected " + type_name());
  }
};

// Types whose decoder looks at repeated keys take an ArgValue; all others the plain value.
template <class T>
concept PlaceAwareArg = requires(const ArgValue& v) { ArgType<T>::from(v); };

template <class T>
std::expected<T, std::string> decode(const ArgValue& v) {
  if constexpr (PlaceAwareArg<T>) {
    return ArgType<T>::from(v);
  } else {
    return ArgType<T>::from(v.json_value());
  }
}

template <class T>
struct ArgType<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> from(const ArgValue& place) {
    const json& v = place.json_value();
    if (!v.is_array()) return std::unexpected("invalid type: " + json_kind(v) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto one = decode<T>(place.element(i));
      if (!one) return std::unexpected(one.error());
      out.push_back(std::move(*one));
    }
    return out;
  }
};

// A fixed-size array such as a point: exactly N elements.
template <class T, std::size_t N>
struct ArgType<std::array<T, N>> {
  static std::expected<std::array<T, N>, std::string> from(const ArgValue& place) {
    const json& v = place.json_value();
    const std::string expected = "an array of length " + std::to_string(N);
    if (!v.is_array()) return std::unexpected("invalid type: " + json_kind(v) + ", expected " + expected);
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= v.size()) return std::unexpected("invalid length " + std::to_string(i) + ", expected " + expected);
      auto one = decode<T>(place.element(i));
      if (!one) return std::unexpected(one.error());
      out[i] = std::move(*one);
    }
    if (v.size() > N) {
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    }
    return out;
  }
};

// For decoders of records in object form: the member under `key`, refused when the object gave it
// twice ("duplicate field `key`") or not at all ("missing field `key`").
std::expected<ArgValue, std::string> record_field(const ArgValue& object, std::string_view key);

}  // namespace detail

// Decodes named arguments of one call with the dispatcher's error texts.
class Args {
 public:
  explicit Args(const Invocation& inv) : inv_(inv) {}

  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr) {
      return std::unexpected(fail(key, "command " + command_name() + " missing required key " + std::string(key)));
    }
    auto v = detail::decode<T>(ArgValue(**found, &inv_.repeated_keys));
    if (!v) return std::unexpected(fail(key, v.error()));
    return v;
  }

  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
    auto v = detail::decode<T>(ArgValue(**found, &inv_.repeated_keys));
    if (!v) return std::unexpected(fail(key, v.error()));
    return std::optional<T>(std::move(*v));
  }

 private:
  // The member under `key` (nullptr when absent), or the bytes-payload failure.
  std::expected<const json*, std::string> lookup(std::string_view key) const;
  std::string fail(std::string_view key, const std::string& reason) const;
  // The command as the decoding texts name it.
  std::string command_name() const;

  const Invocation& inv_;
};

// Binds `name` to the decoded argument or returns the decoding error as the command's reply.
#define OSTREL_ARG(name, expr)                                        \
  auto name##_decoded = (expr);                                       \
  if (!name##_decoded) return ::ostrel::Reply::fail(name##_decoded.error()); \
  auto name = std::move(*name##_decoded)

}  // namespace ostrel
