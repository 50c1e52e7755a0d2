// Which family of a CSS font list the web view draws with on this machine.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace dz::platform {

// The position of the first family in `families` that WebKitGTK accepts here: a generic family, or
// a name that fontconfig matches to a font of that family or of a family the configuration binds
// to it (the rule WebKit applies to each family of a list). The families before it are each looked
// up again, and refused, for every size and weight a page lays text out in; a list that starts at
// this family draws the same. families.size() when none is accepted.
std::size_t first_drawn_family(std::span<const std::string> families);

}  // namespace dz::platform
