#include "scan_native/las/laz_coder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace ostrel::scan_native::las {

SymbolModel::SymbolModel(std::uint32_t symbols, bool spread, bool table)
    : symbols_(std::clamp<std::uint32_t>(symbols, 2, 2048)), last_symbol_(symbols_ - 1), update_cycle_(symbols_),
      until_update_(0) {
  // Models of more than 16 symbols decode through a table of the cumulative distribution, of at
  // least two slots a symbol: then most slots lie within one symbol's share or hold a few starts,
  // and the search by halves, whose every step is a branch the data decides, is left to crowded
  // corners of a model (its many rare symbols). A spread model has one at any size: the models of
  // correction high bits hold 2 to 256 symbols by the bit length the data chose, and with tables for
  // the large ones only, whether a model had one and how many halving steps a small one took were
  // branches as good as random, whose mispredictions cost more than a division and a slot.
  if (symbols_ > 16 || spread || table) {
    const auto table_bits = std::min<unsigned>(static_cast<unsigned>(std::bit_width(symbols_ - 1)) + 1, kSymbolLengthShift);
    table_size_ = 1u << table_bits;
    table_shift_ = kSymbolLengthShift - table_bits;
    slot_entries_ = spread ? 1 : 4;
  }
  const std::size_t table_entries = table_size_ != 0 ? std::size_t{table_size_ + 2} * slot_entries_ : 0;
  block_bytes_ = (std::size_t{symbols_} * 2 + kDistributionPad) * sizeof(std::uint32_t) + table_entries * sizeof(std::uint16_t);
  block_ = std::make_unique_for_overwrite<std::byte[]>(block_bytes_);
  place();
  // The padding stays above any quotient (below 2^23), so searches that look past the last symbol
  // never count it.
  std::fill_n(distribution(), symbols_ + kDistributionPad, 0xFFFFFFFFu);
  std::fill_n(count_, symbols_, 1u);
  std::fill_n(table_, table_entries, std::uint16_t{0});
  update();
  update_cycle_ = (symbols_ + 6) >> 1;
  until_update_ = update_cycle_;
}

SymbolModel::SymbolModel(const SymbolModel& other)
    : symbols_(other.symbols_), last_symbol_(other.last_symbol_), total_count_(other.total_count_),
      update_cycle_(other.update_cycle_), until_update_(other.until_update_), table_size_(other.table_size_),
      table_shift_(other.table_shift_), slot_entries_(other.slot_entries_),
      block_(std::make_unique_for_overwrite<std::byte[]>(other.block_bytes_)), block_bytes_(other.block_bytes_) {
  std::memcpy(block_.get(), other.block_.get(), block_bytes_);
  place();
}

SymbolModel& SymbolModel::operator=(const SymbolModel& other) {
  if (this != &other) *this = SymbolModel(other);
  return *this;
}

static_assert(sizeof(SymbolModel) == 64, "a model's place among many is its index shifted (see SymbolModel::block_)");

void SymbolModel::place() noexcept {
  count_ = distribution() + symbols_ + kDistributionPad;
  table_ = reinterpret_cast<std::uint16_t*>(count_ + symbols_);
}

void SymbolModel::update() noexcept {
  // Halve the counts once their total reaches the limit.
  total_count_ += update_cycle_;
  if (total_count_ > kSymbolMaxCount) {
    total_count_ = 0;
    for (std::uint32_t k = 0; k < symbols_; ++k) {
      count_[k] = (count_[k] + 1) >> 1;
      total_count_ += count_[k];
    }
  }
  // The cumulative distribution, scaled to 2^15, and the decoding table over it.
  std::uint32_t sum = 0;
  const std::uint32_t scale = 0x80000000u / total_count_;
  if (table_size_ == 0) {
    std::uint32_t* const dist = distribution();
    for (std::uint32_t k = 0; k < symbols_; ++k) {
      dist[k] = (scale * sum) >> (31 - kSymbolLengthShift);
      sum += count_[k];
    }
  } else {
    // Every start lies below 2^15 (the counts before the last symbol's add up to less than the
    // total), so its slot lies below the table's size. Slot j holds the last symbol that starts in
    // an earlier slot (slot 0, symbol 0): symbol k the slots after its start's up to the next
    // symbol's start's, the last symbol those up to the end. Each symbol writes the first two of its
    // slots whether it has them or not (a later symbol overwrites what is not its own, and every
    // start's slot lies two below the end) and loops only over a longer run, a frequent symbol's:
    // slots counted per start and summed up took a pass over a cleared table, four times the
    // symbols' slots, and a symbol that filled its slots in a loop a branch per symbol the data
    // decides.
    // The members in locals: the stores into the distribution and the table could alias them, so
    // the compiler read them again on every pass.
    std::uint32_t* const dist = distribution();
    const std::uint32_t* const count = count_;
    std::uint16_t* const table = table_;
    const std::uint32_t symbols = symbols_;
    const std::uint32_t table_size = table_size_;
    const std::uint32_t table_shift = table_shift_;
    // For 1 or 4 entries a slot: the symbol alone, or the symbol, its share's start and end, and
    // a zero (see SymbolModel::table_).
    const auto fill = [&]<std::uint32_t Entries>() {
      using Slot = std::conditional_t<Entries == 1, std::uint16_t, std::uint64_t>;
      const auto slot = [&](std::uint32_t k, std::uint32_t start, std::uint32_t end) {
        if constexpr (Entries == 1) {
          (void)start, (void)end;
          return static_cast<Slot>(k);
        } else {
          return Slot{k} | (Slot{start} << 16) | (Slot{end & 0xFFFFu} << 32);
        }
      };
      const auto put = [&](std::uint32_t j, Slot v) { std::memcpy(table + std::size_t{j} * Entries, &v, sizeof v); };
      std::uint32_t start = 0;  // symbol 0 starts at 0
      dist[0] = 0;
      sum = count[0];
      std::uint32_t at = 0;  // the slot of the symbol's start
      put(0, slot(0, 0, (scale * sum) >> (31 - kSymbolLengthShift)));  // two symbols at least
      for (std::uint32_t k = 0; k + 1 < symbols; ++k) {
        const std::uint32_t next = (scale * sum) >> (31 - kSymbolLengthShift);
        dist[k + 1] = next;
        sum += count[k + 1];
        const std::uint32_t next_at = next >> table_shift;
        const Slot v = slot(k, start, next);
        put(at + 1, v);
        put(at + 2, v);
        for (std::uint32_t j = at + 3; j <= next_at; ++j) put(j, v);
        start = next;
        at = next_at;
      }
      // The last symbol: up to the end, its share's end the padding above the distribution.
      const Slot v = slot(symbols - 1, start, dist[symbols]);
      for (std::uint32_t j = at + 1; j <= table_size + 1; ++j) put(j, v);
      // The slot past the last one is read for its symbol alone; nothing else of it is set.
      put(table_size + 1, slot(symbols - 1, 0, 0));
    };
    if (slot_entries_ == 1) fill.template operator()<1>();
    else fill.template operator()<4>();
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

IntegerDecompressor::IntegerDecompressor(unsigned bits, unsigned contexts, unsigned bits_high)
    : contexts_(contexts), bits_high_(bits_high) {
  if (bits != 0 && bits < 32) {
    corr_bits_ = bits;
    corr_range_ = 1u << bits;
    corr_min_ = -static_cast<std::int32_t>(corr_range_ / 2);
  } else {
    corr_bits_ = 32;
    corr_range_ = 0;
    corr_min_ = INT32_MIN;
  }
  corr_mask_ = corr_range_ - 1;
  bits_models_.reserve(contexts_);
  // With a table whatever the size (the decoder reads them without asking): the same as the
  // models of more than 16 symbols have, so 16 bits and more decode as without it.
  for (unsigned i = 0; i < contexts_; ++i) bits_models_.emplace_back(corr_bits_ + 1);
  corrector_.resize(corr_bits_ + 1);
}

SymbolModel& IntegerDecompressor::make_corrector(unsigned k) noexcept {
  return corrector_[k].model.emplace(k <= bits_high_ ? (1u << k) : (1u << bits_high_), true);
}

void ArithmeticEncoder::add_to_base(std::uint32_t x) {
  const std::uint32_t before = base_;
  base_ += x;
  if (base_ < before) {
    // The carry runs back through the bytes already written.
    for (auto it = out_.rbegin(); it != out_.rend(); ++it) {
      if (*it != 0xFF) {
        ++*it;
        break;
      }
      *it = 0;
    }
  }
}

void ArithmeticEncoder::renormalize() {
  do {
    out_.push_back(static_cast<std::uint8_t>(base_ >> 24));
    base_ <<= 8;
    length_ <<= 8;
  } while (length_ < kCoderMinLength);
}

void ArithmeticEncoder::encode_bit(BitModel& m, std::uint32_t bit) {
  const std::uint32_t x = m.bit0_prob_ * (length_ >> kBitLengthShift);
  if (bit == 0) {
    length_ = x;
    ++m.bit0_count_;
  } else {
    add_to_base(x);
    length_ -= x;
  }
  if (length_ < kCoderMinLength) renormalize();
  if (--m.until_update_ == 0) m.update();
}

void ArithmeticEncoder::encode_symbol(SymbolModel& m, std::uint32_t sym) {
  const std::uint32_t y0 = length_;
  length_ >>= kSymbolLengthShift;
  const std::uint32_t x = m.distribution()[sym] * length_;
  const std::uint32_t y = sym == m.last_symbol_ ? y0 : m.distribution()[sym + 1] * length_;
  add_to_base(x);
  length_ = y - x;
  if (length_ < kCoderMinLength) renormalize();
  ++m.count_[sym];
  if (--m.until_update_ == 0) m.update();
}

void ArithmeticEncoder::write_bits(unsigned bits, std::uint32_t value) {
  if (bits > 19) {
    write_short(static_cast<std::uint16_t>(value & 0xFFFF));
    write_bits(bits - 16, value >> 16);
    return;
  }
  length_ >>= bits;
  add_to_base(value * length_);
  if (length_ < kCoderMinLength) renormalize();
}

void ArithmeticEncoder::write_short(std::uint16_t value) {
  length_ >>= 16;
  add_to_base(value * length_);
  if (length_ < kCoderMinLength) renormalize();
}

void ArithmeticEncoder::write_int(std::uint32_t value) {
  write_short(static_cast<std::uint16_t>(value & 0xFFFF));
  write_short(static_cast<std::uint16_t>(value >> 16));
}

std::vector<std::uint8_t> ArithmeticEncoder::finish() {
  // The decoder reads four bytes ahead of the encoder: the base's four bytes are those, and the
  // base lies within every interval chosen so far.
  for (int i = 0; i < 4; ++i) {
    out_.push_back(static_cast<std::uint8_t>(base_ >> 24));
    base_ <<= 8;
  }
  return std::move(out_);
}

void IntegerCompressor::compress(ArithmeticEncoder& enc, std::int32_t prediction, std::int32_t real, unsigned context) {
  IntegerDecompressor& m = models_;
  // The correction, folded into the range the decompressor unfolds from.
  auto c = static_cast<std::int32_t>(static_cast<std::uint32_t>(real) - static_cast<std::uint32_t>(prediction));
  if (m.corr_range_ != 0) {
    const auto range = static_cast<std::int64_t>(m.corr_range_);
    const std::int64_t max = m.corr_min_ + range - 1;
    if (c < m.corr_min_) c = static_cast<std::int32_t>(c + range);
    else if (c > max) c = static_cast<std::int32_t>(c - range);
  }
  // k: the bit length of |c| for c <= 0, of c - 1 above.
  const std::uint32_t magnitude = c <= 0 ? 0u - static_cast<std::uint32_t>(c) : static_cast<std::uint32_t>(c) - 1;
  unsigned k = 0;
  for (std::uint32_t v = magnitude; v != 0; v >>= 1) ++k;
  k = std::min(k, m.corr_bits_);
  enc.encode_symbol(m.bits_models_[context < m.contexts_ ? context : m.contexts_ - 1], k);
  if (k == 0) {
    enc.encode_bit(m.corrector0_, static_cast<std::uint32_t>(c));
    return;
  }
  if (k >= 32) return;
  // Into [0, 2^k - 1]: the negative half first.
  std::uint32_t u = c < 0 ? static_cast<std::uint32_t>(c) + ((1u << k) - 1) : static_cast<std::uint32_t>(c) - 1;
  if (k <= m.bits_high_) {
    enc.encode_symbol(m.corrector(k), u);
  } else {
    const unsigned k1 = k - m.bits_high_;
    enc.encode_symbol(m.corrector(k), u >> k1);
    enc.write_bits(k1, u & ((1u << k1) - 1));
  }
}

}  // namespace ostrel::scan_native::las
