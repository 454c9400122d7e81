// Copyright 2026 The Vellamor Authors.

#include "internal/normalize.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellamor {
namespace internal {
namespace {

// True for the bytes that collapse into one space: tab, line feed, vertical
// tab, form feed, carriage return and space. No byte of 128 or more is
// whitespace, so U+00A0 and the other Unicode spaces are kept as they are.
bool IsSpaceByte(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Length of the UTF-8 sequence that `lead` starts; continuation bytes and the
// bytes 0xF8..0xFF count as a sequence of one.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 1;
}

// The compatibility fold of NormalizationMode::UNICODE: superscript and
// subscript digits and signs, vulgar fractions, the Latin small ligatures and
// the fullwidth forms, each replaced by ASCII.
//
// The semantics are those of an ordered list scanned from the front: the
// first entry whose source bytes are a prefix of the remaining input wins.
// Every source is one code point of two or three UTF-8 bytes, so the only
// candidates at a position are the next two and the next three bytes; the
// table keeps each distinct source with the index of its first entry and
// picks the lower index of the two candidates, which is what the scan would
// have found.
class FoldTable {
 public:
  struct Entry {
    std::string source;       // UTF-8 of one code point, 2 or 3 bytes
    std::string replacement;  // ASCII
  };

  FoldTable() {
    // Superscript one to three and the vulgar fractions (Latin-1).
    Add(0x00B2, "2");
    Add(0x00B3, "3");
    Add(0x00B9, "1");
    Add(0x00BC, "1/4");
    Add(0x00BD, "1/2");
    Add(0x00BE, "3/4");
    // Superscript digits: U+2070 is zero; U+2071..U+2073 are not digits.
    Add(0x2070, "0");
    AddRun(0x2074, "456789");
    AddRun(0x207A, "+-=()n");
    // Subscript digits and signs.
    AddRun(0x2080, "0123456789");
    AddRun(0x208A, "+-=()");
    // Latin small ligatures ff, fi, fl, ffi, ffl, long s t, st.
    static constexpr const char* kLigatures[] = {"ff",  "fi", "fl", "ffi",
                                                 "ffl", "st", "st"};
    for (uint32_t i = 0; i < 7; ++i) Add(0xFB00 + i, kLigatures[i]);
    // Fullwidth forms: U+FF01..U+FF5E are ASCII U+0021..U+007E shifted by
    // 0xFEE0; the fullwidth capitals fold to lower case.
    for (uint32_t code_point = 0xFF01; code_point <= 0xFF5E; ++code_point) {
      char ascii = static_cast<char>(code_point - 0xFEE0);
      if (ascii >= 'A' && ascii <= 'Z') ascii = static_cast<char>(ascii + 32);
      Add(code_point, std::string_view(&ascii, 1));
    }

    for (size_t index = 0; index < entries_.size(); ++index) {
      const std::string& source = entries_[index].source;
      lead_bytes_[static_cast<unsigned char>(source[0])] = true;
      keys_.push_back({Key(source), static_cast<uint32_t>(index)});
    }
    // Sorting by key and then index, and dropping later duplicates, keeps the
    // first entry of each source as the ordered scan would.
    std::sort(keys_.begin(), keys_.end(),
              [](const KeyIndex& a, const KeyIndex& b) {
                return a.key != b.key ? a.key < b.key : a.index < b.index;
              });
    keys_.erase(std::unique(keys_.begin(), keys_.end(),
                            [](const KeyIndex& a, const KeyIndex& b) {
                              return a.key == b.key;
                            }),
                keys_.end());
  }

  FoldTable(const FoldTable&) = delete;
  FoldTable& operator=(const FoldTable&) = delete;

  // Returns the first entry, in table order, whose source is a prefix of
  // `rest`, or null when none is.
  const Entry* Match(std::string_view rest) const {
    if (rest.size() < 2 || !lead_bytes_[static_cast<unsigned char>(rest[0])]) {
      return nullptr;
    }
    uint32_t best = kNoEntry;
    for (size_t length = 2; length <= 3 && length <= rest.size(); ++length) {
      best = std::min(best, Find(Key(rest.substr(0, length))));
    }
    return best == kNoEntry ? nullptr : &entries_[best];
  }

 private:
  struct KeyIndex {
    uint32_t key;
    uint32_t index;
  };

  static constexpr uint32_t kNoEntry = UINT32_MAX;

  // Packs a source of two or three bytes, and its length, into one integer.
  static uint32_t Key(std::string_view bytes) {
    uint32_t key = static_cast<uint32_t>(bytes.size());
    for (char c : bytes) key = (key << 8) | static_cast<unsigned char>(c);
    return key;
  }

  // Index of the first entry whose packed source is `key`, or kNoEntry.
  uint32_t Find(uint32_t key) const {
    auto it = std::lower_bound(
        keys_.begin(), keys_.end(), key,
        [](const KeyIndex& a, uint32_t k) { return a.key < k; });
    return it != keys_.end() && it->key == key ? it->index : kNoEntry;
  }

  // Appends the entry for `code_point` (U+0080..U+FFFF, two or three bytes).
  void Add(uint32_t code_point, std::string_view replacement) {
    std::string source;
    if (code_point < 0x800) {
      source.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    } else {
      source.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
      source.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    }
    source.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    entries_.push_back({std::move(source), std::string(replacement)});
  }

  // Appends one entry per character of `replacements`, for consecutive code
  // points from `first`.
  void AddRun(uint32_t first, std::string_view replacements) {
    for (size_t i = 0; i < replacements.size(); ++i) {
      Add(first + static_cast<uint32_t>(i), replacements.substr(i, 1));
    }
  }

  std::vector<Entry> entries_;
  std::vector<KeyIndex> keys_;          // sorted by key
  std::array<bool, 256> lead_bytes_{};  // first bytes of any source
};

const FoldTable& CompatibilityFold() {
  static const FoldTable* const table = new FoldTable();
  return *table;
}

}  // namespace

std::string Normalize(std::string_view input, NormalizationMode mode) {
  const int32_t mode_value = static_cast<int32_t>(mode);
  if (mode_value == static_cast<int32_t>(NormalizationMode::NONE)) {
    return std::string(input);
  }
  std::string out;
  if (input.empty()) return out;
  out.reserve(input.size());

  // Every mode above WHITESPACE folds ASCII letters; only UNICODE itself
  // applies the compatibility table and the Latin-1 capitals.
  const bool fold_ascii =
      mode_value > static_cast<int32_t>(NormalizationMode::WHITESPACE);
  const bool fold_unicode =
      mode_value == static_cast<int32_t>(NormalizationMode::UNICODE);
  const FoldTable* table = fold_unicode ? &CompatibilityFold() : nullptr;

  // True while nothing has been produced yet or the last output was a
  // space: leading whitespace vanishes and runs collapse to one space.
  bool after_space = true;
  size_t i = 0;
  while (i < input.size()) {
    const unsigned char c = static_cast<unsigned char>(input[i]);
    if (IsSpaceByte(c)) {
      if (!after_space) out.push_back(' ');
      after_space = true;
      ++i;
      continue;
    }
    after_space = false;
    if (c < 0x80) {
      out.push_back(fold_ascii && c >= 'A' && c <= 'Z'
                        ? static_cast<char>(c + ('a' - 'A'))
                        : static_cast<char>(c));
      ++i;
      continue;
    }
    if (table != nullptr) {
      if (const FoldTable::Entry* entry = table->Match(input.substr(i))) {
        out.append(entry->replacement);
        i += entry->source.size();
        continue;
      }
      // Latin-1 capitals U+00C0..U+00DE become U+00E0..U+00FE; U+00D7, the
      // multiplication sign, has no lower case and is copied below.
      if (c == 0xC3 && i + 1 < input.size()) {
        const unsigned char next = static_cast<unsigned char>(input[i + 1]);
        if (next >= 0x80 && next <= 0x9E && next != 0x97) {
          out.push_back(static_cast<char>(c));
          out.push_back(static_cast<char>(next + 0x20));
          i += 2;
          continue;
        }
      }
    }
    // Anything else is copied as one sequence, cut short at the end of the
    // input. The bytes after the lead are not checked to be continuation
    // bytes.
    const size_t length = std::min(SequenceLength(c), input.size() - i);
    out.append(input.substr(i, length));
    i += length;
  }
  // A malformed sequence can carry spaces along unchanged, so more than one
  // trailing space is possible.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace internal
}  // namespace vellamor
