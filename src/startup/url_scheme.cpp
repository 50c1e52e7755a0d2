/*
 * Registers the program as a link handler by replacing two files in turn. `register_url_protocol`
 * resolves the folders and the program path, and `register_url_protocol_at` writes the desktop
 * entry, then passes the current mimeapps.list through `with_default_handler`, which works on text
 * alone and touches no file. The first step that fails returns its error, and whatever was written
 * before it stays in place.
 */
#include "src/startup/url_scheme.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "assets/icons/app_icons.hpp"
#include "platform/atomic_file.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/text/utf8.hpp"
#include "src/core/app_info.hpp"
#include "src/core/launcher_program.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;
constexpr const char* kUrlSchemeTarget = "dividavido_zavozaduzo::url_scheme";

// A missing file counts as empty text, so a first registration starts a new list. Other open
// failures stay errors: taken as empty, they would lead the caller to overwrite the user's
// existing defaults.
Result<std::string> read_optional(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::string();
    return fail("could not read " + p.string(), errno_error());
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Written beside and renamed over, so a reader never sees half a file.
Result<> replace_file(const fs::path& target, const std::string& text) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("could not create " + target.parent_path().string(), Error(ec.message()));
  auto r = platform::replace_file_atomically(target, text, 0644);
  if (r) return {};
  // The failed step picks the wording: these two come after the new text was written, the
  // remaining ones count as a failed write.
  if (r.error().step == platform::ReplaceStep::Rename || r.error().step == platform::ReplaceStep::SyncFolder)
    return fail("could not replace " + target.string(), r.error().cause);
  return fail("could not write " + target.string(), r.error().cause);
}

// Also drops a trailing carriage return, so lists with CRLF line ends still match. The result is a
// view into `s`; callers compare it but store the untrimmed line.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Keeps a new entry inside its group, before the blank lines that close it.
void insert_before_blank_tail(std::vector<std::string>& lines, const std::string& entry) {
  // `at` ends just past the last non-blank line: for "[G]", "a=b", "" it goes from 3 to 2, and the
  // entry lands between "a=b" and the blank line.
  size_t at = lines.size();
  while (at > 0 && trim(lines[at - 1]).empty()) --at;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
}

}  // namespace

std::string with_default_handler(std::string_view mimeapps, std::string_view mime_type, std::string_view desktop_id) {
  const std::string group = "[Default Applications]";
  const std::string entry = std::string(mime_type) + "=" + std::string(desktop_id);
  std::vector<std::string> lines;
  {
    std::string_view rest = mimeapps;
    // A final newline yields no extra empty line here, and the join below ends each line with one,
    // so a list that already holds the entry comes back unchanged.
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      lines.emplace_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  std::vector<std::string> out;
  bool in_group = false, seen_group = false, written = false;
  for (const auto& line : lines) {
    const auto t = trim(line);
    if (!t.empty() && t.front() == '[') {
      // The group ends at this header without having held the key, so the entry is added to `out`
      // before the header is.
      if (in_group && !written) {
        insert_before_blank_tail(out, entry);
        written = true;
      }
      in_group = t == group;
      seen_group = seen_group || in_group;
      out.push_back(line);
      continue;
    }
    if (in_group) {
      auto eq = t.find('=');
      // Only the key is compared, so "type = other.desktop" is replaced whole. The first match
      // becomes the new entry and later ones are dropped, even in a repeated group.
      if (eq != std::string_view::npos && trim(t.substr(0, eq)) == mime_type) {
        if (!written) out.push_back(entry);
        written = true;
        continue;
      }
    }
    out.push_back(line);
  }
  if (in_group && !written) {
    insert_before_blank_tail(out, entry);
    written = true;
  }
  // Trailing blank lines shrink to one separator before the new group; empty input gets no leading
  // blank line.
  if (!seen_group) {
    while (!out.empty() && trim(out.back()).empty()) out.pop_back();
    if (!out.empty()) out.emplace_back();
    out.push_back(group);
    out.push_back(entry);
  }
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return text;
}

Result<> register_url_protocol_at(const fs::path& data_home, const fs::path& config_home, const fs::path& program) {
  const std::string program_text = program.string();
  if (!text::is_valid_utf8(program_text)) return fail("tostr");
  const std::string mime = "x-scheme-handler/" + std::string(app_info::kUrlScheme);
  std::string entry;
  entry += "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=" + std::string(app_info::kProductName) + "\n";
  entry += "Icon=" + std::string(icons::kIconName) + "\n";
  entry += "Exec=" + platform::desktop_exec_argument(program_text) + " %u\n";
  entry += "MimeType=" + mime + ";\n";
  entry += "NoDisplay=true\n";
  entry += "Terminal=false\n";
  const auto apps = data_home / "applications";
  // The entry goes first, so the list does not name a desktop file that failed to be written.
  if (auto r = replace_file(apps / kUrlHandlerDesktopId, entry); !r) return r;

  const auto list = config_home / "mimeapps.list";
  auto current = read_optional(list);
  if (!current) return std::unexpected(current.error());
  const std::string next = with_default_handler(*current, mime, kUrlHandlerDesktopId);
  // An unchanged list is left alone, which spares a write on repeated starts.
  if (next != *current) {
    if (auto r = replace_file(list, next); !r) return r;
  }
  DZ_DEBUG(kUrlSchemeTarget, "Protocol handler registered successfully.");
  return {};
}

Result<> register_url_protocol() {
  auto data = platform::data_home();
  if (!data) return std::unexpected(data.error());
  auto config = platform::config_home();
  if (!config) return std::unexpected(config.error());
  auto exe = launcher_program();
  if (!exe) return std::unexpected(exe.error());
  return register_url_protocol_at(*data, *config, *exe);
}

}  // namespace dz
