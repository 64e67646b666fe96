/*
 * Converts between UTF-8 and code points, and applies case mapping and white-space rules on top of
 * that decoding. decode_at reads one sequence at a time; the walkers resume at the next byte after
 * an invalid one and copy that byte through unchanged. Case mapping looks each code point up in
 * sorted tables by binary search and keeps the code point itself when no entry matches. Text whose
 * bytes are all below 0x80 is lowered byte by byte without decoding.
 */
#include "core/unicode.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "core/unicode_tables.h"

namespace vorel::unicode {

namespace {

struct Decoded {
  char32_t cp;
  uint32_t len;  // bytes consumed
  // When false, cp is U+FFFD and len is 1, so the caller resumes at the next byte.
  bool valid;
};

// One UTF-8 sequence at s[i]. Overlong forms, surrogates and values past U+10FFFF are invalid;
// an invalid sequence consumes one byte.
Decoded decode_at(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {c, 1, true};
  char32_t cp;
  uint32_t extra;
  char32_t min;
  // The lead byte gives the length: 110xxxxx takes one continuation byte, 1110xxxx two, 11110xxx
  // three. min is the smallest value that length may carry.
  if ((c >> 5) == 6) { cp = c & 0x1F; extra = 1; min = 0x80; }
  else if ((c >> 4) == 14) { cp = c & 0x0F; extra = 2; min = 0x800; }
  else if ((c >> 3) == 30) { cp = c & 0x07; extra = 3; min = 0x10000; }
  else return {0xFFFD, 1, false};
  // All continuation bytes must lie inside s: a three-byte lead at s.size()-2 fails here instead
  // of reading past the end.
  if (i + extra >= s.size()) return {0xFFFD, 1, false};
  for (uint32_t k = 1; k <= extra; ++k) {
    // A byte that is not 10xxxxxx ends the attempt with only the lead byte consumed.
    if ((byte(i + k) >> 6) != 2) return {0xFFFD, 1, false};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // C0 80 decodes to 0, below min 0x80, so this overlong form is rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, extra + 1, true};
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool in_ranges(std::span<const tables::CodePointRange> ranges, char32_t cp) {
  // The ranges must be sorted by first and must not overlap. upper_bound finds the first range
  // starting above cp, so only the range before it can contain cp.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](char32_t v, const tables::CodePointRange& r) { return v < r.first; });
  return it != ranges.begin() && cp <= std::prev(it)->last;
}

const tables::CaseMapping* find_mapping(std::span<const tables::CaseMapping> map, char32_t cp) {
  auto it = std::lower_bound(map.begin(), map.end(), cp,
                             [](const tables::CaseMapping& m, char32_t v) { return m.cp < v; });
  return it != map.end() && it->cp == cp ? &*it : nullptr;
}

void append_mapped(std::string& out, std::span<const tables::CaseMapping> map, char32_t cp) {
  const tables::CaseMapping* m = find_mapping(map, cp);
  if (!m) {
    append_utf8(out, cp);
    return;
  }
  // Zero entries in `to` are skipped, so one code point can expand to several.
  for (char32_t t : m->to)
    if (t != 0) append_utf8(out, t);
}

bool is_cased(char32_t cp) { return in_ranges(tables::kCased, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(tables::kCaseIgnorable, cp); }

// Capital sigma lower-cases to final sigma after a cased letter and not before one
// (case-ignorable characters in between are skipped).
bool is_final_sigma(const std::vector<Decoded>& cps, size_t i) {
  size_t j = i;
  while (j > 0 && is_case_ignorable(cps[j - 1].cp)) --j;
  if (j == 0 || !is_cased(cps[j - 1].cp)) return false;
  // Scans forward past case-ignorables. Sigma is final at the end of the text or before a code
  // point that is not cased: in "ΑΣ" it becomes U+03C2.
  size_t k = i + 1;
  while (k < cps.size() && is_case_ignorable(cps[k].cp)) ++k;
  return k == cps.size() || !is_cased(cps[k].cp);
}

}  // namespace

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    out.push_back(d.cp);
    i += d.len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

std::string fold_case(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    // Bytes that are not UTF-8 pass through untouched so that distinct inputs stay distinct.
    if (!d.valid) out.push_back(text[i]);
    else append_mapped(out, tables::kFold, d.cp);
    i += d.len;
  }
  return out;
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  // All code points are decoded first, because final sigma depends on neighbours on both sides.
  std::vector<Decoded> cps;
  cps.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    cps.push_back(decode_at(text, i));
    i += cps.back().len;
  }
  std::string out;
  out.reserve(text.size());
  // byte tracks where cps[i] starts in text, so an invalid entry copies its original byte, not
  // U+FFFD.
  size_t byte = 0;
  for (size_t i = 0; i < cps.size(); ++i) {
    const Decoded& d = cps[i];
    if (!d.valid) out.push_back(text[byte]);
    else if (d.cp == 0x03A3) append_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    else append_mapped(out, tables::kLower, d.cp);
    byte += d.len;
  }
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // begin starts at the end and end at 0, so all-white-space or empty text yields an empty view.
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    // Invalid bytes count as content and are never trimmed. end is always just past the last
    // content sequence.
    if (!(d.valid && is_white_space(d.cp))) {
      begin = std::min(begin, i);
      end = i + d.len;
    }
    i += d.len;
  }
  return begin >= end ? text.substr(0, 0) : text.substr(begin, end - begin);
}

bool is_field_name_char(char32_t cp) {
  // ASCII is decided directly; only code points from 0x80 up reach the table.
  if (cp < 0x80)
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  if (cp == 0xFF08 || cp == 0xFF09 || cp == 0xFF1A || cp == 0x3001) return true;
  return in_ranges(tables::kAlphanumeric, cp);
}

}  // namespace vorel::unicode
