// Loopback media server for the page's player (see media_server.hpp).
#include "shell/media/media_server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <random>

#include "platform/log.hpp"
#include "shell/app.hpp"
#include "shell/media/save_copy.hpp"

namespace dz::shell::media {
namespace {

constexpr const char* kLog = "dividavido_zavozaduzo::media";
constexpr size_t kWorkers = 32;

std::string random_hex(size_t bytes) {
  std::random_device rd;  // /dev/urandom with libstdc++ on Linux
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rd()) & 0xffu;
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

bool same_token(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

std::string content_type_for(const std::string& path) {
  static const std::array<std::pair<const char*, const char*>, 18> types{{
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"aac", "audio/aac"},
      {"flac", "audio/flac"},
      {"oga", "audio/ogg"},
      {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"m4a", "audio/mp4"},
      {"m4b", "audio/mp4"},
      {"wma", "audio/x-ms-wma"},
      {"mp4", "video/mp4"},
      {"mkv", "video/x-matroska"},
      {"avi", "video/x-msvideo"},
      {"mov", "video/quicktime"},
      {"wmv", "video/x-ms-wmv"},
      {"webm", "video/webm"},
      {"mxf", "application/mxf"},
      {"opic", "application/octet-stream"},
  }};
  auto ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

std::string percent_encode(const std::string& text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xf]);
    }
  }
  return out;
}

// The system would stop at a NUL and reach another file than the one named.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// httplib takes a range's end as given and asks the provider for bytes past the file's end, and
// asks again for ever when none come. It applies the request's ranges after the handler, so they
// are clamped in the request itself, the one place it reads them from.
void clamp_ranges(httplib::Ranges& ranges, size_t size) {
  const auto last_byte = static_cast<ssize_t>(size) - 1;
  for (auto& [first, last] : ranges) {
    if (first >= 0 && last > last_byte) last = last_byte;
  }
}

struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

MediaServer::MediaServer() : server_(std::make_unique<httplib::Server>()), token_(random_hex(24)) {}

MediaServer::~MediaServer() { stop(); }

Result<std::shared_ptr<MediaServer>> MediaServer::start() {
  std::shared_ptr<MediaServer> self(new MediaServer());
  MediaServer* raw = self.get();
  auto serve = [raw](const httplib::Request& req, httplib::Response& res) {
    auto path = raw->lookup(req.matches[1], req.matches[2]);
    if (path.empty()) {
      res.status = 404;
      return;
    }
    auto file = std::make_shared<FileHandle>();
    // The path was resolved at registration: a link put in its place since is not followed, and
    // O_NONBLOCK keeps a FIFO there from holding the open.
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      res.status = 404;
      return;
    }
    auto size = static_cast<size_t>(st.st_size);
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Cache-Control", "no-store");
    // httplib stalls on a range that starts past the end; answer those ourselves.
    for (const auto& [first, last] : req.ranges) {
      bool past_end = first >= 0 && static_cast<size_t>(first) >= size;
      bool empty_suffix = first < 0 && last == 0;
      if (size == 0 || past_end || empty_suffix || (first >= 0 && last >= 0 && last < first)) {
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
      }
    }
    if (size == 0) {
      // A provider of zero bytes would be taken for one without a length and called for ever.
      res.set_content("", content_type_for(path));
      return;
    }
    clamp_ranges(const_cast<httplib::Request&>(req).ranges, size);
    res.set_content_provider(size, content_type_for(path),
                             [file, size](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::array<char, 64 * 1024> buf{};
                               auto end = std::min(size, offset + length);
                               // Nothing left to give (the file shrank): end the answer, since
                               // httplib calls a provider again until the length is reached.
                               if (offset >= end) return false;
                               while (offset < end) {
                                 auto want = std::min(buf.size(), end - offset);
                                 auto got = ::pread(file->fd, buf.data(), want, static_cast<off_t>(offset));
                                 if (got <= 0) return false;
                                 if (!sink.write(buf.data(), static_cast<size_t>(got))) return false;
                                 offset += static_cast<size_t>(got);
                               }
                               return true;
                             });
  };
  raw->server_->Get(R"(/([0-9a-f]+)/([0-9]+)(?:/[^/]*)?)", serve);
  // Every open connection holds a worker: one idle between requests for the keep-alive time, one
  // blocked writing to a download the media stack holds back. With httplib's pool of about one
  // worker per core, a few of those made a new request wait and playback stand at 0:00.
  raw->server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  raw->server_->set_keep_alive_timeout(1);
  raw->server_->set_error_handler(
      [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  int port = raw->server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("failed to bind the media server to 127.0.0.1");
  raw->port_ = static_cast<uint16_t>(port);
  auto loop_ended = std::make_shared<std::atomic<bool>>(false);
  raw->thread_ = std::thread([raw, loop_ended] {
    pthread_setname_np(pthread_self(), "media-server");
    raw->server_->listen_after_bind();
    loop_ended->store(true);
  });
  // httplib's stop() does nothing before the loop runs, and the thread would then never end:
  // return only once it listens (or has given up).
  while (!raw->server_->is_running() && !loop_ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (loop_ended->load()) {
    raw->stop();
    return fail("the media server stopped listening at once");
  }
  DZ_DEBUG(kLog, "media server listening on 127.0.0.1:{}", raw->port_);
  return self;
}

void MediaServer::stop() {
  if (stopped_.exchange(true)) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string MediaServer::base_url() const { return fmt::format("http://127.0.0.1:{}/{}", port_, token_); }

std::string MediaServer::lookup(const std::string& token, const std::string& id) const {
  if (!same_token(token, token_)) return {};
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? std::string() : it->second;
}

Result<std::string> MediaServer::register_path(const fs::path& path) {
  if (has_nul(path.string())) return fail("media path holds a NUL character");
  if (!path.is_absolute()) return fail(fmt::format("media path {} is not absolute", path.string()));
  std::error_code ec;
  // Links are resolved now; what is served later is opened without following any.
  auto real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec)) return fail(fmt::format("media path {} is not a file", path.string()));
  auto key = path.lexically_normal().string();
  std::lock_guard lock(mutex_);
  auto it = by_path_.find(key);
  std::string id;
  if (it != by_path_.end()) {
    id = it->second;
  } else {
    id = std::to_string(next_id_++);
    by_path_.emplace(key, id);
    by_id_.emplace(id, real.string());
  }
  // The file name at the end only helps the media stack guess the container.
  return fmt::format("{}/{}/{}", base_url(), id, percent_encode(path.filename().string()));
}

namespace {
struct MediaServerSlot {
  std::mutex mutex;
  std::shared_ptr<MediaServer> server;
};
}  // namespace

Result<std::shared_ptr<MediaServer>> media_server(App& app) {
  auto slot = app.manage(std::make_shared<MediaServerSlot>());
  std::lock_guard lock(slot->mutex);
  if (!slot->server) {
    auto started = MediaServer::start();
    if (!started) return std::unexpected(started.error());
    slot->server = *started;
  }
  return slot->server;
}

void install_media_plugin(App& app) {
  app.on_run_event([](App& a, RunEvent ev) {
    if (ev != RunEvent::Exit) return;
    if (auto slot = a.state<MediaServerSlot>()) {
      std::lock_guard lock(slot->mutex);
      if (slot->server) slot->server->stop();
    }
  });
  app.add_plugin_command("media", "register", [](App& a, const InvocationPtr& call) {
    const auto& args = call->args();
    auto it = args.is_object() ? args.find("path") : args.end();
    if (it == args.end() || !it->is_string()) {
      call->reject(Json("invalid args `path` for command `register`: expected a string"));
      return;
    }
    auto server = media_server(a);
    if (!server) {
      call->reject(Json(server.error().message()));
      return;
    }
    auto url = (*server)->register_path(it->get<std::string>());
    if (!url) {
      call->reject(Json(url.error().message()));
      return;
    }
    call->resolve(Json(*url));
  });
  app.add_plugin_command("media", "save_copy", [](App& a, const InvocationPtr& call) {
    const auto& args = call->args();
    if (!args.is_object() || !args.contains("from") || !args["from"].is_string() || !args.contains("to") ||
        !args["to"].is_string()) {
      call->reject(Json("invalid args for command `save_copy`: expected `from` and `to` strings"));
      return;
    }
    if (has_nul(args["from"].get_ref<const std::string&>()) || has_nul(args["to"].get_ref<const std::string&>())) {
      call->reject(Json("invalid args for command `save_copy`: a path holds a NUL character"));
      return;
    }
    // Copies can be long: keep them off the main thread.
    a.spawn([call, from = args["from"].get<std::string>(), to = args["to"].get<std::string>()] {
      auto done = save_media_copy(from, to);
      if (done)
        call->resolve(Json(nullptr));
      else
        call->reject(Json(done.error().message()));
    });
  });
}

}  // namespace dz::shell::media
