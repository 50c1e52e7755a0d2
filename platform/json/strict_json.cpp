/*
 * Parses JSON through SAX callbacks and reads typed fields out of the result. parse_strict has
 * StrictSax build the tree, while nesting_within runs DepthCheck over a text and keeps only a
 * level count. On a parsed value, RecordReader finds a field and json_string, json_integer and
 * their siblings check its type and convert it. Failures come back as Result values that say what
 * was found and what was expected.
 */
#include "platform/json/strict_json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace dz::json {
namespace {

// Builds the tree as events arrive: stack_ holds the open containers, innermost last, and a new
// value goes into the top one. A callback that returns false ends the parse, with the reason left
// in error.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return place(Json(nullptr)); }
  bool boolean(bool v) override { return place(Json(v)); }
  bool number_integer(number_integer_t v) override { return place(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return place(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return place(Json(v)); }
  bool string(string_t& v) override { return place(Json(std::move(v))); }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    // Each container has its own set, so {"a":{"a":1}} passes and {"a":1,"a":2} fails at the
    // second key.
    if (!keys_.back().insert(k).second) {
      error = fmt::format("duplicate field `{}`", k);
      return false;
    }
    key_ = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  // open() pushes a key set for arrays too, so the same two pops close either kind.
  bool end_array() override { return end_object(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // nlohmann prefixes "[json.exception.parse_error.101] parse error at line 1, column 5: ".
    if (auto p = error.find("] "); p != std::string::npos) error = error.substr(p + 2);
    return false;
  }

  Json root;
  std::string error;

 private:
  bool open(Json container) {
    // The pointer stays valid because a parent gains no element until its open child has ended.
    stack_.push_back(place_ptr(std::move(container)));
    keys_.emplace_back();
    return true;
  }
  bool place(Json v) {
    place_ptr(std::move(v));
    return true;
  }
  Json* place_ptr(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    // A value directly follows its key, so one key_ is enough: a nested object overwrites it only
    // after its own slot exists.
    Json& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }
  std::vector<Json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string key_;
};

// Walks the text and stops at the first level past the limit.
class DepthCheck final : public nlohmann::json_sax<Json> {
 public:
  explicit DepthCheck(size_t max_depth) : max_(max_depth) {}
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() {
    // With a limit of 2, [[1]] passes and the third bracket of [[[1]]] stops the parse. Scalars
    // add no level.
    if (++depth_ <= max_) return true;
    too_deep = true;
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }
  size_t max_;
  size_t depth_ = 0;
};

}  // namespace

bool nesting_within(std::string_view text, size_t max_depth) {
  DepthCheck check(max_depth);
  (void)Json::sax_parse(text, &check);
  // The parse result is false for malformed text as well, so only the flag tells about depth.
  return !check.too_deep;
}

Result<Json> parse_strict(std::string_view text) {
  StrictSax sax;
  // The final true refuses text after the value, such as the 2 in "1 2".
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  if (!ok) return fail(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return std::move(sax.root);
}

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

static std::unexpected<Error> invalid_type(const Json& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe_json(v), expected));
}

Result<std::string> json_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<bool> json_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<double> json_number(const Json& v) {
  // True for integers as well, so 3 reads as 3.0.
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.get<double>();
}

Result<int64_t> json_integer(const Json& v, int64_t lo, int64_t hi, std::string_view name) {
  // The parser stores non-negative integers as unsigned, and is_number_integer() holds for those
  // too, so this test must come first.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    // The signs are tested before the casts, because a negative bound would become a huge unsigned
    // number. With lo -128 and hi 127, 5 passes and 200 is refused; -129 is left to the signed
    // branch.
    if (hi < 0 || u > static_cast<uint64_t>(hi) || (lo > 0 && u < static_cast<uint64_t>(lo))) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", u, name));
    }
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (i < lo || i > hi) return fail(fmt::format("invalid value: integer `{}`, expected {}", i, name));
    return i;
  }
  return invalid_type(v, name);
}

// The reader keeps a pointer to v, which must outlive it.
Result<RecordReader> RecordReader::open(const Json& v, std::string expected, std::optional<size_t> array_len) {
  if (v.is_object()) return RecordReader(v, std::move(expected));
  if (v.is_array() && array_len) {
    // Positions alone identify the fields of an array, so a missing or extra element is refused
    // here.
    if (v.size() != *array_len) {
      return fail(fmt::format("invalid length {}, expected {} with {} element{}", v.size(), expected, *array_len,
                              *array_len == 1 ? "" : "s"));
    }
    return RecordReader(v, std::move(expected));
  }
  return invalid_type(v, expected);
}

// The field at `key` of an object, or the next position of an array (which moves on).
static const Json* field_of(const Json& v, size_t& next, std::string_view key) {
  if (v.is_array()) {
    // The position advances even when the element is null, and key is ignored, so callers must ask
    // for fields in array order.
    const size_t at = next++;
    return at < v.size() ? &v[at] : nullptr;
  }
  auto it = v.find(key);
  return it != v.end() ? &*it : nullptr;
}

const Json* RecordReader::optional(std::string_view key) {
  const Json* found = field_of(*v_, next_, key);
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

Result<const Json*> RecordReader::required(std::string_view key) {
  const Json* found = field_of(*v_, next_, key);
  // Unlike in optional(), a null counts as present and is returned; json_string would then refuse
  // it with "invalid type: null, expected a string".
  if (found == nullptr) return fail(fmt::format("missing field `{}`", key));
  return found;
}

// Keeps only the outermost message of why, not its causes.
Error field_error(std::string_view key, const Error& why) {
  return Error(fmt::format("{} at field `{}`", why.message(), key));
}

}  // namespace dz::json
