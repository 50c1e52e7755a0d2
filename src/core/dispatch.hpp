// The command table: every command the pages call by name, with typed argument extraction.
// Each subsystem registers its own commands with DZ_COMMANDS in its own file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "shell/app.hpp"
#include "src/core/error.hpp"

namespace dz::cmd {

using shell::App;
using shell::Json;

// A command's answer: the success value, or the rejection value (a JSON string, or the
// `CommandError` object for the commands that use it).
using Reply = std::expected<Json, Json>;

inline std::unexpected<Json> text_error(const Error& e) { return std::unexpected(Json(e.message())); }
inline std::unexpected<Json> text_error(std::string message) { return std::unexpected(Json(std::move(message))); }
inline std::unexpected<Json> command_error(CommandError e) {
  return std::unexpected(command_error_to_value(std::move(e)));
}

// Records read from arguments provide `static Result<T> from_json(const Json&)`.
template <class T>
concept JsonRecord = requires(const Json& j) {
  { T::from_json(j) } -> std::same_as<Result<T>>;
};

// Converts one JSON value to an argument type; the text says what was wrong.
template <class T>
Result<T> convert_arg(const Json& v);
template <>
Result<std::string> convert_arg<std::string>(const Json& v);
template <>
Result<bool> convert_arg<bool>(const Json& v);
template <>
Result<int32_t> convert_arg<int32_t>(const Json& v);
template <>
Result<uint32_t> convert_arg<uint32_t>(const Json& v);
template <>
Result<int64_t> convert_arg<int64_t>(const Json& v);
template <>
Result<uint64_t> convert_arg<uint64_t>(const Json& v);
template <>
Result<double> convert_arg<double>(const Json& v);
template <>
Result<Json> convert_arg<Json>(const Json& v);
template <>
Result<std::vector<std::string>> convert_arg<std::vector<std::string>>(const Json& v);

template <class T>
struct is_record_vector : std::false_type {};
template <JsonRecord T>
struct is_record_vector<std::vector<T>> : std::true_type {};

template <class T>
Result<T> read_arg(const Json& v) {
  if constexpr (JsonRecord<T>) {
    return T::from_json(v);
  } else if constexpr (is_record_vector<T>::value) {
    if (!v.is_array()) return fail("invalid type: expected a sequence");
    T out;
    for (const auto& item : v) {
      auto r = T::value_type::from_json(item);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  } else {
    return convert_arg<T>(v);
  }
}

class Args {
 public:
  Args(std::string command, const Json& raw) : command_(std::move(command)), raw_(raw) {}

  const std::string& command() const { return command_; }
  const Json& raw() const { return raw_; }

  // A required argument: a missing key or null is an error.
  template <class T>
  Result<T> get(const std::string& key) const {
    if (!raw_.is_object()) return arg_error(key, "the arguments are not a JSON object");
    auto it = raw_.find(key);
    if (it == raw_.end()) return arg_error(key, "missing required key " + key);
    auto v = read_arg<T>(*it);
    if (!v) return arg_error(key, v.error().message());
    return v;
  }

  // An optional argument: a missing key or null is none.
  template <class T>
  Result<std::optional<T>> opt(const std::string& key) const {
    if (!raw_.is_object()) return arg_error(key, "the arguments are not a JSON object");
    auto it = raw_.find(key);
    if (it == raw_.end() || it->is_null()) return std::optional<T>{};
    auto v = read_arg<T>(*it);
    if (!v) return arg_error(key, v.error().message());
    return std::optional<T>(std::move(*v));
  }

  std::unexpected<Error> arg_error(const std::string& key, const std::string& why) const {
    return fail("invalid args `" + key + "` for command `" + command_ + "`: " + why);
  }

 private:
  std::string command_;
  const Json& raw_;
};

// Reads an argument into `var`, or answers the argument error and ends the body.
#define DZ_ARG(var, Type, key)                                           \
  auto var##_result = args.get<Type>(key);                               \
  if (!var##_result) return ::dz::cmd::text_error(var##_result.error()); \
  auto var = std::move(*var##_result)
#define DZ_OPT_ARG(var, Type, key)                                       \
  auto var##_result = args.opt<Type>(key);                               \
  if (!var##_result) return ::dz::cmd::text_error(var##_result.error()); \
  auto var = std::move(*var##_result)

// The long-lived state of type T, or the error naming the field and the command.
template <class T>
Result<std::shared_ptr<T>> state_arg(App& app, const Args& args, const std::string& field) {
  auto s = app.state<T>();
  if (!s) return fail("state not managed for field `" + field + "` on command `" + args.command() + "`");
  return s;
}
#define DZ_STATE(var, Type, field)                                       \
  auto var##_result = ::dz::cmd::state_arg<Type>(app, args, field);      \
  if (!var##_result) return ::dz::cmd::text_error(var##_result.error()); \
  auto var = std::move(*var##_result)

using Body = std::function<Reply(App&, const Args&, const shell::Invocation&)>;

class CommandTable {
 public:
  static CommandTable& global();

  // Runs on the calling (main) thread.
  void sync(const std::string& name, Body body);
  // Runs on the worker pool; the call is answered from there.
  void async(const std::string& name, Body body);

  // Answers the call and returns true for a known name; false (nothing answered) otherwise.
  bool dispatch(App& app, const shell::InvocationPtr& call) const;
  bool has(const std::string& name) const { return commands_.count(name) != 0; }
  std::vector<std::string> names() const;
  // Whether a known command runs on the worker pool; none for an unknown name.
  std::optional<bool> runs_async(const std::string& name) const;

 private:
  struct Entry {
    bool async;
    Body body;
  };
  std::unordered_map<std::string, Entry> commands_;
};

// The dispatcher handed to the app object.
bool dispatch_command(App& app, const shell::InvocationPtr& call);

struct Registrar {
  explicit Registrar(void (*fn)(CommandTable&)) { fn(CommandTable::global()); }
};

}  // namespace dz::cmd

// In a command file: DZ_COMMANDS(register_x) { table.sync("name", ...); }
// The registrar is named after the function, so files compiled in one unity batch never clash.
#define DZ_COMMANDS(fn)                                    \
  static void fn(::dz::cmd::CommandTable& table);          \
  static const ::dz::cmd::Registrar dz_registrar_##fn{fn}; \
  static void fn(::dz::cmd::CommandTable& table)
