// Text labels numbered 0, 1, ... by first appearance, for group arguments read from a text
// column. A column's labels are few and short and looked up once per row: an open-addressing
// table keyed on the label's first and last eight bytes (the whole of a label of up to 16),
// compared in full only past that.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vorel {

class LabelTable {
 public:
  LabelTable() : slots_(128) {}

  // The label's number (as a double); the view must stay valid while the table is used. The
  // label's own slot is read inline; stepping past others' and adding labels are not.
  double code_of(std::string_view label) {
    const Words w = words_of(label);
    const uint64_t h = hash(w, label.size());
    const Slot& s = slots_[slot(h)];
    if (s.used && matches(s, w, label)) return s.code;
    return probe(label, w, h);
  }

  // A label's first and last eight bytes (the whole of a label of up to 16).
  struct Words {
    uint64_t head = 0, tail = 0;
  };
  static Words words_of(const char* s, size_t n) {
    Words w;
    if (n >= 8) {
      std::memcpy(&w.head, s, 8);
      std::memcpy(&w.tail, s + n - 8, 8);
    } else if (n > 0) {
      std::memcpy(&w.head, s, n);
    }
    return w;
  }
  static Words words_of(std::string_view s) { return words_of(s.data(), s.size()); }

 private:
  struct Slot {
    std::string_view label;
    Words words;
    uint64_t hash = 0;
    double code = 0;
    bool used = false;
  };

  static bool matches(const Slot& s, const Words& w, std::string_view label) {
    return s.words.head == w.head && s.words.tail == w.tail && s.label.size() == label.size() &&
           (label.size() <= 16 || s.label == label);
  }

  [[gnu::noinline]] double probe(std::string_view label, const Words& w, uint64_t h) {
    size_t at = slot(h);
    while (slots_[at].used) {
      if (matches(slots_[at], w, label)) return slots_[at].code;
      at = (at + 1) & (slots_.size() - 1);
    }
    slots_[at] = {label, w, h, static_cast<double>(count_++), true};
    // Kept a quarter full: rows' labels come in no order, and a label that has to step past
    // another's slot costs a mispredicted branch.
    if (4 * count_ > slots_.size()) grow();
    return static_cast<double>(count_ - 1);
  }

  static uint64_t hash(const Words& w, size_t n) {
    const uint64_t mixed = (w.head * 0x9E3779B97F4A7C15ull) ^ std::rotl(w.tail, 29) ^ n;
    return mixed * 0xC2B2AE3D27D4EB4Full;
  }

  size_t slot(uint64_t h) const { return static_cast<size_t>(h >> 32) & (slots_.size() - 1); }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (!s.used) continue;
      size_t at = slot(s.hash);
      while (slots_[at].used) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// Per instrument, the label of its last row and that label's number. A group label (an
// industry, a sector) seldom changes within an instrument, so most rows match their
// instrument's last label and skip the table; a row that does not is looked up there, so the
// numbers stay those of first appearance.
class LastLabels {
 public:
  struct Last {
    LabelTable::Words words;
    size_t size = SIZE_MAX;  // no label yet
    const char* data = nullptr;
    double code = 0;

    // Whether the label of `size` bytes at `data` is this one.
    bool matches(const char* label, size_t n) const {
      if (n != size) return false;
      const LabelTable::Words w = LabelTable::words_of(label, n);
      return w.head == words.head && w.tail == words.tail &&
             (n <= 16 || std::memcmp(label + 8, data + 8, n - 16) == 0);
    }
  };

  explicit LastLabels(size_t instruments) : last_(instruments) {}

  double code_of(size_t instrument, std::string_view label, LabelTable& table) {
    Last& last = last_[instrument];
    if (last.matches(label.data(), label.size())) return last.code;
    last = {LabelTable::words_of(label), label.size(), label.data(), table.code_of(label)};
    return last.code;
  }

  const Last* data() const { return last_.data(); }

 private:
  std::vector<Last> last_;
};

}  // namespace vorel
