#pragma once
// Open models of the web application: a file mapped read-only with an index from express id to
// the byte span of its record, kept in a registry by the path text the web application used.
//
// `get_native_store` is the only opener (`acquire`, which counts); every other service borrows an
// open model with `get` for one request. A model is immutable once built, apart from its property
// query index, which is built once on first use and dies with the model. Holders read it without
// locks and keep it (and its mapping) alive for as long as they hold it.
//
// The registry lives in the application library (it resolves archive paths through the start-up's
// configuration directory); the model itself, its entity text and closure are plain services that
// tests, fuzz targets and the probe use directly.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_index.hpp"
#include "korvo/core/mapped_file.hpp"
#include "korvo/core/once_cell.hpp"

namespace ostrel::native_query {
struct QueryIndex;
}

namespace ostrel::native_model {

// Files of this length or more get the hashed index (their offsets do not fit 32-bit columns).
inline constexpr std::uint64_t kHashedIndexFrom = std::uint64_t{1} << 32;

// The error of a request that read a model whose file shrank under its mapping.
inline constexpr std::string_view kDamagedText =
    "read error: the model file was truncated or rewritten while it was being read";

class NativeModel {
 public:
  using ColumnarIndex = std::shared_ptr<const korvo::core::ColumnarEntityIndex>;
  using HashedIndex = std::shared_ptr<const korvo::core::HashEntityIndex>;
  using SpanIndex = std::variant<ColumnarIndex, HashedIndex>;

  // Maps the whole file and indexes it: the columnar index below `hashed_from` bytes, the hashed
  // one from there on (and when a columnar build fails). Errors: "read error: " or "mmap error: "
  // followed by the system's text.
  [[nodiscard]] static std::expected<std::shared_ptr<NativeModel>, std::string> open(
      const std::filesystem::path& file, std::uint64_t hashed_from = kHashedIndexFrom);
  // The same over bytes held in memory (tests, fuzz targets, benchmarks).
  [[nodiscard]] static std::shared_ptr<NativeModel> from_bytes(std::string bytes,
                                                               std::uint64_t hashed_from = kHashedIndexFrom);

  NativeModel(const NativeModel&) = delete;
  NativeModel& operator=(const NativeModel&) = delete;
  ~NativeModel();

  [[nodiscard]] std::string_view bytes() const noexcept { return bytes_; }
  // The record span of an id (start at its '#', end just past its ';'), or none.
  [[nodiscard]] std::optional<korvo::core::ByteSpan> span(std::uint32_t id) const noexcept;
  // A fresh decoder with the columnar index installed; none for a model with the hashed index.
  [[nodiscard]] std::optional<korvo::core::EntityDecoder> decoder() const;
  // decoder(), or else a plain decoder over the bytes (which indexes on its own if asked by id).
  [[nodiscard]] korvo::core::EntityDecoder any_decoder() const;
  [[nodiscard]] bool hashed() const noexcept { return std::holds_alternative<HashedIndex>(index_); }
  [[nodiscard]] std::size_t entity_count() const noexcept;
  [[nodiscard]] const SpanIndex& index() const noexcept { return index_; }

  // True once a read met a part of the mapping whose file was cut short; requests then fail with
  // kDamagedText.
  [[nodiscard]] bool damaged() const noexcept { return file_.damaged(); }

  // The property query index, built by `native_query::index_for` on the first property query.
  [[nodiscard]] korvo::core::OnceCell<std::shared_ptr<const native_query::QueryIndex>>& query_index_cell()
      const noexcept {
    return query_index_;
  }

 private:
  NativeModel(korvo::core::MappedFile file, std::string owned, std::uint64_t hashed_from);

  korvo::core::MappedFile file_;
  std::string owned_;  // the bytes of a model made from memory
  std::string_view bytes_;
  SpanIndex index_;
  mutable korvo::core::OnceCell<std::shared_ptr<const native_query::QueryIndex>> query_index_;
};

using ModelRef = std::shared_ptr<const NativeModel>;

// kDamagedText when the model's file was cut short under a request, else none.
[[nodiscard]] std::optional<std::string> damage_error(const NativeModel& model);

// ---- the registry (application library)

// Opens the model of a path (an IFCZIP archive is extracted first) unless registered, and counts
// one more open. The only caller is `get_native_store`.
[[nodiscard]] std::expected<ModelRef, std::string> acquire(const std::string& path);
// The open model of the path, or "native model not open: " followed by the path. Never opens.
[[nodiscard]] std::expected<ModelRef, std::string> get(const std::string& path);
// Takes one open away; the last one removes the model (and with it its query index).
void native_model_close(const std::string& path);
// The open count of a path (0 when it is not open).
[[nodiscard]] std::uint64_t open_count(const std::string& path);
// The file length from which `acquire` builds the hashed index (kHashedIndexFrom by default); for
// tests and benchmarks that exercise the hashed path on small files.
void set_hashed_index_threshold(std::uint64_t bytes);

// ---- entity text and reference closure

// Which way the closure walk treats an entity that is not a root.
enum class Walk : std::uint8_t { Geometry, Product, General };

// The cap on the record bytes that one closure collects.
inline constexpr std::uint64_t kClosureByteCap = 268'435'456;

// The entity text payload of the ids, in the given order (ids without a span are left out).
[[nodiscard]] std::vector<std::uint8_t> entity_text_payload(const NativeModel& model,
                                                            const std::vector<std::uint32_t>& ids);
// The ids of the breadth-first reference closure of the roots.
[[nodiscard]] std::vector<std::uint32_t> closure_ids(const NativeModel& model, const std::vector<std::uint32_t>& roots,
                                                     bool geometry, std::uint64_t byte_cap = kClosureByteCap);
// The keyword of the record at a span as the record scanner reads it from the span's own bytes
// (started where it finds the DATA section in them: for a record, its first byte); none when the
// scanner finds no record there. keyword_at gives the empty text then.
[[nodiscard]] std::optional<std::string_view> record_keyword(std::string_view bytes, korvo::core::ByteSpan span);
[[nodiscard]] std::string_view keyword_at(std::string_view bytes, korvo::core::ByteSpan span);

// The commands (application library): the payload, or the error text of `get`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> native_entity_text(
    const std::string& path, const std::vector<std::uint32_t>& ids);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> native_entity_closure(
    const std::string& path, const std::vector<std::uint32_t>& ids, bool geometry);

}  // namespace ostrel::native_model
