/*
 * Builds a model over a mapped file or an owned string, and answers lookups from one of two
 * indexes. The constructor fixes the byte view first and indexes that view. The lookups afterwards
 * ask which index the variant holds, since the columnar one can also be shared with a decoder and
 * the hashed one cannot.
 */
#include "native_model/native_model.hpp"

#include <utility>

#include "korvo/processing/parallel_scan.hpp"
#include "native_query/query_index.hpp"

namespace ostrel::native_model {

using korvo::core::ByteSpan;
using korvo::core::ColumnarEntityIndex;
using korvo::core::EntityDecoder;
using korvo::core::HashEntityIndex;

namespace {

// The hash map of every record's span, scanned in parallel shards for large files.
NativeModel::HashedIndex hashed_index_of(std::string_view bytes) {
  return std::make_shared<const HashEntityIndex>(korvo::processing::parallel_scan::native::build(bytes));
}

// The limit is exclusive: with `hashed_from` 100, 99 bytes try the columnar index and 100 bytes go
// straight to the hashed one.
NativeModel::SpanIndex index_of(std::string_view bytes, std::uint64_t hashed_from) {
  if (bytes.size() < hashed_from) {
    auto columnar = ColumnarEntityIndex::from_scan(bytes);
    if (columnar) return std::make_shared<const ColumnarEntityIndex>(std::move(*columnar));
  }
  return hashed_index_of(bytes);
}

}  // namespace

NativeModel::NativeModel(korvo::core::MappedFile file, std::string owned, std::uint64_t hashed_from)
    : file_(std::move(file)), owned_(std::move(owned)) {
  // The view is taken from the members, after the moves: a short string keeps its characters
  // inside the object, so a view of the parameter would dangle. An empty file falls to `owned_`,
  // which is empty too.
  bytes_ = file_.empty() ? std::string_view(owned_) : file_.bytes();
  index_ = index_of(bytes_, hashed_from);
}

NativeModel::~NativeModel() = default;

std::expected<std::shared_ptr<NativeModel>, std::string> NativeModel::open(const std::filesystem::path& file,
                                                                            std::uint64_t hashed_from) {
  auto mapped = korvo::core::MappedFile::open(file);
  if (!mapped) {
    const auto& error = mapped.error();
    const char* prefix = error.stage == korvo::core::MapError::Stage::Open ? "read error: " : "mmap error: ";
    return std::unexpected(prefix + error.message());
  }
  // The constructor is private, so `std::make_shared` cannot reach it.
  return std::shared_ptr<NativeModel>(new NativeModel(std::move(*mapped), {}, hashed_from));
}

std::shared_ptr<NativeModel> NativeModel::from_bytes(std::string bytes, std::uint64_t hashed_from) {
  return std::shared_ptr<NativeModel>(new NativeModel({}, std::move(bytes), hashed_from));
}

std::optional<ByteSpan> NativeModel::span(std::uint32_t id) const noexcept {
  std::optional<ByteSpan> found;
  if (const auto* columnar = std::get_if<ColumnarIndex>(&index_)) {
    found = (*columnar)->lookup(id);
  } else if (const auto* hashed = std::get_if<HashedIndex>(&index_)) {
    if (const ByteSpan* span = (*hashed)->find(id)) found = *span;
  }
  // Callers cut the record out of `bytes_` with this span, so one that is reversed or runs past
  // the end counts as not found: 10 to 25 in 20 bytes gives none.
  if (found && (found->start > found->end || found->end > bytes_.size())) return std::nullopt;
  return found;
}

std::optional<EntityDecoder> NativeModel::decoder() const {
  const auto* columnar = std::get_if<ColumnarIndex>(&index_);
  if (columnar == nullptr) return std::nullopt;
  EntityDecoder decoder(bytes_);
  // The decoder shares the model's index instead of scanning the bytes again.
  decoder.set_columnar_index(*columnar);
  return decoder;
}

EntityDecoder NativeModel::any_decoder() const {
  if (auto made = decoder()) return std::move(*made);
  return EntityDecoder(bytes_);
}

std::size_t NativeModel::entity_count() const noexcept {
  if (const auto* columnar = std::get_if<ColumnarIndex>(&index_)) return (*columnar)->size();
  return std::get<HashedIndex>(index_)->size();
}

std::optional<std::string> damage_error(const NativeModel& model) {
  if (model.damaged()) return std::string(kDamagedText);
  return std::nullopt;
}

}  // namespace ostrel::native_model
