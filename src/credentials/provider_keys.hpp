// The AI provider keys in the system's credential store, for the page as "plugin:credentials|...":
// `get` {name} answers the key (empty when none), `set` {name, value} stores it (an empty value
// removes it), `clear` removes both (the reset). Only the two provider keys can be named.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "platform/credentials/credential_store.hpp"
#include "shell/app.hpp"

namespace dz::credentials {

// The Secret Service schema of the items; the attribute "setting" names the key.
inline constexpr const char* kProviderKeySchema = "com.dividavido.zavozaduzo.ProviderKey";
inline constexpr std::array<std::string_view, 2> kProviderKeyNames = {"claudeApiKey", "openaiApiKey"};

struct ProviderKeys {
  std::shared_ptr<platform::CredentialStore> store;
};

void register_credentials_plugin(shell::App& app, std::shared_ptr<platform::CredentialStore> store);

}  // namespace dz::credentials
