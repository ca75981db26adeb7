/*
 * Turns the text header of a PLY or PCD file into an ExtraPlan. Two line sources, one over bytes
 * in memory and one over a buffered file, feed the same loop, which splits each line into tokens
 * and hands them to the container's header class until that reports the end. The class's finish
 * step then settles what depends on several lines, and the bytes consumed become the offset where
 * the data starts. Field kinds, sizes and the presence of coordinates are not judged here.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "lib/env.hpp"
#include "scan_extra/extra.hpp"
#include "scan_native/bytes.hpp"
#include "scan_native/text_number.hpp"

namespace ostrel::scan_native::extra {

namespace {

constexpr std::string_view kTooLarge = "Scan header is missing or too large";

// The tokens are views into `line`, so they last only as long as its bytes. None is ever empty,
// which lets callers read a token's first character without testing its length.
std::vector<std::string_view> split_tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t b = i;
    while (i < line.size() && !is_space(static_cast<unsigned char>(line[i]))) ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

// Changes ASCII letters only and ignores the locale; the bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A header number: an optional '+' and decimal digits within 64 bits.
std::expected<std::uint64_t, std::string> header_number(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::unexpected("Invalid scan header number");
  std::uint64_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::unexpected("Invalid scan header number");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. With v = 1844674407370955161 a final digit 5
    // gives exactly UINT64_MAX and passes, while 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::unexpected("Invalid scan header number");
    v = v * 10 + d;
  }
  return v;
}

std::expected<std::uint64_t, std::string> header_number_at(const std::vector<std::string_view>& toks, std::size_t i) {
  if (i >= toks.size()) return std::unexpected("Incomplete scan header");
  return header_number(toks[i]);
}

struct PlyType {
  std::string_view name;
  std::uint32_t size;
  char kind;
};
constexpr PlyType kPlyTypes[] = {
    {"char", 1, 'I'},  {"int8", 1, 'I'},    {"uchar", 1, 'U'},  {"uint8", 1, 'U'},   {"short", 2, 'I'},
    {"int16", 2, 'I'}, {"ushort", 2, 'U'},  {"uint16", 2, 'U'}, {"int", 4, 'I'},     {"int32", 4, 'I'},
    {"uint", 4, 'U'},  {"uint32", 4, 'U'},  {"float", 4, 'F'},  {"float32", 4, 'F'}, {"double", 8, 'F'},
    {"float64", 8, 'F'},
};

// Line-by-line header state of either container; `line` returns true once the header ended.
class PlyHeader {
 public:
  // Needs at least one token, which the reading loop ensures. Keywords must match in exact lower
  // case, and unknown ones, such as `comment` or the leading `ply`, are passed over.
  std::expected<bool, std::string> line(const std::vector<std::string_view>& t) {
    const std::string_view key = t[0];
    if (key == "format") {
      if (t.size() < 2) return std::unexpected("Unsupported PLY encoding");
      if (t[1] == "ascii") plan.encoding = Encoding::Ascii;
      else if (t[1] == "binary_little_endian") plan.encoding = Encoding::BinaryLittle;
      else if (t[1] == "binary_big_endian") plan.encoding = Encoding::BinaryBig;
      else return std::unexpected("Unsupported PLY encoding");
    } else if (key == "element") {
      if (t.size() >= 2 && t[1] == "vertex") {
        // Data of an earlier element would lie between the header and the vertices, so the data
        // offset would not point at the first vertex. A second vertex element is refused by the
        // same test.
        if (any_element_) return std::unexpected("PLY: vertex must be the first element");
        auto n = header_number_at(t, 2);
        if (!n) return std::unexpected(n.error());
        plan.count = *n;
        in_vertex_ = true;
      } else {
        in_vertex_ = false;
      }
      any_element_ = true;
    } else if (key == "property") {
      // Properties belong to the element declared last. Those of later elements are skipped before
      // the list test, so a face's index list does not reject the file.
      if (!in_vertex_) return false;
      if (t.size() < 2) return std::unexpected("Incomplete PLY property");
      if (t[1] == "list") return std::unexpected("PLY: variable-length vertex properties are unsupported");
      const auto* type = std::find_if(std::begin(kPlyTypes), std::end(kPlyTypes), [&](const PlyType& p) { return p.name == t[1]; });
      if (type == std::end(kPlyTypes)) return std::unexpected(fmt::format("PLY: unsupported property type {}", t[1]));
      if (t.size() < 3) return std::unexpected("Incomplete PLY property");
      plan.fields.push_back(Field{lower(t[2]), type->size, 1, type->kind});
    } else if (key == "end_header") {
      return true;
    }
    return false;
  }
  std::expected<void, std::string> finish() { return {}; }

  ExtraPlan plan;

 private:
  bool any_element_ = false;
  bool in_vertex_ = false;
};

class PcdHeader {
 public:
  // Keywords match in any case, unlike the encoding name after DATA. FIELDS, SIZE, TYPE and COUNT
  // are gathered separately and compared only at the end, so they may come in any order before
  // DATA.
  std::expected<bool, std::string> line(const std::vector<std::string_view>& t) {
    const std::string key = upper(t[0]);
    if (key == "FIELDS") {
      // A repeated line replaces the earlier one instead of adding to it.
      names_.clear();
      for (std::size_t i = 1; i < t.size(); ++i) names_.push_back(lower(t[i]));
    } else if (key == "SIZE") {
      sizes_.clear();
      for (std::size_t i = 1; i < t.size(); ++i) {
        auto v = header_number(t[i]);
        if (!v) return std::unexpected("Invalid PCD SIZE");
        sizes_.push_back(*v);
      }
    } else if (key == "TYPE") {
      types_.clear();
      for (std::size_t i = 1; i < t.size(); ++i) {
        char c = t[i][0];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        types_.push_back(c);
      }
    } else if (key == "COUNT") {
      counts_.clear();
      // Tells a missing COUNT line, which means one value per field, from one without values,
      // which must still match the number of fields.
      have_counts_ = true;
      for (std::size_t i = 1; i < t.size(); ++i) {
        auto v = header_number(t[i]);
        if (!v) return std::unexpected("Invalid PCD COUNT");
        counts_.push_back(*v);
      }
    } else if (key == "WIDTH" || key == "HEIGHT" || key == "POINTS") {
      auto v = header_number_at(t, 1);
      if (!v) return std::unexpected(v.error());
      (key == "WIDTH" ? width_ : key == "HEIGHT" ? height_ : points_) = *v;
    } else if (key == "DATA") {
      if (t.size() < 2) return std::unexpected("Unsupported PCD encoding");
      if (t[1] == "ascii") plan.encoding = Encoding::Ascii;
      else if (t[1] == "binary") plan.encoding = Encoding::BinaryLittle;
      else if (t[1] == "binary_compressed") plan.encoding = Encoding::BinaryCompressed;
      else return std::unexpected("Unsupported PCD encoding");
      // DATA is the last header line: the points begin right after its line feed.
      return true;
    }
    return false;
  }

  // A missing or zero POINTS falls back to WIDTH times HEIGHT: 640 by 480 gives 307200. A missing
  // HEIGHT counts as 1, so WIDTH 500 alone gives 500, but an explicit HEIGHT 0 gives no points.
  std::expected<void, std::string> finish() {
    if (points_ && *points_ != 0) {
      plan.count = *points_;
    } else {
      const std::uint64_t w = width_.value_or(0);
      const std::uint64_t h = height_.value_or(1);
      if (h != 0 && w > UINT64_MAX / h) return std::unexpected("PCD point count overflow");
      plan.count = w * h;
    }
    if (!have_counts_) counts_.assign(names_.size(), 1);
    if (sizes_.size() != names_.size() || types_.size() != names_.size() || counts_.size() != names_.size()) {
      return std::unexpected("Inconsistent PCD fields");
    }
    for (std::size_t i = 0; i < names_.size(); ++i) {
      // Sizes and counts beyond 32 bits fail the layout checks; they are kept out of range here.
      const auto clamp32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); };
      // Without the clamp a size of 4294967300 would wrap to 4 and pass for an ordinary one.
      plan.fields.push_back(Field{names_[i], clamp32(sizes_[i]), clamp32(counts_[i]), types_[i]});
    }
    return {};
  }

  ExtraPlan plan;

 private:
  std::vector<std::string> names_;
  std::vector<std::uint64_t> sizes_;
  std::vector<char> types_;
  std::vector<std::uint64_t> counts_;
  bool have_counts_ = false;
  std::optional<std::uint64_t> width_, height_, points_;
};

// Feeds lines from `next_line` to the container's header; `next_line` returns the line with its
// line feed, an empty text at the end, or an error.
template <class H, class NextLine>
std::expected<ExtraPlan, std::string> read_lines(NextLine&& next_line) {
  H header;
  std::uint64_t consumed = 0;
  for (;;) {
    if (consumed > kMaxHeaderBytes) return std::unexpected(std::string(kTooLarge));
    auto line = next_line();
    if (!line) return std::unexpected(line.error());
    // A blank line still carries its line feed, so an empty text can only mean that the input
    // ended before the header did.
    if (line->empty()) return std::unexpected(std::string(kTooLarge));
    // Counted before comments and blank lines are skipped, because they too lie ahead of the data.
    consumed += line->size();
    // Checked line by line, so binary data after the header is never tested as text.
    if (!ostrel::valid_utf8(*line)) return std::unexpected("stream did not contain valid UTF-8");
    const auto toks = split_tokens(*line);
    if (toks.empty() || toks[0].front() == '#') continue;
    auto ended = header.line(toks);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) break;
  }
  auto done = header.finish();
  if (!done) return std::unexpected(done.error());
  // Includes the closing line and its line feed: `ply` and `end_header`, each with a line feed,
  // give 4 + 11 = 15.
  header.plan.header_length = consumed;
  return std::move(header.plan);
}

}  // namespace

// Leaves the plan's path empty, as there is no file behind the bytes.
std::expected<ExtraPlan, std::string> parse_header(std::string_view bytes, Container container) {
  std::size_t at = 0;
  auto next = [&]() -> std::expected<std::string_view, std::string> {
    if (at >= bytes.size()) return std::string_view();
    const std::size_t nl = bytes.find('\n', at);
    const std::size_t stop = nl == std::string_view::npos ? bytes.size() : nl + 1;
    const std::string_view line = bytes.substr(at, stop - at);
    at = stop;
    return line;
  };
  return container == Container::Ply ? read_lines<PlyHeader>(next) : read_lines<PcdHeader>(next);
}

std::expected<ExtraPlan, std::string> read_header(const std::string& path, Container container) {
  auto file = ReadFile::open(path);
  if (!file) return std::unexpected(file.error());
  // An 8 KiB buffered reader over the file; a line is gathered across buffer refills.
  std::vector<std::uint8_t> buf(8192);
  // Equal positions mean the buffer is used up, so the first call starts with a read. `offset` is
  // where the next read begins, usually beyond the lines handed out so far.
  std::size_t pos = 0, len = 0;
  std::uint64_t offset = 0;
  std::string line;
  auto next = [&]() -> std::expected<std::string_view, std::string> {
    // Reuses the storage of the previous line, whose view and tokens end here; the header classes
    // therefore copy the names they keep.
    line.clear();
    for (;;) {
      if (pos == len) {
        auto got = file->read_at(offset, buf);
        if (!got) return std::unexpected(got.error());
        offset += *got;
        pos = 0;
        len = *got;
        // Hands out a last line that lacks a line feed; the next call reads nothing again and
        // returns the empty text that signals the end.
        if (len == 0) return std::string_view(line);
      }
      const auto* start = buf.data() + pos;
      const void* nl = std::memchr(start, '\n', len - pos);
      const std::size_t take = nl != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - start) + 1 : len - pos;
      line.append(reinterpret_cast<const char*>(start), take);
      // Bytes after the line feed stay in the buffer for the next call.
      pos += take;
      if (nl != nullptr) return std::string_view(line);
      // A line longer than the header limit is refused without reading it all.
      if (line.size() > kMaxHeaderBytes) return std::unexpected(std::string(kTooLarge));
    }
  };
  auto plan = container == Container::Ply ? read_lines<PlyHeader>(next) : read_lines<PcdHeader>(next);
  if (!plan) return plan;
  plan->path = path;
  return plan;
}

}  // namespace ostrel::scan_native::extra
