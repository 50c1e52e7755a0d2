/*
 * Drives yt-dlp as a child process and checks what goes into and comes out of a run.
 * parse_web_link and checked_output_path yield the strings that audio_arguments puts on the
 * command line, and they answer an error instead of guessing at bad input. run_audio_fetch then
 * reads standard output on its own thread while a second thread collects the error output, and
 * each complete line goes through progress_of_line to the caller's callback. Partial files are
 * removed only after the child has been waited for, since a living one could write them again.
 */
#include "src/download/ytdlp.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text/utf8.hpp"
#include "src/download/app_services.hpp"

namespace dz::download::ytdlp {
namespace {

using namespace std::chrono_literals;

// How often a silent child is looked at for a cancellation.
constexpr auto kCancelPoll = 100ms;
constexpr size_t kReadSize = 8192;

// An empty view passes, so callers test the length themselves: is_valid_version by the size of
// each part, descendants_of by the first character.
bool is_ascii_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Either letter case is accepted; find_checksum lowers the digest afterwards. The cast is needed
// because isxdigit is undefined for negative char values.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Only A to Z move, by 32, so 'H' (72) becomes 'h' (104). Bytes of multi-byte characters stay as
// they are, whatever the locale.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A run of blanks counts as one separator: "ab  *cd " gives "ab" and "*cd". The fields are views
// into `s`.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    // After trailing blanks `start` already equals the end, so no empty field is added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The fallback serves when the store cannot be had, or the value is missing, empty or not a
// string. Trailing slashes go because the fixed paths appended later begin with one.
std::string setting_or(shell::App& app, const char* key, const char* fallback) {
  auto store = settings_store(app);
  if (!store) return fallback;
  auto v = (*store)->get(key);
  if (!v || !v->is_string() || v->get<std::string>().empty()) return fallback;
  std::string base = v->get<std::string>();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Every process below `root`, children first found first: yt-dlp runs ffmpeg, which would
// otherwise go on writing after yt-dlp itself was stopped.
std::vector<pid_t> descendants_of(pid_t root) {
  // The process table is read once in full, then walked in memory, so the search does not reopen
  // /proc for each level.
  std::vector<std::pair<pid_t, pid_t>> table;  // pid, parent
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      // /proc also holds names such as "self" and "meminfo"; only the numeric ones are processes.
      if (!is_ascii_digits(e->d_name) || e->d_name[0] == '\0') continue;
      std::ifstream stat(fmt::format("/proc/{}/stat", e->d_name));
      std::string line;
      // A process may exit between the listing and this read; it is then skipped.
      if (!std::getline(stat, line)) continue;
      // The command name may hold blanks and parentheses: the fields resume after the last ")".
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      // From "12 (a) b) S 7" the text after the last ")" is " S 7", which gives state S and parent
      // 7.
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
      table.emplace_back(static_cast<pid_t>(std::atoi(e->d_name)), static_cast<pid_t>(parent));
    }
    ::closedir(dir);
  }
  // A parent always lands in the list before its own children, and `root` itself is not added.
  // With root 10 and the pairs (11,10), (12,10), (13,12) the answer is 11, 12, 13.
  std::vector<pid_t> out;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (const auto& [pid, ppid] : table) {
      if (ppid == parent) {
        out.push_back(pid);
        frontier.push_back(pid);
      }
    }
  }
  return out;
}

// The lines of the collected error output joined by line feeds, without a final one.
std::string error_text(const std::string& raw) {
  std::string text = text::repair_utf8(raw);
  std::vector<std::string> lines;
  size_t start = 0;
  // The loop stops at the end of the text, so a final line feed adds no empty line, while empty
  // lines in between stay: "a\r\n\nb\n" becomes "a\n\nb".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Drains a pipe until its end or until `abandon` is set: an orphaned grandchild may keep the
// write end open long after yt-dlp itself has gone.
void drain(platform::UniqueFd fd, std::string& sink, std::mutex& mutex, const std::atomic<bool>& abandon) {
  char buf[kReadSize];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kCancelPoll.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    if (ready == 0) {
      // The flag is looked at only when the pipe is silent, so bytes already waiting in it are
      // still collected after the flag is set.
      if (abandon) return;
      continue;
    }
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the pipe. A read error ends the loop the same way, and what was collected
    // so far is kept.
    if (n <= 0) return;
    // The lock is taken after the read, so it is never held while waiting for the child.
    std::lock_guard lock(mutex);
    sink.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// The closing line feed makes each report a line of its own, which the reader in run_audio_fetch
// depends on. The values are quoted so that the JSON stays valid when yt-dlp fills in something
// that is not a number. progress_of_line recognises the line by how it begins, so the first key
// must change in both places.
const char* const kProgressTemplate =
    "{\"progress\": \"%(progress.percent)s\", \"total_bytes\": \"%(progress.total_bytes)s\", "
    "\"progress_str\": \"%(progress._percent_str)s\"}\n";

// The version becomes part of a download URL, so nothing but digits and dots may pass. Only
// lengths and digits are checked, not the calendar: "2025.99.99" is accepted.
bool is_valid_version(std::string_view version) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = version.find('.', start);
    // The piece after the last dot is kept even when empty: "2025.01." gives "2025", "01" and "",
    // and the length check refuses the third.
    parts.push_back(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3 && parts.size() != 4) return false;
  if (parts[0].size() != 4 || parts[1].size() != 2 || parts[2].size() != 2) return false;
  if (parts.size() == 4 && (parts[3].empty() || parts[3].size() > 10)) return false;
  for (auto p : parts) {
    if (!is_ascii_digits(p)) return false;
  }
  return true;
}

// The whole list is read even after a match, so that a second, different digest for the same name
// is noticed. The file name must match in full: "yt-dlp_linux" does not take the line of
// "yt-dlp_linux_aarch64".
Result<std::string> find_checksum(std::string_view sums, std::string_view name) {
  std::optional<std::string> found;
  size_t start = 0;
  // `start` passes the size once the last line is done. An empty text still enters once, yields no
  // fields and ends in the missing checksum error.
  while (start <= sums.size()) {
    size_t end = sums.find('\n', start);
    if (end == std::string_view::npos) end = sums.size();
    std::string_view line = sums.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fields = split_whitespace(line);
    if (fields.size() != 2) continue;
    std::string_view file = fields[1];
    while (!file.empty() && file.front() == '*') file.remove_prefix(1);  // the binary-mode marker
    if (file != name) continue;
    // The digest is checked after the name, so a malformed one on another file's line does not
    // fail the lookup.
    if (!is_hex64(fields[0])) return fail(fmt::format("Malformed checksum for {} in SHA2-256SUMS", name));
    std::string digest = lower_ascii(std::string(fields[0]));
    // Both digests are lower-case by now, so the same value written in another letter case is no
    // conflict.
    if (found && *found != digest) return fail(fmt::format("Conflicting checksums for {} in SHA2-256SUMS", name));
    found = std::move(digest);
  }
  if (!found) return fail(fmt::format("No checksum for {} in SHA2-256SUMS", name));
  return *found;
}

Result<std::string> parse_web_link(std::string_view url) {
  const auto refuse = [&] { return fail(fmt::format("Not a valid http or https link: {}", url)); };
  // The standard's pre-processing: surrounding controls and blanks go, tabs and line feeds inside too.
  std::string_view s = url;
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  std::string text;
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  const auto colon = text.find(':');
  if (colon == std::string::npos) return refuse();
  const std::string scheme = lower_ascii(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return refuse();
  // Special schemes read a backslash as a slash, up to the query or fragment.
  const auto tail = text.find_first_of("?#", colon);
  // Without a query or fragment `tail` is npos, and the loop runs to the end of the text.
  for (size_t i = colon; i < text.size() && i < tail; ++i) {
    if (text[i] == '\\') text[i] = '/';
  }
  text = scheme + text.substr(colon);

  CURLU* u = curl_url();
  if (!u) return refuse();
  // The handle has to be released on each of the early returns below, so a destructor does it.
  struct Cleanup {
    CURLU* u;
    ~Cleanup() { curl_url_cleanup(u); }
  } cleanup{u};
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_URLENCODE) != CURLUE_OK) return refuse();
  char* host = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) return refuse();
  // Strings from curl_url_get belong to the caller and go back through curl_free, hence the copy
  // first.
  const std::string lower_host = lower_ascii(host);
  curl_free(host);
  if (lower_host.empty()) return refuse();
  curl_url_set(u, CURLUPART_HOST, lower_host.c_str(), 0);
  char* port = nullptr;
  if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) {
    const std::string p = port;
    curl_free(port);
    if ((scheme == "http" && p == "80") || (scheme == "https" && p == "443"))
      curl_url_set(u, CURLUPART_PORT, nullptr, 0);
  }
  char* full = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &full, 0) != CURLUE_OK) return refuse();
  std::string out = full;
  curl_free(full);
  return out;
}

// Both folders are resolved through symbolic links before they are compared, so the parent and the
// staging folder must exist; the file itself need not.
Result<fs::path> checked_output_path(const std::string& out_path, const fs::path& staging) {
  const auto outside = [&] { return fail(fmt::format("Download path {} is not inside the staging folder", out_path)); };
  fs::path path(out_path);
  if (!path.is_absolute()) return outside();
  // Whole components are compared, so a name such as "a..b" is still allowed.
  for (const auto& part : path) {
    if (part == "..") return outside();
  }
  // A trailing separator does not make the last name a folder's: "/a/b/" names "b".
  std::string text = out_path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  path = fs::path(text);
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "/") return fail("Download path has no file name");
  const fs::path parent = path.parent_path();
  if (parent.empty()) return fail("Download path has no parent folder");
  std::error_code ec;
  const fs::path real_parent = fs::canonical(parent, ec);
  if (ec) return fail(fmt::format("Failed to resolve {}", parent.string()));
  const fs::path real_staging = fs::canonical(staging, ec);
  if (ec) return fail("Failed to resolve the staging folder");
  // The folders must be equal; a subfolder of the staging folder is refused too.
  if (real_parent != real_staging) return outside();
  // The resolved parent is handed back, not the one given: if /s links to /t, "/s/a.m4a" becomes
  // "/t/a.m4a".
  return real_parent / name;
}

// "--ignore-config" keeps a user's own yt-dlp settings from changing the run. "--" ends the
// options, so the link after it is never read as one and must stay last.
std::vector<std::string> audio_arguments(const std::string& ffmpeg, const std::string& output, const std::string& url) {
  return {"--progress-template",
          kProgressTemplate,
          "--no-playlist",
          "--no-update",
          "--ignore-config",
          "-x",
          "--audio-format",
          "m4a",
          "--ffmpeg-location",
          ffmpeg,
          "-o",
          output,
          "--",
          url};
}

std::optional<float> progress_of_line(std::string_view raw_line) {
  std::string line = text::repair_utf8(raw_line);
  std::erase(line, '\r');
  const std::string_view cleaned = trim(line);
  if (cleaned.size() < 10 || !cleaned.starts_with("{\"progress")) return std::nullopt;
  // With exceptions switched off, a line that only looks like a report gives a discarded value,
  // not a throw out of the read loop.
  const auto json = nlohmann::json::parse(cleaned, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  std::string text;
  if (auto it = json.find("progress_str"); it != json.end() && it->is_string()) text = it->get<std::string>();
  // Only "progress_str" is used: " 42.3%" is trimmed, loses its percent sign and is read as 42.3.
  std::string number(trim(text));
  std::erase(number, '%');
  std::string_view digits = number;
  // A float written with a plus sign is still that number.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
  // A missing or non-string "progress_str" also ends here, as no progress.
  if (digits.empty()) return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must use up the whole text, so "42.3x" is no progress.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

nlohmann::json progress_payload(float percent) {
  if (!std::isfinite(percent)) return nullptr;
  // The float's own shortest form, so 42.3 goes out as 42.3 and not as its double widening.
  return std::stod(fmt::format("{}", percent));
}

std::string release_api_base(shell::App& app) { return setting_or(app, kReleaseApiKey, kDefaultReleaseApi); }
std::string release_downloads_base(shell::App& app) {
  return setting_or(app, kReleaseDownloadsKey, kDefaultReleaseDownloads);
}

// For "/s/a.m4a" this removes "a.m4a", "a.webm" and "a.m4a.part" but leaves "ab.m4a". Any
// neighbour sharing the stem goes too. Errors are ignored, so the cleanup does not replace the
// result of the run.
void remove_partial_outputs(const fs::path& output) {
  std::error_code ec;
  fs::remove(output, ec);
  const std::string stem = output.stem().string();
  const std::string name = output.filename().string();
  // An empty stem would make the prefix a lone dot, which matches every hidden file in the folder.
  if (stem.empty()) return;
  for (const auto& entry : fs::directory_iterator(output.parent_path(), ec)) {
    const std::string other = entry.path().filename().string();
    if (other.starts_with(stem + ".") || other.starts_with(name + ".")) {
      std::error_code ignored;
      if (entry.is_regular_file(ignored)) fs::remove(entry.path(), ignored);
    }
  }
}

Result<bool> run_audio_fetch(const AudioRun& run) {
  platform::ProcessSpec spec;
  spec.program = run.program;
  spec.args = run.args;
  spec.in = platform::Stdio::Inherit;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Pipe;
  auto child = platform::spawn_process(spec);
  if (!child) return std::unexpected(child.error());
  auto& process = **child;

  std::mutex err_mutex;
  std::string err_text;
  std::atomic<bool> abandon{false};
  std::thread err_reader = platform::start_pipe_reader("ytdlp-err", process.take_stderr(), [&](platform::UniqueFd fd) {
    drain(std::move(fd), err_text, err_mutex, abandon);
  });
  // A std::thread destroyed while joinable ends the program, so this covers an exception thrown by
  // the progress callback. It is declared after the text, mutex and flag that the reader borrows,
  // and so joins before they are destroyed.
  struct JoinAtEnd {
    std::thread& t;
    std::atomic<bool>& abandon;
    ~JoinAtEnd() {
      abandon = true;
      if (t.joinable()) t.join();
    }
  } join_at_end{err_reader, abandon};

  const auto is_cancelled = [&] { return run.cancelled != nullptr && run.cancelled->load(); };
  bool cancelled = false;
  std::optional<Error> read_error;
  {
    platform::UniqueFd out = process.take_stdout();
    std::string pending;
    char buf[kReadSize];
    const auto take_line = [&](std::string_view line) {
      if (auto percent = progress_of_line(line); percent && run.on_progress) run.on_progress(*percent);
    };
    for (;;) {
      // The poll below waits 100 ms at most, so the flag is seen soon even when the child prints
      // nothing.
      if (is_cancelled()) {
        cancelled = true;
        break;
      }
      pollfd p{out.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(kCancelPoll.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        read_error = errno_error();
        break;
      }
      if (ready == 0) continue;
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_error = errno_error();
        break;
      }
      if (n == 0) {
        // The last line may lack its line feed and still counts.
        if (!pending.empty()) take_line(pending);
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      // Reads do not end at line ends, so the unfinished tail waits in `pending`: "ab\ncd"
      // followed by "e\n" gives the lines "ab" and "cde".
      for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
        take_line(std::string_view(pending).substr(start, nl - start));
        start = nl + 1;
        if (is_cancelled()) break;
      }
      pending.erase(0, start);
    }
  }

  if (cancelled || read_error) {
    // ffmpeg first, while yt-dlp still holds it as its child, then yt-dlp itself.
    for (pid_t pid : descendants_of(process.pid())) ::kill(pid, SIGTERM);
    (void)process.terminate();
  }
  // Cancelled, failed and completed runs all pass here, so the child is reaped in each case.
  auto status = process.wait();
  // yt-dlp is gone and what it wrote is in the pipe: the reader stops at its end, or once the
  // pipe falls silent when a stray grandchild still holds it open.
  abandon = true;
  if (err_reader.joinable()) err_reader.join();
  // The read error comes before the exit status, because the child was stopped on purpose and its
  // status would hide the real cause. The cancelled case below precedes the exit code check for
  // the same reason.
  if (read_error) {
    remove_partial_outputs(run.output);
    return std::unexpected(*read_error);
  }
  if (!status) return std::unexpected(status.error());
  if (cancelled) {
    remove_partial_outputs(run.output);
    return true;
  }
  if (!status->signaled && status->value == 0) return false;

  std::string text;
  {
    std::lock_guard lock(err_mutex);
    text = error_text(err_text);
  }
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  remove_partial_outputs(run.output);
  return fail(fmt::format("Failed to download audio: {}", text));
}

}  // namespace dz::download::ytdlp
