/*
 * Gives the pages three commands over one shared credential store. `get` and `set` check their
 * arguments on the calling thread, and all three spawn the store access, whose task then answers
 * the call. A name must be in the fixed list before the store is asked, so a page can't reach
 * other items by naming them.
 */
#include "src/credentials/provider_keys.hpp"

#include <algorithm>

#include "build_identity.hpp"

namespace dz::credentials {
namespace {

using shell::InvocationPtr;
using shell::Json;

// The label the keyring's own tools show for an item.
std::string label_of(std::string_view name) {
  // Every name but the first gets the second label, which is enough while key_name admits just
  // these two; a third key needs its own branch.
  const std::string provider = name == "claudeApiKey" ? "Claude API key" : "OpenAI-compatible API key";
  return std::string(identity::kProductName) + ": " + provider;
}

// The key name of a call, or the call rejected.
std::optional<std::string> key_name(const InvocationPtr& call) {
  const Json& a = call->args();
  if (!a.is_object() || !a.contains("name") || !a["name"].is_string()) {
    call->reject(Json("missing required key name"));
    return std::nullopt;
  }
  std::string name = a["name"].get<std::string>();
  if (std::find(kProviderKeyNames.begin(), kProviderKeyNames.end(), name) == kProviderKeyNames.end()) {
    call->reject(Json("unknown provider key " + name));
    return std::nullopt;
  }
  return name;
}

}  // namespace

void register_credentials_plugin(shell::App& app, std::shared_ptr<platform::CredentialStore> store) {
  app.manage(std::make_shared<ProviderKeys>(ProviderKeys{store}));
  // The Secret Service is asked over D-Bus and may wait for an unlock prompt: off the main thread.
  app.add_plugin_command("credentials", "get", [store](shell::App& a, const InvocationPtr& call) {
    auto name = key_name(call);
    // key_name has already rejected the call, so nothing more may be answered.
    if (!name) return;
    a.spawn([store, call, name = *name] {
      // The result has two layers: a store error rejects the call, while a key that isn't stored
      // resolves it with an empty string.
      auto key = store->get(name);
      if (key)
        call->resolve(Json(key->value_or("")));
      else
        call->reject(Json(key.error().message()));
    });
  });
  app.add_plugin_command("credentials", "set", [store](shell::App& a, const InvocationPtr& call) {
    auto name = key_name(call);
    if (!name) return;
    // key_name has already shown that the arguments are an object, so only the value is left to
    // check.
    const Json& args = call->args();
    if (!args.contains("value") || !args["value"].is_string()) {
      call->reject(Json("missing required key value"));
      return;
    }
    // The name and value are copied into the task, which runs after this handler's locals are
    // gone.
    a.spawn([store, call, name = *name, value = args["value"].get<std::string>()] {
      auto stored = store->set(name, value, label_of(name));
      if (stored)
        call->resolve(Json());
      else
        call->reject(Json(stored.error().message()));
    });
  });
  app.add_plugin_command("credentials", "clear", [store](shell::App& a, const InvocationPtr& call) {
    a.spawn([store, call] {
      // The first failure ends the loop and rejects the call. If the second removal fails, the
      // first key is already gone and stays so.
      for (auto name : kProviderKeyNames) {
        if (auto removed = store->remove(std::string(name)); !removed) {
          call->reject(Json(removed.error().message()));
          return;
        }
      }
      call->resolve(Json());
    });
  });
}

}  // namespace dz::credentials
