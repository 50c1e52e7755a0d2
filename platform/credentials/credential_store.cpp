/*
 * Reads, stores and deletes named secrets through libsecret, and keeps them in a map once the
 * service has failed. An operation calls the service unless the store has already switched; an
 * error there goes to fall_back, and the switch is never undone. The mutex guards the flag and the
 * map, and it is not held during the blocking service calls.
 */
#include "platform/credentials/credential_store.hpp"

#include <libsecret/secret.h>

#include "platform/glib_raii.hpp"
#include "platform/log.hpp"

namespace dz::platform {
namespace {

constexpr const char* kCredentialStoreTarget = "dividavido_zavozaduzo::credentials";
constexpr const char* kAttribute = "setting";

// libsecret keeps a pointer to the schema: one per name for the life of the process.
const SecretSchema* schema_for(const std::string& name) {
  // These statics are shared by every store, so they have a lock of their own. Map nodes do not
  // move, which keeps the name pointer inside a schema valid as others are added.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<SecretSchema>> schemas;
  static std::map<std::string, std::string> names;
  std::lock_guard lock(mutex);
  auto& s = schemas[name];
  if (!s) {
    names[name] = name;
    s = std::make_unique<SecretSchema>();
    s->name = names[name].c_str();
    s->flags = SECRET_SCHEMA_NONE;
    s->attributes[0] = {kAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    // A null name ends the attribute list.
    s->attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
  return s.get();
}

}  // namespace

CredentialStore::CredentialStore(std::string schema) : schema_(std::move(schema)) {}

bool CredentialStore::in_memory() const {
  std::lock_guard lock(mutex_);
  return in_memory_;
}

void CredentialStore::fall_back(const std::string& why) {
  std::lock_guard lock(mutex_);
  // Reads the flag directly, since in_memory() would lock the same mutex again. The test also
  // keeps the warning to one.
  if (in_memory_) return;
  in_memory_ = true;
  DZ_WARN(kCredentialStoreTarget,
          "the system's credential store cannot be reached ({}); keys are kept in memory for this run only", why);
}

Result<std::optional<std::string>> CredentialStore::get(const std::string& name) {
  if (!in_memory()) {
    g_autoptr(GError) error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(schema_for(schema_), nullptr, &error, kAttribute, name.c_str(), nullptr);
    if (error == nullptr) {
      // No error and no secret means the item does not exist, which is an answer and causes no
      // switch.
      if (secret == nullptr) return std::optional<std::string>{};
      std::string out = secret;
      secret_password_free(secret);
      return std::optional<std::string>(std::move(out));
    }
    fall_back(glib_message(error));
  }
  std::lock_guard lock(mutex_);
  auto it = memory_.find(name);
  if (it == memory_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Result<> CredentialStore::set(const std::string& name, const std::string& secret, const std::string& label) {
  if (secret.empty()) return remove(name);
  if (!in_memory()) {
    g_autoptr(GError) error = nullptr;
    const gboolean stored =
        secret_password_store_sync(schema_for(schema_), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                   nullptr, &error, kAttribute, name.c_str(), nullptr);
    if (stored && error == nullptr) return {};
    // The secret then goes into the map below, so the call still succeeds.
    fall_back(glib_message(error));
  }
  std::lock_guard lock(mutex_);
  memory_[name] = secret;
  return {};
}

Result<> CredentialStore::remove(const std::string& name) {
  {
    // The inner scope releases the mutex before in_memory() takes it again.
    std::lock_guard lock(mutex_);
    memory_.erase(name);
  }
  if (in_memory()) return {};
  g_autoptr(GError) error = nullptr;
  secret_password_clear_sync(schema_for(schema_), nullptr, &error, kAttribute, name.c_str(), nullptr);
  if (error != nullptr) fall_back(glib_message(error));
  return {};
}

}  // namespace dz::platform
