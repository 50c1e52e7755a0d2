// "plugin:updater|...": check, download, install and download_and_install. The work runs on the
// worker pool, one operation at a time; the page never names a package itself, it only acts on
// the update that the last check found.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "shell/plugins/curl_setup.hpp"
#include "shell/plugins/updater.hpp"

namespace dz::shell::plugins::update {

namespace {

constexpr const char* kUpdaterPluginTarget = "dividavido_zavozaduzo::updater";
// 1 MiB, 1048576 bytes. It is checked on the bytes received, so it holds even when the server
// announces no length.
constexpr size_t kMaxManifest = 1u << 20;
// 2 GiB, 2147483648 bytes. The 2 is made a curl_off_t before the shift because 2 << 30 does not
// fit in a 32-bit int.
constexpr curl_off_t kMaxPackage = curl_off_t{2} << 30;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);
constexpr auto kVersionCheckLimit = std::chrono::seconds(30);

using Call = InvocationPtr;
using Clock = std::chrono::steady_clock;

// State of a single https_get call. Its address goes to curl as the user pointer of both
// callbacks, so it must stay in place until the transfer ends. It is not reusable: `started` stays
// true, and https_get replaces `sink` with a wrapper that refers to its own locals.
struct Transfer {
  std::function<bool(std::string_view)> sink;  // false stops the transfer
  // Gets no value when the server announced no length, and 0 when the body was empty.
  std::function<void(std::optional<curl_off_t>)> on_start;
  bool started = false;
  const App* app = nullptr;
};

size_t on_body(char* data, size_t size, size_t nmemb, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  // Any result other than the number of bytes offered makes curl stop with a write error, so 0 is
  // how a sink's refusal ends the transfer.
  return t.sink(std::string_view(data, size * nmemb)) ? size * nmemb : 0;
}

int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(userp);
  // Non-zero aborts the transfer. Curl also calls this while no data arrives, so a shutdown does
  // not have to wait for a stalled server.
  return t.app != nullptr && t.app->shutting_down() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

// One GET over HTTPS (redirects too), TLS verified. The body goes to `sink`; `on_start` hears the
// length once the final response's body begins.
Result<> https_get(const App& app, const std::string& url, const std::optional<fs::path>& extra_ca,
                   std::chrono::milliseconds silence_limit, Transfer& t) {
  init_curl_once();
  if (!url.starts_with("https://")) return fail("refusing a non-HTTPS address: " + url);
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  if (!easy) return fail("could not start a transfer");
  CURL* e = easy.get();
  // Zeroed so that an empty string means curl gave no detail; the generic text for the result code
  // is used then.
  char error[CURL_ERROR_SIZE] = {};
  t.app = &app;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Transfers run on worker threads, where curl must not use signals for its timeouts.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Turns HTTP statuses from 400 up into errors. Without it a server's error page would reach the
  // sink as if it were a manifest or a package.
  curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
  // There is no limit on the total time, so a slow download may go on as long as it moves. It is
  // given up when it stays below 1 byte per second for the silence limit. That limit is cut to
  // whole seconds, 1500 ms giving 1, and raised to at least 1, because 0 would switch the check
  // off.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(
      e, CURLOPT_LOW_SPEED_TIME,
      std::max(1L, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(silence_limit).count())));
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, kMaxPackage);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Curl calls the progress function only when this is off, and the shutdown check depends on it.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  apply_tls_trust(e, extra_ca ? &*extra_ca : nullptr);
  // The length is known once the headers are in: the first body bytes come after.
  auto sink = std::move(t.sink);
  // Wraps the caller's sink so that on_start runs just before the first bytes are handed over. The
  // wrapper refers to the local `sink`, so it is valid only until this function returns.
  t.sink = [&t, &sink, e](std::string_view bytes) {
    if (!t.started) {
      t.started = true;
      // Curl reports -1 for an unknown length, which is passed on as no value.
      curl_off_t len = -1;
      curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
      if (t.on_start) t.on_start(len >= 0 ? std::optional<curl_off_t>(len) : std::nullopt);
    }
    return sink(bytes);
  };
  const CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    // Asked first, so that a transfer stopped by on_progress is reported as a shutdown and not as
    // a failed fetch.
    if (app.shutting_down()) return fail("the application is shutting down");
    std::string why = error[0] != '\0' ? error : curl_easy_strerror(rc);
    return fail("could not fetch " + url, Error(why));
  }
  // An empty body never reaches the write callback, so on_start is called here instead. Each
  // successful transfer thus calls it exactly once.
  if (!t.started && t.on_start) t.on_start(0);
  return {};
}

// Downloads left in the install folder: "<version>.package" and "<version>.package.part" files.
void remove_stale_packages(const fs::path& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    // A view into `name`, cut down from the end: "1.2.3.package.part" becomes "1.2.3.package",
    // then "1.2.3". A name without ".package" at that point is left alone.
    std::string_view version = name;
    if (version.ends_with(".part")) version.remove_suffix(5);
    if (!version.ends_with(".package")) continue;
    version.remove_suffix(8);
    // Only names that begin with a proper version are removed, so other files here survive.
    // is_regular_file follows links, hence the separate test that leaves links alone.
    if (!parse_version(version) || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    fs::remove(entry.path(), ec);
  }
}

// The package whose signature failed, kept in the install folder so that no later start offers it
// again; a package at another address or with another signature is a new one. Hidden, so version
// clean-ups pass it by.
constexpr const char* kRefusedFile = ".refused-package.json";

// The first three fields together identify a package; `reason` only serves the messages.
struct Refusal {
  std::string version, url, signature, reason;
};

void remember_refusal(const fs::path& root, const Manifest& m, const std::string& reason) {
  const Json j = {{"version", m.version}, {"url", m.url}, {"signature", m.signature}, {"reason", reason}};
  // One file holds one refusal, so a new one replaces the last. Failing to write it is only
  // logged, since the caller reports the refusal itself anyway.
  if (auto r = platform::replace_file(root / kRefusedFile, j.dump(), 0600); !r)
    DZ_WARN(kUpdaterPluginTarget, "could not remember the refused update {}: {}", m.version, r.error().chain());
}

std::optional<Refusal> refusal_of(const fs::path& root, const Manifest& m) {
  std::ifstream in(root / kRefusedFile);
  if (!in) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value, and the record counts as absent.
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // A missing or non-text field reads as empty instead of throwing.
  const auto text = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Refusal r{text("version"), text("url"), text("signature"), text("reason")};
  // All three must match. A package published again for the same version with a new signature is
  // therefore offered.
  if (r.version != m.version || r.url != m.url || r.signature != m.signature) return std::nullopt;
  return r;
}

std::unexpected<Error> refused_error(const std::string& version, const std::string& reason) {
  return fail("The update to version " + version + " was refused because " + reason +
              "; it is not offered again until another package is published.");
}

std::string random_suffix() {
  std::random_device rd;
  // At most nine digits, from 0 to 999999999. It only keeps a new unpack folder from meeting the
  // name of a leftover one.
  return std::to_string(rd() % 1000000000u);
}

// Whether `out` has a line "<program> <version> ...".
bool reports_version(const std::string& out, const std::string& version) {
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    const size_t sp = line.find(' ');
    if (sp != std::string::npos) {
      // Everything after the first space must be the version, or the version followed by a space.
      // For 1.2.3, "app 1.2.3 (x)" passes, while "app 1.2.30" and "my app 1.2.3" do not. The
      // program's own name is not compared.
      const std::string rest = line.substr(sp + 1);
      if (rest == version || rest.starts_with(version + " ")) return true;
    }
    start = end + 1;
  }
  return false;
}

// Runs `program --version` in a home of its own, so that a new program neither hands itself over
// to the running instance nor touches the user's files; it must answer `version`. The home is in
// the temporary folder: the instance socket's path must stay short.
Result<> check_program(const fs::path& program, const std::string& version) {
  std::error_code ec;
  // mkdtemp writes the final name over the X's, so it needs this string's own buffer.
  std::string tmpl = (fs::temp_directory_path(ec) / "dz-update-check-XXXXXX").string();
  if (ec || ::mkdtemp(tmpl.data()) == nullptr)
    return fail("could not create a folder for the version check", errno_error());
  const fs::path scratch = tmpl;
  for (const char* sub : {"home", "config", "data", "cache", "state", "runtime"}) {
    fs::create_directories(scratch / sub, ec);
    if (ec) return fail("could not create " + (scratch / sub).string(), Error(ec.message()));
  }
  // The XDG rules want the runtime folder open to its owner alone, and programs may reject it
  // otherwise.
  fs::permissions(scratch / "runtime", fs::perms::owner_all, ec);
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = {"--version"};
  spec.cwd = scratch;
  // The display and session bus variables are removed as well as the folders redirected: Wayland
  // and D-Bus clients can fall back to sockets in XDG_RUNTIME_DIR, which is now an empty folder.
  spec.set_env("HOME", (scratch / "home").string())
      .set_env("XDG_CONFIG_HOME", (scratch / "config").string())
      .set_env("XDG_DATA_HOME", (scratch / "data").string())
      .set_env("XDG_CACHE_HOME", (scratch / "cache").string())
      .set_env("XDG_STATE_HOME", (scratch / "state").string())
      .set_env("XDG_RUNTIME_DIR", (scratch / "runtime").string())
      .unset_env("DISPLAY")
      .unset_env("WAYLAND_DISPLAY")
      .unset_env("DBUS_SESSION_BUS_ADDRESS");
  spec.in = platform::Stdio::Null;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Pipe;
  auto child = platform::spawn_process(spec);
  const std::string name = program.filename().string();
  if (!child) {
    fs::remove_all(scratch, ec);
    return fail("the new " + name + " does not start", child.error());
  }
  // Makes a reader that drains a pipe to its end. Past 64 KiB it goes on reading but drops the
  // data; if it stopped, a talkative program would block on the full pipe and seem to hang. The
  // size is tested before each append of up to 4096 bytes, so the text can end slightly above the
  // limit.
  const auto collect = [](std::shared_ptr<std::string> into) {
    return [into](platform::UniqueFd fd) {
      char buf[4096];
      while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (into->size() < (1u << 16)) into->append(buf, static_cast<size_t>(n));
      }
    };
  };
  auto out = std::make_shared<std::string>();
  auto err = std::make_shared<std::string>();
  // Both pipes are read at the same time as the wait below, so that the program cannot block on
  // either one.
  std::thread out_reader = platform::start_pipe_reader("dz-upd-out", (*child)->take_stdout(), collect(out));
  std::thread err_reader = platform::start_pipe_reader("dz-upd-err", (*child)->take_stderr(), collect(err));
  auto status = (*child)->wait_for(kVersionCheckLimit);
  // An empty inner value means the program was still running at the limit. It must be killed
  // before the unlimited wait that follows.
  if (status && !*status) (void)(*child)->kill();
  auto final_status = (*child)->wait();
  // The buffers are filled by the reader threads and may be read only after both joins.
  out_reader.join();
  err_reader.join();
  fs::remove_all(scratch, ec);
  // Tested before the exit status, because a program killed for being late would otherwise be
  // reported as having died from a signal.
  if (!status || !*status) return fail("the new " + name + " did not answer --version in time");
  if (!final_status || final_status->signaled || final_status->value != 0) {
    // Only the first line of the error output is quoted; without a newline, find gives npos and
    // substr takes it all.
    std::string said = err->substr(0, err->find('\n'));
    return fail("the new " + name + " failed to start: it " + (final_status ? final_status->describe() : "vanished") +
                (said.empty() ? "" : " (" + said + ")"));
  }
  if (!reports_version(*out, version)) return fail("the new " + name + " does not report version " + version);
  return {};
}

// Carries one update through three steps: check stores the manifest, key and folders, download
// adds a verified package, and install uses that package up. Each step holds op_mutex_ from start
// to end, network included, so steps never overlap. state_mutex_ is taken after it, and only
// briefly, to copy or change the stored state.
class Updater {
 public:
  explicit Updater(UpdaterOptions options) : options_(std::move(options)) {
    if (options_.platform.empty()) options_.platform = std::string(current_platform());
  }

  // Answers null when there is nothing to offer or this program cannot be updated. Errors are kept
  // for a key, version or manifest that could not be used.
  Result<Json> check(App& app) {
    std::lock_guard op(op_mutex_);
    auto inst = installation();
    if (!inst) {
      DZ_INFO(kUpdaterPluginTarget, "no update check: {}", inst.error().chain());
      return Json();
    }
    const std::string pubkey_text = options_.pubkey ? options_.pubkey() : std::string();
    if (pubkey_text.empty()) {
      DZ_INFO(kUpdaterPluginTarget, "no update check: no update key is configured");
      return Json();
    }
    auto key = parse_public_key(pubkey_text);
    if (!key) return std::unexpected(key.error());
    auto running = parse_version(options_.current_version);
    if (!running) return std::unexpected(running.error());
    const auto endpoints = options_.endpoints ? options_.endpoints() : std::vector<std::string>{};
    if (endpoints.empty()) {
      DZ_INFO(kUpdaterPluginTarget, "no update check: no release manifest address is configured");
      return Json();
    }
    std::optional<Manifest> found;
    std::vector<std::string> failures;
    // The first usable manifest decides, even if a later address would name a newer version. Later
    // addresses are asked only after a failure.
    for (const auto& url : endpoints) {
      auto m = fetch_manifest(app, url);
      if (m) {
        found = std::move(*m);
        break;
      }
      DZ_WARN(kUpdaterPluginTarget, "release manifest from {} not usable: {}", url, m.error().chain());
      failures.push_back(m.error().chain());
    }
    if (!found) {
      std::string all = "no release manifest could be used";
      for (const auto& f : failures) all += "; " + f;
      return fail(all);
    }
    // An equal version counts as no update. By version precedence 1.2.3-beta.1 is older than
    // 1.2.3, so a running beta is offered the release.
    if (compare_versions(found->parsed, *running) <= 0) {
      DZ_INFO(kUpdaterPluginTarget, "no update: the release manifest's version {} is not newer than {}", found->version,
              options_.current_version);
      std::lock_guard lock(state_mutex_);
      pending_.reset();
      return Json();
    }
    if (auto refused = refusal_of(inst->root, *found)) {
      DZ_INFO(kUpdaterPluginTarget, "update {} is not offered: its package was refused earlier because {}",
              found->version, refused->reason);
      std::lock_guard lock(state_mutex_);
      discard_package_locked();
      pending_.reset();
      return Json();
    }
    DZ_INFO(kUpdaterPluginTarget, "update {} found (running {})", found->version, options_.current_version);
    // Built before `found` is moved from below.
    Json answer = {{"version", found->version},
                   {"currentVersion", options_.current_version},
                   {"date", found->pub_date},
                   {"body", found->notes}};
    std::lock_guard lock(state_mutex_);
    // Finding the same version at the same address again keeps the pending update and its
    // downloaded package, so a repeated check does not force a second download.
    if (!pending_ || pending_->version != found->version || pending_->url != found->url) {
      discard_package_locked();
      pending_ = std::move(*found);
    }
    // Download and install use these copies and not the settings, so both work with what the last
    // successful offer was based on.
    key_ = *key;
    root_ = inst->root;
    running_folder_ = inst->version;
    return answer;
  }

  // Fetches the pending update's package into a ".part" file and verifies it.
  Result<> download(App& app, const std::string& window, bool progress) {
    std::lock_guard op(op_mutex_);
    Manifest m;
    PublicKey key;
    fs::path root;
    {
      std::lock_guard lock(state_mutex_);
      if (!pending_) return fail("there is no update to download: check for one first");
      // Already fetched and verified: success at once, without any progress events.
      if (package_) return {};
      m = *pending_;
      key = key_;
      root = root_;
    }
    // A refused package stays pending, so this is what stops a second attempt before it fetches
    // the same file again.
    if (auto refused = refusal_of(root, m)) return refused_error(m.version, refused->reason);
    // Packages an earlier run fetched and never installed would stay for good otherwise.
    remove_stale_packages(root);
    const fs::path part = root / (m.version + ".package.part");
    auto r = fetch_package(app, m, part, window, progress);
    std::error_code ec;
    // A failed transfer is not recorded as a refusal, so the page may simply try again.
    if (!r) {
      fs::remove(part, ec);
      return r;
    }
    // Verified under the ".part" name. The ".package" name is given only to a file that has
    // passed, by a rename within one folder.
    if (auto v = verify_file_signature(key, m.signature, part); !v) {
      fs::remove(part, ec);
      const std::string reason = v.error().message();
      remember_refusal(root, m, reason);
      DZ_WARN(kUpdaterPluginTarget, "update {} refused: {}", m.version, reason);
      return refused_error(m.version, reason);
    }
    const fs::path done = root / (m.version + ".package");
    fs::rename(part, done, ec);
    if (ec) {
      fs::remove(part, ec);
      return fail("could not keep the update package", Error(ec.message()));
    }
    std::lock_guard lock(state_mutex_);
    package_ = done;
    return {};
  }

  Result<> install(App&) {
    std::lock_guard op(op_mutex_);
    Manifest m;
    PublicKey key;
    fs::path root, package;
    {
      std::lock_guard lock(state_mutex_);
      if (!pending_ || !package_) return fail("there is no downloaded update to install");
      m = *pending_;
      key = key_;
      root = root_;
      package = *package_;
    }
    auto r = install_package(m, key, root, package);
    {
      std::lock_guard lock(state_mutex_);
      // Failed or done, this download is not used again.
      discard_package_locked();
      // After a failure the update stays pending, so it can be downloaded again without another
      // check.
      if (r) pending_.reset();
    }
    remove_stale_packages(root);
    if (!r) {
      DZ_ERROR(kUpdaterPluginTarget, "update {} not installed: {}", m.version, r.error().chain());
      return r;
    }
    DZ_INFO(kUpdaterPluginTarget, "update {} installed", m.version);
    if (options_.on_installed && options_.program) {
      // Takes the program's path inside its version folder and applies it to the `current` link. A
      // program at <root>/1.2.3/bin/app gives "bin/app", so <root>/current/bin/app is started,
      // which is now the new version.
      if (auto exe = options_.program())
        options_.on_installed(root / "current" / fs::relative(*exe, exe->parent_path().parent_path()));
    }
    return {};
  }

 private:
  Result<Installation> installation() {
    if (!options_.program) return fail("the running program is not known");
    auto exe = options_.program();
    if (!exe) return std::unexpected(exe.error());
    return find_installation(*exe);
  }

  Result<Manifest> fetch_manifest(App& app, const std::string& url) {
    std::string body;
    Transfer t;
    t.sink = [&body](std::string_view bytes) {
      // Tested before appending, so the body in memory never exceeds the limit. Exactly 1048576
      // bytes still pass.
      if (body.size() + bytes.size() > kMaxManifest) return false;
      body.append(bytes);
      return true;
    };
    auto extra = options_.extra_ca_bundle ? options_.extra_ca_bundle() : std::nullopt;
    if (auto r = https_get(app, url, extra, options_.silence_limit, t); !r) return std::unexpected(r.error());
    return parse_manifest(body, options_.platform);
  }

  Result<> fetch_package(App& app, const Manifest& m, const fs::path& part, const std::string& window, bool progress) {
    std::error_code ec;
    // Clears a leftover first. If a link sits at that name, the link itself goes, and O_NOFOLLOW
    // refuses one that appears before the open.
    fs::remove(part, ec);
    platform::UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail("could not create " + part.string(), errno_error());
    // Bytes since the last Progress event, so chunkLength is an increase and not a total. With
    // pieces of 16384 bytes at 40, 80 and 120 ms after the start, one event goes out at 120 ms
    // with 49152.
    size_t unsent = 0;
    auto last = Clock::now();
    const auto emit = [&](Json payload) {
      if (progress) app.emit_to(window, kDownloadEvent, payload);
    };
    // Curl would only report a generic write error when the sink stops it. The system's reason is
    // kept here and takes precedence after the transfer.
    std::optional<std::string> write_error;
    Transfer t;
    t.on_start = [&](std::optional<curl_off_t> len) {
      emit({{"event", "Started"}, {"data", {{"contentLength", len ? Json(*len) : Json()}}}});
    };
    t.sink = [&](std::string_view bytes) {
      size_t done = 0;
      // write may take only part of the bytes, so the rest is offered again.
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          write_error = errno_error().message();
          return false;
        }
        done += static_cast<size_t>(n);
      }
      unsent += bytes.size();
      if (Clock::now() - last >= kProgressEvery) {
        emit({{"event", "Progress"}, {"data", {{"chunkLength", unsent}}}});
        unsent = 0;
        last = Clock::now();
      }
      return true;
    };
    auto extra = options_.extra_ca_bundle ? options_.extra_ca_bundle() : std::nullopt;
    auto r = https_get(app, m.url, extra, options_.silence_limit, t);
    if (write_error) return fail("could not write " + part.string(), Error(*write_error));
    if (!r) return r;
    // Forces the data to disk before the caller verifies and renames the file, and reports write
    // errors that only show up at that point.
    if (::fsync(fd.get()) != 0) return fail("could not write " + part.string(), errno_error());
    // Sends what the 100 ms spacing held back, so that the increases add up to the full size.
    if (unsent > 0) emit({{"event", "Progress"}, {"data", {{"chunkLength", unsent}}}});
    // Means only that the bytes have arrived. The signature is checked afterwards, so the page
    // must take success from the command's answer.
    emit({{"event", "Finished"}});
    return {};
  }

  Result<> install_package(const Manifest& m, const PublicKey& key, const fs::path& root, const fs::path& package) {
    // No downgrade, whatever the package's signature says.
    auto running = parse_version(options_.current_version);
    // A running version that cannot be parsed is refused as well, since nothing could then be
    // shown to be newer.
    if (!running || compare_versions(m.parsed, *running) <= 0)
      return fail("version " + m.version + " is not newer than " + options_.current_version);
    // Checked again: the file sat on disk since its download.
    if (auto r = verify_file_signature(key, m.signature, package); !r) return r;
    // Inside the install folder, so that the final step is a rename on one file system and not a
    // copy.
    const fs::path staging = root / (".unpack-" + m.version + "-" + random_suffix());
    std::error_code ec;
    auto cleanup = [&] { fs::remove_all(staging, ec); };
    if (auto r = unpack_archive(package, staging); !r) {
      cleanup();
      return r;
    }
    std::ifstream in(staging / kReleaseFile);
    auto j = nlohmann::json::parse(in, nullptr, false);
    // Ties the signed contents to the manifest's version. An older package with a valid signature,
    // say 1.0.0 announced as 2.0.0, passes the signature check but fails here.
    if (j.is_discarded() || !j.is_object() || j.value("version", "") != m.version) {
      cleanup();
      return fail("the update package is not version " + m.version);
    }
    // The new programs are run from the unpack folder, so one that does not start leaves the
    // installed versions untouched.
    for (const auto& rel : options_.version_checks) {
      if (auto r = check_program(staging / rel, m.version); !r) {
        cleanup();
        return r;
      }
    }
    const fs::path target = root / m.version;
    auto current = fs::read_symlink(root / "current", ec);
    // With no `current` link yet, `ec` is set and this test is skipped. Otherwise the version in
    // use must not reach the removal below, which would delete its folder.
    if (!ec && current.filename() == m.version) {
      cleanup();
      return fail("version " + m.version + " is already the current one");
    }
    // A folder left by an earlier attempt has to go, because a rename cannot replace a folder that
    // is not empty.
    fs::remove_all(target, ec);
    fs::rename(staging, target, ec);
    if (ec) {
      cleanup();
      return fail("could not move the new version into place", Error(ec.message()));
    }
    // The running version's folder is passed along so that the clean-up of old versions spares it.
    return activate_version(root, m.version, running_folder_);
  }

  // The caller must hold state_mutex_. A file that cannot be deleted is forgotten all the same;
  // remove_stale_packages picks it up later by its name.
  void discard_package_locked() {
    if (package_) {
      std::error_code ec;
      fs::remove(*package_, ec);
    }
    package_.reset();
  }

  UpdaterOptions options_;
  std::mutex op_mutex_;     // one operation at a time
  std::mutex state_mutex_;  // guards what follows
  std::optional<Manifest> pending_;
  // Set only once the package has passed its signature check.
  std::optional<fs::path> package_;
  PublicKey key_;
  fs::path root_;
  // The folder name of the running program's version, taken from its path and not from
  // options_.current_version.
  std::string running_folder_;
};

void answer(const Call& call, const Result<>& r) {
  if (r)
    call->resolve(Json());
  else
    call->reject(Json(r.error().chain()));
}

}  // namespace

void register_updater_plugin(App& app, UpdaterOptions options) {
  // Shared by the four commands and by each task they start, so it lives until the last of them is
  // done.
  auto updater = std::make_shared<Updater>(std::move(options));
  const auto progress_wanted = [](const Call& call) {
    const Json& a = call->args();
    return a.is_object() && a.value("progress", false);
  };
  app.add_plugin_command("updater", "check", [updater](App& a, Call call) {
    // The command returns at once and the call is answered later from a worker. `a` is held by
    // reference, so the app must outlive its tasks.
    a.spawn([updater, &a, call] {
      auto r = updater->check(a);
      if (r)
        call->resolve(*r);
      else
        call->reject(Json(r.error().chain()));
    });
  });
  app.add_plugin_command("updater", "download", [updater, progress_wanted](App& a, Call call) {
    a.spawn([updater, &a, call, progress = progress_wanted(call)] {
      answer(call, updater->download(a, call->window(), progress));
    });
  });
  app.add_plugin_command("updater", "install", [updater](App& a, Call call) {
    a.spawn([updater, &a, call] { answer(call, updater->install(a)); });
  });
  app.add_plugin_command("updater", "download_and_install", [updater, progress_wanted](App& a, Call call) {
    a.spawn([updater, &a, call, progress = progress_wanted(call)] {
      auto r = updater->download(a, call->window(), progress);
      // Each step takes op_mutex_ for itself, so it is free for a moment in between; install
      // therefore looks at the stored state afresh. A failed download skips the install and its
      // error is the answer.
      if (r) r = updater->install(a);
      answer(call, r);
    });
  });
}

}  // namespace dz::shell::plugins::update
