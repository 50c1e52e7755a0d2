#include "http_server.hpp"

#include "audio.hpp"
#include "connections.hpp"
#include "docs.hpp"
#include "engine.hpp"
#include "log.hpp"
#include "platform/process.hpp"
#include "platform/text/utf8.hpp"
#include "text.hpp"

#include <httplib.h>
// The server below overrides the library's connection loop and reads its protected fields:
// another release needs them read again (third_party/cpp-httplib/README.md).
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4", "the server is written against cpp-httplib 0.11.4");
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <variant>

namespace zrd {
namespace {

constexpr std::string_view http_server_target = "zovuredavo_rarezovavi_dazavi::http";
using ojson = nlohmann::ordered_json;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int status_for(const std::string& code) {
  if (code == "busy") return 409;
  if (code == "internal_error") return 500;
  if (code == "out_of_memory") return 507;
  if (code == "forbidden") return 403;
  if (code == "overloaded") return 503;
  return 400;
}

void send_error(httplib::Response& res, const Error& e) {
  ojson body;
  body["error"]["code"] = dz::text::repair_utf8(e.code);
  body["error"]["message"] = dz::text::repair_utf8(e.message);
  res.status = status_for(e.code);
  res.set_content(body.dump(-1, ' ', false, ojson::error_handler_t::replace), "application/json");
}

std::string temp_dir() {
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "/tmp";
}

constexpr std::string_view upload_prefix = "zovuredavo-upload-";

// An uploaded file in the temporary folder, removed with the last reference. Its descriptor stays
// open and locked until then: a server killed mid-request (the application stops it with SIGKILL)
// leaves the file behind unlocked, and the next server's sweep removes it.
struct TempFile {
  std::string path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
};

// What a transcription reports while it runs, kept typed until it is written out.
struct StageEvent {
  std::string stage;
};
struct ProgressEvent {
  int progress = 0;
};
struct ResultEvent {
  std::string text, language;
};
using JobEvent = std::variant<StageEvent, ProgressEvent, Segment, ResultEvent, Error>;

// Writes the keys of a segment into e, after those it has.
void put_segment(ojson& e, const Segment& s) {
  e["start"] = s.start;
  e["end"] = s.end;
  e["text"] = s.text;
  if (s.speaker) e["speaker"] = *s.speaker;
  if (!s.words.empty()) {
    ojson words = ojson::array();
    for (const auto& w : s.words) words.push_back({{"start", w.start}, {"end", w.end}, {"text", w.text}});
    e["words"] = std::move(words);
  }
}

ojson segment_json(const Segment& s) {
  ojson e = ojson::object();
  put_segment(e, s);
  return e;
}

ojson event_json(const JobEvent& event) {
  return std::visit(
      [](const auto& e) -> ojson {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, StageEvent>) {
          return {{"type", "stage"}, {"stage", e.stage}};
        } else if constexpr (std::is_same_v<T, ProgressEvent>) {
          return {{"type", "progress"}, {"progress", e.progress}};
        } else if constexpr (std::is_same_v<T, Segment>) {
          ojson out{{"type", "segment"}};
          put_segment(out, e);
          return out;
        } else if constexpr (std::is_same_v<T, ResultEvent>) {
          return {{"type", "result"}, {"text", e.text}, {"language", e.language}};
        } else {
          return {{"type", "error"}, {"code", e.code}, {"message", e.message}};
        }
      },
      event);
}

// One streamed transcription: events from the worker thread to the response writer.
struct StreamJob {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<JobEvent> events;
  bool finished = false;
  std::atomic<bool> abort{false};
  uint64_t ticket = 0;
  std::thread worker;

  void push(JobEvent event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    cv.notify_all();
  }
  void finish() {
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    cv.notify_all();
  }
  // Waits up to `wait` for events; answers them as NDJSON lines and whether the job has ended.
  std::pair<std::string, bool> take_lines(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, wait, [&] { return !events.empty() || finished; });
    std::string out;
    while (!events.empty()) {
      out += event_json(events.front()).dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
      events.pop_front();
    }
    return {std::move(out), finished};
  }
};

bool parse_bool(const std::string& v) {
  auto l = lower(v);
  return l == "true" || l == "1" || l == "yes";
}

Result<int> parse_int(const std::string& name, const std::string& v) {
  try {
    size_t used = 0;
    long long n = std::stoll(v, &used);
    if (used != v.size() || n < INT32_MIN || n > INT32_MAX) throw std::invalid_argument(v);
    return static_cast<int>(n);
  } catch (const std::exception&) {
    return fail("invalid_request", fmt::format("{} must be an integer, got \"{}\"", name, v));
  }
}

Result<float> parse_float(const std::string& name, const std::string& v) {
  try {
    size_t used = 0;
    float f = std::stof(v, &used);
    if (used != v.size() || !std::isfinite(f)) throw std::invalid_argument(v);
    return f;
  } catch (const std::exception&) {
    return fail("invalid_request", fmt::format("{} must be a number, got \"{}\"", name, v));
  }
}

Result<TranscribeOptions> options_from_fields(const std::map<std::string, std::string>& f) {
  TranscribeOptions o;
  auto get = [&](const char* k) -> const std::string* {
    auto it = f.find(k);
    return it == f.end() ? nullptr : &it->second;
  };
  if (auto v = get("language")) o.language = lower(*v);
  if (auto v = get("translate")) o.translate = parse_bool(*v);
  if (auto v = get("prompt")) o.prompt = *v;
  if (auto v = get("word_timestamps")) o.word_timestamps = parse_bool(*v);
  if (auto v = get("stable_timestamps")) o.stable_timestamps = parse_bool(*v);
  if (auto v = get("sampling_strategy")) o.beam_search = *v == "beam_search";
  if (auto v = get("vad_model")) o.vad_model = *v;
  if (auto v = get("diarize_model")) o.diarize_model = *v;
  for (const auto* path : {&o.vad_model, &o.diarize_model})
    if (path->find('\0') != std::string::npos)
      return fail("invalid_request", "a model path must not contain a NUL character");
  struct IntField {
    const char* name;
    int* out;
  } ints[] = {{"n_threads", &o.n_threads}, {"max_text_ctx", &o.max_text_ctx},       {"best_of", &o.best_of},
              {"beam_size", &o.beam_size}, {"max_segment_len", &o.max_segment_len}, {"max_tokens", &o.max_tokens}};
  for (auto& i : ints) {
    if (auto v = get(i.name)) {
      auto n = parse_int(i.name, *v);
      if (!n) return std::unexpected(n.error());
      *i.out = std::max(0, *n);
    }
  }
  if (auto v = get("temperature")) {
    auto t = parse_float("temperature", *v);
    if (!t) return std::unexpected(t.error());
    o.temperature = *t;
  }
  if (auto v = get("temperature_inc")) {
    auto t = parse_float("temperature_inc", *v);
    if (!t) return std::unexpected(t.error());
    o.temperature_inc = *t;
  }
  return o;
}

// The whole value of a header (get_header_value() cuts it at a NUL); none when it is repeated.
std::optional<std::string> single_header(const httplib::Request& req, const char* name) {
  auto [first, last] = req.headers.equal_range(name);
  if (first == last) return std::string();
  if (std::next(first) != last) return std::nullopt;
  return first->second;
}

void set_cors(const std::string& origin, httplib::Response& res) {
  if (!origin.empty()) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
  }
}

}  // namespace

namespace {

// A NUL or other control character in Host or Origin: some readers end the text there (as
// cpp-httplib's get_header_value does) and would see another name than the one compared.
bool has_control(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

bool host_allowed(const std::string& host, int port) {
  if (has_control(host)) return false;
  const std::string h = lower(host);
  const std::string p = ":" + std::to_string(port);
  return h == "127.0.0.1" + p || h == "localhost" + p;
}

bool origin_allowed(const std::string& origin) {
  if (origin.empty()) return true;
  if (has_control(origin)) return false;
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return false;  // "null" and the like
  std::string rest = lower(origin.substr(scheme_end + 3));
  if (rest.find('/') != std::string::npos || rest.find('@') != std::string::npos) return false;
  std::string host = rest;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(0, close + 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else if (auto colon = rest.find(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

namespace {

struct Upload {
  std::shared_ptr<TempFile> file = std::make_shared<TempFile>();
  std::string name;  // the client's name of the file, for messages
  std::map<std::string, std::string> fields;
};

// The client's file name without folders, or a description when it sent none.
std::string shown_name(const std::string& filename) {
  const auto slash = filename.find_last_of("/\\");
  std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
  base.erase(std::remove(base.begin(), base.end(), '\0'), base.end());
  return base.empty() ? "the uploaded file" : dz::text::repair_utf8(base);
}

// Stores the "file" part in the temporary folder and keeps the other parts as text fields.
Result<Upload> receive_upload(const httplib::ContentReader& reader) {
  Upload upload;
  std::string part;
  bool have_file = false, write_failed = false;
  bool read_ok = reader(
      [&](const httplib::MultipartFormData& header) {
        part = header.name;
        if (part != "file") {
          upload.fields[part].clear();
          return true;
        }
        if (have_file) return true;  // a second file part is ignored
        // Held under its name from here on: the sweep of a server starting now may take the file
        // between its making and its lock, so the name is checked to still be ours once locked.
        std::string tmpl;
        for (int tries = 0; upload.file->fd < 0 && tries < 8; ++tries) {
          tmpl = temp_dir() + "/" + std::string(upload_prefix) + "XXXXXX";
          int fd = mkostemp(tmpl.data(), O_CLOEXEC);
          if (fd < 0) break;
          // A folder without locks (ENOLCK, EINVAL) cannot be swept either: the file is kept as it is.
          const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
          struct stat mine {
          }, named{};
          if ((!locked && errno != EWOULDBLOCK) ||
              (locked && fstat(fd, &mine) == 0 && stat(tmpl.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
               mine.st_dev == named.st_dev))
            upload.file->fd = fd;
          else
            close(fd);  // the sweep holds it, or took it: it removes the name
        }
        if (upload.file->fd < 0) {
          write_failed = true;
          return false;
        }
        upload.file->path = tmpl;
        upload.name = shown_name(header.filename);
        have_file = true;
        return true;
      },
      [&](const char* data, size_t len) {
        current_connection::upload_progress(len);
        if (part == "file") {
          while (len > 0 && upload.file->fd >= 0) {
            ssize_t n = write(upload.file->fd, data, len);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
              write_failed = true;
              return false;
            }
            data += n;
            len -= static_cast<size_t>(n);
          }
          return true;
        }
        auto& v = upload.fields[part];
        if (v.size() + len > (1 << 20)) return false;
        v.append(data, len);
        return true;
      });
  if (write_failed) return fail("internal_error", fmt::format("cannot store the upload in {}", temp_dir()));
  if (!read_ok) return fail("invalid_request", "the multipart body could not be read");
  if (!have_file) return fail("invalid_request", "the form has no \"file\" part");
  return upload;
}

// Removes uploads left by servers that were killed: our own regular files with the upload prefix
// that no running server holds locked, however new (one killed as its answer ended left its file
// a moment ago).
void sweep_stale_uploads() {
  const std::string dir = temp_dir();
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return;
  int removed = 0;
  while (dirent* e = readdir(d.get())) {
    std::string_view name = e->d_name;
    if (!name.starts_with(upload_prefix)) continue;
    int fd = openat(dirfd(d.get()), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    bool stale =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Still the file we locked: a name reused since readdir is not ours to remove.
    struct stat again {};
    if (stale && fstatat(dirfd(d.get()), e->d_name, &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_ino == st.st_ino &&
        again.st_dev == st.st_dev && unlinkat(dirfd(d.get()), e->d_name, 0) == 0)
      ++removed;
    close(fd);
  }
  if (removed > 0) DZ_INFO(http_server_target, "removed {} upload(s) left by an earlier server in {}", removed, dir);
}

constexpr size_t max_json_body = 64 * 1024;

// Reads a small body; the connection's body time limit applies while it arrives.
Result<std::string> read_small_body(const httplib::ContentReader& reader) {
  std::string body;
  bool too_big = false;
  bool ok = reader([&](const char* data, size_t len) {
    if (body.size() + len > max_json_body) {
      too_big = true;
      return false;
    }
    body.append(data, len);
    return true;
  });
  current_connection::body_read();
  if (current_connection::was_evicted()) return fail("overloaded", "too many requests are sending their bodies slowly");
  if (too_big) return fail("invalid_request", fmt::format("the body is larger than {} bytes", max_json_body));
  if (!ok) return fail("invalid_request", "the body could not be read");
  return body;
}

// A JSON object in which no object repeats a key (the parser alone would keep the last one).
Result<nlohmann::json> parse_strict_object(const std::string& text) {
  std::vector<std::set<std::string>> keys;
  std::string repeated;
  auto check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == E::key && !keys.empty() && !keys.back().insert(value.get<std::string>()).second) {
      if (repeated.empty()) repeated = value.get<std::string>();
    }
    return true;
  };
  nlohmann::json body = nlohmann::json::parse(text, check, false);
  if (body.is_discarded() || !body.is_object()) return fail("invalid_request", "the body must be a JSON object");
  if (!repeated.empty()) return fail("invalid_request", fmt::format("the key \"{}\" appears twice", repeated));
  return body;
}

Result<nlohmann::json> read_path_body(const httplib::ContentReader& reader) {
  auto text = read_small_body(reader);
  if (!text) return std::unexpected(text.error());
  auto body = parse_strict_object(*text);
  if (!body) return body;
  if (!body->contains("path") || !(*body)["path"].is_string() || (*body)["path"].get<std::string>().empty())
    return fail("invalid_request", "\"path\" must be a non-empty string");
  if ((*body)["path"].get<std::string>().find('\0') != std::string::npos)
    return fail("invalid_request", "\"path\" must not contain a NUL character");
  return body;
}

// Status codes that cpp-httplib answers by itself, before or instead of a route.
std::string code_for_status(int status) {
  if (status == 404) return "not_found";
  if (status == 405) return "method_not_allowed";
  if (status == 413) return "payload_too_large";
  if (status == 414) return "uri_too_long";
  if (status == 416) return "range_not_satisfiable";
  if (status >= 500) return "internal_error";
  return "invalid_request";
}

// A header value for the log: control characters escaped, a repeated header said so.
std::string shown_header(const std::optional<std::string>& value) {
  if (!value) return "(given more than once)";
  std::string out;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7f ? fmt::format("\\x{:02x}", u) : std::string(1, c);
  }
  return dz::text::repair_utf8(out);
}

// How often a running job looks at its client's socket.
constexpr std::chrono::milliseconds client_check{20};

// Watches the client while a job runs. A client that has sent its FIN may have left or only
// half-closed: something it skips (`probe`: a "100 Continue" before the answer, a blank line in an
// event stream) tells them apart, as a departed client's socket answers it with a reset.
class ClientWatch {
 public:
  explicit ClientWatch(int fd) : fd_(fd) {}
  // probe() writes to the client and answers false when that fails.
  template <class Probe>
  bool departed(Probe&& probe) {
    if (fd_ < 0) return false;
    pollfd p{fd_, static_cast<short>(POLLRDHUP), 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    if ((p.revents & POLLRDHUP) && !probed_) {
      probed_ = true;
      if (!probe()) return true;
    }
    return false;
  }

 private:
  int fd_;
  bool probed_ = false;
};

// The routes of the API, one handler each.
class Routes {
 public:
  Routes(Engine& engine, int port)
      : engine_(engine), port_(port), base_url_(fmt::format("http://127.0.0.1:{}", port)) {}

  void install(httplib::Server& svr) {
    svr.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return check_request(req, res); });
    svr.Get("/health", [this](const httplib::Request& req, httplib::Response& res) { health(req, res); });
    svr.Get("/skill", [this](const httplib::Request& req, httplib::Response& res) { skill(req, res); });
    svr.Get("/docs", [this](const httplib::Request& req, httplib::Response& res) { docs(req, res); });
    svr.Post("/v1/models/load", [this](const httplib::Request&, httplib::Response& res,
                                       const httplib::ContentReader& reader) { load_model(reader, res); });
    svr.Post("/v1/models/metadata", [this](const httplib::Request&, httplib::Response& res,
                                           const httplib::ContentReader& reader) { model_metadata(reader, res); });
    svr.Post("/v1/audio/transcriptions",
             [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
               transcriptions(req, res, reader);
             });
    // Every failure answers an error body, also those of the HTTP library itself.
    svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      // Only the library's own refusals come here: the rest of such a request cannot be trusted.
      current_connection::close_after_answer();
      const int status = res.status;
      send_error(res, {code_for_status(status), fmt::format("the request failed with HTTP status {}", status)});
      res.status = status;
      return httplib::Server::HandlerResponse::Handled;
    }));
    // A Range past the end: cpp-httplib answers 416 with an empty body after the error handler
    // ran, and the route's Content-Range; this handler runs after it, just before the headers go.
    svr.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.status != 416 || !res.body.empty()) return;
      const std::string range = res.get_header_value("Content-Range");
      const auto slash = range.rfind('/');
      send_error(res, {"range_not_satisfiable", "the range is outside this answer"});
      res.status = 416;
      res.headers.erase("Content-Range");
      if (slash != std::string::npos) res.set_header("Content-Range", "bytes */" + range.substr(slash + 1));
      res.headers.erase("Content-Length");
      res.set_header("Content-Length", std::to_string(res.body.size()));
    });
    svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "unknown exception";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      DZ_ERROR(http_server_target, "{} {} failed: {}", req.method, req.path, what);
      send_error(res, {"internal_error", fmt::format("the server failed: {}", what)});
    });
  }

  const std::string& base_url() const { return base_url_; }

 private:
  // DNS rebinding and cross-site requests: only our own address, and only loopback origins.
  httplib::Server::HandlerResponse check_request(const httplib::Request& req, httplib::Response& res) {
    current_connection::headers_read(req.method != "POST"                     ? Body::none
                                     : req.path == "/v1/audio/transcriptions" ? Body::upload
                                                                              : Body::small);
    const auto host = single_header(req, "Host");
    if (!host || !host_allowed(*host, port_)) {
      DZ_WARN(http_server_target, "refused {} {}: Host \"{}\"", req.method, req.path, shown_header(host));
      send_error(res, {"forbidden", "the Host header must name this server's loopback address and port"});
      return httplib::Server::HandlerResponse::Handled;
    }
    const auto origin = single_header(req, "Origin");
    if (!origin || !origin_allowed(*origin)) {
      DZ_WARN(http_server_target, "refused {} {}: Origin \"{}\"", req.method, req.path, shown_header(origin));
      send_error(res, {"forbidden", "requests from web pages of other origins are refused"});
      return httplib::Server::HandlerResponse::Handled;
    }
    set_cors(*origin, res);
    if (req.method == "OPTIONS") {
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Content-Type");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void health(const httplib::Request&, httplib::Response& res) {
    auto s = engine_.status();
    ojson body;
    body["status"] = "ok";
    body["model"] = s.model_path.empty() ? ojson(nullptr) : ojson(s.model_path);
    body["loaded"] = s.loaded;
    body["busy"] = s.busy;
    res.set_content(body.dump(-1, ' ', false, ojson::error_handler_t::replace), "application/json");
  }

  void skill(const httplib::Request&, httplib::Response& res) {
    res.set_content(skill_markdown(base_url_), "text/markdown; charset=utf-8");
  }

  void docs(const httplib::Request&, httplib::Response& res) {
    res.set_content(docs_html(base_url_), "text/html; charset=utf-8");
  }

  void load_model(const httplib::ContentReader& reader, httplib::Response& res) {
    auto body = read_path_body(reader);
    if (!body) return send_error(res, body.error());
    std::optional<int> gpu;
    bool no_gpu = false;
    if (body->contains("gpu_device") && !(*body)["gpu_device"].is_null()) {
      if (!(*body)["gpu_device"].is_number_integer())
        return send_error(res, {"invalid_request", "\"gpu_device\" must be an integer"});
      gpu = (*body)["gpu_device"].get<int>();
    }
    if (body->contains("no_gpu") && !(*body)["no_gpu"].is_null()) {
      if (!(*body)["no_gpu"].is_boolean()) return send_error(res, {"invalid_request", "\"no_gpu\" must be a boolean"});
      no_gpu = (*body)["no_gpu"].get<bool>();
    }
    auto path = (*body)["path"].get<std::string>();
    if (auto r = engine_.load(path, gpu, no_gpu); !r) {
      DZ_WARN(http_server_target, "load failed: {}", r.error().message);
      return send_error(res, r.error());
    }
    res.set_content(ojson{{"status", "loaded"}, {"path", path}}.dump(-1, ' ', false, ojson::error_handler_t::replace),
                    "application/json");
  }

  void model_metadata(const httplib::ContentReader& reader, httplib::Response& res) {
    auto body = read_path_body(reader);
    if (!body) return send_error(res, body.error());
    auto info = inspect_speech_model((*body)["path"].get<std::string>());
    if (!info) return send_error(res, info.error());
    res.set_content(zrd::model_metadata(*info).dump(), "application/json");
  }

  void transcriptions(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    if (!req.is_multipart_form_data())
      return send_error(res, {"invalid_request", "the request must be multipart/form-data"});
    auto upload = receive_upload(reader);
    current_connection::body_read();
    if (current_connection::was_evicted()) {
      current_connection::close_after_answer();
      return send_error(res, {"overloaded", "too many uploads at once; this one was the slowest"});
    }
    if (!upload) return send_error(res, upload.error());
    auto options = options_from_fields(upload->fields);
    if (!options) return send_error(res, options.error());
    if (auto v = validate_options(*options); !v) return send_error(res, v.error());
    const uint64_t ticket = engine_.try_begin();
    if (ticket == 0) return send_error(res, {"busy", "another transcription is running"});
    if (engine_.status().model_path.empty()) {
      engine_.end(ticket);
      return send_error(res, {"no_model", "no model loaded; POST /v1/models/load first"});
    }
    const auto stream = upload->fields.find("stream");
    if (stream != upload->fields.end() && parse_bool(stream->second))
      return answer_stream(res, ticket, std::move(upload->file), upload->name, std::move(*options));
    answer_whole(res, ticket, *upload->file, upload->name, *options);
  }

  // The client of a job has left: stop the job, and free its slot at once when it can.
  void client_left(uint64_t ticket, std::atomic<bool>& abort) {
    if (!abort.exchange(true)) DZ_INFO(http_server_target, "client went away; aborting");
    engine_.abandon(ticket);
  }

  // Decodes and transcribes, then frees the slot taken by try_begin().
  Result<Transcript> run(uint64_t ticket, const TempFile& upload, const std::string& name,
                         const TranscribeOptions& options, const TranscribeEvents& events,
                         const std::atomic<bool>& abort) {
    if (events.stage) events.stage("preparing");
    auto samples = load_audio(upload.path, abort, limits_);
    // The decoder names its input: the client knows its file by its own name, not by ours.
    if (!samples) {
      auto e = samples.error();
      size_t at = e.message.find(upload.path);
      while (at != std::string::npos) {
        e.message.replace(at, upload.path.size(), name);
        at = e.message.find(upload.path, at + name.size());
      }
      samples = std::unexpected(std::move(e));
    }
    Result<Transcript> result = samples ? engine_.transcribe(*samples, options, events, abort)
                                        : Result<Transcript>(std::unexpected(samples.error()));
    // Free the slot before the last event, so a client that starts its next request as soon as it
    // reads the result is not told "busy".
    engine_.end(ticket);
    if (!result && result.error().code != "aborted")
      DZ_WARN(http_server_target, "transcription failed: {}", result.error().message);
    return result;
  }

  void answer_whole(httplib::Response& res, uint64_t ticket, const TempFile& upload, const std::string& name,
                    const TranscribeOptions& options) {
    std::atomic<bool> abort{false};
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<Transcript>> result;
    std::thread worker([&] {
      dz::platform::name_this_thread("transcribe");
      auto r = run(ticket, upload, name, options, {}, abort);
      std::lock_guard lock(mutex);
      result = std::move(r);
      cv.notify_all();
    });
    const int fd = current_connection::socket();
    ClientWatch client(fd);
    auto interim = [fd] {
      static constexpr std::string_view probe = "HTTP/1.1 100 Continue\r\n\r\n";
      return send(fd, probe.data(), probe.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0;
    };
    {
      std::unique_lock lock(mutex);
      while (!cv.wait_for(lock, client_check, [&] { return result.has_value(); })) {
        if (!abort.load() && client.departed(interim)) {
          lock.unlock();
          client_left(ticket, abort);
          lock.lock();
        }
      }
    }
    worker.join();
    if (!*result) return send_error(res, result->error());
    ojson segments = ojson::array();
    for (const auto& s : (*result)->segments) segments.push_back(segment_json(s));
    ojson body;
    body["text"] = (*result)->text;
    body["language"] = (*result)->language;
    body["segments"] = std::move(segments);
    res.set_content(body.dump(-1, ' ', false, ojson::error_handler_t::replace), "application/json");
  }

  void answer_stream(httplib::Response& res, uint64_t ticket, std::shared_ptr<TempFile> upload, std::string name,
                     TranscribeOptions options) {
    auto job = std::make_shared<StreamJob>();
    job->ticket = ticket;
    job->worker = std::thread([this, job, upload, name = std::move(name), options = std::move(options)] {
      dz::platform::name_this_thread("transcribe");
      TranscribeEvents events;
      events.stage = [&](const std::string& s) { job->push(StageEvent{s}); };
      events.progress = [&](int p) { job->push(ProgressEvent{p}); };
      events.segment = [&](const Segment& s) { job->push(s); };
      auto result = run(job->ticket, *upload, name, options, events, job->abort);
      if (result)
        job->push(ResultEvent{result->text, result->language});
      else
        job->push(result.error());
      job->finish();
    });
    // The client's socket is watched between events: the job stops as soon as the client has
    // gone, not at the next write that fails.
    auto client = std::make_shared<ClientWatch>(current_connection::socket());
    auto last_write = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    res.set_chunked_content_provider(
        "application/x-ndjson",
        [this, job, client, last_write](size_t, httplib::DataSink& sink) {
          auto [out, done] = job->take_lines(client_check);
          auto write = [&](std::string_view text) {
            *last_write = std::chrono::steady_clock::now();
            return sink.write(text.data(), text.size());
          };
          if (!done && client->departed([&] { return write("\n"); })) {
            client_left(job->ticket, job->abort);
            return false;
          }
          // A blank line (skipped by readers) now and then while nothing happens.
          if (out.empty() && !done && std::chrono::steady_clock::now() - *last_write >= std::chrono::milliseconds(100))
            out = "\n";
          if (!out.empty() && !write(out)) {
            client_left(job->ticket, job->abort);
            return false;
          }
          if (done) sink.done();
          return true;
        },
        [this, job](bool success) {
          if (!success) client_left(job->ticket, job->abort);
          if (job->worker.joinable()) job->worker.join();
        });
  }

  Engine& engine_;
  int port_;
  std::string base_url_;
  DecodeLimits limits_ = decode_limits_from_env();
};

// Reads VIRE_SERVER_UNLOAD_TIMEOUT; zero keeps a model loaded.
std::chrono::milliseconds unload_timeout_from_env() {
  const char* env = std::getenv("VIRE_SERVER_UNLOAD_TIMEOUT");
  if (!env) return std::chrono::milliseconds(0);
  auto parsed = parse_unload_timeout(env);
  if (parsed) return *parsed;
  DZ_WARN(http_server_target, "ignoring VIRE_SERVER_UNLOAD_TIMEOUT={}: not a duration", env);
  return std::chrono::milliseconds(0);
}

// The library's task queue on our growing pool.
class PoolQueue final : public httplib::TaskQueue {
 public:
  explicit PoolQueue(size_t max_threads) : pool_(max_threads) {}
  void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
  void shutdown() override { pool_.shutdown(); }

 private:
  GrowingPool pool_;
};

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

std::chrono::microseconds duration_of(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

// The library's stream over a served connection, whose reads end at the connection's deadline.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(ServedConnection& c, std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout)
      : c_(c), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override { return c_.wait(POLLIN, read_timeout_); }
  bool is_writable() const override { return c_.wait(POLLOUT, write_timeout_); }
  ssize_t read(char* ptr, size_t size) override { return c_.read(ptr, size, read_timeout_); }
  ssize_t write(const char* ptr, size_t size) override { return c_.write(ptr, size, write_timeout_); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(c_.fd(), true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(c_.fd(), false, ip, port); }
  socket_t socket() const override { return c_.fd(); }

 private:
  ServedConnection& c_;
  std::chrono::microseconds read_timeout_, write_timeout_;
};

class ApiServer final : public httplib::Server {
 public:
  explicit ApiServer(ConnectionLimits limits = {}) : policy_(limits) {
    new_task_queue = [workers = limits.workers] { return new PoolQueue(workers); };
    set_logger([](const httplib::Request&, const httplib::Response&) { current_connection::answer_written(); });
  }

  // Call after binding. cpp-httplib listens with a backlog of 5: a burst of connections (one
  // process can open hundreds) overflows it, and every connection refused then, /health among
  // them, waits a second for its SYN to be sent again.
  void widen_backlog() {
    if (svr_sock_ != INVALID_SOCKET && ::listen(svr_sock_, 1024) != 0)
      DZ_WARN(http_server_target, "cannot widen the listen backlog: {}", std::strerror(errno));
  }

 private:
  // Replaces cpp-httplib's connection loop with the same keep-alive loop over a stream whose
  // reads end at the connection's deadline.
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    {
      ServedConnection c(sock, policy_);
      DeadlineStream stream(c, duration_of(read_timeout_sec_, read_timeout_usec_),
                            duration_of(write_timeout_sec_, write_timeout_usec_));
      size_t left = keep_alive_max_count_;
      // The first request is due within the header time; an idle keep-alive connection waits at
      // most keep_alive_timeout_sec_ for its next one.
      const auto headers = std::chrono::microseconds(policy_.limits().headers);
      while (svr_sock_ != INVALID_SOCKET && left > 0 &&
             c.wait(POLLIN, left == keep_alive_max_count_ ? headers : std::chrono::seconds(keep_alive_timeout_sec_))) {
        bool closed = false;
        ok = process_request(stream, left == 1, closed, nullptr);
        if (!ok || closed || c.closing()) break;
        --left;
      }
    }
    ::shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
  }

  ConnectionPolicy policy_;
};

// Binds to 127.0.0.1; answers the port, or -1.
int bind_loopback(httplib::Server& svr, int port) {
  if (port == 0) {
    int bound = svr.bind_to_any_port("127.0.0.1");
    return bound > 0 ? bound : -1;
  }
  return svr.bind_to_port("127.0.0.1", port) ? port : -1;
}

}  // namespace

int run_serve(int port) {
  install_engine_logging();
  Engine engine(unload_timeout_from_env());
  ApiServer svr;
  const int bound = bind_loopback(svr, port);
  if (bound <= 0) {
    DZ_ERROR(http_server_target, "cannot listen on 127.0.0.1:{}", port);
    return 1;
  }
  svr.widen_backlog();
  Routes routes(engine, bound);
  routes.install(svr);

  // The ready line is the first line on standard output, written once connections are accepted
  // (the socket listens from bind on; they queue until the accept loop runs).
  std::string ready = ojson{{"status", "ready"}, {"port", bound}}.dump() + "\n";
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  std::fflush(stdout);
  DZ_INFO(http_server_target, "listening on {}", routes.base_url());
  sweep_stale_uploads();
  bool ok = svr.listen_after_bind();
  return ok ? 0 : 1;
}

}  // namespace zrd
