#include "platform/desktop_entry.hpp"

namespace dz::platform {
namespace {

// Reserved by the desktop entry rules for the Exec key, and control characters, which some
// desktops split arguments on.
bool needs_quotes(std::string_view arg) {
  if (arg.empty()) return true;
  for (char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
    if (std::string_view(" \"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string desktop_exec_argument(std::string_view arg) {
  const bool quoted = needs_quotes(arg);
  std::string exec;
  if (quoted) exec += '"';
  for (char c : arg) {
    // A field code starts with '%', inside quotes or not.
    if (c == '%') {
      exec += "%%";
      continue;
    }
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    exec += c;
  }
  if (quoted) exec += '"';
  // The quoting rule applies to the value after the file's own string escapes are undone.
  std::string out;
  for (char c : exec) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string desktop_exec_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += desktop_exec_argument(a);
  }
  return out;
}

}  // namespace dz::platform
