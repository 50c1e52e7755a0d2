/*
 * Turns start at login on and off by writing or removing one desktop entry, and reports whether it
 * is in force. The three operations find the file through autostart_entry_path, so they agree as
 * long as they get the same config_home. Failures come back as a Result that names the path.
 */
#include "shell/autostart.hpp"

#include <fstream>
#include <sstream>

#include "build_identity.hpp"
#include "platform/atomic_file.hpp"
#include "platform/desktop_entry.hpp"

namespace dz::shell {

std::filesystem::path autostart_entry_path(const AutostartConfig& c) {
  return c.config_home / "autostart" / (std::string(identity::kAppProgram) + ".desktop");
}

std::string autostart_entry(const AutostartConfig& c) {
  std::vector<std::string> argv{c.exe.string()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const std::string exec = platform::desktop_exec_line(argv);
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Version=1.0\n";
  // The name goes in unescaped, so it must be a single line.
  out += "Name=" + c.app_name + "\n";
  out += "Comment=" + c.app_name + " startup script\n";
  out += "Exec=" + exec + "\n";
  if (!c.icon.empty()) out += "Icon=" + c.icon + "\n";
  out += "StartupNotify=false\n";
  out += "Terminal=false\n";
  return out;
}

Result<> enable_autostart(const AutostartConfig& c) {
  const auto path = autostart_entry_path(c);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create " + path.parent_path().string(), Error(ec.message()));
  // A login that reads a half-written entry would not start us.
  auto r = platform::replace_file_atomically(path, autostart_entry(c), 0644);
  if (!r) return fail("cannot write " + path.string(), r.error().cause);
  return {};
}

Result<> disable_autostart(const AutostartConfig& c) {
  std::error_code ec;
  // A missing entry is no error for remove, so disabling twice succeeds.
  std::filesystem::remove(autostart_entry_path(c), ec);
  if (ec) return fail("cannot remove " + autostart_entry_path(c).string(), Error(ec.message()));
  return {};
}

Result<bool> is_autostart_enabled(const AutostartConfig& c) {
  const auto path = autostart_entry_path(c);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // A file that is merely absent leaves ec clear and means disabled; a set ec means the question
    // could not be answered.
    if (ec) return fail("cannot inspect " + path.string(), Error(ec.message()));
    return false;
  }
  std::ifstream in(path);
  if (!in) return fail("cannot read " + path.string(), errno_error());
  std::string line;
  while (std::getline(in, line)) {
    // An entry can be switched off this way while its file stays; only a line with exactly this
    // text counts.
    if (line == "Hidden=true") return false;
  }
  return true;
}

}  // namespace dz::shell
