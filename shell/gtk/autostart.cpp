/*
 * Switches the program's start at login on and off through a single desktop entry in the user's
 * autostart folder. Enabling, disabling and the query all take the path from one function, so they
 * act on the same file, and nothing is cached: the file's presence and content are the state.
 * Enabling rewrites the whole entry, with the program's path and each argument quoted separately
 * for the Exec line.
 */
#include "shell/gtk/autostart.hpp"

#include <fstream>
#include <sstream>

#include "build_identity.hpp"

namespace dz::shell {

std::filesystem::path autostart_entry_path(const AutostartConfig& c) {
  return c.config_home / "autostart" / (std::string(identity::kAppProgram) + ".desktop");
}

// Two passes, since the Exec rules and the string rules each escape backslashes: `a\b` becomes
// `"a\\b"`, then `"a\\\\b"`. An empty argument gives `""`, and `50%` gives `50%%` without quotes.
std::string desktop_exec_quote(std::string_view arg) {
  // Field codes start with '%', so a literal one is doubled, quoted or not.
  const bool needs_quotes = arg.empty() || arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`=") != std::string_view::npos;
  std::string out;
  if (needs_quotes) out += '"';
  for (char ch : arg) {
    if (ch == '%') {
      out += "%%";
      continue;
    }
    if (needs_quotes && (ch == '"' || ch == '`' || ch == '$' || ch == '\\')) out += '\\';
    out += ch;
  }
  if (needs_quotes) out += '"';
  // The value itself is a desktop-entry string, where a backslash is written twice.
  std::string escaped;
  for (char ch : out) {
    if (ch == '\\')
      escaped += "\\\\";
    else if (ch == '\n')
      escaped += "\\n";
    else
      escaped += ch;
  }
  return escaped;
}

std::string autostart_entry(const AutostartConfig& c) {
  std::string exec = desktop_exec_quote(c.exe.string());
  for (const auto& a : c.args) exec += " " + desktop_exec_quote(a);
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Version=1.0\n";
  out += "Name=" + c.app_name + "\n";
  out += "Comment=" + c.app_name + " startup script\n";
  out += "Exec=" + exec + "\n";
  out += "StartupNotify=false\n";
  out += "Terminal=false\n";
  return out;
}

Result<> enable_autostart(const AutostartConfig& c) {
  const auto path = autostart_entry_path(c);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create " + path.parent_path().string(), Error(ec.message()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot write " + path.string(), errno_error());
  out << autostart_entry(c);
  // Flushed here because a full disk may show only now, and the destructor would drop the error.
  if (!out.flush()) return fail("cannot write " + path.string(), errno_error());
  return {};
}

Result<> disable_autostart(const AutostartConfig& c) {
  std::error_code ec;
  // Removing an absent file sets no error, so disabling twice succeeds.
  std::filesystem::remove(autostart_entry_path(c), ec);
  if (ec) return fail("cannot remove " + autostart_entry_path(c).string(), Error(ec.message()));
  return {};
}

Result<bool> is_autostart_enabled(const AutostartConfig& c) {
  const auto path = autostart_entry_path(c);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return fail("cannot inspect " + path.string(), Error(ec.message()));
    return false;
  }
  std::ifstream in(path);
  if (!in) return fail("cannot read " + path.string(), errno_error());
  std::string line;
  while (std::getline(in, line)) {
    // An entry marked hidden counts as deleted; only this exact line matches.
    if (line == "Hidden=true") return false;
  }
  return true;
}

}  // namespace dz::shell
