// Script-like values: number texts, STEP REAL and INTEGER tokens, conversions to number and text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One double is checked in two notations that share their digits. The STEP form needs a decimal
// point in the mantissa and a capital E, so "1e+21" becomes "1.E+21" and "123" becomes "123.".
TEST(JsNumberText, MatchesTheScriptLanguage) {
  const struct {
    double x;
    const char* text;
    const char* real;
  } cases[] = {
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1e21, "1e+21", "1.E+21"},
      {1e20, "100000000000000000000", "100000000000000000000."},
      {1e-6, "0.000001", "0.000001"},
      {1e-7, "1e-7", "1.E-7"},
      {1.5e-7, "1.5e-7", "1.5E-7"},
      {-1e-7, "-1e-7", "-1.E-7"},
      {-0.0, "0", "0."},
      {0.0, "0", "0."},
      {123, "123", "123."},
      {-2.5, "-2.5", "-2.5"},
      {-7, "-7", "-7."},
      {123.456, "123.456", "123.456"},
      {123000, "123000", "123000."},
      {0.5, "0.5", "0.5"},
      {1.2345e25, "1.2345e+25", "1.2345E+25"},
      {5e-324, "5e-324", "5.E-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157E+308"},
      {18446744073709551615.0, "18446744073709552000", "18446744073709552000."},
  };
  // The rows sit on both sides of the switch to exponent form: 1e20 is written out in full and
  // 1e21 is not, 0.000001 is plain and 1e-7 is not. Negative zero loses its sign in both
  // notations. The last row rounds to 2^64 as a double, and its shortest digits 18446744073709552
  // are padded with zeros up to the units place.
  for (const auto& c : cases) {
    EXPECT_EQ(js_number_to_string(c.x), c.text) << c.text;
    EXPECT_EQ(format_step_real(c.x), c.real) << c.text;
  }
  EXPECT_EQ(js_number_to_string(std::nan("")), "NaN");
  EXPECT_EQ(js_number_to_string(kInf), "Infinity");
  EXPECT_EQ(js_number_to_string(-kInf), "-Infinity");
}

// Numbers that a few decimals write exactly are rendered without the general shortest-digits search;
// beside them (one step away, at the bounds of that shortcut) the texts must stay the shortest ones
// that read back (expected texts from node's String()).
TEST(JsNumberText, ShortDecimalsAndTheirNeighbours) {
  // One step is the smallest change a double can make, so a text that is a digit too short would
  // read back as the neighbour and fail here.
  const auto up = [](double x) { return std::nextafter(x, kInf); };
  const auto down = [](double x) { return std::nextafter(x, -kInf); };
  // This is 2^50, where the spacing of doubles changes from 0.125 below to 0.25 above. The next
  // double down ends in 623.875, for which "623.9" is enough to read back. The next one up ends in
  // 624.25, where .2 and .3 are equally near and the expected text takes .2.
  const double two50 = 1125899906842624.0;
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},
      {up(1.5), "1.5000000000000002"},
      {down(1.5), "1.4999999999999998"},
      {0.1, "0.1"},
      {up(0.1), "0.10000000000000002"},
      {12.375, "12.375"},
      {9.95, "9.95"},
      {down(10), "9.999999999999998"},
      {2400, "2400"},
      {up(2400), "2400.0000000000005"},
      {1.0 / 3, "0.3333333333333333"},
      {std::ldexp(1.0, -30), "9.313225746154785e-10"},
      {1e-22, "1e-22"},
      {1.25e-21, "1.25e-21"},
      {two50, "1125899906842624"},
      {down(two50), "1125899906842623.9"},
      {up(two50), "1125899906842624.2"},
      {two50 - 0.75, "1125899906842623.2"},
      {4503599627370495.5, "4503599627370495.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js_number_to_string(c.x), c.text) << c.text;
    // A plain minus sign can be put in front because no row is zero; negative zero would print as
    // "0".
    EXPECT_EQ(js_number_to_string(-c.x), std::string("-") + c.text) << c.text;
  }
}

TEST(JsNumberText, IntegerAndCheckedRealTokens) {
  // Whole numbers are written as INTEGER digits below 1e21. From there on the token takes the REAL
  // form, point included, because the number text itself has switched to an exponent.
  EXPECT_EQ(integral_token(1e20), "100000000000000000000");
  EXPECT_EQ(integral_token(1e21), "1.E+21");
  EXPECT_EQ(integral_token(-0.0), "0");
  EXPECT_EQ(integral_token(123), "123");
  EXPECT_EQ(integral_token(-4), "-4");
  EXPECT_EQ(to_step_real(2.5).value(), "2.5");
  // The marker object is first turned into a real infinity, and the refusal then names it by its
  // script text, not by the C++ one.
  EXPECT_EQ(to_step_real(js_to_number(Json{{"__nonFiniteNumber", "-Infinity"}})).error().message,
            "Cannot write -Infinity as a STEP REAL: it has no finite value");
  EXPECT_EQ(to_step_real(std::nan("")).error().message, "Cannot write NaN as a STEP REAL: it has no finite value");
}

// Strings are trimmed first, including the no-break space and the byte order mark, and blank text
// is 0. Anything left over after the number makes the whole text NaN, so "1_000" and "1.2.3" are
// not read as 1 and 1.2.
TEST(JsToNumber, StringsAndValues) {
  const struct {
    Json in;
    double out;  // NaN: expect NaN
  } cases[] = {
      {" \xC2\xA0" "42\t", 42},
      {"", 0},
      {"   ", 0},
      {"\xEF\xBB\xBF" "7", 7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0b101", 5},
      {"0o17", 15},
      {"0x+1F", 31},
      {"-0x1F", NAN},
      {"0x", NAN},
      {"0x-1", NAN},
      {"0b2", NAN},
      {"0x10000000000000000", NAN},  // 17 hexadecimal digits
      {"0xFFFFFFFFFFFFFFFF", 18446744073709551615.0},
      {"Infinity", kInf},
      {"+Infinity", kInf},
      {"-Infinity", -kInf},
      {"infinity", NAN},
      {"1_000", NAN},
      {"1.", 1},
      {".5", 0.5},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0},
      {"0.0000000001e-400", 0},
      {"100000000000e300", kInf},
      {".", NAN},
      {"e5", NAN},
      {"1e", NAN},
      {"1.2.3", NAN},
      {"--1", NAN},
      {"+1.5E3", 1500},
      {"0.30000000000000004", 0.1 + 0.2},
      {true, 1},
      {false, 0},
      {nullptr, 0},
      {Json::array(), 0},
      {Json::array({"7"}), 7},
      {Json::array({" 12 "}), 12},
      {Json::array({nullptr}), NAN},
      {Json::array({1, 2}), NAN},
      {Json::object(), NAN},
      {Json{{"__nonFiniteNumber", "NaN"}}, NAN},
      {Json{{"__nonFiniteNumber", "Infinity"}, {"x", 1}}, kInf},
      {Json{{"__nonFiniteNumber", "inf"}}, NAN},
      {Json(std::uint64_t{18446744073709551615ULL}), 18446744073709551615.0},
      {Json(std::int64_t{-5}), -5},
  };
  // Decimal texts out of range become infinity or zero, not NaN: "100000000000e300" is 1e311 and
  // overflows although its exponent alone would fit. Radix texts are bounded instead: sixteen F
  // digits round to 2^64, while a seventeenth digit gives NaN. A marker object is recognised by
  // its member even when others stand beside it.
  for (const auto& c : cases) {
    const double got = js_to_number(c.in);
    // NaN is unequal to itself, so those rows can't go through EXPECT_EQ.
    if (std::isnan(c.out)) {
      EXPECT_TRUE(std::isnan(got)) << c.in.dump();
    } else {
      EXPECT_EQ(got, c.out) << c.in.dump();
    }
  }
  // Zero and negative zero compare equal, so only the sign bit can show that the minus survived.
  EXPECT_TRUE(std::signbit(js_to_number("-0")));
  // json_number doesn't convert: a numeric string and null, which js_to_number reads as 5 and 0,
  // have no number here. A marker whose value isn't text has none either.
  EXPECT_FALSE(json_number("5").has_value());
  EXPECT_FALSE(json_number(nullptr).has_value());
  EXPECT_FALSE(json_number(Json{{"__nonFiniteNumber", 1}}).has_value());
}

// null reads "null" on its own but is empty inside a list, so [1, null, "a"] gives "1,,a". Inner
// lists are joined with the same comma and their nesting disappears: [[1, 2], 3] gives "1,2,3".
TEST(JsToString, ValuesAndLists) {
  const struct {
    Json in;
    const char* out;
  } cases[] = {
      {Json{{"a", 1}}, "[object Object]"},
      {Json{{"__nonFiniteNumber", "-Infinity"}}, "-Infinity"},
      {Json(std::uint64_t{18446744073709551615ULL}), "18446744073709552000"},
      {Json::array({1, nullptr, "a"}), "1,,a"},
      {Json::array(), ""},
      {Json::array({Json::array({1, 2}), 3}), "1,2,3"},
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {"text", "text"},
      {2.5, "2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_to_js_string(c.in), c.out) << c.in.dump();

  // JsVal has to follow the same list and null rules as the Json conversion above.
  EXPECT_EQ(JsVal::list({JsVal::null(), JsVal::num(2), JsVal::str("x")}).js_string(), ",2,x");
  EXPECT_EQ(JsVal::null().js_string(), "null");
  EXPECT_EQ(JsVal::list({JsVal::list({JsVal::null(), JsVal::num(1)}), JsVal::str("y")}).js_string(), ",1,y");
}

// The result stays within 0 to 255: negative numbers and NaN become 0, large ones 255, and
// fractions are cut off, so 7.9 gives 7.
TEST(JsToString, TypeCodesClampAndTruncate) {
  EXPECT_EQ(type_code(-3), 0);
  EXPECT_EQ(type_code(std::nan("")), 0);
  EXPECT_EQ(type_code(7.9), 7);
  EXPECT_EQ(type_code(255.5), 255);
  EXPECT_EQ(type_code(1e9), 255);
}

}  // namespace
}  // namespace korvo::exports::step_log

namespace korvo::exports::step_log {
namespace {

// The number text and the text-to-number conversion against the script language itself, on
// 100,000 random doubles (random bit patterns, and random decimal values) and 100,000 random
// short texts. Skipped where node is not installed.
TEST(JsNumbersAgainstNode, RandomValues) {
  // The generator starts from a fixed seed, so each run tests the same inputs; the masks are
  // needed because BigInt doesn't wrap at 64 bits. Each output line has three tab-separated
  // fields: F with the bits of a double and its text, or S with a text and the bits of its number.
  // Doubles travel as bits so that no printing step can alter them, and JSON.stringify escapes
  // tabs inside the random texts, which keeps the separators unambiguous.
  static constexpr const char* kScript = R"JS(
let s = 0x9E3779B97F4A7C15n;
const next = () => { s ^= s << 13n; s &= (1n << 64n) - 1n; s ^= s >> 7n; s ^= s << 17n; s &= (1n << 64n) - 1n; return s; };
const buf = new DataView(new ArrayBuffer(8));
const hex = (x) => { buf.setFloat64(0, x); return buf.getBigUint64(0).toString(16); };
const out = [];
for (let i = 0; i < 100000; i++) {
  let x;
  if (i % 2 === 0) { buf.setBigUint64(0, next()); x = buf.getFloat64(0); }
  else { x = Number(next() % 1000000000n) / 10 ** Number(next() % 12n) * (i % 3 ? 1 : -1); }
  out.push('F\t' + hex(x) + '\t' + String(x));
}
const alphabet = ' 0123456789.eE+-xXbBoOaAfFIinfty\u00a0\t';
for (let i = 0; i < 100000; i++) {
  let t = ''; const n = Number(next() % 9n);
  for (let k = 0; k < n; k++) t += alphabet[Number(next() % BigInt(alphabet.length))];
  out.push('S\t' + JSON.stringify(t) + '\t' + hex(Number(t)));
}
console.log(out.join('\n'));
)JS";
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::string path = ::testing::TempDir() + "js_numbers.js";
  {
    // The inner block ends with fclose, which flushes the script to disk before node opens it.
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(kScript, f);
    std::fclose(f);
  }
  std::FILE* pipe = ::popen(("node " + path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char chunk[65536];
  // The pipe is read to its end before pclose, since node could otherwise block on a full pipe or
  // fail writing to a closed one, and the exit status would mean nothing.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  ASSERT_EQ(::pclose(pipe), 0);
  // Comparing bits tells negative zero from zero, which == would not.
  const auto bits_of = [](double x) {
    std::uint64_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    return b;
  };
  std::size_t numbers = 0, strings = 0, mismatches = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t t1 = line.find('\t');
    const std::size_t t2 = line.find('\t', t1 + 1);
    // A malformed line is passed over without being counted, so it shows up in the totals at the
    // end.
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    const std::string a = line.substr(t1 + 1, t2 - t1 - 1);
    const std::string b = line.substr(t2 + 1);
    if (line[0] == 'F') {
      const std::uint64_t bits = std::stoull(a, nullptr, 16);
      double x = 0;
      std::memcpy(&x, &bits, sizeof x);
      ++numbers;
      // The counter is raised only on a mismatch, because && stops early on a match. It covers
      // both kinds of line, and only the first nine mismatches are printed.
      if (js_number_to_string(x) != b && ++mismatches < 10) ADD_FAILURE() << a << ": " << js_number_to_string(x) << " vs " << b;
    } else {
      const std::string s = Json::parse(a).get<std::string>();
      ++strings;
      // One deliberate difference: a "+" after a radix prefix is accepted ("0x+1F" is 31).
      const std::string_view t = js_trim(s);
      // This comes after the text has been counted, so skipped texts still add to the total. The
      // trimmed text is examined because random texts may start with spaces before the prefix.
      if (t.size() > 2 && t[0] == '0' && std::strchr("xXoObB", t[1]) != nullptr && t[2] == '+') continue;
      const double got = js_to_number(Json(s));
      const std::uint64_t want = std::stoull(b, nullptr, 16);
      double w = 0;
      std::memcpy(&w, &want, sizeof w);
      // NaN has many bit patterns, so any NaN matches any other; all other results must agree bit
      // for bit.
      const bool same = std::isnan(w) ? std::isnan(got) : bits_of(got) == want;
      if (!same && ++mismatches < 10) ADD_FAILURE() << a << ": " << got << " vs " << w;
    }
  }
  // Exact totals show that the script ran to its end and no line was lost, without which zero
  // mismatches would prove little.
  EXPECT_EQ(numbers, 100000u);
  EXPECT_EQ(strings, 100000u);
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace korvo::exports::step_log
