/*
 * Translates C data interface schemas into Field and DataType trees. `import_field_at` validates
 * each ArrowSchema and parses its format, either through the simple-format table or the timestamp
 * prefix. It then imports the children recursively and, when a dictionary is attached, turns the
 * parsed integer type into a Dictionary type. Unrecognised formats become `TypeId::Other` and keep
 * their format string. `import_schema` requires a struct at the top and copies its children into
 * Schema fields. `to_string`, `type_equals` and `field_equals` walk the same tree recursively.
 */
#include "arrow/data_type.h"

#include <fmt/format.h>

namespace vorel::arrow {

namespace {

constexpr int kMaxDepth = 64;  // refuses absurd nesting instead of exhausting the stack

struct Simple {
  std::string_view format;
  TypeId id;
};

// Formats that must match exactly; `parse_format` scans this table before trying the timestamp
// form.
constexpr Simple kSimple[] = {
    {"n", TypeId::Null},        {"b", TypeId::Boolean},    {"c", TypeId::Int8},
    {"C", TypeId::UInt8},       {"s", TypeId::Int16},      {"S", TypeId::UInt16},
    {"i", TypeId::Int32},       {"I", TypeId::UInt32},     {"l", TypeId::Int64},
    {"L", TypeId::UInt64},      {"e", TypeId::Float16},    {"f", TypeId::Float32},
    {"g", TypeId::Float64},     {"z", TypeId::Binary},     {"Z", TypeId::LargeBinary},
    {"u", TypeId::Utf8},        {"U", TypeId::LargeUtf8},  {"vu", TypeId::Utf8View},
    {"tdD", TypeId::Date32},    {"tdm", TypeId::Date64},   {"+s", TypeId::Struct},
};

// Returns an empty name for ids that carry parameters or have no fixed name; `to_string` handles
// those itself.
const char* simple_name(TypeId id) {
  switch (id) {
    case TypeId::Null: return "null";
    case TypeId::Boolean: return "bool";
    case TypeId::Int8: return "int8";
    case TypeId::Int16: return "int16";
    case TypeId::Int32: return "int32";
    case TypeId::Int64: return "int64";
    case TypeId::UInt8: return "uint8";
    case TypeId::UInt16: return "uint16";
    case TypeId::UInt32: return "uint32";
    case TypeId::UInt64: return "uint64";
    case TypeId::Float16: return "halffloat";
    case TypeId::Float32: return "float";
    case TypeId::Float64: return "double";
    case TypeId::Utf8: return "string";
    case TypeId::LargeUtf8: return "large_string";
    case TypeId::Binary: return "binary";
    case TypeId::LargeBinary: return "large_binary";
    case TypeId::Utf8View: return "string_view";
    case TypeId::Date32: return "date32[day]";
    case TypeId::Date64: return "date64[ms]";
    default: return "";
  }
}

const char* unit_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Milli: return "ms";
    case TimeUnit::Micro: return "us";
    case TimeUnit::Nano: return "ns";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

ArrowResult<DataType> parse_format(std::string_view format) {
  DataType type;
  type.format = std::string(format);
  for (const auto& s : kSimple) {
    if (format == s.format) {
      type.id = s.id;
      return type;
    }
  }
  // The timestamp form is "ts", a unit letter, ':' and the timezone. For example, "tsu:UTC" gives
  // Micro with timezone "UTC", and "tsn:" gives Nano with an empty timezone. Any other string
  // becomes Other.
  if (format.size() >= 4 && format.substr(0, 2) == "ts" && format[3] == ':') {
    switch (format[2]) {
      case 's': type.unit = TimeUnit::Second; break;
      case 'm': type.unit = TimeUnit::Milli; break;
      case 'u': type.unit = TimeUnit::Micro; break;
      case 'n': type.unit = TimeUnit::Nano; break;
      default: return arrow_fail(fmt::format("invalid timestamp format string '{}'", format));
    }
    type.id = TypeId::Timestamp;
    type.timezone = std::string(format.substr(4));
    return type;
  }
  type.id = TypeId::Other;
  return type;
}

ArrowResult<Field> import_field_at(const ArrowSchema& schema, int depth) {
  if (depth > kMaxDepth) return arrow_fail("schema nesting is too deep");
  if (schema.release == nullptr) return arrow_fail("schema has already been released");
  if (schema.format == nullptr) return arrow_fail("schema has a null format string");
  if (schema.n_children < 0) return arrow_fail("schema has a negative number of children");
  if (schema.n_children > 0 && schema.children == nullptr)
    return arrow_fail("schema declares children but has no children pointer");

  Field field;
  // A null name becomes empty.
  field.name = schema.name ? schema.name : "";
  field.nullable = (schema.flags & ARROW_FLAG_NULLABLE) != 0;
  auto parsed = parse_format(schema.format);
  if (!parsed) return std::unexpected(parsed.error());
  DataType type = std::move(*parsed);

  // Children are imported before any dictionary. Each one's error stops the whole import.
  for (int64_t i = 0; i < schema.n_children; ++i) {
    const ArrowSchema* child = schema.children[i];
    if (child == nullptr) return arrow_fail(fmt::format("schema child {} is null", i));
    auto imported = import_field_at(*child, depth + 1);
    if (!imported) return std::unexpected(imported.error());
    type.children.push_back(std::make_shared<const Field>(std::move(*imported)));
  }

  // With a dictionary attached, the parsed format is the index type, so it must be an integer. For
  // example, "i" with a dictionary of "u" gives a Dictionary with index Int32 and value type
  // string.
  if (schema.dictionary != nullptr) {
    if (!is_integer(type.id))
      return arrow_fail(fmt::format("dictionary index type '{}' is not an integer type",
                                    type.format));
    auto value = import_field_at(*schema.dictionary, depth + 1);
    if (!value) return std::unexpected(value.error());
    type.index = type.id;
    type.id = TypeId::Dictionary;
    type.ordered = (schema.flags & ARROW_FLAG_DICTIONARY_ORDERED) != 0;
    type.value = std::make_shared<const Field>(std::move(*value));
  }
  field.type = std::move(type);
  return field;
}

}  // namespace

// Example outputs: "timestamp[ms, tz=UTC]", "dictionary<values=string, indices=int32, ordered=0>"
// and "struct<a: int64 not null, b: string>".
std::string DataType::to_string() const {
  switch (id) {
    case TypeId::Timestamp:
      if (timezone.empty()) return fmt::format("timestamp[{}]", unit_name(unit));
      return fmt::format("timestamp[{}, tz={}]", unit_name(unit), timezone);
    case TypeId::Dictionary:
      return fmt::format("dictionary<values={}, indices={}, ordered={}>",
                         value ? value->type.to_string() : "?", simple_name(index), ordered ? 1 : 0);
    case TypeId::Struct: {
      std::string out = "struct<";
      for (size_t i = 0; i < children.size(); ++i) {
        if (i) out += ", ";
        out += children[i]->name + ": " + children[i]->type.to_string();
        if (!children[i]->nullable) out += " not null";
      }
      return out + ">";
    }
    case TypeId::Other:
      return fmt::format("<format '{}'>", format);
    default:
      return simple_name(id);
  }
}

// Ids without parameters are equal once their ids match. Dictionaries compare their value fields,
// including name and nullability, and both must have one.
bool type_equals(const DataType& a, const DataType& b) {
  if (a.id != b.id) return false;
  switch (a.id) {
    case TypeId::Timestamp:
      return a.unit == b.unit && a.timezone == b.timezone;
    case TypeId::Dictionary:
      return a.index == b.index && a.ordered == b.ordered && a.value && b.value &&
             field_equals(*a.value, *b.value);
    case TypeId::Struct:
      if (a.children.size() != b.children.size()) return false;
      for (size_t i = 0; i < a.children.size(); ++i)
        if (!field_equals(*a.children[i], *b.children[i])) return false;
      return true;
    case TypeId::Other:
      return a.format == b.format;
    default:
      return true;
  }
}

bool field_equals(const Field& a, const Field& b) {
  return a.name == b.name && a.nullable == b.nullable && type_equals(a.type, b.type);
}

// A linear scan, so with duplicate names the earliest field wins.
std::optional<size_t> Schema::find(std::string_view name) const {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) return i;
  return std::nullopt;
}

// Field order matters, so the same fields in another order are unequal.
bool schema_equals(const Schema& a, const Schema& b) {
  if (a.fields.size() != b.fields.size()) return false;
  for (size_t i = 0; i < a.fields.size(); ++i)
    if (!field_equals(a.fields[i], b.fields[i])) return false;
  return true;
}

bool is_integer(TypeId id) {
  switch (id) {
    case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
    case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
      return true;
    default:
      return false;
  }
}

bool is_numeric(TypeId id) {
  return is_integer(id) || id == TypeId::Float32 || id == TypeId::Float64;
}

// Returns 0 for variable-width, nested and bit-packed Boolean types.
int byte_width(TypeId id) {
  switch (id) {
    case TypeId::Int8: case TypeId::UInt8: return 1;
    case TypeId::Int16: case TypeId::UInt16: case TypeId::Float16: return 2;
    case TypeId::Int32: case TypeId::UInt32: case TypeId::Float32: case TypeId::Date32: return 4;
    case TypeId::Int64: case TypeId::UInt64: case TypeId::Float64: case TypeId::Date64:
    case TypeId::Timestamp:
      return 8;
    default:
      return 0;
  }
}

// `timestamp_to_nanos` multiplies by this factor with an overflow check.
int64_t unit_nanos(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return 1'000'000'000;
    case TimeUnit::Milli: return 1'000'000;
    case TimeUnit::Micro: return 1'000;
    case TimeUnit::Nano: return 1;
  }
  return 1;
}

ArrowResult<Field> import_field(const ArrowSchema& schema) { return import_field_at(schema, 0); }

// Copies each child Field of the top-level struct into the Schema, keeping their order.
ArrowResult<Schema> import_schema(const ArrowSchema& schema) {
  auto field = import_field(schema);
  if (!field) return std::unexpected(field.error());
  if (field->type.id != TypeId::Struct)
    return arrow_fail(fmt::format("expected a struct schema for a record batch, got {}",
                                  field->type.to_string()));
  Schema out;
  out.fields.reserve(field->type.children.size());
  for (const auto& child : field->type.children) out.fields.push_back(*child);
  return out;
}

}  // namespace vorel::arrow
