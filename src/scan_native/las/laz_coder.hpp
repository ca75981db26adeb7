#pragma once
// The entropy decoder of LAZ point data: an adaptive arithmetic (range) decoder with 32-bit
// registers, adaptive symbol and bit models whose distributions are rebuilt at growing intervals,
// and the integer decompressor that codes a value as its difference from a prediction, first the
// difference's bit length and then its bits. Written from the published LASzip format description
// (A. Said's fast arithmetic coder with periodic model updates and table decoding).
//
// The input is outside data: every read stays inside the given bytes (a read past the end yields
// zeros and marks the input overrun), every table index is clamped, so a corrupt stream gives wrong
// values and an overrun flag, never an out-of-bounds access or an endless loop.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ostrel::scan_native::las {

inline constexpr std::uint32_t kCoderMaxLength = 0xFFFFFFFFu;
inline constexpr std::uint32_t kCoderMinLength = 0x01000000u;
inline constexpr unsigned kSymbolLengthShift = 15;
inline constexpr std::uint32_t kSymbolMaxCount = 1u << kSymbolLengthShift;
inline constexpr unsigned kBitLengthShift = 13;
inline constexpr std::uint32_t kBitMaxCount = 1u << kBitLengthShift;

// Bytes read front to back.
class ByteInput {
 public:
  ByteInput() = default;
  explicit ByteInput(std::span<const std::uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  std::uint8_t next() noexcept {
    if (p_ < end_) return *p_++;
    overrun_ = true;
    return 0;
  }
  // Copies n bytes (zeros past the end).
  void read(std::uint8_t* out, std::size_t n) noexcept {
    const std::size_t have = static_cast<std::size_t>(end_ - p_);
    const std::size_t take = n < have ? n : have;
    for (std::size_t i = 0; i < take; ++i) out[i] = p_[i];
    for (std::size_t i = take; i < n; ++i) out[i] = 0;
    p_ += take;
    if (take < n) overrun_ = true;
  }
  [[nodiscard]] std::size_t left() const noexcept { return static_cast<std::size_t>(end_ - p_); }
  [[nodiscard]] const std::uint8_t* position() const noexcept { return p_; }
  [[nodiscard]] bool overrun() const noexcept { return overrun_; }

 private:
  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  bool overrun_ = false;
};

// An adaptive model of `symbols` symbols (2 to 2048).
class SymbolModel {
 public:
  explicit SymbolModel(std::uint32_t symbols);
  [[nodiscard]] std::uint32_t symbols() const noexcept { return symbols_; }

 private:
  friend class ArithmeticDecoder;
  void update() noexcept;

  std::uint32_t symbols_;
  std::uint32_t last_symbol_;
  std::uint32_t total_count_ = 0;
  std::uint32_t update_cycle_;
  std::uint32_t until_update_;
  std::uint32_t table_size_ = 0;
  std::uint32_t table_shift_ = 0;
  std::vector<std::uint32_t> distribution_;
  std::vector<std::uint32_t> count_;
  std::vector<std::uint32_t> table_;  // table_size_ + 2 entries, or none
};

// An adaptive model of one bit.
class BitModel {
 private:
  friend class ArithmeticDecoder;
  void update() noexcept;

  std::uint32_t bit0_count_ = 1;
  std::uint32_t bit_count_ = 2;
  std::uint32_t bit0_prob_ = 1u << (kBitLengthShift - 1);
  std::uint32_t until_update_ = 4;
  std::uint32_t update_cycle_ = 4;
};

class ArithmeticDecoder {
 public:
  ArithmeticDecoder() = default;
  // Starts decoding `bytes`: their first four bytes are the initial value.
  void start(std::span<const std::uint8_t> bytes) noexcept;
  // Continues on an input that has already been partly read (pointwise chunks).
  void start(ByteInput& input) noexcept;

  std::uint32_t decode_bit(BitModel& m) noexcept;
  std::uint32_t decode_symbol(SymbolModel& m) noexcept;
  std::uint32_t read_bit() noexcept;
  std::uint32_t read_bits(unsigned bits) noexcept;  // 1 to 32
  std::uint16_t read_short() noexcept;
  std::uint32_t read_int() noexcept;
  std::uint64_t read_int64() noexcept;

  [[nodiscard]] bool overrun() const noexcept { return in_.overrun(); }
  [[nodiscard]] ByteInput& input() noexcept { return in_; }

 private:
  void renormalize() noexcept;

  ByteInput in_;
  std::uint32_t value_ = 0;
  std::uint32_t length_ = kCoderMaxLength;
};

// Decodes integers as corrections of a prediction: the correction's bit length k with a symbol
// model per context, then its bits (the high ones with a model per k, the low ones raw).
class IntegerDecompressor {
 public:
  IntegerDecompressor(unsigned bits = 16, unsigned contexts = 1, unsigned bits_high = 8, std::uint32_t range = 0);
  std::int32_t decompress(ArithmeticDecoder& dec, std::int32_t prediction, unsigned context) noexcept;
  // The bit length of the last correction.
  [[nodiscard]] unsigned k() const noexcept { return k_; }

 private:
  unsigned contexts_;
  unsigned bits_high_;
  unsigned corr_bits_;
  std::uint32_t corr_range_;
  std::int32_t corr_min_;
  unsigned k_ = 0;
  std::vector<SymbolModel> bits_models_;
  BitModel corrector0_;
  std::vector<SymbolModel> corrector_;
};

// The running median of the last five values (the prediction of coordinate differences).
class StreamingMedian5 {
 public:
  void add(std::int32_t v) noexcept;
  [[nodiscard]] std::int32_t get() const noexcept { return v_[2]; }

 private:
  std::int32_t v_[5] = {0, 0, 0, 0, 0};
  bool high_ = true;
};

}  // namespace ostrel::scan_native::las
