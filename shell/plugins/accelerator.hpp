// Accelerator texts of the pages ("CmdOrCtrl+Shift+R") read into modifiers and an X keysym.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace dz::shell::plugins {

enum Modifier : uint8_t { kCtrl = 1, kSuper = 2, kAlt = 4, kShift = 8 };

struct Accelerator {
  uint8_t modifiers = 0;  // Modifier bits
  uint32_t keysym = 0;    // X keysym of the key
  std::string key;        // the key's name as the pages write it ("R", "F5", "Space")
  // "Ctrl+Shift+R": the form shown to people.
  std::string display() const;
  bool operator==(const Accelerator&) const = default;
};

// Modifier names: "CmdOrCtrl"/"CommandOrControl" and "Control"/"Ctrl" are Control here, "Super"
// (also "Cmd", "Command", "Meta") the logo key, "Alt"/"Option", "Shift"; case does not matter.
// Exactly one key name, last.
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace dz::shell::plugins
