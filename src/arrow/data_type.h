// The logical types this layer recognises, parsed from C Data interface format strings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/c_abi.h"
#include "arrow/error.h"

namespace vorel::arrow {

enum class TypeId : uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Utf8,
  LargeUtf8,
  Binary,
  LargeBinary,
  Utf8View,
  Date32,
  Date64,
  Timestamp,
  Struct,
  Dictionary,
  Other,  // anything else: kept by its format string, never read
};

enum class TimeUnit : uint8_t { Second, Milli, Micro, Nano };

struct Field;

struct DataType {
  TypeId id = TypeId::Null;
  std::string format;  // the C format string as received (index type's for dictionaries)
  TimeUnit unit = TimeUnit::Nano;  // Timestamp
  std::string timezone;            // Timestamp; empty when naive
  // Dictionary: `format`/`index` give the index type, `value` the dictionary's field.
  TypeId index = TypeId::Null;
  bool ordered = false;
  std::shared_ptr<const Field> value;
  std::vector<std::shared_ptr<const Field>> children;  // Struct

  std::string to_string() const;
};

struct Field {
  std::string name;
  DataType type;
  bool nullable = true;
};

bool type_equals(const DataType& a, const DataType& b);
bool field_equals(const Field& a, const Field& b);

struct Schema {
  std::vector<Field> fields;
  // Index of the first field named exactly `name`.
  std::optional<size_t> find(std::string_view name) const;
};

bool schema_equals(const Schema& a, const Schema& b);

bool is_integer(TypeId id);
bool is_numeric(TypeId id);  // Int8..UInt64, Float32, Float64 (not Float16)
// Bytes per value of a fixed-width type, 0 for others.
int byte_width(TypeId id);
int64_t unit_nanos(TimeUnit unit);

// Reads one field (recursively) from a C schema.
ArrowResult<Field> import_field(const ArrowSchema& schema);
// Reads a record batch schema: a struct whose children are the columns.
ArrowResult<Schema> import_schema(const ArrowSchema& schema);

}  // namespace vorel::arrow
