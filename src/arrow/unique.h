// Owners of the C interface structs: the destructor calls `release` exactly once, a move leaves
// the source released (null callback), so ownership can pass between owners and to consumers.
#pragma once

#include <cstring>
#include <utility>

#include "arrow/c_abi.h"

namespace vorel::arrow {

template <class T>
class Unique {
 public:
  Unique() { std::memset(&value_, 0, sizeof(T)); }
  // Takes over `*source`, leaving it released.
  explicit Unique(T* source) {
    std::memcpy(&value_, source, sizeof(T));
    source->release = nullptr;
  }
  Unique(Unique&& other) noexcept {
    std::memcpy(&value_, &other.value_, sizeof(T));
    other.value_.release = nullptr;
  }
  Unique& operator=(Unique&& other) noexcept {
    if (this != &other) {
      reset();
      std::memcpy(&value_, &other.value_, sizeof(T));
      other.value_.release = nullptr;
    }
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  ~Unique() { reset(); }

  T* get() { return &value_; }
  const T* get() const { return &value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  bool valid() const { return value_.release != nullptr; }

  void reset() {
    if (value_.release != nullptr) {
      value_.release(&value_);
      // A well-behaved producer nulls it; make sure it is never called twice anyway.
      value_.release = nullptr;
    }
  }
  // Hands the struct to a consumer; this owner no longer releases it.
  void move_to(T* out) {
    std::memcpy(out, &value_, sizeof(T));
    value_.release = nullptr;
  }

 private:
  T value_;
};

using UniqueSchema = Unique<ArrowSchema>;
using UniqueArray = Unique<ArrowArray>;
using UniqueArrayStream = Unique<ArrowArrayStream>;

}  // namespace vorel::arrow
