#include "scan_native/las/laz_coder.hpp"

#include <algorithm>

namespace ostrel::scan_native::las {

SymbolModel::SymbolModel(std::uint32_t symbols)
    : symbols_(std::clamp<std::uint32_t>(symbols, 2, 2048)), last_symbol_(symbols_ - 1), update_cycle_(symbols_),
      until_update_(0) {
  // Models of more than 16 symbols decode through a table of the cumulative distribution.
  if (symbols_ > 16) {
    unsigned table_bits = 3;
    while (symbols_ > (1u << (table_bits + 2))) ++table_bits;
    table_size_ = 1u << table_bits;
    table_shift_ = kSymbolLengthShift - table_bits;
    table_.assign(table_size_ + 2, 0);
  }
  distribution_.assign(symbols_, 0);
  count_.assign(symbols_, 1);
  update();
  update_cycle_ = (symbols_ + 6) >> 1;
  until_update_ = update_cycle_;
}

void SymbolModel::update() noexcept {
  // Halve the counts once their total reaches the limit.
  total_count_ += update_cycle_;
  if (total_count_ > kSymbolMaxCount) {
    total_count_ = 0;
    for (auto& c : count_) {
      c = (c + 1) >> 1;
      total_count_ += c;
    }
  }
  // The cumulative distribution, scaled to 2^15, and the decoding table over it.
  std::uint32_t sum = 0;
  const std::uint32_t scale = 0x80000000u / total_count_;
  if (table_size_ == 0) {
    for (std::uint32_t k = 0; k < symbols_; ++k) {
      distribution_[k] = (scale * sum) >> (31 - kSymbolLengthShift);
      sum += count_[k];
    }
  } else {
    std::uint32_t s = 0;
    for (std::uint32_t k = 0; k < symbols_; ++k) {
      distribution_[k] = (scale * sum) >> (31 - kSymbolLengthShift);
      sum += count_[k];
      const std::uint32_t w = std::min(distribution_[k] >> table_shift_, table_size_);
      while (s < w) table_[++s] = k - 1;
    }
    table_[0] = 0;
    while (s <= table_size_) table_[++s] = symbols_ - 1;
  }
  update_cycle_ = (5 * update_cycle_) >> 2;
  const std::uint32_t max_cycle = (symbols_ + 6) << 3;
  if (update_cycle_ > max_cycle) update_cycle_ = max_cycle;
  until_update_ = update_cycle_;
}

void BitModel::update() noexcept {
  bit_count_ += update_cycle_;
  if (bit_count_ > kBitMaxCount) {
    bit_count_ = (bit_count_ + 1) >> 1;
    bit0_count_ = (bit0_count_ + 1) >> 1;
    if (bit0_count_ == bit_count_) ++bit_count_;
  }
  const std::uint32_t scale = 0x80000000u / bit_count_;
  bit0_prob_ = (bit0_count_ * scale) >> (31 - kBitLengthShift);
  update_cycle_ = (5 * update_cycle_) >> 2;
  if (update_cycle_ > 64) update_cycle_ = 64;
  until_update_ = update_cycle_;
}

void ArithmeticDecoder::start(std::span<const std::uint8_t> bytes) noexcept {
  in_ = ByteInput(bytes);
  start(in_);
}

void ArithmeticDecoder::start(ByteInput& input) noexcept {
  if (&input != &in_) in_ = input;
  length_ = kCoderMaxLength;
  value_ = 0;
  for (int i = 0; i < 4; ++i) value_ = (value_ << 8) | in_.next();
}

void ArithmeticDecoder::renormalize() noexcept {
  // A length of zero only comes from corrupt input; it is lifted so the loop ends.
  if (length_ == 0) length_ = 1;
  do {
    value_ = (value_ << 8) | in_.next();
    length_ <<= 8;
  } while (length_ < kCoderMinLength);
}

std::uint32_t ArithmeticDecoder::decode_bit(BitModel& m) noexcept {
  const std::uint32_t x = m.bit0_prob_ * (length_ >> kBitLengthShift);
  const std::uint32_t sym = value_ >= x ? 1 : 0;
  if (sym == 0) {
    length_ = x;
    ++m.bit0_count_;
  } else {
    value_ -= x;
    length_ -= x;
  }
  if (length_ < kCoderMinLength) renormalize();
  if (--m.until_update_ == 0) m.update();
  return sym;
}

std::uint32_t ArithmeticDecoder::decode_symbol(SymbolModel& m) noexcept {
  std::uint32_t sym, x, y = length_;
  if (m.table_size_ != 0) {
    length_ >>= kSymbolLengthShift;
    const std::uint32_t dv = value_ / length_;
    const std::uint32_t t = std::min(dv >> m.table_shift_, m.table_size_);
    sym = m.table_[t];
    std::uint32_t n = m.table_[t + 1] + 1;
    while (n > sym + 1) {
      const std::uint32_t k = (sym + n) >> 1;
      if (m.distribution_[k] > dv) n = k;
      else sym = k;
    }
    x = m.distribution_[sym] * length_;
    if (sym != m.last_symbol_) y = m.distribution_[sym + 1] * length_;
  } else {
    x = sym = 0;
    length_ >>= kSymbolLengthShift;
    std::uint32_t n = m.symbols_;
    std::uint32_t k = n >> 1;
    do {
      const std::uint32_t z = length_ * m.distribution_[k];
      if (z > value_) {
        n = k;
        y = z;
      } else {
        sym = k;
        x = z;
      }
    } while ((k = (sym + n) >> 1) != sym);
  }
  value_ -= x;
  length_ = y - x;
  if (length_ < kCoderMinLength) renormalize();
  ++m.count_[sym];
  if (--m.until_update_ == 0) m.update();
  return sym;
}

std::uint32_t ArithmeticDecoder::read_bit() noexcept {
  length_ >>= 1;
  const std::uint32_t sym = std::min<std::uint32_t>(value_ / length_, 1);
  value_ -= length_ * sym;
  if (length_ < kCoderMinLength) renormalize();
  return sym;
}

std::uint32_t ArithmeticDecoder::read_bits(unsigned bits) noexcept {
  if (bits > 19) {
    const std::uint32_t low = read_short();
    const std::uint32_t high = read_bits(bits - 16);
    return (high << 16) | low;
  }
  length_ >>= bits;
  // A corrupt stream can hold a value beyond the interval: the symbol keeps to its bits.
  const std::uint32_t sym = std::min<std::uint32_t>(value_ / length_, (1u << bits) - 1);
  value_ -= length_ * sym;
  if (length_ < kCoderMinLength) renormalize();
  return sym;
}

std::uint16_t ArithmeticDecoder::read_short() noexcept {
  length_ >>= 16;
  const std::uint32_t sym = std::min<std::uint32_t>(value_ / length_, 0xFFFF);
  value_ -= length_ * sym;
  if (length_ < kCoderMinLength) renormalize();
  return static_cast<std::uint16_t>(sym);
}

std::uint32_t ArithmeticDecoder::read_int() noexcept {
  const std::uint32_t low = read_short();
  const std::uint32_t high = read_short();
  return (high << 16) | low;
}

std::uint64_t ArithmeticDecoder::read_int64() noexcept {
  const std::uint64_t low = read_int();
  const std::uint64_t high = read_int();
  return (high << 32) | low;
}

IntegerDecompressor::IntegerDecompressor(unsigned bits, unsigned contexts, unsigned bits_high, std::uint32_t range)
    : contexts_(contexts), bits_high_(bits_high) {
  if (range != 0) {
    // The correction's significant bits and range.
    corr_bits_ = 0;
    corr_range_ = range;
    while (range != 0) {
      range >>= 1;
      ++corr_bits_;
    }
    if (corr_range_ == (1u << (corr_bits_ - 1))) --corr_bits_;
    corr_min_ = -static_cast<std::int32_t>(corr_range_ / 2);
  } else if (bits != 0 && bits < 32) {
    corr_bits_ = bits;
    corr_range_ = 1u << bits;
    corr_min_ = -static_cast<std::int32_t>(corr_range_ / 2);
  } else {
    corr_bits_ = 32;
    corr_range_ = 0;
    corr_min_ = INT32_MIN;
  }
  bits_models_.reserve(contexts_);
  for (unsigned i = 0; i < contexts_; ++i) bits_models_.emplace_back(corr_bits_ + 1);
  corrector_.reserve(corr_bits_);
  for (unsigned i = 1; i <= corr_bits_; ++i) corrector_.emplace_back(i <= bits_high_ ? (1u << i) : (1u << bits_high_));
}

std::int32_t IntegerDecompressor::decompress(ArithmeticDecoder& dec, std::int32_t prediction, unsigned context) noexcept {
  SymbolModel& mb = bits_models_[context < contexts_ ? context : contexts_ - 1];
  k_ = std::min<unsigned>(dec.decode_symbol(mb), corr_bits_);
  std::int32_t c;
  if (k_ != 0) {
    if (k_ < 32) {
      std::uint32_t u;
      if (k_ <= bits_high_) {
        u = dec.decode_symbol(corrector_[k_ - 1]);
      } else {
        // The high bits with the model, the low ones raw.
        const unsigned k1 = k_ - bits_high_;
        u = dec.decode_symbol(corrector_[k_ - 1]);
        u = (u << k1) | dec.read_bits(k1);
      }
      // Back into [-(2^k - 1), -2^(k-1)] or [2^(k-1) + 1, 2^k].
      c = static_cast<std::int32_t>(u);
      if (u >= (1u << (k_ - 1))) {
        c = static_cast<std::int32_t>(u + 1);
      } else {
        c = static_cast<std::int32_t>(u - ((1u << k_) - 1));
      }
    } else {
      c = corr_min_;
    }
  } else {
    c = static_cast<std::int32_t>(dec.decode_bit(corrector0_));
  }
  std::int32_t real = static_cast<std::int32_t>(static_cast<std::uint32_t>(prediction) + static_cast<std::uint32_t>(c));
  const auto range = static_cast<std::int32_t>(corr_range_);
  if (real < 0) {
    real = static_cast<std::int32_t>(static_cast<std::uint32_t>(real) + corr_range_);
  } else if (real >= range) {
    real = static_cast<std::int32_t>(static_cast<std::uint32_t>(real) - corr_range_);
  }
  return real;
}

void StreamingMedian5::add(std::int32_t v) noexcept {
  if (high_) {
    if (v < v_[2]) {
      v_[4] = v_[3];
      v_[3] = v_[2];
      if (v < v_[0]) {
        v_[2] = v_[1];
        v_[1] = v_[0];
        v_[0] = v;
      } else if (v < v_[1]) {
        v_[2] = v_[1];
        v_[1] = v;
      } else {
        v_[2] = v;
      }
    } else {
      if (v < v_[3]) {
        v_[4] = v_[3];
        v_[3] = v;
      } else {
        v_[4] = v;
      }
      high_ = false;
    }
  } else {
    if (v_[2] < v) {
      v_[0] = v_[1];
      v_[1] = v_[2];
      if (v_[4] < v) {
        v_[2] = v_[3];
        v_[3] = v_[4];
        v_[4] = v;
      } else if (v_[3] < v) {
        v_[2] = v_[3];
        v_[3] = v;
      } else {
        v_[2] = v;
      }
    } else {
      if (v_[1] < v) {
        v_[0] = v_[1];
        v_[1] = v;
      } else {
        v_[0] = v;
      }
      high_ = true;
    }
  }
}

}  // namespace ostrel::scan_native::las
