#pragma once
// The bytes of a reply. Most producers build a std::vector and hand it over as it is; a producer
// that writes every byte itself (the scan chunks) takes a block left uninitialised instead, since
// zero-filling megabytes that are overwritten at once costs as much as a good part of decoding them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace ostrel {

class ByteBuffer {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  ByteBuffer() = default;
  // Adopts the vector's storage without copying it.
  ByteBuffer(std::vector<std::uint8_t>&& bytes) noexcept  // NOLINT(google-explicit-constructor)
      : vec_(std::move(bytes)), data_(vec_.data()), size_(vec_.size()) {}
  // A copy of the bytes.
  explicit ByteBuffer(std::span<const std::uint8_t> bytes) : ByteBuffer(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {}

  // `size` bytes whose contents are unspecified until written.
  [[nodiscard]] static ByteBuffer uninitialized(std::size_t size) {
    ByteBuffer b;
    if (size == 0) return b;
    b.raw_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    b.data_ = b.raw_.get();
    b.size_ = size;
    return b;
  }

  ByteBuffer(ByteBuffer&& other) noexcept
      : vec_(std::move(other.vec_)),
        raw_(std::move(other.raw_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      vec_ = std::move(other.vec_);
      raw_ = std::move(other.raw_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ByteBuffer(const ByteBuffer& other) : ByteBuffer(other.span()) {}
  ByteBuffer& operator=(const ByteBuffer& other) {
    if (this != &other) *this = ByteBuffer(other.span());
    return *this;
  }
  ~ByteBuffer() = default;

  [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] iterator begin() noexcept { return data_; }
  [[nodiscard]] iterator end() noexcept { return data_ + size_; }
  [[nodiscard]] const_iterator begin() const noexcept { return data_; }
  [[nodiscard]] const_iterator end() const noexcept { return data_ + size_; }
  [[nodiscard]] std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  [[nodiscard]] const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

  // Drops the bytes past `size` (no larger than the size now); the storage stays as it is.
  void shrink(std::size_t size) noexcept {
    size_ = std::min(size, size_);
    if (!raw_) vec_.resize(size_);
  }

  [[nodiscard]] std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) noexcept { return equal(a.span(), b.span()); }
  friend bool operator==(const ByteBuffer& a, const std::vector<std::uint8_t>& b) noexcept { return equal(a.span(), b); }

 private:
  static bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }

  std::vector<std::uint8_t> vec_;        // adopted storage, or empty
  std::unique_ptr<std::uint8_t[]> raw_;  // uninitialised storage, or none
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ostrel
