/*
 * Starts the server as a child process, learns its port, keeps the end of its stderr and kills it
 * when asked. spawn_server gives both output pipes to detached reader threads: one hands over the
 * first stdout line through a promise, the other fills a StderrTail guarded by its mutex. Once
 * that first line parses as the ready signal, the ServerProcess and its HTTP client are built. If
 * the server dies or never gets ready, its exit status and stderr tail go into the error text. A
 * ServerProcess owns its child: destroying it or assigning over it kills the process.
 */
#include "src/server/process.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/json/strict_json.hpp"
#include "platform/log.hpp"
#include "platform/text/utf8.hpp"

namespace dz::server {
namespace {

constexpr size_t kReadBuffer = 8192;
constexpr const char* kIllegalInstructionAdvice =
    "The server stopped on a CPU instruction this machine cannot run. It picks an AVX2, AVX or SSE4.2 build of its "
    "CPU backend at startup from what the CPU reports, so this usually means the CPU advertises an instruction set "
    "it cannot execute (a Hackintosh with spoofed CPUID does this), or is older than SSE4.2 (before about 2009). "
    "Choose a lower CPU instruction set in Settings → Advanced.";

// Reads lines through an 8 KiB buffer; the last line may lack its line feed.
class LineReader {
 public:
  // The descriptor is borrowed: the two pipe functions below close it after draining.
  explicit LineReader(int fd) : fd_(fd) {}
  // A line without its line feed; none at the end; an error when read() fails.
  Result<std::optional<std::string>> next() {
    for (;;) {
      if (auto nl = buf_.find('\n', pos_); nl != std::string::npos) {
        // The length takes the line feed along: for "ab\n" at position 0, `nl` is 2 and 3 bytes
        // are copied. append_stderr_line adds no separator of its own, so the tail's line breaks
        // come from here.
        std::string line = buf_.substr(pos_, nl + 1 - pos_);
        pos_ = nl + 1;
        return std::optional<std::string>(std::move(line));
      }
      // What is left without a line feed is given out once as the last line; after that `pos_` is
      // at the end and each further call answers none.
      if (eof_) {
        if (pos_ >= buf_.size()) return std::optional<std::string>();
        std::string line = buf_.substr(pos_);
        pos_ = buf_.size();
        return std::optional<std::string>(std::move(line));
      }
      // Drops the lines already given out before reading more, so the buffer holds just the
      // unfinished line. That line may grow without a limit.
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[kReadBuffer];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        // A signal interrupted the read before data came; this is no failure of the pipe.
        if (errno == EINTR) continue;
        return std::unexpected(errno_error());
      }
      if (n == 0) {
        // Goes round once more instead of returning, so that an unfinished last line is still
        // delivered.
        eof_ = true;
      } else {
        buf_.append(chunk, static_cast<size_t>(n));
      }
    }
  }
  // Throws away the rest of the stream so the writer never blocks on a full pipe.
  void drain() {
    char chunk[kReadBuffer];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

using ReadyPromise = std::promise<Result<std::string>>;

// Sets the promise exactly once, whatever the first read gives, since spawn_server waits on it. An
// empty string stands for a stream that ended without a line.
void pipe_server_stdout(int fd, std::shared_ptr<ReadyPromise> ready) {
  LineReader reader(fd);
  auto first = reader.next();
  if (!first) {
    ready->set_value(std::unexpected(first.error()));
  } else if (!*first) {
    ready->set_value(std::string());
  } else if (!text::is_valid_utf8(**first)) {
    ready->set_value(fail("stream did not contain valid UTF-8"));
  } else {
    ready->set_value(std::move(**first));
  }
  ready.reset();
  // The optional still holds a string after its text was moved out, so this asks whether there was
  // a first line, not whether it had content.
  if (first && *first) {
    for (;;) {
      auto line = reader.next();
      // A read error, the end or invalid UTF-8 stops the logging only; the drain below keeps
      // emptying the pipe.
      if (!line || !*line || !text::is_valid_utf8(**line)) break;
      DZ_TRACE(kProcessTarget, "{} stdout: {}", kServerName, text::trim_white_space(**line));
    }
  }
  reader.drain();
  ::close(fd);
}

void pipe_server_stderr(int fd, std::shared_ptr<StderrTail> tail) {
  LineReader reader(fd);
  for (;;) {
    auto line = reader.next();
    if (line && *line && text::is_valid_utf8(**line)) {
      DZ_DEBUG(kProcessTarget, "{} stderr: {}", kServerName, text::trim_white_space(**line));
      append_stderr_line(*tail, **line);
      continue;
    }
    // Three ways lead here: a read error, a line that is not UTF-8, and the plain end of the
    // stream. The first two are noted in `read_error`; the end leaves it unset.
    if (!line || *line) {
      std::lock_guard lock(tail->mutex);
      tail->read_error = line ? std::string("stream did not contain valid UTF-8") : line.error().chain(": ");
    }
    break;
  }
  reader.drain();
  ::close(fd);
  // Set last, after the drain: server_exit_text and wait_server_exit poll `finished` to know that
  // the tail will not grow any more.
  std::lock_guard lock(tail->mutex);
  tail->finished = true;
}

// Our environment with the server's own settings on top.
void set_server_environment(const SpawnRequest& req, platform::ProcessSpec& spec) {
  spec.set_env("VIRE_SERVER_UNLOAD_TIMEOUT", unload_timeout_text(req.unload_timeout_minutes));
  spec.set_env("GGML_NO_BACKTRACE", "1");
  // A filter already present in our environment is inherited and wins over "warn".
  if (::getenv(kLogFilterVar) == nullptr) spec.set_env(kLogFilterVar, "warn");
  if (req.ffmpeg) {
    DZ_DEBUG(kProcessTarget, "setting VIRE_SERVER_FFMPEG_PATH={}", req.ffmpeg->string());
    spec.set_env("VIRE_SERVER_FFMPEG_PATH", req.ffmpeg->string());
  }
  // With Auto the variable is not touched, so a value in our own environment would still reach the
  // server.
  if (req.cpu_variant != CpuVariant::Auto)
    spec.set_env("SERVER_CPU_VARIANT", std::string(cpu_variant_name(req.cpu_variant)));
  // Removed because the child would otherwise inherit it from us.
  spec.unset_env("GGML_BACKEND_PATH");
  spec.set_env("TEMP", req.staging_folder.string());
  spec.set_env("TMP", req.staging_folder.string());
}

}  // namespace

std::string_view cpu_variant_name(CpuVariant v) {
  switch (v) {
    case CpuVariant::Avx2:
      return "avx2";
    case CpuVariant::Baseline:
      return "baseline";
    case CpuVariant::Sse:
      return "sse";
    case CpuVariant::Auto:
      break;
  }
  return "auto";
}

// Lists only builds below the given one, highest first, so a caller walking it always ends; Sse
// has nothing below it. Auto is treated like Avx2.
std::vector<CpuVariant> cpu_fallback_order(CpuVariant v) {
  switch (v) {
    case CpuVariant::Auto:
    case CpuVariant::Avx2:
      return {CpuVariant::Baseline, CpuVariant::Sse};
    case CpuVariant::Baseline:
      return {CpuVariant::Sse};
    case CpuVariant::Sse:
      break;
  }
  return {};
}

// Takes a line such as {"status":"ready","port":49152}. The status must be a string, but its
// content is not checked here.
Result<ReadySignal> parse_ready_signal(std::string_view line) {
  auto v = json::parse_strict(line);
  if (!v) return std::unexpected(v.error());
  auto rec = json::RecordReader::open(*v, "struct ReadySignal", 2);
  if (!rec) return std::unexpected(rec.error());
  ReadySignal out;
  auto status = rec->required("status");
  if (!status) return std::unexpected(status.error());
  auto status_s = json::json_string(**status);
  if (!status_s) return std::unexpected(json::field_error("status", status_s.error()));
  auto port = rec->required("port");
  if (!port) return std::unexpected(port.error());
  // Port 0 cannot be connected to: a ready line naming it is as wrong as one out of range.
  auto port_n = json::json_integer(**port, 1, 65535, "u16 port 1..65535");
  if (!port_n) return std::unexpected(json::field_error("port", port_n.error()));
  out.status = std::move(*status_s);
  // The cast loses nothing, as the range check above limits the number to 65535.
  out.port = static_cast<uint16_t>(*port_n);
  return out;
}

void append_stderr_line(StderrTail& tail, std::string_view line) {
  std::lock_guard lock(tail.mutex);
  // After a read error the text is frozen, so the note about the failure stays true for what comes
  // before it.
  if (tail.read_error) return;
  tail.text.append(line);
  if (tail.text.size() > kStderrTailMax) {
    // Cuts from the front to keep the newest output. With a limit of 10 and 13 bytes held, the cut
    // begins at byte 3 and moves forward if that falls inside a UTF-8 character, so slightly less
    // than the limit may remain.
    const size_t cut = text::next_char_boundary(tail.text, tail.text.size() - kStderrTailMax);
    tail.text.erase(0, cut);
  }
}

// Returns a copy made under the lock, as the reader thread may still be appending. A read failure
// is added as a note, or stands alone when there is no text.
std::string server_stderr_tail(const StderrTail& tail) {
  std::lock_guard lock(tail.mutex);
  std::string text(text::trim_white_space(tail.text));
  if (!tail.read_error) return text;
  const std::string note = fmt::format("<stderr read failed: {}>", *tail.read_error);
  return text.empty() ? note : text + "\n" + note;
}

bool stderr_reader_finished(const StderrTail& tail) {
  std::lock_guard lock(tail.mutex);
  return tail.finished;
}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far must be ended before its handle is replaced. After the move `other`
    // has no child, so its destructor kills nothing.
    if (child) kill_server(*this);
    child = std::move(other.child);
    client = std::move(other.client);
    stderr_tail = std::move(other.stderr_tail);
    port = other.port;
    unload_timeout_minutes = other.unload_timeout_minutes;
    cpu_variant = other.cpu_variant;
    loaded_model = std::move(other.loaded_model);
  }
  return *this;
}

ServerProcess::~ServerProcess() {
  if (child) kill_server(*this);
}

std::string ServerProcess::base_url() const { return fmt::format("http://127.0.0.1:{}", port); }

bool ServerProcess::has_exited() {
  if (!child) return true;
  auto st = child->try_wait();
  // A failed status query answers false, so such a server is taken as still running.
  return st && st->has_value();
}

// Zero has no unit: 0 gives "0", 5 gives "5m".
std::string unload_timeout_text(uint32_t minutes) { return minutes == 0 ? "0" : fmt::format("{}m", minutes); }

void kill_server(ServerProcess& server) {
  DZ_DEBUG(kProcessTarget, "killing server process");
  if (!server.child) return;
  auto st = server.child->try_wait();
  // An exited process is left alone. If the status cannot be read, the kill is still tried, and
  // the wait after it collects the child.
  if (st && st->has_value()) return;
  (void)server.child->kill();
  (void)server.child->wait();
}

// Meant for a start that has failed: besides building text to append to the error, it ends the
// process if that has not exited within about 100 ms (10 waits of 10 ms).
std::string server_exit_text(ChildProcess& child, const StderrTail& tail) {
  std::string out;
  // A process that closed its output is not reaped at once; give it a moment so its exit is
  // described rather than killed.
  auto st = child.try_wait();
  for (int i = 0; i < 10 && st && !st->has_value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    st = child.try_wait();
  }
  if (st && st->has_value()) {
    out = fmt::format(" (server {})", (*st)->describe());
  } else {
    (void)child.kill();
    (void)child.wait();
  }
  // Up to 25 * 20 ms = 500 ms for the reader to reach the end of stderr, so the last words of the
  // server are in the text. The limit matters if something else still holds the pipe open.
  for (int i = 0; i < 25 && !stderr_reader_finished(tail); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string text = server_stderr_tail(tail);
  if (!text.empty()) out += fmt::format("\n\n{} stderr: {}", kServerName, text);
  return out;
}

// Unlike server_exit_text it never kills. None means there is no child, or no exit was seen within
// two seconds; a failed status query is simply asked again until then.
std::optional<std::string> wait_server_exit(ServerProcess& server, std::string_view context) {
  if (!server.child) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::optional<ExitStatus> status;
  for (;;) {
    auto st = server.child->try_wait();
    if (st && st->has_value()) {
      status = **st;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int i = 0; i < 25 && server.stderr_tail && !stderr_reader_finished(*server.stderr_tail); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string out = fmt::format("{} ({})", context, status->describe());
  if (status->illegal_instruction()) out += fmt::format("\n\n{}", kIllegalInstructionAdvice);
  if (server.stderr_tail) {
    const std::string text = server_stderr_tail(*server.stderr_tail);
    if (!text.empty()) out += fmt::format("\n\n{} stderr: {}", kServerName, text);
  }
  return out;
}

Result<ServerProcess> spawn_server(const SpawnRequest& req) {
  DZ_DEBUG(kProcessTarget, "spawning server at {} (cpu variant {})", req.program.string(),
           cpu_variant_name(req.cpu_variant));
  platform::ProcessSpec spec;
  spec.program = req.program;
  // Port 0 leaves the choice of a free port to the system, which is why the actual one must come
  // back in the ready line.
  spec.args = {"serve", "--port", "0"};
  if (req.program.is_absolute() && req.program.has_parent_path()) spec.cwd = req.program.parent_path();
  set_server_environment(req, spec);
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Pipe;
  // The server dies with us: SIGKILL, as it holds nothing that needs a clean end.
  spec.death_signal = SIGKILL;
  auto child = platform::spawn_process(spec);
  if (!child) return fail("failed to spawn server binary", child.error());

  // Shared between the detached reader and the ServerProcess, so it lives until both have let go
  // of it.
  auto tail = std::make_shared<StderrTail>();
  platform::start_pipe_reader("server-stderr", (*child)->take_stderr(), [tail](platform::UniqueFd fd) {
    // `release` gives up ownership, because pipe_server_stderr closes the descriptor itself.
    pipe_server_stderr(fd.release(), tail);
  }).detach();

  auto ready = std::make_shared<ReadyPromise>();
  auto first_line = ready->get_future();
  platform::start_pipe_reader("server-stdout", (*child)->take_stdout(), [ready](platform::UniqueFd fd) mutable {
    pipe_server_stdout(fd.release(), std::move(ready));
  }).detach();

  auto& proc = **child;
  const auto ready_by = std::chrono::steady_clock::now() + req.ready_timeout;
  // Waits in steps of 50 ms so that the program's end is noticed soon, not after the whole ready
  // timeout.
  while (first_line.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < ready_by) {
    if (req.aborted && req.aborted->load()) {
      (void)proc.kill();
      (void)proc.wait();
      return fail("the server start was abandoned: the program is ending");
    }
  }
  // Asks the future again, since the line may have arrived just as the deadline passed. On a real
  // timeout server_exit_text also ends the process.
  if (first_line.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(req.ready_timeout).count();
    return fail(fmt::format("timed out after {}s waiting for server to report it was ready", secs) +
                server_exit_text(proc, *tail));
  }
  auto line = first_line.get();
  if (!line) {
    return fail(fmt::format("failed to read server ready signal: {}", line.error().chain(": ")) +
                server_exit_text(proc, *tail));
  }
  const std::string_view trimmed = text::trim_white_space(*line);
  // Covers both a stdout that ended without a line and a first line of nothing but white space.
  if (trimmed.empty()) {
    return fail(fmt::format("{} exited before reporting it was ready", kServerName) + server_exit_text(proc, *tail));
  }
  auto signal = parse_ready_signal(trimmed);
  if (!signal) {
    return fail(fmt::format("failed to parse server ready signal: {}", signal.error().message()) +
                server_exit_text(proc, *tail));
  }
  DZ_DEBUG(kProcessTarget, "{} ready on port {}", kServerName, signal->port);

  ServerProcess server;
  server.child = std::move(*child);
  // From here on the local `tail` is empty, so later failures can no longer use it for
  // server_exit_text.
  server.stderr_tail = std::move(tail);
  server.port = signal->port;
  server.unload_timeout_minutes = req.unload_timeout_minutes;
  server.cpu_variant = req.cpu_variant;
  // Gets the same abort flag as the start, so the program's end also stops requests made through
  // this client.
  auto client = HttpClient::create(req.aborted);
  if (!client) {
    kill_server(server);
    return fail("failed to build server http client", client.error());
  }
  server.client = std::move(*client);
  return server;
}

}  // namespace dz::server
