// Strict JSON reading for what comes from another program or a file: nlohmann's parser keeps the
// last of two equal keys silently, so a SAX pass refuses duplicates while it builds the value; a
// second pass only measures nesting. The field helpers keep integers and numbers apart and name the
// expected shape in their messages.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace dz::json {

using Json = nlohmann::json;

// One JSON value with nothing but white space around it; a key given twice is an error.
Result<Json> parse_strict(std::string_view text);

// True when no value in `text` nests deeper than `max_depth` objects and arrays. It builds nothing:
// copying, comparing and printing a value recurse once per level, so a deep value would overflow
// the stack. Text that is not JSON passes (the parse that follows refuses it).
bool nesting_within(std::string_view text, size_t max_depth);

// "string \"x\"", "integer `3`", "floating point `1.5`", "map", ... for messages.
std::string describe_json(const Json& v);

// Readers of one field's value; `expected` names the shape ("i32", "a string", ...).
Result<std::string> json_string(const Json& v);
Result<bool> json_bool(const Json& v);
Result<double> json_number(const Json& v);  // integers and fractions alike
// JSON integers only (no fraction syntax), within [lo, hi]; `name` is the type in messages.
Result<int64_t> json_integer(const Json& v, int64_t lo, int64_t hi, std::string_view name);

// A record read from an object by key or from an array by position.
class RecordReader {
 public:
  // Fails unless `v` is an object, or an array when `array_len` is given (of that length).
  static Result<RecordReader> open(const Json& v, std::string expected, std::optional<size_t> array_len);
  // The field at this key (object) or the next position (array); none when absent or null.
  const Json* optional(std::string_view key);
  Result<const Json*> required(std::string_view key);

 private:
  RecordReader(const Json& v, std::string expected) : v_(&v), expected_(std::move(expected)) {}
  const Json* v_;
  std::string expected_;
  size_t next_ = 0;
};

// Wraps a field error as "<why> at field `key`".
Error field_error(std::string_view key, const Error& why);

}  // namespace dz::json
