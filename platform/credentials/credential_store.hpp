// The system's credential store for the few secrets of this program: the Secret Service (GNOME
// Keyring, KWallet, KeePassXC...) through libsecret. Without a reachable Secret Service the
// secrets live in memory for this run only, never in a file.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace dz::platform {

class CredentialStore {
 public:
  // Items are stored under the schema `schema` with the attribute "setting" = the secret's name.
  explicit CredentialStore(std::string schema);

  // The stored secret, or none.
  Result<std::optional<std::string>> get(const std::string& name);
  // Stores `secret` under `name` (labelled `label` in the keyring's own tools); an empty secret
  // removes the item.
  Result<> set(const std::string& name, const std::string& secret, const std::string& label);
  Result<> remove(const std::string& name);

  // True once the Secret Service failed in this run and the store fell back to memory.
  bool in_memory() const;

 private:
  // Called with the error of a Secret Service call: from then on the store is in memory.
  void fall_back(const std::string& why);

  std::string schema_;
  mutable std::mutex mutex_;
  bool in_memory_ = false;
  std::map<std::string, std::string> memory_;
};

}  // namespace dz::platform
