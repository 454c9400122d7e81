// Copyright 2026 The Vellamor Authors.

#include "internal/normalize.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellamor/options.h"

namespace vellamor {
namespace internal {
namespace {

// Bytes of a string literal, embedded NULs included.
template <size_t N>
std::string B(const char (&literal)[N]) {
  // N counts the literal's terminating NUL, so it is dropped: a literal of a, NUL, b has N = 4 and
  // gives 3 bytes. Taking the array by reference keeps the length that a plain pointer would lose
  // at the first embedded NUL.
  return std::string(literal, N - 1);
}

// UTF-8 encoding of a code point of the Basic Multilingual Plane.
std::string Utf8(uint32_t code_point) {
  std::string out;
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    // Two bytes carry 5 and 6 bits: U+00C0 gives C3 80.
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    // Three bytes carry 4, 6 and 6 bits: U+FF21 gives EF BC A1. Code points above U+FFFF would
    // need a fourth byte, so callers must stay at or below that value.
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
  return out;
}

// Readable form of a byte string for failure messages.
std::string Escaped(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : bytes) {
    // Plain char may be signed. Without the cast a byte such as C3 would be negative, and its high
    // half would index kHex below zero.
    unsigned char c = static_cast<unsigned char>(ch);
    // The backslash is escaped as well, so a backslash in the output always begins an escape and
    // cannot be mistaken for input text.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

constexpr NormalizationMode kNone = NormalizationMode::NONE;
constexpr NormalizationMode kWhitespace = NormalizationMode::WHITESPACE;
constexpr NormalizationMode kAscii = NormalizationMode::ASCII;
constexpr NormalizationMode kUnicode = NormalizationMode::UNICODE;

// Turns a plain number into a mode, so that the OutOfRange cases can pass values such as 4 or -1.
NormalizationMode ModeValue(int32_t value) {
  return static_cast<NormalizationMode>(value);
}

// One row of the tables below. Both texts are std::string so that they can hold NULs, but only
// when built with B: a bare literal stops at its first NUL. The name becomes part of the test's
// name, so it must be made of letters and digits and be unique within its suite.
struct NormalizeCase {
  const char* name;
  NormalizationMode mode;
  std::string input;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NormalizeCase. The mode is printed as a number because the out-of-range ones have no name, and
// the input is escaped because it may hold control bytes or malformed UTF-8.
void PrintTo(const NormalizeCase& c, std::ostream* os) {
  *os << c.name << " (mode " << static_cast<int32_t>(c.mode) << ", input \""
      << Escaped(c.input) << "\")";
}

// All five instantiations below share this fixture and its one test body. Their prefixes keep
// names apart, which is why a case called Empty can appear in several of them.
class NormalizeTableTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTableTest, ProducesCanonicalBytes) {
  const NormalizeCase& c = GetParam();
  std::string actual = Normalize(c.input, c.mode);
  // Both sides are shown escaped, since results that differ in a NUL or an invalid byte could look
  // alike when printed raw.
  EXPECT_EQ(actual, c.expected) << "got \"" << Escaped(actual) << "\", want \""
                                << Escaped(c.expected) << "\"";
}

std::string CaseName(const ::testing::TestParamInfo<NormalizeCase>& info) {
  return info.param.name;
}

// NONE must return its input byte for byte. The last case strings together a NUL, three characters
// that UNICODE would change and a sequence cut short, so any processing that slipped in would
// show.
INSTANTIATE_TEST_SUITE_P(
    None, NormalizeTableTest,
    ::testing::Values(
        NormalizeCase{"Empty", kNone, "", ""},
        NormalizeCase{"KeepsWhitespaceAndCase", kNone, B(" \tHello  World\r\n"),
                      B(" \tHello  World\r\n")},
        NormalizeCase{"KeepsEveryByte", kNone,
                      B("\0\xC3\x80\xC2\xBD\xEF\xBC\xA1\xE2\x82"),
                      B("\0\xC3\x80\xC2\xBD\xEF\xBC\xA1\xE2\x82")}),
    CaseName);

// Only the bytes 09 to 0D and 20 count as whitespace. A run of them becomes one space between
// other bytes and nothing at either edge. 08 and 0E, just outside the range, are kept, and NUL is
// ordinary content, so it separates two runs. Some literals are split in two because a hex escape
// swallows every hex digit after it: A0 followed directly by the letter b would be read as one
// oversized escape.
INSTANTIATE_TEST_SUITE_P(
    Whitespace, NormalizeTableTest,
    ::testing::Values(
        NormalizeCase{"Empty", kWhitespace, "", ""},
        NormalizeCase{"OnlySpacesAndTabs", kWhitespace, B("  \t \t  "), ""},
        NormalizeCase{"EveryWhitespaceByteOnly", kWhitespace, B("\t\n\v\f\r "),
                      ""},
        NormalizeCase{"LeadingRunAndTrailingCr", kWhitespace,
                      B("\t \nHello  World\r"), "Hello World"},
        NormalizeCase{"MixedRunBecomesOneSpace", kWhitespace,
                      B("a \t\r\n\v\f b"), "a b"},
        NormalizeCase{"VerticalTabAndFormFeed", kWhitespace, B("a\vb\fc"),
                      "a b c"},
        NormalizeCase{"SingleWordWithEdges", kWhitespace, B(" x "), "x"},
        NormalizeCase{"CaseUnchanged", kWhitespace, B("MiXeD CASE"),
                      "MiXeD CASE"},
        NormalizeCase{"OtherControlBytesKept", kWhitespace,
                      B("\x01\x08\x0E\x1F\x7F"), B("\x01\x08\x0E\x1F\x7F")},
        NormalizeCase{"NoBreakSpaceIsNotWhitespace", kWhitespace,
                      B("a\xC2\xA0"
                        "b"),
                      B("a\xC2\xA0"
                        "b")},
        NormalizeCase{"NoBreakSpaceAtEdgesKept", kWhitespace, B(" \xC2\xA0 "),
                      B("\xC2\xA0")},
        NormalizeCase{"IdeographicSpaceIsNotWhitespace", kWhitespace,
                      B("a\xE3\x80\x80"
                        "b"),
                      B("a\xE3\x80\x80"
                        "b")},
        NormalizeCase{"NulBytesCopied", kWhitespace, B("a\0 \0b"),
                      B("a\0 \0b")},
        NormalizeCase{"NulAloneBetweenSpaces", kWhitespace, B(" \0 "), B("\0")},
        NormalizeCase{"NonAsciiUntouched", kWhitespace,
                      B("\xC3\x80 \xC2\xBD \xEF\xBC\xA1 \xEF\xAC\x83"),
                      B("\xC3\x80 \xC2\xBD \xEF\xBC\xA1 \xEF\xAC\x83")},
        NormalizeCase{"TruncatedSequenceAtEnd", kWhitespace, B("ab \xE2\x82"),
                      B("ab \xE2\x82")},
        NormalizeCase{"StrayContinuationAndInvalidBytes", kWhitespace,
                      B("\x80 \xBF\xF8\xFF"), B("\x80 \xBF\xF8\xFF")}),
    CaseName);

// Letter folding comes on top of the whitespace rules, and touches A to Z only: characters of two
// or more bytes pass through whole. In the malformed case, E2 announces three bytes, so A and B
// are carried as its continuation and C is the first letter to be folded.
INSTANTIATE_TEST_SUITE_P(
    Ascii, NormalizeTableTest,
    ::testing::Values(
        NormalizeCase{"Empty", kAscii, "", ""},
        NormalizeCase{"OnlySpacesAndTabs", kAscii, B(" \t "), ""},
        NormalizeCase{"FoldsCapitals", kAscii, B("HELLO World"), "hello world"},
        // '@', '[', '`' and '{' sit right beside the letter ranges.
        NormalizeCase{"LetterRangeBoundaries", kAscii, B("@AZ[`az{"),
                      "@az[`az{"},
        NormalizeCase{"WhitespaceAndCaseTogether", kAscii,
                      B("  MIXED\t\tCase \n"), "mixed case"},
        NormalizeCase{"LatinOneCapitalUnchanged", kAscii, B("\xC3\x80"),
                      B("\xC3\x80")},
        NormalizeCase{"CompatibilityFormsUnchanged", kAscii,
                      B("\xEF\xBC\xA1\xC2\xBD\xEF\xAC\x83\xC2\xB2"),
                      B("\xEF\xBC\xA1\xC2\xBD\xEF\xAC\x83\xC2\xB2")},
        NormalizeCase{"NulBytesCopied", kAscii, B("A\0B"), B("a\0b")},
        NormalizeCase{"FourByteSequenceCopied", kAscii, B("X\xF0\x9F\x98\x80Y"),
                      B("x\xF0\x9F\x98\x80y")},
        // A lead byte takes the following bytes along unchecked, so ASCII
        // inside a malformed sequence is copied without folding.
        NormalizeCase{"MalformedSequenceCarriesAsciiAlong", kAscii,
                      B("\xE2"
                        "ABC"),
                      B("\xE2"
                        "ABc")}),
    CaseName);

// Adds two folds to the ASCII rules. Latin-1 capitals move up by 0x20, so C3 80 becomes C3 A0,
// while C3 97 and C3 9F, a sign and a small letter, must stay. Compatibility forms turn into
// ASCII, with fullwidth capitals lowered too. Most ranges are probed at an end and just past it:
// EF BC 81 folds and EF BC 80 does not. Replacements are joined without a separator, so two
// fractions give 1/43/4. A lead byte whose sequence is cut off by the end of the input is copied
// as it is.
INSTANTIATE_TEST_SUITE_P(
    Unicode, NormalizeTableTest,
    ::testing::Values(
        NormalizeCase{"Empty", kUnicode, "", ""},
        NormalizeCase{"OnlySpacesAndTabs", kUnicode, B("\t  \t"), ""},
        NormalizeCase{"FoldsAsciiAndWhitespace", kUnicode,
                      B("  Hello \t WORLD "), "hello world"},
        NormalizeCase{"LatinOneCapitalA", kUnicode, B("\xC3\x80"),
                      B("\xC3\xA0")},
        NormalizeCase{"LatinOneCapitalThorn", kUnicode, B("\xC3\x9E"),
                      B("\xC3\xBE")},
        NormalizeCase{"MultiplicationSignKept", kUnicode,
                      B("2\xC3\x97"
                        "3"),
                      B("2\xC3\x97"
                        "3")},
        NormalizeCase{"SharpSKept", kUnicode, B("\xC3\x9F"), B("\xC3\x9F")},
        NormalizeCase{"LatinOneSmallLettersKept", kUnicode,
                      B("\xC3\xA0\xC3\xBE\xC3\xBF"),
                      B("\xC3\xA0\xC3\xBE\xC3\xBF")},
        NormalizeCase{"LatinOneWord", kUnicode, B(" W\xC3\x96RLD "),
                      B("w\xC3\xB6rld")},
        NormalizeCase{"FullwidthCapitalA", kUnicode, B("\xEF\xBC\xA1"), "a"},
        NormalizeCase{"FullwidthCapitalZ", kUnicode, B("\xEF\xBC\xBA"), "z"},
        NormalizeCase{"FullwidthSmallA", kUnicode, B("\xEF\xBD\x81"), "a"},
        NormalizeCase{"FullwidthExclamationFirst", kUnicode, B("\xEF\xBC\x81"),
                      "!"},
        NormalizeCase{"FullwidthTildeLast", kUnicode, B("\xEF\xBD\x9E"), "~"},
        NormalizeCase{"FullwidthAtBeforeCapitals", kUnicode, B("\xEF\xBC\xA0"),
                      "@"},
        NormalizeCase{"FullwidthBracketAfterCapitals", kUnicode,
                      B("\xEF\xBC\xBB"), "["},
        NormalizeCase{"FullwidthDigitsAndWord", kUnicode,
                      B("\xEF\xBC\xA8\xEF\xBD\x89 \xEF\xBC\x91\xEF\xBC\x92"),
                      "hi 12"},
        NormalizeCase{"BelowFullwidthRangeKept", kUnicode, B("\xEF\xBC\x80"),
                      B("\xEF\xBC\x80")},
        NormalizeCase{"AboveFullwidthRangeKept", kUnicode, B("\xEF\xBD\x9F"),
                      B("\xEF\xBD\x9F")},
        NormalizeCase{"LigatureFfi", kUnicode,
                      B("o\xEF\xAC\x83"
                        "ce"),
                      "office"},
        NormalizeCase{"LigatureLongST", kUnicode, B("\xEF\xAC\x85"), "st"},
        NormalizeCase{"PastLigaturesKept", kUnicode, B("\xEF\xAC\x87"),
                      B("\xEF\xAC\x87")},
        NormalizeCase{"VulgarHalf", kUnicode, B("\xC2\xBD"), "1/2"},
        NormalizeCase{"VulgarQuarters", kUnicode, B("\xC2\xBC\xC2\xBE"),
                      "1/43/4"},
        NormalizeCase{"SuperscriptTwo", kUnicode, B("x\xC2\xB2"), "x2"},
        NormalizeCase{"SuperscriptZeroAndN", kUnicode,
                      B("\xE2\x81\xB0\xE2\x81\xBF"), "0n"},
        NormalizeCase{"SuperscriptIKept", kUnicode, B("\xE2\x81\xB1"),
                      B("\xE2\x81\xB1")},
        NormalizeCase{"SubscriptZeroAndRightParen", kUnicode,
                      B("\xE2\x82\x80\xE2\x82\x8E"), "0)"},
        NormalizeCase{"PastSubscriptsKept", kUnicode, B("\xE2\x82\x8F"),
                      B("\xE2\x82\x8F")},
        NormalizeCase{"NoBreakSpaceKept", kUnicode,
                      B("a\xC2\xA0"
                        "b"),
                      B("a\xC2\xA0"
                        "b")},
        NormalizeCase{"IdeographicSpaceKept", kUnicode, B("\xE3\x80\x80"),
                      B("\xE3\x80\x80")},
        NormalizeCase{"FoldedFormsSeparatedBySpace", kUnicode,
                      B("\xEF\xBC\xA1 \t\xEF\xBC\xA2"), "a b"},
        NormalizeCase{"NulBytesCopied", kUnicode, B("\xC2\xBD\0\xC3\x80"),
                      B("1/2\0\xC3\xA0")},
        NormalizeCase{"LoneLatinOneLeadAtEnd", kUnicode, B("\xC3"), B("\xC3")},
        NormalizeCase{"LatinOneLeadAfterWordAtEnd", kUnicode, B("A\xC3"),
                      B("a\xC3")},
        NormalizeCase{"TwoOfThreeBytesAtEnd", kUnicode, B("\xE2\x82"),
                      B("\xE2\x82")},
        NormalizeCase{"TruncatedFullwidthAtEnd", kUnicode, B("A\xEF\xBC"),
                      B("a\xEF\xBC")},
        NormalizeCase{"LoneFractionLeadAtEnd", kUnicode, B("\xC2"), B("\xC2")},
        NormalizeCase{"LatinOneLeadBeforeAscii", kUnicode,
                      B("\xC3"
                        "A"),
                      B("\xC3"
                        "A")},
        // The two spaces ride along with the malformed lead byte and are
        // then trimmed off the end.
        NormalizeCase{"SpacesInsideMalformedSequenceTrimmed", kUnicode,
                      B("a\xE2  "), B("a\xE2")}),
    CaseName);

// Only the value UNICODE applies the compatibility fold; every value above
// WHITESPACE folds ASCII letters; anything else but NONE collapses
// whitespace only.
INSTANTIATE_TEST_SUITE_P(
    OutOfRange, NormalizeTableTest,
    ::testing::Values(NormalizeCase{"FourFoldsAsciiOnly", ModeValue(4),
                                    B(" AB \xC3\x80\xC2\xBD\xEF\xBC\xA1 "),
                                    B("ab \xC3\x80\xC2\xBD\xEF\xBC\xA1")},
                      NormalizeCase{"MaxFoldsAsciiOnly", ModeValue(INT32_MAX),
                                    B("AB\xC3\x80"), B("ab\xC3\x80")},
                      NormalizeCase{"MinusOneCollapsesWhitespaceOnly",
                                    ModeValue(-1), B("  A \t B\xC3\x80 "),
                                    B("A B\xC3\x80")},
                      NormalizeCase{"MinCollapsesWhitespaceOnly",
                                    ModeValue(INT32_MIN), B("\tAB\n"), "AB"}),
    CaseName);

// The compatibility fold, written out independently of the engine's table:
// source code point and replacement, in table order.
std::vector<std::pair<uint32_t, std::string>> ExpectedFold() {
  // These 41 entries follow no single rule and are spelled out. The gap from U+2071 to U+2073 is
  // intended: superscript i is expected to come through unchanged.
  std::vector<std::pair<uint32_t, std::string>> fold = {
      {0x00B2, "2"},   {0x00B3, "3"},   {0x00B9, "1"},   {0x00BC, "1/4"},
      {0x00BD, "1/2"}, {0x00BE, "3/4"}, {0x2070, "0"},   {0x2074, "4"},
      {0x2075, "5"},   {0x2076, "6"},   {0x2077, "7"},   {0x2078, "8"},
      {0x2079, "9"},   {0x207A, "+"},   {0x207B, "-"},   {0x207C, "="},
      {0x207D, "("},   {0x207E, ")"},   {0x207F, "n"},   {0x2080, "0"},
      {0x2081, "1"},   {0x2082, "2"},   {0x2083, "3"},   {0x2084, "4"},
      {0x2085, "5"},   {0x2086, "6"},   {0x2087, "7"},   {0x2088, "8"},
      {0x2089, "9"},   {0x208A, "+"},   {0x208B, "-"},   {0x208C, "="},
      {0x208D, "("},   {0x208E, ")"},   {0xFB00, "ff"},  {0xFB01, "fi"},
      {0xFB02, "fl"},  {0xFB03, "ffi"}, {0xFB04, "ffl"}, {0xFB05, "st"},
      {0xFB06, "st"},
  };
  // The fullwidth forms run parallel to printable ASCII without the space, 94 characters. For 'A',
  // 0x41, the source is 0xFF01 + 0x20 = 0xFF21 and the replacement is "a", the same as for the
  // fullwidth small letter at 0xFF41.
  for (int ascii = '!'; ascii <= '~'; ++ascii) {
    fold.emplace_back(0xFF01 + (ascii - '!'),
                      std::string(1, static_cast<char>(std::tolower(ascii))));
  }
  return fold;
}

TEST(NormalizeFoldTest, TableHasOneHundredThirtyFiveEntries) {
  // 41 listed entries plus 94 fullwidth ones. This guards the expectation itself: the tests below
  // loop over it, so a lost entry would otherwise just go unchecked.
  EXPECT_EQ(ExpectedFold().size(), 135u);
}

TEST(NormalizeFoldTest, EveryEntryFoldsAloneAndInContext) {
  for (const auto& [code_point, replacement] : ExpectedFold()) {
    const std::string source = Utf8(code_point);
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << code_point);
    EXPECT_EQ(Normalize(source, kUnicode), replacement);
    // The capitals on both sides show that the fold consumes exactly its own bytes and that ASCII
    // folding goes on right after it. For U+00BD the result is "x1/2y".
    EXPECT_EQ(Normalize("X" + source + "Y", kUnicode), "x" + replacement + "y");
    // Back to back, the second character must be recognised where the first one ends.
    EXPECT_EQ(Normalize(source + source, kUnicode), replacement + replacement);
    // No source holds an ASCII byte, so the two weaker modes have nothing to collapse or lower and
    // must return it unchanged.
    EXPECT_EQ(Normalize(source, kWhitespace), source);
    EXPECT_EQ(Normalize(source, kAscii), source);
  }
}

// Walks the code points around every folded range: each one either folds as
// its table entry says, is a Latin-1 capital, or comes out unchanged. This is
// where an off-by-one in a range or a stray match would show.
TEST(NormalizeFoldTest, NeighbouringCodePointsAreLeftAlone) {
  std::map<uint32_t, std::string> fold;
  // Keyed by code point so that the walk below can tell quickly whether a neighbour has an entry.
  for (const auto& entry : ExpectedFold()) fold.insert(entry);
  // Both ends are inclusive, and each range reaches past the folded code points inside it: the
  // third surrounds U+FB00 to U+FB06. They start at 0x80 because ASCII follows other rules, such
  // as a lone space being trimmed to nothing.
  const std::pair<uint32_t, uint32_t> ranges[] = {
      {0x0080, 0x00FF}, {0x2060, 0x209F}, {0xFAF0, 0xFB1F}, {0xFEF0, 0xFF7F}};
  for (const auto& [first, last] : ranges) {
    for (uint32_t code_point = first; code_point <= last; ++code_point) {
      SCOPED_TRACE(::testing::Message() << "U+" << std::hex << code_point);
      std::string expected;
      // The order of these branches does not affect the outcome, since no table entry lies between
      // U+00C0 and U+00DE.
      if (auto it = fold.find(code_point); it != fold.end()) {
        expected = it->second;
      } else if (code_point >= 0xC0 && code_point <= 0xDE &&
                 code_point != 0xD7) {
        // U+00C0 becomes U+00E0. U+00D7 is left out above because it is the multiplication sign
        // and has no small form.
        expected = Utf8(code_point + 0x20);
      } else {
        expected = Utf8(code_point);
      }
      EXPECT_EQ(Normalize(Utf8(code_point), kUnicode), expected);
    }
  }
}

// The input is a view: the bytes just past its end may complete a folded
// sequence, and must not be looked at.
TEST(NormalizeTest, StopsAtTheEndOfTheView) {
  const std::string buffers[] = {B("\xC3\x80"), B("\xC2\xBD"),
                                 B("\xE2\x82\x80"), B("\xEF\xBC\xA1"),
                                 B("\xEF\xAC\x83")};
  for (const std::string& buffer : buffers) {
    // Stops before the full length, at which the sequence is complete and does fold. For the
    // three-byte E2 82 80 the lengths tried are 1 and 2.
    for (size_t length = 1; length < buffer.size(); ++length) {
      // The view is cut from the whole buffer, so the missing bytes really do follow it in memory.
      // A read past the end would find them and produce the fold, which makes the mistake visible
      // as a wrong result.
      std::string_view view(buffer.data(), length);
      SCOPED_TRACE(Escaped(std::string(view)));
      // No prefix holds ASCII or a complete character, so it must come back byte for byte.
      EXPECT_EQ(Normalize(view, kUnicode), view);
    }
  }
}

TEST(NormalizeTest, ResultCanBeLongerThanInput) {
  // Each U+00BD takes two bytes and becomes three: 2000 bytes go in and 3000 come out. Code that
  // sized its output by the input would fall short here.
  std::string input;
  for (int i = 0; i < 1000; ++i) input += "\xC2\xBD";
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += "1/2";
  std::string actual = Normalize(input, kUnicode);
  EXPECT_GT(actual.size(), input.size());
  EXPECT_EQ(actual, expected);
}

// Texts that differ only in spacing, letter case or compatibility forms must
// share one canonical form; that is what lets them deduplicate.
TEST(NormalizeTest, VariantsShareOneCanonicalForm) {
  // The last two mix fullwidth letters with ASCII ones, in both cases, so matching the first needs
  // the compatibility fold as well as lowering and whitespace collapsing.
  const std::string variants[] = {
      B("hello world"),
      B("  Hello\t\tWORLD\n"),
      B("\xEF\xBC\xA8\xEF\xBD\x85llo   world"),
      B("HELLO \xEF\xBD\x97\xEF\xBC\xAF\xEF\xBD\x92\xEF\xBC\xAC\xEF\xBD\x84"),
  };
  for (const std::string& variant : variants) {
    SCOPED_TRACE(Escaped(variant));
    EXPECT_EQ(Normalize(variant, kUnicode), "hello world");
  }
  // Spacing alone is all that WHITESPACE may ignore.
  EXPECT_EQ(Normalize(variants[1], kWhitespace), "Hello WORLD");
  // This variant is pure ASCII, so ASCII mode already reaches the shared form. The variants with
  // fullwidth letters need UNICODE.
  EXPECT_EQ(Normalize(variants[1], kAscii), "hello world");
}

}  // namespace
}  // namespace internal
}  // namespace vellamor
