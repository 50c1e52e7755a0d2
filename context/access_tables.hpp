// The access-control tables compiled from capabilities/: one capability file per group of
// windows, and the plugins' global scopes.
#pragma once

#include "shell/access.hpp"

namespace dz::context {

shell::AccessTables access_tables();

}  // namespace dz::context
