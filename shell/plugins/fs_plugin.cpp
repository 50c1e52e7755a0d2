// "plugin:fs|...": page-side file access within the scope of the front end. Bodies run on the
// worker pool; every path argument is checked against the scope first.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/text/utf8.hpp"
#include "shell/plugins/base64.hpp"
#include "shell/plugins/plugins.hpp"

namespace dz::shell::plugins {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFsPluginTarget = "dividavido_zavozaduzo::plugins::fs";

bool component_match(std::string_view pat, std::string_view name, bool literal_dot) {
  if (literal_dot && !name.empty() && name.front() == '.' && (pat.empty() || pat.front() != '.')) return false;
  // Classic wildcard match with backtracking over `*`; `?` matches one character.
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool match_parts(const std::vector<std::string_view>& pat, size_t pi, const std::vector<std::string_view>& path,
                 size_t ni, bool literal_dot) {
  if (pi == pat.size()) return ni == path.size();
  if (pat[pi] == "**") {
    for (size_t k = ni; k <= path.size(); ++k) {
      if (k > ni && literal_dot && path[k - 1].front() == '.') break;
      if (match_parts(pat, pi + 1, path, k, literal_dot)) return true;
    }
    return false;
  }
  if (ni == path.size()) return false;
  return component_match(pat[pi], path[ni], literal_dot) && match_parts(pat, pi + 1, path, ni + 1, literal_dot);
}

Json error_text(const std::string& what, const std::error_code& ec, const std::string& path) {
  return Json(fmt::format("failed to {} {}: {}", what, path, ec.message()));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd(const Fd&) = delete;
};

// Opens a regular file only: a folder would make the read fail half-way, and a FIFO or a device
// would block the worker or never end. O_NONBLOCK keeps the open itself from waiting on a FIFO.
std::expected<Fd, Json> open_regular(const std::string& path, int flags, const char* what) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666));
  if (fd.fd < 0) return std::unexpected(error_text(what, std::error_code(errno, std::generic_category()), path));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0)
    return std::unexpected(error_text(what, std::error_code(errno, std::generic_category()), path));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(Json(fmt::format("failed to {} {}: the path is a folder", what, path)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(Json(fmt::format("failed to {} {}: the path is not a regular file", what, path)));
  const int fl = ::fcntl(fd.fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

std::expected<std::string, Json> read_whole(const std::string& path) {
  auto fd = open_regular(path, O_RDONLY, "read");
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text("read", std::error_code(errno, std::generic_category()), path));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// The body of one fs command: reads its arguments, answers a value or an error text.
using FsBody = std::function<std::expected<Json, Json>(const Json& args, const FsScope& scope)>;

// A path argument, checked against the scope once its links are resolved. Commands that act on a
// link itself (remove, rename, exists) leave the last component unresolved.
std::expected<std::string, Json> path_arg(const Json& args, const char* key, const FsScope& scope,
                                          bool follow_last = true) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string())
    return std::unexpected(Json(fmt::format("missing required key {}", key)));
  std::string path = args[key].get<std::string>();
  // The system call would stop at the NUL and reach another file than the one named.
  if (path_has_nul(path)) return std::unexpected(Json(fmt::format("invalid path {}: it holds a NUL character", key)));
  auto real = scope.resolve(path, follow_last);
  if (!real) return std::unexpected(Json(fmt::format("forbidden path: {}", path)));
  return real->string();
}

// A flag given in `options` or at the top level of the arguments.
bool option(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  if (auto top = args.find(key); top != args.end() && top->is_boolean()) return top->get<bool>();
  auto it = args.find("options");
  if (it == args.end() || !it->is_object()) return false;
  auto o = it->find(key);
  return o != it->end() && o->is_boolean() && o->get<bool>();
}

#define DZ_FS_PATH(var, key)                             \
  auto var##_r = path_arg(args, key, scope);             \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  const std::string& var = *var##_r
// The same for a path whose last component is acted on itself, link or not.
#define DZ_FS_LINK_PATH(var, key)                        \
  auto var##_r = path_arg(args, key, scope, false);      \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  const std::string& var = *var##_r

std::vector<std::pair<std::string, FsBody>> fs_commands() {
  std::vector<std::pair<std::string, FsBody>> cmds;
  cmds.emplace_back("exists", [](const Json& args, const FsScope& scope) -> std::expected<Json, Json> {
    DZ_FS_LINK_PATH(path, "path");
    std::error_code ec;
    return Json(fs::exists(fs::symlink_status(path, ec)));
  });
  cmds.emplace_back("mkdir", [](const Json& args, const FsScope& scope) -> std::expected<Json, Json> {
    DZ_FS_PATH(path, "path");
    std::error_code ec;
    if (option(args, "recursive")) {
      fs::create_directories(path, ec);
      if (ec) return std::unexpected(error_text("create folder", ec, path));
      return Json();
    }
    // Without "recursive" an existing folder is a failure: callers use it to claim a fresh name.
    if (!fs::create_directory(path, ec)) {
      if (!ec) ec = std::make_error_code(std::errc::file_exists);
      return std::unexpected(error_text("create folder", ec, path));
    }
    return Json();
  });
  cmds.emplace_back("read_dir", [](const Json& args, const FsScope& scope) -> std::expected<Json, Json> {
    DZ_FS_PATH(path, "path");
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return std::unexpected(error_text("read folder", ec, path));
    Json out = Json::array();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(error_text("read folder", ec, path));
      std::error_code e2;
      auto name = it->path().filename().string();
      if (!text::is_valid_utf8(name)) continue;
      bool link = it->is_symlink(e2);
      out.push_back({{"name", name},
                     {"isDirectory", it->is_directory(e2)},
                     {"isFile", it->is_regular_file(e2)},
                     {"isSymlink", link}});
    }
    return out;
  });
  cmds.emplace_back("read_text_file", [](const Json& args, const FsScope& scope) -> std::expected<Json, Json> {
    DZ_FS_PATH(path, "path");
    auto text = read_whole(path);
    if (!text) return std::unexpected(text.error());
    if (!text::is_valid_utf8(*text))
      return std::unexpected(Json(fmt::format("failed to read {}: invalid UTF-8", path)));
    return Json(std::move(*text));
  });
  cmds.emplace_back("read_file", [](const Json& args, const FsScope& scope) -> std::expected<Json, Json> {
    DZ_FS_PATH(path, "path");
    auto data = read_whole(path);
    if (!data) return std::unexpected(data.error());
    return Json(base64_encode(*data));  // base64: JSON carries no bytes
  });
  auto write = [](const std::string& path, const std::string& data, bool append) -> std::expected<Json, Json> {
    auto fd = open_regular(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), "write");
    if (!fd) return std::unexpected(fd.error());
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(fd->fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(error_text("write", std::error_code(errno, std::generic_category()), path));
      }
      off += static_cast<size_t>(n);
    }
    return Json();
  };
  cmds.emplace_back("write_text_file", [write](const Json& args, const FsScope& scope) -> std::expected<Json, Json> {
    DZ_FS_PATH(path, "path");
    if (!args.contains("contents") || !args["contents"].is_string())
      return std::unexpected(Json("missing required key contents"));
    return write(path, args["contents"].get<std::string>(), option(args, "append"));
  });
  cmds.emplace_back("write_file", [write](const Json& args, const FsScope& scope) -> std::expected<Json, Json> {
    DZ_FS_PATH(path, "path");
    // `data`: base64 text, or an array of byte values.
    std::string bytes;
    if (args.contains("data") && args["data"].is_string()) {
      auto decoded = base64_decode(args["data"].get<std::string>());
      if (!decoded) return std::unexpected(Json("data is not base64"));
      bytes = std::move(*decoded);
    } else if (args.contains("data") && args["data"].is_array()) {
      for (const auto& b : args["data"]) {
        if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return std::unexpected(Json("data holds a non-byte"));
        bytes += char(b.get<uint64_t>());
      }
    } else {
      return std::unexpected(Json("missing required key data"));
    }
    return write(path, bytes, option(args, "append"));
  });
  // The user's own records: replaced whole or not at all, also across a crash or a power cut
  // (a temporary file beside the target, synced, renamed over it, the folder synced).
  cmds.emplace_back(
      "write_text_file_atomically", [](const Json& args, const FsScope& scope) -> std::expected<Json, Json> {
        DZ_FS_PATH(path, "path");
        if (!args.contains("contents") || !args["contents"].is_string())
          return std::unexpected(Json("missing required key contents"));
        // A file that exists keeps its permissions (less the umask); a new one gets those of
        // write_text_file.
        mode_t mode = 0666;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
          if (S_ISDIR(st.st_mode))
            return std::unexpected(Json(fmt::format("failed to write {}: the path is a folder", path)));
          if (!S_ISREG(st.st_mode))
            return std::unexpected(Json(fmt::format("failed to write {}: the path is not a regular file", path)));
          mode = st.st_mode & 07777;
        }
        auto r = platform::replace_file_atomically(path, args["contents"].get<std::string>(), mode);
        if (!r) return std::unexpected(Json(r.error().describe(path).chain(": ")));
        return Json();
      });
  cmds.emplace_back("rename", [](const Json& args, const FsScope& scope) -> std::expected<Json, Json> {
    DZ_FS_LINK_PATH(from, "oldPath");
    DZ_FS_LINK_PATH(to, "newPath");
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(error_text("rename", ec, from));
    return Json();
  });
  cmds.emplace_back("remove", [](const Json& args, const FsScope& scope) -> std::expected<Json, Json> {
    DZ_FS_LINK_PATH(path, "path");
    std::error_code ec;
    // remove_all does not follow links: a link to a folder loses the link only.
    if (option(args, "recursive")) {
      fs::remove_all(path, ec);
      if (ec) return std::unexpected(error_text("remove", ec, path));
      return Json();
    }
    if (!fs::remove(path, ec)) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return std::unexpected(error_text("remove", ec, path));
    }
    return Json();
  });
  cmds.emplace_back("copy_file", [](const Json& args, const FsScope& scope) -> std::expected<Json, Json> {
    DZ_FS_PATH(from, "fromPath");
    DZ_FS_PATH(to, "toPath");
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(error_text("copy", ec, from));
    return Json();
  });
  return cmds;
}

}  // namespace

bool path_has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool glob_path_match(const std::string& pattern, const std::string& path, bool require_literal_leading_dot) {
  return match_parts(split(pattern), 0, split(path), 0, require_literal_leading_dot);
}

std::optional<std::string> expand_scope_variables(const std::string& pattern, const AppPaths& paths) {
  if (!pattern.starts_with("$")) return pattern;
  size_t end = pattern.find('/');
  std::string var = pattern.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  std::string rest = end == std::string::npos ? "" : pattern.substr(end);
  std::optional<fs::path> base;
  if (var == "APPCONFIG" || var == "APPLOG")
    base = paths.config_dir;
  else if (var == "APPDATA" || var == "APPLOCALDATA")
    base = paths.local_data_dir;
  else if (var == "APPCACHE")
    base = paths.cache_dir;
  else if (var == "HOME") {
    if (auto h = platform::env("HOME"); h && fs::path(*h).is_absolute()) base = fs::path(*h);
  } else if (var == "CONFIG") {
    if (auto c = platform::config_home()) base = *c;
  } else if (var == "DATA") {
    if (auto d = platform::data_home()) base = *d;
  }
  if (!base) return std::nullopt;
  return base->string() + rest;
}

namespace {

bool has_wildcard(std::string_view part) { return part.find_first_of("*?") != std::string_view::npos; }

// The literal folders at the start of a pattern, with their links resolved, so that a resolved
// path can be matched against it (a home folder that is itself a link, for instance).
std::string resolve_pattern(const std::string& pattern) {
  if (pattern.empty() || pattern.front() != '/') return pattern;
  fs::path prefix("/");
  std::string rest;
  bool literal = true;
  for (auto part : split(pattern)) {
    if (literal && !has_wildcard(part)) {
      prefix /= std::string(part);
    } else {
      literal = false;
      rest += "/" + std::string(part);
    }
  }
  std::error_code ec;
  auto real = fs::weakly_canonical(prefix, ec);
  if (ec) return pattern;
  std::string out = real.string();
  if (out == "/" && !rest.empty()) out.clear();
  return out + rest;
}

}  // namespace

FsScope::FsScope(std::vector<PathPattern> allow, std::vector<PathPattern> deny)
    : allow_(std::move(allow)), deny_(std::move(deny)) {
  for (auto& p : allow_) p.pattern = resolve_pattern(p.pattern);
  for (auto& p : deny_) p.pattern = resolve_pattern(p.pattern);
}

bool FsScope::matches(const std::string& normal) const {
  for (const auto& d : deny_)
    if (glob_path_match(d.pattern, normal, d.require_literal_leading_dot)) return false;
  for (const auto& a : allow_)
    if (glob_path_match(a.pattern, normal, a.require_literal_leading_dot)) return true;
  return false;
}

std::optional<fs::path> FsScope::resolve(const std::string& path, bool follow_last) const {
  fs::path p(path);
  if (!p.is_absolute()) return std::nullopt;
  for (const auto& part : p)
    if (part == "..") return std::nullopt;
  p = p.lexically_normal();
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  // A link inside the scope may point out of it: the check is made on where the path leads. A
  // missing tail (a file about to be written) is resolved through its existing parent.
  std::error_code ec;
  fs::path real;
  if (follow_last || p == p.root_path()) {
    real = fs::weakly_canonical(p, ec);
  } else {
    real = fs::weakly_canonical(p.parent_path(), ec) / p.filename();
  }
  if (ec) return std::nullopt;
  if (!matches(real.string())) return std::nullopt;
  return real;
}

bool FsScope::allows(const std::string& path) const { return resolve(path, true).has_value(); }

FsScope FsScope::from_scope(const ScopeValues& scope, const AppPaths& paths) {
  // Wildcards pass over hidden names only where a value says so.
  auto patterns = [&paths](const std::vector<Json>& values) {
    std::vector<PathPattern> out;
    for (const auto& v : values) {
      if (!v.is_object() || !v.contains("path") || !v["path"].is_string()) continue;
      const bool literal_dot = v.value("requireLiteralLeadingDot", true);
      if (auto expanded = expand_scope_variables(v["path"].get<std::string>(), paths))
        out.push_back({*expanded, literal_dot});
    }
    return out;
  };
  return FsScope(patterns(scope.allow), patterns(scope.deny));
}

void register_fs_plugin(App& app, FsScope scope) {
  auto shared_scope = std::make_shared<const FsScope>(std::move(scope));
  for (auto& [name, body] : fs_commands()) {
    app.add_plugin_command("fs", name, [shared_scope, body = std::move(body)](App& a, const InvocationPtr& call) {
      a.spawn([shared_scope, body, call] {
        try {
          auto out = body(call->args(), *shared_scope);
          if (out)
            call->resolve(std::move(*out));
          else
            call->reject(std::move(out.error()));
        } catch (const std::exception& e) {
          // A body must answer with an error, never take the program down.
          DZ_ERROR(kFsPluginTarget, "{} failed: {}", call->command(), e.what());
          call->reject(Json(fmt::format("{} failed: {}", call->command(), e.what())));
        }
      });
    });
  }
}

}  // namespace dz::shell::plugins
