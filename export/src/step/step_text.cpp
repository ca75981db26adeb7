// STEP string encoding, the reference scan and the small record rewrites built on record framing.
#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "korvo/core/slots.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/exports/step.hpp"
#include "step/lexical.hpp"
#include "step/ref_list.hpp"

namespace korvo::exports {

std::string RecordFrame::with_args(std::string_view text, std::string_view new_args) const {
  std::string out;
  out.reserve(open + 1 + new_args.size() + (text.size() - close));
  out.append(text.substr(0, open + 1));
  out.append(new_args);
  out.append(text.substr(close));
  return out;
}

namespace step_text {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_hex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\'') {
        out.append("''");
      } else if (c == '\\') {
        out.append("\\\\");
      } else if (c >= 0x20 && c <= 0x7E) {
        out.push_back(static_cast<char>(c));
      } else {
        out.append("\\X2\\");
        append_hex(out, c, 4);
        out.append("\\X0\\");
      }
      continue;
    }
    const auto d = core::unicode::decode_utf8(text, i);
    i += d.length;
    const char32_t cp = d.valid ? d.code_point : core::unicode::kReplacementCharacter;
    if (cp <= 0xFFFF) {
      out.append("\\X2\\");
      append_hex(out, static_cast<std::uint32_t>(cp), 4);
    } else {
      out.append("\\X4\\");
      append_hex(out, static_cast<std::uint32_t>(cp), 8);
    }
    out.append("\\X0\\");
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "'";
  out.append(escape(text));
  out.push_back('\'');
  return out;
}

namespace {

// The bytes of the word equal to `c` marked by their high bit. Only the lowest mark is exact (a
// borrow may mark bytes above it), which is all the scan asks.
constexpr std::uint64_t byte_marks(std::uint64_t w, unsigned char c) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const std::uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & (kOnes << 7);
}

// How many of the word's bytes, from its first in memory, are decimal digits: a byte below '0'
// borrows in w - '0'..., one above '9' carries in w + 0x46... (0x80 and above set the high bit in
// one of the two); borrows and carries only reach bytes after the first that is no digit.
inline std::size_t leading_digits(std::uint64_t w) noexcept {
  static_assert(std::endian::native == std::endian::little);
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t other = ((w - 0x3030303030303030ull) | (w + 0x4646464646464646ull)) & kHigh;
  return other == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(other) >> 3);
}

// The value of the first `count` (1 to 8) bytes of the word, all digits: moved to the top of the
// word (the bytes below read as leading zeros), then combined in pairs, fours and eights.
inline std::uint64_t digits_value(std::uint64_t w, std::size_t count) noexcept {
  std::uint64_t v = (w - 0x3030303030303030ull) << (8 * (8 - count));
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFull;
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFFull;
}

// The first position from `pos` on that may start a reference, a string or a comment ("#", "'" or
// "/"), read sixteen bytes at a time (SSE2, part of the x86-64 baseline), then eight.
[[gnu::always_inline]] inline std::size_t skip_plain(std::string_view text, std::size_t pos) noexcept {
  const std::size_t n = text.size();
#if defined(__SSE2__)
  {
    const __m128i hash = _mm_set1_epi8('#');
    const __m128i quote = _mm_set1_epi8('\'');
    const __m128i slash = _mm_set1_epi8('/');
    while (pos + 16 <= n) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
      const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, hash), _mm_cmpeq_epi8(chunk, quote)),
                                         _mm_cmpeq_epi8(chunk, slash));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(marks));
      if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask));
      pos += 16;
    }
  }
#endif
  while (pos + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + pos, 8);
    if constexpr (std::endian::native == std::endian::little) {
      const std::uint64_t marks = byte_marks(w, '#') | byte_marks(w, '\'') | byte_marks(w, '/');
      if (marks != 0) return pos + static_cast<std::size_t>(std::countr_zero(marks) >> 3);
    } else {
      if ((byte_marks(w, '#') | byte_marks(w, '\'') | byte_marks(w, '/')) != 0) break;
    }
    pos += 8;
  }
  while (pos < n && text[pos] != '#' && text[pos] != '\'' && text[pos] != '/') ++pos;
  return pos;
}

}  // namespace

namespace {

// The walk behind RefSpans::next over (text, pos, done), inlined where it runs so that a walk over a
// whole line keeps its position in registers.
[[gnu::always_inline]] inline std::optional<RefSpan> next_ref(std::string_view text_, std::size_t& pos_,
                                                               bool& done_) noexcept {

  const std::size_t n = text_.size();
  while (!done_ && pos_ < n) {
    pos_ = skip_plain(text_, pos_);
    if (pos_ >= n) break;
    const char c = text_[pos_];
    if (c == '#') {
      if (pos_ + 1 >= n) break;
      std::size_t e = pos_ + 1;
      std::uint64_t v = 0;
      bool fits = true;
      // Up to eight digits at once (eight cannot overflow 32 bits); the loop takes any after them.
      if (e + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, text_.data() + e, 8);
        const std::size_t count = leading_digits(w);
        if (count > 0) {
          v = digits_value(w, count);
          e += count;
        }
      }
      for (; e < n && lex::is_digit(text_[e]); ++e) {
        v = v * 10 + static_cast<std::uint64_t>(text_[e] - '0');
        fits = fits && v <= 0xFFFFFFFFull;
        if (!fits) v = 0;  // the rest of the run is skipped over, its value no longer matters
      }
      if (e == pos_ + 1) {
        ++pos_;
        continue;
      }
      RefSpan span;
      span.start = pos_;
      span.end = e;
      span.valid = fits;
      span.id = fits ? static_cast<std::uint32_t>(v) : 0;
      pos_ = e;
      return span;
    }
    if (c == '\'') {
      // A quote after "\S\" is an escaped character; a doubled quote is one apostrophe.
      std::size_t from = pos_ + 1;
      std::size_t close = std::string_view::npos;
      while (from < n) {
        const void* hit = std::memchr(text_.data() + from, '\'', n - from);
        if (hit == nullptr) break;
        const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
        if (q >= 3 && text_[q - 3] == '\\' && text_[q - 2] == 'S' && text_[q - 1] == '\\') {
          from = q + 1;
          continue;
        }
        if (q + 1 < n && text_[q + 1] == '\'') {
          from = q + 2;
          continue;
        }
        close = q;
        break;
      }
      if (close == std::string_view::npos) break;
      pos_ = close + 1;
      continue;
    }
    if (c == '/' && pos_ + 1 < n && text_[pos_ + 1] == '*') {
      const auto after = lex::skip_comment(text_, pos_);
      if (!after) break;
      pos_ = *after;
      continue;
    }
    ++pos_;
  }
  done_ = true;
  return std::nullopt;
}

}  // namespace

std::optional<RefSpan> RefSpans::next() noexcept { return next_ref(text_, pos_, done_); }

void ref_spans_into(std::string_view text, std::vector<RefSpan>& out) {
  out.clear();
  std::size_t pos = 0;
  bool done = false;
  while (const auto span = next_ref(text, pos, done)) out.push_back(*span);
}

std::string renumber(std::string_view line, std::uint32_t new_id) {
  const auto head = step_record_frame::record_head(line);
  if (!head) return std::string(line);
  std::string_view rest = line.substr(head->eq);
  while (!rest.empty() && lex::is_ws(rest.back())) rest.remove_suffix(1);
  std::string out = "#";
  out.append(std::to_string(new_id));
  out.append(rest);
  return out;
}

std::optional<std::string> attribute_of(std::string_view line, std::size_t index) {
  const auto frame = step_record_frame::record_frame(line);
  if (!frame) return std::nullopt;
  const auto slots = core::split_step_slots(frame->args(line));
  if (!slots || index >= slots->size()) return std::nullopt;
  return std::string((*slots)[index]);
}

std::optional<std::string> substitute_ref_in_attr(std::string_view attr, std::uint32_t from, std::uint32_t to) {
  const std::string replacement = "#" + std::to_string(to);
  std::string out;
  std::size_t copied = 0;
  bool any = false;
  for (const RefSpan& span : ref_spans(attr)) {
    if (!span.valid || span.id != from) continue;
    if (!any) out.reserve(attr.size() + 8);
    any = true;
    out.append(attr.substr(copied, span.start - copied));
    out.append(replacement);
    copied = span.end;
  }
  if (!any) return std::nullopt;
  out.append(attr.substr(copied));
  return out;
}

std::string apply_attr_mutations_counted(std::string_view line, const AttrEdits& edits, std::uint64_t& failures) {
  const auto frame = step_record_frame::record_frame(line);
  if (!frame) {
    ++failures;
    return std::string(line);
  }
  const auto slots = core::split_step_slots(frame->args(line));
  if (!slots) {
    ++failures;
    return std::string(line);
  }
  bool applied = false;
  bool beyond = false;
  for (const auto& [index, text] : edits) {
    if (index < slots->size()) {
      applied = true;
    } else {
      beyond = true;
    }
  }
  if (beyond) ++failures;
  if (!applied) return std::string(line);
  std::string joined;
  joined.reserve(frame->close - frame->open + 16);
  for (std::size_t i = 0; i < slots->size(); ++i) {
    if (i > 0) joined.push_back(',');
    if (const auto e = edits.find(i); e != edits.end()) {
      joined.append(e->second);
    } else {
      joined.append((*slots)[i]);
    }
  }
  return frame->with_args(line, joined);
}

MergedEdits merge_edits(const AttrEdits* a, const AttrEdits* b) {
  if (a == nullptr && b == nullptr) return MergedEdits();
  if (a == nullptr) return MergedEdits(b);
  if (b == nullptr) return MergedEdits(a);
  AttrEdits merged = *a;
  for (const auto& [k, v] : *b) merged.insert_or_assign(k, v);
  return MergedEdits(std::move(merged));
}

}  // namespace step_text

namespace step_slot {

std::optional<std::vector<std::string>> split_top_level_args(std::string_view args) {
  const auto slots = core::split_step_slots(args);
  if (!slots) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(slots->size());
  for (const std::string_view s : *slots) out.emplace_back(s);
  return out;
}

}  // namespace step_slot

}  // namespace korvo::exports
