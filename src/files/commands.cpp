// The file and path commands of the front end.
#include "src/files/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "platform/paths.hpp"
#include "platform/reveal.hpp"
#include "platform/text/utf8.hpp"
#include "src/core/app_info.hpp"
#include "src/core/dispatch.hpp"
#include "src/files/folders.hpp"

namespace dz::cmd {
namespace {

namespace fs = std::filesystem;

// Only A to Z change. Every byte of a multi-byte UTF-8 sequence is above 0x7F, so such letters
// pass through as they are and the result does not depend on the locale.
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// "..M4A" becomes "M4A" and ".tar.gz" becomes "tar.gz". A string of dots alone gives an empty
// string, which callers have to expect.
std::string strip_leading_dots(const std::string& s) {
  size_t i = s.find_first_not_of('.');
  return i == std::string::npos ? std::string() : s.substr(i);
}

// True for an empty string, so temp_extension tests for that first. Taking unsigned char matters
// because isalnum is undefined for negative values, and the 0x80 bound shuts out letters a locale
// might add.
bool ascii_alnum(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) && c < 0x80; });
}

std::string random_alnum(size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The array holds 62 characters and the closing NUL, 63 bytes in all, so the last index drawn is
  // 61 and the NUL is never picked.
  std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += alphabet[pick(rng)];
  return out;
}

// Appends matches to `out` depth first. A subfolder's files land where the folder's own name
// sorts, so "a.wav", "b/x.wav" and "c.wav" come out in that order.
void walk(const fs::path& folder, const std::vector<std::string>& wanted, bool recursive,
          std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // A folder that cannot be opened adds nothing, and an error midway ends the listing without
  // throwing; entries read before it are still handled.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    std::error_code e;
    if (entry.is_regular_file(e)) {  // follows links
      std::string ext = entry.path().extension().string();
      if (!ext.empty() && text::is_valid_utf8(ext)) {
        std::string bare = ascii_lower(ext.substr(1));
        if (std::find(wanted.begin(), wanted.end(), bare) != wanted.end()) {
          std::string text = entry.path().string();
          // The list is answered as JSON text, so a file whose full path is not UTF-8 is left out
          // rather than spoiling the whole answer.
          if (text::is_valid_utf8(text)) out.push_back(std::move(text));
        }
      }
    }
    // A linked folder is not entered: a link back up would never end the walk.
    if (recursive && !entry.is_symlink(e) && entry.is_directory(e)) walk(entry.path(), wanted, recursive, out);
  }
}

// With the home folder /home/u, the quoted value "$HOME/Docs" turns into /home/u/Docs. The quotes
// must go first, or the test for a leading $HOME would see the quote instead. Only a matching pair
// is removed.
std::string unquote_user_dir(std::string value, const std::string& home) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (value.starts_with("$HOME")) value = home + value.substr(5);
  return value;
}

}  // namespace

// The extensions are brought to the form walk compares with, bare and lower case: ".MP3" is looked
// up as "mp3". An empty list returns early, as no file could match and the walk would be wasted.
std::vector<std::string> glob_media_files(const fs::path& folder, const std::vector<std::string>& extensions,
                                          bool recursive) {
  std::vector<std::string> wanted;
  for (const auto& p : extensions) wanted.push_back(ascii_lower(strip_leading_dots(p)));
  std::vector<std::string> out;
  if (wanted.empty()) return out;
  walk(folder, wanted, recursive, out);
  return out;
}

// Fails only when HOME is unset, empty or relative. A missing or unreadable user-dirs.dirs just
// yields no lines, which leads to the usual name. The folder returned is not checked for
// existence.
Result<fs::path> documents_dir() {
  auto home = platform::env("HOME");
  if (!home || home->empty() || !fs::path(*home).is_absolute()) return fail("home directory not found");
  auto config = platform::config_home();
  if (config) {
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    // The first line with a usable value wins. One that is relative, or that names the home folder
    // itself with a closing slash, is passed over and the search goes on.
    while (std::getline(in, line)) {
      if (!line.starts_with("XDG_DOCUMENTS_DIR=")) continue;
      // The key with its equals sign is 18 characters long, so the rest of the line is the value,
      // quotes included.
      std::string value = unquote_user_dir(line.substr(18), *home);
      // "$HOME/" alone means the user turned the folder off; use the usual name then.
      if (fs::path(value).is_absolute() &&
          fs::path(value).lexically_normal() != fs::path(*home + "/").lexically_normal())
        return fs::path(value);
    }
  }
  return fs::path(*home) / "Documents";
}

Result<fs::path> default_projects_path() {
  auto docs = documents_dir();
  if (!docs) return std::unexpected(docs.error());
  return *docs / app_info::kProductName;
}

// The result becomes the end of a file name, so anything but a short plain word is replaced:
// ".WAV" gives "wav", while "tar.gz" fails on its inner dot and gives "m4a".
std::string temp_extension(std::string ext) {
  ext = strip_leading_dots(ext);
  if (ext.empty() || ext.size() > 10 || !ascii_alnum(ext)) return "m4a";
  return ascii_lower(ext);
}

DZ_COMMANDS(register_file_commands) {
  table.async("pick_media_paths", [](App&, const Args& args, const shell::Invocation&) -> Reply {
    DZ_ARG(extensions, std::vector<std::string>, "extensions");
    (void)extensions;
    return Json();  // the page uses its own open dialog on this platform
  });

  table.async("glob_files", [](App&, const Args& args, const shell::Invocation&) -> Reply {
    DZ_ARG(folder, std::string, "folder");
    DZ_ARG(patterns, std::vector<std::string>, "patterns");
    DZ_ARG(recursive, bool, "recursive");
    // The system would read the folder only up to the NUL: another folder than the page named.
    if (folder.find('\0') != std::string::npos) return text_error("invalid path folder: it holds a NUL character");
    return Json(glob_media_files(folder, patterns, recursive));
  });

  table.async("open_path", [](App&, const Args& args, const shell::Invocation&) -> Reply {
    DZ_ARG(path, std::string, "path");
    if (path.find('\0') != std::string::npos) return text_error("invalid path: it holds a NUL character");
    // The page gets null whether or not the file manager opened; a failure goes to log_error only.
    log_error(platform::reveal_in_file_manager(path));
    return Json();
  });

  // Finds a free name beside the source. For /a/talk.wav with the suffix ".srt" it tries
  // /a/talk.srt, then /a/talk (1).srt, then /a/talk (2).srt. Nothing is created, so the name is
  // not reserved for the caller.
  table.sync("get_path_dst", [](App&, const Args& args, const shell::Invocation&) -> Reply {
    DZ_ARG(src, std::string, "src");
    DZ_ARG(suffix, std::string, "suffix");
    fs::path source(src);
    fs::path name = source.filename();
    if (name.empty() || name == "." || name == "..") return text_error("filename");
    if (!text::is_valid_utf8(name.string())) return text_error("stostr");
    // Only the last extension goes: "talk.v2.wav" keeps "talk.v2".
    std::string stem = source.stem().string();
    if (!text::is_valid_utf8(stem)) return text_error("tosstr");
    if (stem.empty()) stem = name.string();
    if (src == "/" || !source.has_relative_path()) return text_error("parent");
    fs::path parent = source.parent_path();
    std::error_code ec;
    fs::path candidate = parent / fmt::format("{}{}", stem, suffix);
    for (uint64_t n = 1; fs::exists(candidate, ec); ++n) candidate = parent / fmt::format("{} ({}){}", stem, n, suffix);
    if (!text::is_valid_utf8(candidate.string())) return text_error("tostr");
    return Json(candidate.string());
  });

  table.sync("get_temp_path", [](App&, const Args& args, const shell::Invocation&) -> Reply {
    DZ_ARG(ext, std::string, "ext");
    // The time stamp has a resolution of one second, so the ten random characters keep names made
    // within the same second apart. Only the folder is made here, not the file.
    std::string name = fmt::format("{}-{}.{}", timestamp_for_filename(), random_alnum(10), temp_extension(ext));
    // Bytes that are no UTF-8 become U+FFFD, as the page can only take text.
    return Json(text::repair_utf8((staging_folder() / name).string()));
  });

  // Answers an empty string, not an error, when no ffmpeg is found.
  table.sync("get_ffmpeg_path",
             [](App&, const Args&, const shell::Invocation&) -> Reply { return Json(ffmpeg_path_string()); });

  table.sync("get_default_projects_path", [](App&, const Args&, const shell::Invocation&) -> Reply {
    auto path = default_projects_path();
    if (!path) return text_error(path.error());
    return Json(path->string());
  });

  table.sync("get_save_path", [](App&, const Args& args, const shell::Invocation&) -> Reply {
    DZ_ARG(src_path, std::string, "srcPath");
    DZ_ARG(target_ext, std::string, "targetExt");
    // A separator would turn the extension into a path of its own.
    if (target_ext.find_first_of("/\\") != std::string::npos) return text_error("invalid target extension");
    fs::path source(src_path);
    std::string stem = source.stem().string();
    if (!text::is_valid_utf8(stem)) stem.clear();
    fs::path out = source;
    if (out.has_filename())
      out.replace_filename(stem);
    else
      out /= stem;
    // A stem that is empty, or was cleared because it is not UTF-8, leaves a path ending in its
    // folder. There is then no file name to extend, and the name answered is "Untitled". Otherwise
    // /a/talk.wav with "mp4" has become /a/talk and now becomes /a/talk.mp4; an empty target
    // leaves /a/talk.
    if (out.has_filename()) {
      fs::path file = out.filename();
      std::string base = file.stem().string();
      out.replace_filename(target_ext.empty() ? base : base + "." + target_ext);
    }
    Json name;
    std::string file = out.filename().string();
    if (file.empty())
      name = "Untitled";
    else if (text::is_valid_utf8(file))
      name = file;
    std::string path = out.string();
    if (!text::is_valid_utf8(path)) return text_error("to_str");
    return Json{{"name", name}, {"path", path}};
  });
}

}  // namespace dz::cmd
