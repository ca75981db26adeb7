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

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ostrel::scan_native::las {

inline constexpr std::uint32_t kCoderMaxLength = 0xFFFFFFFFu;
inline constexpr std::uint32_t kCoderMinLength = 0x01000000u;
inline constexpr unsigned kSymbolLengthShift = 15;
inline constexpr std::uint32_t kSymbolMaxCount = 1u << kSymbolLengthShift;
inline constexpr unsigned kBitLengthShift = 13;
inline constexpr std::uint32_t kBitMaxCount = 1u << kBitLengthShift;
// Entries past a symbol model's distribution (see SymbolModel::block_).
inline constexpr std::uint32_t kDistributionPad = 4;

// Bytes read front to back.
class ByteInput {
 public:
  ByteInput() = default;
  explicit ByteInput(std::span<const std::uint8_t> bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()), word_end_(bytes.size() >= 3 ? end_ - 3 : bytes.data()) {}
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
  // Shifts `bits` (0, 8, 16 or 24) bits of the next bytes into the low end of `value`.
  [[gnu::always_inline]] void shift_in(std::uint32_t& value, unsigned bits) noexcept {
    if (p_ < word_end_) [[likely]] {
      shift_in_word(value, p_, bits);
      return;
    }
    for (unsigned i = 0; i < bits; i += 8) value = (value << 8) | next();
  }
  // Four bytes read at once, `bits` of them kept (see shift_in_word): for a caller that has made
  // sure four bytes are there at every step (see ArithmeticDecoder::records_within).
  [[gnu::always_inline]] static void shift_in_word(std::uint32_t& value, const std::uint8_t*& p, unsigned bits) noexcept {
    // Big-endian: the first byte is the highest; the top `bits` kept.
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    // The value and the word side by side, shifted left by `bits` and the high half kept: one
    // double-width shift by the count the length shifts by too, where a right shift by
    // 32 - bits took its own count, three more instructions on every step.
    value = static_cast<std::uint32_t>((((std::uint64_t{value} << 32) | w) << bits) >> 32);
    p += bits >> 3;
  }
  // Moves on to `p`, a position between this one and the end (where an unchecked run stopped).
  void advance_to(const std::uint8_t* p) noexcept { p_ = p; }
  // Passes over n bytes (the caller has checked they are there).
  void skip(std::size_t n) noexcept { p_ += std::min(n, left()); }
  [[nodiscard]] std::size_t left() const noexcept { return static_cast<std::size_t>(end_ - p_); }
  [[nodiscard]] const std::uint8_t* position() const noexcept { return p_; }
  [[nodiscard]] bool overrun() const noexcept { return overrun_; }

 private:
  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  // Below this, four bytes are left: one comparison per renormalisation rather than a difference
  // and a comparison.
  const std::uint8_t* word_end_ = nullptr;
  bool overrun_ = false;
};

// The bytes of a ByteInput read on without a test of their end, by a run of records that the
// input holds whatever they decode to (see ArithmeticDecoder::records_within): a step then costs
// no comparison and no branch on where the input stands.
class UncheckedInput {
 public:
  explicit UncheckedInput(const std::uint8_t* p) noexcept : p_(p) {}
  [[gnu::always_inline]] void shift_in(std::uint32_t& value, unsigned bits) noexcept { ByteInput::shift_in_word(value, p_, bits); }
  [[nodiscard]] const std::uint8_t* position() const noexcept { return p_; }

 private:
  const std::uint8_t* p_;
};

template <class Input>
class BasicArithmeticDecoder;
class ArithmeticDecoder;

// An adaptive model of `symbols` symbols (2 to 2048). A `spread` model, one the decoder reads with
// decode_symbol<true>, has a decoding table whatever its size, and so has one made with `table`.
class SymbolModel {
 public:
  explicit SymbolModel(std::uint32_t symbols, bool spread = false, bool table = false);
  SymbolModel(const SymbolModel& other);
  SymbolModel& operator=(const SymbolModel& other);
  SymbolModel(SymbolModel&& other) noexcept = default;
  SymbolModel& operator=(SymbolModel&& other) noexcept = default;
  ~SymbolModel() = default;
  [[nodiscard]] std::uint32_t symbols() const noexcept { return symbols_; }

 private:
  template <class>
  friend class BasicArithmeticDecoder;
  friend class ArithmeticEncoder;
  void update() noexcept;
  // Points count_ and table_ into the block.
  void place() noexcept;
  [[nodiscard]] std::uint32_t* distribution() const noexcept { return reinterpret_cast<std::uint32_t*>(block_.get()); }

  std::uint32_t symbols_;
  std::uint32_t last_symbol_;
  std::uint32_t total_count_ = 0;
  std::uint32_t update_cycle_;
  std::uint32_t until_update_;
  std::uint32_t table_size_ = 0;
  std::uint32_t table_shift_ = 0;
  std::uint32_t slot_entries_ = 1;
  // One block a model, rather than a vector each for the three arrays below, which keeps a model
  // at 64 bytes: a model among a decompressor's (one per context) is then found by a shift where
  // 112 bytes took three more instructions on every correction, and a model is one allocation.
  // First the cumulative distribution (distribution()), followed by kDistributionPad entries above
  // any quotient the decoder can form, so a search may look a few symbols past the last one
  // without a bounds check; then the counts; then the table.
  std::unique_ptr<std::byte[]> block_;
  std::uint32_t* count_ = nullptr;
  // table_size_ + 2 slots of slot_entries_ entries, or none (symbols fit 16 bits). A model that is
  // not spread has four: the symbol, then its share of the distribution, distribution()[symbol]
  // and distribution()[symbol + 1] (of the last symbol: unused; every start is below 2^15), then
  // nothing. A slot within one share, as most slots of a settled model are, then gives the decoder
  // the share in loads beside the symbol's, where the symbol's alone took a second load after it,
  // of the distribution, and both lie on the decoder's chain. Entries of an array rather than a
  // struct: the compiler read a struct slot whole and took it apart with shifts, back on the
  // chain; four so that a slot's place is its index scaled by 8. A spread model's search counts a
  // slot's starts whatever the slot holds and reads the share after that, so its slot is the
  // symbol alone, a quarter of the entries to rebuild.
  std::uint16_t* table_ = nullptr;
  std::size_t block_bytes_ = 0;
};

// A model that has a table whatever its size, which the decoder reads without asking whether it
// has one: fewer instructions on every symbol, and each inlined read without the search by
// products keeps the loops of records smaller.
class TabledSymbolModel : public SymbolModel {
 public:
  explicit TabledSymbolModel(std::uint32_t symbols) : SymbolModel(symbols, false, true) {}
};

// An adaptive model of one bit.
class BitModel {
 private:
  template <class>
  friend class BasicArithmeticDecoder;
  friend class ArithmeticEncoder;
  void update() noexcept;

  std::uint32_t bit0_count_ = 1;
  std::uint32_t bit_count_ = 2;
  std::uint32_t bit0_prob_ = 1u << (kBitLengthShift - 1);
  std::uint32_t until_update_ = 4;
  std::uint32_t update_cycle_ = 4;
};

// Every step of the decoder below renormalizes at most once, and one renormalisation reads a word
// (four bytes) where the input stands and moves on by at most three (a length below 2^8 takes
// three bytes, see renormalize()). `steps` renormalisations from a position therefore read no byte
// beyond the next 3 * steps + 1. Each record decoder states the most steps a record of it can take
// (kMaxSteps), which sets how many records an input holds whatever they decode to.
inline constexpr std::size_t kStepBytes = 3;

// The decoder over an input: ByteInput, which tests for its end at every step, or UncheckedInput,
// which does not and runs only over records the input is known to hold (ArithmeticDecoder below).
template <class Input>
class BasicArithmeticDecoder {
 public:
  BasicArithmeticDecoder() = default;
  BasicArithmeticDecoder(Input in, std::uint32_t value, std::uint32_t length) noexcept : in_(in), value_(value), length_(length) {}

  // Inlined into every caller: they run several times per field of every point, and the search
  // shapes are known at most call sites.
  [[gnu::always_inline]] std::uint32_t decode_bit(BitModel& m) noexcept;
  // `Spread`: for models whose values spread over many symbols (the high bits of corrections),
  // where whether a table slot lies within one symbol's share is as good as random. Only for a
  // model made spread, which has a table whatever its size, and a model made spread only with it:
  // the two read tables of different slot sizes.
  // `Table`: for a model known to have a table (one made spread or `table`, or of more than 16
  // symbols), which spares the test of whether it has one.
  template <bool Spread = false, bool Table = Spread>
  [[gnu::always_inline]] std::uint32_t decode_symbol(SymbolModel& m) noexcept;
  [[gnu::always_inline]] std::uint32_t decode_symbol(TabledSymbolModel& m) noexcept { return decode_symbol<false, true>(m); }
  // Every step on the decoder is inlined, the rare ones too: the item decoders work on a copy of
  // the decoder held in registers over a run of records, and one call that takes its address would
  // put it back into memory for the whole run.
  [[gnu::always_inline]] std::uint32_t read_bit() noexcept;
  [[gnu::always_inline]] std::uint32_t read_bits(unsigned bits) noexcept;  // 1 to 32, two steps above 19
  [[gnu::always_inline]] std::uint16_t read_short() noexcept;
  [[gnu::always_inline]] std::uint32_t read_int() noexcept;    // two steps
  [[gnu::always_inline]] std::uint64_t read_int64() noexcept;  // four steps

  [[nodiscard]] Input& input() noexcept { return in_; }
  [[nodiscard]] const Input& input() const noexcept { return in_; }

 protected:
  [[gnu::always_inline]] void renormalize() noexcept;
  [[gnu::always_inline]] std::uint32_t read_low_bits(unsigned bits) noexcept;  // 1 to 19

  template <class>
  friend class BasicArithmeticDecoder;
  friend class ArithmeticDecoder;

  Input in_{};
  std::uint32_t value_ = 0;
  std::uint32_t length_ = kCoderMaxLength;
};

using UncheckedDecoder = BasicArithmeticDecoder<UncheckedInput>;

// The decoder of outside bytes: a read past their end yields zeros and marks the input overrun.
class ArithmeticDecoder : public BasicArithmeticDecoder<ByteInput> {
 public:
  ArithmeticDecoder() = default;
  // Starts decoding `bytes`: their first four bytes are the initial value.
  void start(std::span<const std::uint8_t> bytes) noexcept;
  // Continues on an input that has already been partly read (pointwise chunks).
  void start(ByteInput& input) noexcept;

  [[nodiscard]] bool overrun() const noexcept { return in_.overrun(); }

  // How many records of at most `steps` steps each the input holds whatever they decode to: the
  // largest n with 3 * n * steps + 1 bytes left (see kStepBytes). Those records may run on
  // unchecked(), whose steps never test for the input's end.
  [[nodiscard]] std::size_t records_within(std::size_t steps) const noexcept {
    const std::size_t left = in_.left();
    return left == 0 ? 0 : (left - 1) / (kStepBytes * steps);
  }
  // The decoder's state on the same bytes without the test; resume() takes it back after the run.
  [[nodiscard]] UncheckedDecoder unchecked() const noexcept { return {UncheckedInput(in_.position()), value_, length_}; }
  void resume(const UncheckedDecoder& u) noexcept {
    in_.advance_to(u.in_.position());
    value_ = u.value_;
    length_ = u.length_;
  }
};

// Decodes `count` records, `record(decoder, i)` the i-th of them with at most `Steps` steps: in runs
// on the unchecked decoder as long as the input holds the run's worst case, the last few records
// (where it may not, in a chunk cut short or corrupt) on the checked one. The run's length is
// counted from the bytes left before it, so no record of it can read past them; a record takes far
// fewer bytes than its worst case, so few runs cover a chunk.
template <std::size_t Steps, class Record>
[[gnu::always_inline]] inline void run_records(ArithmeticDecoder& dec, std::size_t count, Record&& record) {
  static_assert(Steps > 0);
  std::size_t i = 0;
  for (std::size_t n; (n = std::min(dec.records_within(Steps), count - i)) != 0;) {
    UncheckedDecoder u = dec.unchecked();
    for (const std::size_t end = i + n; i != end; ++i) record(u, i);
    dec.resume(u);
  }
  for (; i < count; ++i) record(dec, i);
}

// Decodes `count` records of two layers in one loop, `record(a, b, i)` the i-th of each, a record of
// `a` taking at most `StepsA` steps and of `b` at most `StepsB`. Each layer's loop alone waits on
// its own decoder's steps one after another; the two side by side are two chains that the
// processor runs at once, so on one thread the pair takes little more than the longer of them.
// As run_records: unchecked while both inputs hold the run's worst case, a layer that decodes
// nothing (`a_decodes` or `b_decodes` false: its record never steps its decoder) setting no bound.
template <std::size_t StepsA, std::size_t StepsB, class Record>
[[gnu::always_inline]] inline void run_records_pair(ArithmeticDecoder& a, bool a_decodes, ArithmeticDecoder& b, bool b_decodes,
                                                    std::size_t count, Record&& record) {
  static_assert(StepsA > 0 && StepsB > 0);
  constexpr std::size_t kAny = SIZE_MAX;
  std::size_t i = 0;
  for (std::size_t n; (n = std::min({a_decodes ? a.records_within(StepsA) : kAny, b_decodes ? b.records_within(StepsB) : kAny,
                                     count - i})) != 0;) {
    UncheckedDecoder ua = a.unchecked(), ub = b.unchecked();
    for (const std::size_t end = i + n; i != end; ++i) record(ua, ub, i);
    a.resume(ua);
    b.resume(ub);
  }
  for (; i < count; ++i) record(a, b, i);
}

// As run_records_pair with a third layer `c` of at most `StepsC` steps a record: a light layer
// beside a pair, a third chain that fills the waits of the other two.
template <std::size_t StepsA, std::size_t StepsB, std::size_t StepsC, class Record>
[[gnu::always_inline]] inline void run_records_triple(ArithmeticDecoder& a, bool a_decodes, ArithmeticDecoder& b, bool b_decodes,
                                                      ArithmeticDecoder& c, bool c_decodes, std::size_t count, Record&& record) {
  static_assert(StepsA > 0 && StepsB > 0 && StepsC > 0);
  constexpr std::size_t kAny = SIZE_MAX;
  std::size_t i = 0;
  for (std::size_t n; (n = std::min({a_decodes ? a.records_within(StepsA) : kAny, b_decodes ? b.records_within(StepsB) : kAny,
                                     c_decodes ? c.records_within(StepsC) : kAny, count - i})) != 0;) {
    UncheckedDecoder ua = a.unchecked(), ub = b.unchecked(), uc = c.unchecked();
    for (const std::size_t end = i + n; i != end; ++i) record(ua, ub, uc, i);
    a.resume(ua);
    b.resume(ub);
    c.resume(uc);
  }
  for (; i < count; ++i) record(a, b, c, i);
}

// The coder the decoder undoes, for what this program writes itself (chunk tables, and the files
// of tests and benchmarks): the interval's base and length, bytes written as they settle, a carry
// running back through the written ones.
class ArithmeticEncoder {
 public:
  void encode_bit(BitModel& m, std::uint32_t bit);
  void encode_symbol(SymbolModel& m, std::uint32_t sym);
  void write_bits(unsigned bits, std::uint32_t value);  // 1 to 32
  void write_short(std::uint16_t value);
  void write_int(std::uint32_t value);
  // The bytes written, closed with the base: the decoder settles every symbol within them.
  [[nodiscard]] std::vector<std::uint8_t> finish();

 private:
  void add_to_base(std::uint32_t x);
  void renormalize();

  std::vector<std::uint8_t> out_;
  std::uint32_t base_ = 0;
  std::uint32_t length_ = kCoderMaxLength;
};

// Decodes integers as corrections of a prediction: the correction's bit length k with a symbol
// model per context, then its bits (the high ones with a model per k, the low ones raw). Every
// caller's context lies below `contexts` by how the caller forms it (from bounded fields, never
// from a decoded value as it is), so it is not clamped on each of the many calls.
class IntegerDecompressor {
 public:
  IntegerDecompressor(unsigned bits = 16, unsigned contexts = 1, unsigned bits_high = 8);
  // At most kMaxSteps steps: the bit length, then the high bits and the raw ones (two steps above
  // 19 bits), or the one bit of a zero length.
  static constexpr std::size_t kMaxSteps = 4;
  template <class Decoder>
  [[gnu::always_inline]] std::int32_t decompress(Decoder& dec, std::int32_t prediction, unsigned context) noexcept;
  // The bit length of the last correction.
  [[nodiscard]] unsigned k() const noexcept { return k_; }

 private:
  friend class IntegerCompressor;
  unsigned contexts_;
  unsigned bits_high_;
  unsigned corr_bits_;
  std::uint32_t corr_range_;  // 2^bits; 0 for 32 bits
  std::uint32_t corr_mask_;   // corr_range_ - 1
  std::int32_t corr_min_;
  unsigned k_ = 0;
  std::vector<TabledSymbolModel> bits_models_;
  BitModel corrector0_;
  // The model of the high bits of corrections of each bit length, made on first use: a chunk
  // starts every model afresh, and of the 32 lengths a field uses a handful, so making the others
  // (most of 256 symbols) would cost small chunks more than decoding them.
  // Indexed by k (slot 0 unused), each slot 128 bytes: the slot's address is then k shifted, where
  // a slot of the model's own size took a multiply's worth of steps on every correction.
  struct alignas(128) Corrector {
    std::optional<SymbolModel> model;
  };
  std::vector<Corrector> corrector_;
  [[gnu::noinline]] SymbolModel& make_corrector(unsigned k) noexcept;
  SymbolModel& corrector(unsigned k) noexcept {
    auto& m = corrector_[k].model;
    return m ? *m : make_corrector(k);
  }
};

// Codes what IntegerDecompressor decodes, with the same parameters.
class IntegerCompressor {
 public:
  IntegerCompressor(unsigned bits = 16, unsigned contexts = 1, unsigned bits_high = 8)
      : models_(bits, contexts, bits_high) {}
  void compress(ArithmeticEncoder& enc, std::int32_t prediction, std::int32_t real, unsigned context);

 private:
  IntegerDecompressor models_;
};

// The running median of the last five values (the prediction of coordinate differences).
class StreamingMedian5 {
 public:
  [[gnu::always_inline]] void add(std::int32_t v) noexcept;
  [[nodiscard]] std::int32_t get() const noexcept { return v_[2]; }

 private:
  std::int32_t v_[5] = {0, 0, 0, 0, 0};
  // 0 while the highest value leaves next, 1 while the lowest does: the offset of the four that
  // stay, so they are found by adding it rather than by a choice.
  std::uint32_t low_ = 0;
};

// The decoding steps run several times per field of every point: defined here so that the item
// decoders inline them.

template <class Input>
inline void BasicArithmeticDecoder<Input>::renormalize() noexcept {
  // Whole bytes shift in until the length reaches 2^24 again (0 to 3 of them). Taken in one step
  // without a branch on how many: whether a step needs bytes at all, and how many, follows the
  // data, and a mispredicted branch on it costs more than the few instructions here. The count
  // comes from the length's leading zeros z: z & 24 bits (none from 2^24 up, three bytes below
  // 2^8, as raw bits may leave it), the one count both the length and the value shift by. This
  // lies on the decoder's chain of dependences, where the bit scan takes one cycle on the
  // processors this is measured on: fewer steps than comparisons side by side, their sum and the
  // shift count made from it, and half the instructions. The length is never 0: every
  // share of the interval is at least one unit of it, and raw bits leave at least 2^5.
  const unsigned bits = static_cast<unsigned>(__builtin_clz(length_)) & 24u;
  in_.shift_in(value_, bits);
  length_ <<= bits;
}

template <class Input>
inline std::uint32_t BasicArithmeticDecoder<Input>::decode_bit(BitModel& m) noexcept {
  const std::uint32_t x = m.bit0_prob_ * (length_ >> kBitLengthShift);
  const std::uint32_t sym = value_ >= x ? 1 : 0;
  // Selects instead of branches: which way a bit goes follows the data.
  length_ = sym != 0 ? length_ - x : x;
  value_ -= sym != 0 ? x : 0;
  m.bit0_count_ += sym ^ 1;
  renormalize();
  if (--m.until_update_ == 0) m.update();
  return sym;
}

template <class Input>
template <bool Spread, bool Table>
inline std::uint32_t BasicArithmeticDecoder<Input>::decode_symbol(SymbolModel& m) noexcept {
  // The symbol is the last one whose cumulative start lies at or below the value's position in the
  // interval. The searches below find it without data-dependent branches where they can: a wrong
  // guess of the branch predictor costs more than the few extra comparisons.
  const std::uint32_t y0 = length_;
  length_ >>= kSymbolLengthShift;
  std::uint32_t sym;
  std::uint32_t start, end;  // the symbol's share of the distribution
  if (Table || m.table_size_ != 0) {
    // The table gives the range of symbols that start within the value's slice of the interval.
    // length_ is at least 2^24 here, so dv stays below 2^23 and under the distribution's padding.
    // An integer division, though it lies on the decoder's chain: in double precision (both
    // operands converted, divided, truncated back) the quotient is as exact for 32-bit operands (a
    // quotient a/b short of an integer n lies at least 1/b below it, more than the half unit n/2^53
    // that rounding could move it, as n * b <= a + b < 2^53) but takes more than twice as long from
    // operands to quotient here (bench_scan quotient).
    const std::uint32_t dv = value_ / length_;
    const std::uint32_t t = std::min(dv >> m.table_shift_, m.table_size_);
    constexpr std::size_t kEntries = Spread ? 1 : 4;
    const std::uint16_t* const slot = m.table_ + kEntries * t;
    sym = slot[0];
    const std::uint32_t last_in_slice = slot[kEntries];
    if constexpr (!Spread) {
      start = slot[1];
      end = slot[2];
    }
    if (!Spread && last_in_slice == sym) [[likely]] {
      // No symbol starts within the slice: all of it lies in that symbol's share, as it does for
      // most values once a model has settled on its frequent symbols.
    } else {
      // The distribution's address read here only, where it is used: read with the table's, it
      // cost an instruction on every step that the slot decides alone.
      const std::uint32_t* const dist = m.distribution();
      if (last_in_slice - sym <= kDistributionPad) {
        // The distribution rises, so the starts at or below dv are the ones up to the symbol.
        sym += static_cast<std::uint32_t>(dist[sym + 1] <= dv) + static_cast<std::uint32_t>(dist[sym + 2] <= dv) +
               static_cast<std::uint32_t>(dist[sym + 3] <= dv) + static_cast<std::uint32_t>(dist[sym + 4] <= dv);
      } else {
        std::uint32_t n = last_in_slice + 1;
        while (n > sym + 1) {
          const std::uint32_t k = (sym + n) >> 1;
          const bool above = dist[k] > dv;
          n = above ? k : n;
          sym = above ? sym : k;
        }
      }
      start = dist[sym];
      end = dist[sym + 1];
    }
  } else {
    // Few symbols: halve the range by products (no division), choosing the half without a branch.
    const std::uint32_t* const dist = m.distribution();
    sym = 0;
    std::uint32_t n = m.symbols_;
    std::uint32_t k = n >> 1;
    do {
      const bool above = length_ * dist[k] > value_;
      n = above ? k : n;
      sym = above ? sym : k;
    } while ((k = (sym + n) >> 1) != sym);
    start = dist[sym];
    end = dist[sym + 1];
  }
  const std::uint32_t x = start * length_;
  const std::uint32_t y = sym == m.last_symbol_ ? y0 : end * length_;
  value_ -= x;
  length_ = y - x;
  renormalize();
  ++m.count_[sym];
  if (--m.until_update_ == 0) m.update();
  return sym;
}

template <class Input>
inline std::uint32_t BasicArithmeticDecoder<Input>::read_bit() noexcept {
  length_ >>= 1;
  const std::uint32_t sym = std::min<std::uint32_t>(value_ / length_, 1);
  value_ -= length_ * sym;
  if (length_ < kCoderMinLength) renormalize();
  return sym;
}

template <class Input>
inline std::uint32_t BasicArithmeticDecoder<Input>::read_bits(unsigned bits) noexcept {
  if (bits > 19) {
    const std::uint32_t low = read_short();
    const std::uint32_t high = read_low_bits(bits - 16);
    return (high << 16) | low;
  }
  return read_low_bits(bits);
}

template <class Input>
inline std::uint32_t BasicArithmeticDecoder<Input>::read_low_bits(unsigned bits) noexcept {
  length_ >>= bits;
  // A corrupt stream can hold a value beyond the interval: the symbol keeps to its bits.
  const std::uint32_t sym = std::min<std::uint32_t>(value_ / length_, (1u << bits) - 1);
  value_ -= length_ * sym;
  if (length_ < kCoderMinLength) renormalize();
  return sym;
}

template <class Input>
inline std::uint16_t BasicArithmeticDecoder<Input>::read_short() noexcept {
  length_ >>= 16;
  const std::uint32_t sym = std::min<std::uint32_t>(value_ / length_, 0xFFFF);
  value_ -= length_ * sym;
  if (length_ < kCoderMinLength) renormalize();
  return static_cast<std::uint16_t>(sym);
}

template <class Input>
inline std::uint32_t BasicArithmeticDecoder<Input>::read_int() noexcept {
  const std::uint32_t low = read_short();
  const std::uint32_t high = read_short();
  return (high << 16) | low;
}

template <class Input>
inline std::uint64_t BasicArithmeticDecoder<Input>::read_int64() noexcept {
  const std::uint64_t low = read_int();
  const std::uint64_t high = read_int();
  return (high << 32) | low;
}

template <class Decoder>
inline std::int32_t IntegerDecompressor::decompress(Decoder& dec, std::int32_t prediction, unsigned context) noexcept {
  TabledSymbolModel& mb = bits_models_[context];
  // No clamp to corr_bits_ (it indexes corrector_, of corr_bits_ + 1 slots): the model has
  // corr_bits_ + 1 symbols (2 to 33, never clamped) and every search returns one of them, the
  // table's slots holding symbols below that count and its padding lying above any quotient.
  // The model has a table whatever its size (TabledSymbolModel), so the decoder does not ask.
  k_ = dec.decode_symbol(mb);
  std::int32_t c;
  if (k_ != 0) {
    // A length of 32 (the extreme correction) is rare: marked so, the common path falls through
    // where the compiler had laid it out of line behind a taken jump and a jump back.
    if (k_ < 32) [[likely]] {
      // Above bits_high_ bits, the high bits with the model and the low ones raw. One symbol step
      // for both: every inlined copy of it lengthens the loops of records that inline this.
      std::uint32_t u = dec.template decode_symbol<true>(corrector(k_));
      // Whether raw bits follow is known from k alone, so the compiler tested it before the high
      // bits and decoded them on both sides: a wrong guess, as good as random on some fields, then
      // threw their decoding away too. Tied to u here, the test comes after them, and a wrong guess
      // costs only what follows while their division is still under way.
      // The test is on the count of raw bits itself, which the read then shifts by: a flag tied
      // to u took a comparison, a set and a test, and the count was formed again after it.
      auto k1 = static_cast<std::int32_t>(k_ - bits_high_);
      __asm__("" : "+r"(k1) : "r"(u));
      if (k1 > 0) {
        u = (u << k1) | dec.read_bits(static_cast<unsigned>(k1));
      }
      // Back into [-(2^k - 1), -2^(k-1)] or [2^(k-1) + 1, 2^k]: u + 1, less 2^k in the lower half.
      // The sign is as good as random, so it is folded in without a branch.
      const std::uint32_t lower = 0u - static_cast<std::uint32_t>(u < (1u << (k_ - 1)));
      c = static_cast<std::int32_t>(u + 1 - (lower & (1u << k_)));
    } else {
      c = corr_min_;
    }
  } else {
    c = static_cast<std::int32_t>(dec.decode_bit(corrector0_));
  }
  // Back into [0, 2^bits) by keeping the low bits (all 32 for 32-bit values). The format adds or
  // takes one 2^bits when the sum leaves the range, which leaves the same low bits, and the
  // callers of narrower values keep no others.
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(prediction) + static_cast<std::uint32_t>(c)) & corr_mask_);
}

// Minimum, maximum and choice by masks: the compiler turns the plain forms back into branches here.
[[gnu::always_inline]] inline std::int32_t pick(bool first, std::int32_t a, std::int32_t b) noexcept {
  const std::uint32_t mask = 0u - static_cast<std::uint32_t>(first);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(b) ^ ((static_cast<std::uint32_t>(a) ^ static_cast<std::uint32_t>(b)) & mask));
}
[[gnu::always_inline]] inline std::int32_t min_of(std::int32_t a, std::int32_t b) noexcept { return pick(a < b, a, b); }
[[gnu::always_inline]] inline std::int32_t max_of(std::int32_t a, std::int32_t b) noexcept { return pick(a < b, b, a); }

inline void StreamingMedian5::add(std::int32_t v) noexcept {
  // The five values stay sorted. Alternately the highest and the lowest one leaves: the highest
  // while the value added last went below the median, the lowest while it went above. Either way
  // the value is then inserted into the four that stay, a..d: the new values are min(a, v),
  // max(a, min(b, v)), max(b, min(c, v)), max(c, min(d, v)) and max(d, v). The first four are one
  // maximum of two vectors of four, which costs a third of the scalar minima and maxima; the
  // comparisons follow the data, so none of this branches.
  using Four = std::int32_t __attribute__((vector_size(16)));
  // Which end leaves is as good as random from record to record: the compiler's branch on it
  // (its plain form) was mispredicted every other record.
  const std::uint32_t from = low_;
  const std::int32_t median = v_[2];
  Four stay;  // a..d: the four lowest values, or the four highest
  std::memcpy(&stay, v_ + from, sizeof stay);
  const std::int32_t d = v_[3 + from];
  const Four added = Four{} + v;
  const Four low = stay < added ? stay : added;
  // Nothing (the lowest value there is), a, b, c: a shift of whole lanes and one bit set.
  const Four below = __builtin_shufflevector(Four{}, stay, 0, 4, 5, 6) | Four{INT32_MIN, 0, 0, 0};
  const Four first = below > low ? below : low;
  std::memcpy(v_, &first, sizeof first);
  v_[4] = pick(d < v, v, d);
  // The highest leaves next after a value below the median, and after one equal to it when the
  // lowest left this time.
  low_ = static_cast<std::uint32_t>(!(v < median) & !((v == median) & (from != 0)));
}

}  // namespace ostrel::scan_native::las
