/*
 * Turns a page's call into an answer: the name is looked up in the table, the body converts its
 * arguments by type as it asks for them, and its reply resolves or rejects the call. Synchronous
 * bodies run on the dispatching thread, asynchronous ones are spawned, and prepared ones run a
 * first step at once and spawn the rest. Registration must be over before the first dispatch,
 * because the table and the map of prepared steps are read without a lock.
 */
#include "src/core/dispatch.hpp"

#include <cmath>

#include "platform/log.hpp"
#include "src/core/prepared_command.hpp"

namespace dz::cmd {
namespace {

std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_float:
      return "a floating-point number";
    default:
      return "an integer";
  }
}

template <class Int>
Result<Int> integer_arg(const Json& v) {
  const std::string want = std::is_signed_v<Int> ? "a signed integer" : "an unsigned integer";
  // The JSON library's is_number_integer is also true for unsigned values, so this test comes
  // first. Read as int64_t, a value above that type's maximum would turn negative. For int32_t,
  // 3000000000 exceeds 2147483647 and is refused here.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
      return fail("invalid value: integer `" + std::to_string(u) + "`, out of range for " + want);
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    const int64_t s = v.get<int64_t>();
    if (s < 0 && !std::is_signed_v<Int>)
      return fail("invalid value: integer `" + std::to_string(s) + "`, expected " + want);
    if constexpr (std::is_signed_v<Int>) {
      // Both bounds are compared as int64_t before the cast narrows the value: for int32_t,
      // -3000000000 lies below -2147483648 and is refused instead of wrapping.
      if (s < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<Int>::max()))
        return fail("invalid value: integer `" + std::to_string(s) + "`, out of range for " + want);
    }
    return static_cast<Int>(s);
  }
  // A float is refused even when its value is whole, so 3.0 is an error for an integer argument.
  if (v.is_number_float()) return fail("invalid type: floating point `" + v.dump() + "`, expected " + want);
  return fail("invalid type: " + kind_of(v) + ", expected " + want);
}

}  // namespace

template <>
Result<std::string> convert_arg<std::string>(const Json& v) {
  if (!v.is_string()) return fail("invalid type: " + kind_of(v) + ", expected a string");
  return v.get<std::string>();
}
template <>
Result<bool> convert_arg<bool>(const Json& v) {
  if (!v.is_boolean()) return fail("invalid type: " + kind_of(v) + ", expected a boolean");
  return v.get<bool>();
}
template <>
Result<int32_t> convert_arg<int32_t>(const Json& v) {
  return integer_arg<int32_t>(v);
}
template <>
Result<uint32_t> convert_arg<uint32_t>(const Json& v) {
  return integer_arg<uint32_t>(v);
}
template <>
Result<int64_t> convert_arg<int64_t>(const Json& v) {
  return integer_arg<int64_t>(v);
}
template <>
Result<uint64_t> convert_arg<uint64_t>(const Json& v) {
  return integer_arg<uint64_t>(v);
}
template <>
Result<double> convert_arg<double>(const Json& v) {
  // Integers are accepted too, so a page may send 3 for 3.0; above 2^53 an integer may lose its
  // last digits.
  if (!v.is_number()) return fail("invalid type: " + kind_of(v) + ", expected a number");
  return v.get<double>();
}
template <>
Result<Json> convert_arg<Json>(const Json& v) {
  // Every value passes unchanged, null included, so a body that asks for Json must check the shape
  // itself.
  return v;
}
template <>
Result<std::vector<std::string>> convert_arg<std::vector<std::string>>(const Json& v) {
  if (!v.is_array()) return fail("invalid type: " + kind_of(v) + ", expected a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // One wrong item fails the whole list, and the text names its kind but not its position. An
    // empty array gives an empty vector.
    if (!item.is_string()) return fail("invalid type: " + kind_of(item) + ", expected a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

CommandTable& CommandTable::global() {
  // Made on first use, because the registrars in the command files run during static
  // initialization in no fixed order between files. It is never freed, so it stays valid while
  // other statics are destroyed.
  static auto* table = new CommandTable();
  return *table;
}

// A second registration under a name replaces the first without an error, also between sync and
// async.
void CommandTable::sync(const std::string& name, Body body) { commands_[name] = Entry{false, std::move(body)}; }
void CommandTable::async(const std::string& name, Body body) { commands_[name] = Entry{true, std::move(body)}; }
namespace {

// Filled while the command files register, before anything dispatches; read-only afterwards.
std::unordered_map<std::string, Prepare>& prepared_commands() {
  static auto* table = new std::unordered_map<std::string, Prepare>();
  return *table;
}

}  // namespace

void prepared(CommandTable& table, const std::string& name, Prepare prepare) {
  // An asynchronous entry of its own, so the table lists it as such; dispatch takes the prepared step.
  table.async(name, [](App&, const Args& args, const shell::Invocation&) -> Reply {
    return text_error("command " + args.command() + " has no body of its own");
  });
  // The map is shared by all tables and keyed by name alone. Registering the name again with
  // async() leaves this step in force, since dispatch looks here before using the entry's body.
  prepared_commands()[name] = std::move(prepare);
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  // The order is the hash map's own, so callers can't rely on it.
  for (const auto& [n, e] : commands_) out.push_back(n);
  return out;
}

std::optional<bool> CommandTable::runs_async(const std::string& name) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) return std::nullopt;
  return it->second.async;
}

// Shared by plain bodies and by the spawned half of prepared commands, so both turn a reply or an
// exception into an answer in the same way.
static void answer_with(const shell::InvocationPtr& call, const std::function<Reply()>& produce) {
  try {
    Reply r = produce();
    if (r) {
      call->resolve(std::move(*r));
    } else {
      call->reject(std::move(r.error()));
    }
  } catch (const std::exception& e) {
    // A body that throws answers an error instead of ending the program.
    DZ_ERROR("dividavido_zavozaduzo::dispatch", "command {} failed: {}", call->command(), e.what());
    call->reject(Json("command " + call->command() + " failed: " + e.what()));
  }
}

static void run_body(App& app, const Body& body, const shell::InvocationPtr& call) {
  answer_with(call, [&] {
    // Args keeps a reference to the JSON, not a copy. The shared call outlives this block, so the
    // body may read arguments until it returns.
    Args args(call->command(), call->args());
    return body(app, args, *call);
  });
}

static void run_prepared(App& app, const Prepare& prepare, const shell::InvocationPtr& call) {
  Work work;
  try {
    // These Args end with the block, before the work runs, so the step must copy what it needs
    // into the work it returns. To refuse a call it returns work that yields an error, or throws.
    Args args(call->command(), call->args());
    work = prepare(app, args, *call);
  } catch (const std::exception& e) {
    DZ_ERROR("dividavido_zavozaduzo::dispatch", "command {} failed: {}", call->command(), e.what());
    call->reject(Json("command " + call->command() + " failed: " + e.what()));
    return;
  }
  // Calling an empty std::function would throw; the check rejects the call here without taking up
  // a worker.
  if (!work) {
    call->reject(Json("command " + call->command() + " failed: nothing to run"));
    return;
  }
  app.spawn([call, work = std::move(work)] { answer_with(call, work); });
}

bool CommandTable::dispatch(App& app, const shell::InvocationPtr& call) const {
  auto it = commands_.find(call->command());
  if (it == commands_.end()) return false;
  const Entry& entry = it->second;
  // Synchronous commands still run while the program is ending. The others are refused before the
  // prepared lookup, so no first step takes effect when its work is no longer wanted.
  if (!entry.async) {
    run_body(app, entry.body, call);
  } else if (app.shutting_down()) {
    call->reject(Json("the program is ending"));
  } else if (auto p = prepared_commands().find(call->command()); p != prepared_commands().end()) {
    run_prepared(app, p->second, call);
  } else {
    App* a = &app;
    // The task gets its own copy of the body and shares the call, so it needs nothing from this
    // frame or the table. The app is held by plain pointer and must outlive the task.
    Body body = entry.body;
    app.spawn([a, body = std::move(body), call] { run_body(*a, body, call); });
  }
  return true;
}

bool dispatch_command(App& app, const shell::InvocationPtr& call) { return CommandTable::global().dispatch(app, call); }

}  // namespace dz::cmd
