#include "audio.hpp"

#include "log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern char** environ;

namespace zrd {
namespace {

constexpr std::string_view target = "zovuredavo_rarezovavi_dazavi::audio";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

std::string ffmpeg_program() {
  const char* env = std::getenv("VIRE_SERVER_FFMPEG_PATH");
  if (env && *env) return env;
  return "ffmpeg";
}

Result<std::vector<float>> read_wav_16k_mono(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return fail("invalid_audio", fmt::format("cannot open audio file: {}", std::strerror(errno)));
  unsigned char riff[12];
  if (std::fread(riff, 1, 12, f.get()) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0)
    return fail("unsupported", "not a RIFF WAVE file");
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  bool have_fmt = false;
  while (true) {
    unsigned char hdr[8];
    if (std::fread(hdr, 1, 8, f.get()) != 8) return fail("unsupported", "no data chunk");
    uint32_t size = le32(hdr + 4);
    if (std::memcmp(hdr, "fmt ", 4) == 0) {
      if (size < 16 || size > 1024) return fail("unsupported", "odd fmt chunk");
      std::vector<unsigned char> fmt_chunk(size + (size & 1));
      if (std::fread(fmt_chunk.data(), 1, fmt_chunk.size(), f.get()) != fmt_chunk.size())
        return fail("unsupported", "truncated fmt chunk");
      format = le16(&fmt_chunk[0]);
      channels = le16(&fmt_chunk[2]);
      rate = le32(&fmt_chunk[4]);
      bits = le16(&fmt_chunk[14]);
      if (format == 0xFFFE && size >= 26) format = le16(&fmt_chunk[24]);  // WAVE_FORMAT_EXTENSIBLE
      have_fmt = true;
    } else if (std::memcmp(hdr, "data", 4) == 0) {
      if (!have_fmt) return fail("unsupported", "data before fmt");
      bool pcm16 = format == 1 && bits == 16;
      bool f32 = format == 3 && bits == 32;
      if (channels != 1 || rate != sample_rate || !(pcm16 || f32)) return fail("unsupported", "not 16 kHz mono PCM");
      // A streaming writer may leave the size at 0 or 0xFFFFFFFF: read to the end then.
      const size_t frame = bits / 8;
      std::vector<float> out;
      if (size != 0 && size != 0xFFFFFFFFu) out.reserve(size / frame);
      std::vector<unsigned char> buf(1 << 16);
      uint64_t left = (size == 0 || size == 0xFFFFFFFFu) ? UINT64_MAX : size;
      while (left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        want -= want % frame;
        if (want == 0) break;
        size_t got = std::fread(buf.data(), 1, want, f.get());
        got -= got % frame;
        if (got == 0) break;
        for (size_t i = 0; i < got; i += frame) {
          if (pcm16) {
            out.push_back(static_cast<int16_t>(le16(&buf[i])) / 32768.0f);
          } else {
            float v;
            std::memcpy(&v, &buf[i], 4);
            out.push_back(std::isfinite(v) ? v : 0.0f);
          }
        }
        left -= std::min<uint64_t>(left, got);
      }
      return out;
    } else {
      if (std::fseek(f.get(), static_cast<long>(size + (size & 1)), SEEK_CUR) != 0)
        return fail("unsupported", "truncated chunk");
    }
  }
}

namespace {

// Runs ffmpeg on the file and collects its float output. Both pipes are drained together so ffmpeg
// never blocks on a full error pipe.
Result<std::vector<float>> decode_with_ffmpeg(const std::string& path, const std::atomic<bool>& abort) {
  const std::string program = ffmpeg_program();
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return fail("internal_error", "cannot create a pipe");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return fail("internal_error", "cannot create a pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> args = {program, "-nostdin", "-hide_banner", "-loglevel", "error", "-i",      path,
                                   "-vn",   "-map",     "0:a:0",        "-f",        "f32le", "-acodec", "pcm_f32le",
                                   "-ac",   "1",        "-ar",          "16000",     "pipe:1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
               : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return fail("internal_error", fmt::format("cannot run ffmpeg ({}): {}", program, std::strerror(rc)));
  }
  log(Level::debug, target, "decoding {} with {} (pid {})", path, program, pid);
  std::vector<float> samples;
  std::string err_text, pending;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[1 << 16];
  bool aborted = false;
  while (open_fds > 0) {
    if (abort.load()) {
      aborted = true;
      break;
    }
    int n = poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(p.fd, buf, sizeof buf);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        close(p.fd);
        p.fd = -1;
        --open_fds;
        continue;
      }
      if (p.fd == out_pipe[0]) {
        pending.append(buf, static_cast<size_t>(got));
        size_t whole = pending.size() / 4 * 4;
        size_t base = samples.size();
        samples.resize(base + whole / 4);
        std::memcpy(samples.data() + base, pending.data(), whole);
        pending.erase(0, whole);
      } else if (err_text.size() < 4096) {
        err_text.append(buf, static_cast<size_t>(got));
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) close(p.fd);
  if (aborted) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (aborted) return fail("aborted", "the transcription was aborted");
  while (!err_text.empty() && (err_text.back() == '\n' || err_text.back() == '\r')) err_text.pop_back();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && samples.empty())
    return fail("internal_error", fmt::format("cannot run ffmpeg ({})", program));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("invalid_audio",
                fmt::format("the file could not be decoded{}{}", err_text.empty() ? "" : ": ", err_text));
  for (auto& s : samples)
    if (!std::isfinite(s)) s = 0.0f;
  return samples;
}

}  // namespace

Result<std::vector<float>> load_audio(const std::string& path, const std::atomic<bool>& abort) {
  auto wav = read_wav_16k_mono(path);
  Result<std::vector<float>> samples = wav;
  if (!wav && wav.error().code == "unsupported") {
    log(Level::debug, target, "not read directly ({}); using ffmpeg", wav.error().message);
    samples = decode_with_ffmpeg(path, abort);
  }
  if (!samples) return samples;
  if (samples->empty()) return fail("invalid_audio", "the file holds no audio");
  return samples;
}

}  // namespace zrd
