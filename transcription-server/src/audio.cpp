/*
 * Turns an audio file into 16 kHz mono float samples, held in memory and capped by the decode
 * limits. A direct WAV reader is tried first; when it answers with the error code "unsupported",
 * ffmpeg runs as a child process and its raw float output is read from a pipe. Any other error
 * from the reader is final, so the choice of code there decides whether ffmpeg gets a try. Both
 * routes collect samples in a SampleBuffer, which refuses what goes over its maximum, and hand
 * them over as one vector at the end.
 */
#include "audio.hpp"

#include "log.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace zrd {
namespace {

constexpr std::string_view audio_target = "zovuredavo_rarezovavi_dazavi::audio";

struct AudioFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, so a top byte of 0x80 or more does not land in the sign
// bit of an int. Bytes 80 3E 00 00 give 0x3E80, which is 16000.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Shows the limit in the largest unit that divides it evenly: 7200 s reads "2 h", 5400 s reads "90
// min" and 90 s reads "90 s".
Error too_long(const DecodeLimits& limits) {
  auto s = limits.max_duration.count();
  std::string shown = s % 3600 == 0 ? fmt::format("{} h", s / 3600)
                      : s % 60 == 0 ? fmt::format("{} min", s / 60)
                                    : fmt::format("{} s", s);
  return {"invalid_audio", fmt::format("the audio is longer than {}, the longest this server transcribes", shown)};
}

// The count is widened to size_t before the multiplication. One hour at 16 kHz is 57,600,000
// samples.
size_t max_samples(const DecodeLimits& limits) {
  return static_cast<size_t>(limits.max_duration.count()) * sample_rate;
}

// Rounds down and drops what the shown unit cannot hold: 3700 s gives "1 h 1 min", 3659 s gives "1
// h" and 119 s gives "1 min".
std::string shown_length(uint64_t seconds) {
  if (seconds >= 3600)
    return seconds % 3600 / 60 ? fmt::format("{} h {} min", seconds / 3600, seconds % 3600 / 60)
                               : fmt::format("{} h", seconds / 3600);
  if (seconds >= 60) return fmt::format("{} min", seconds / 60);
  return fmt::format("{} s", seconds);
}

// Rounds to the nearest thousand bytes: 1499 gives "1 kB" and 1500 gives "2 kB".
std::string shown_size(uint64_t bytes) {
  return bytes < 1000 ? fmt::format("{} bytes", bytes) : fmt::format("{} kB", (bytes + 500) / 1000);
}

}  // namespace

// One comma-separated string for ffmpeg's -format_whitelist, built from adjacent literals. Each
// piece but the last must end in a comma, or two names run together and neither is allowed.
// Playlist formats are absent, which is what the message about playlists in decode_with_ffmpeg
// relies on.
const char* const allowed_demuxers =
    "wav,w64,"       // PCM recordings
    "mp3,"           // MP3 and MP2
    "aac,"           // ADTS AAC
    "mov,"           // MP4, M4A, M4B, MOV, 3GP: phone memos (external references are off by default)
    "ogg,"           // Vorbis, Opus, Speex, FLAC in Ogg
    "flac,"          //
    "matroska,"      // MKV, MKA, WebM: browser and screen recordings
    "avi,"           //
    "asf,"           // WMA, WMV
    "aiff,caf,"      // Apple recorders
    "amr,"           // voice memos of older phones
    "au,"            //
    "ac3,eac3,dts,"  // film soundtracks
    "wv,ape,tta,"    // lossless archives
    "flv,"           // saved streams
    "mpegts,mpeg";   // camcorders, TV recordings, DVD

// All or nothing: a batch that would pass the maximum is refused before anything is stored. size_
// never exceeds max_, so the subtraction cannot wrap.
bool SampleBuffer::append(const float* samples, size_t n) {
  if (n > max_ - size_) return false;
  while (n > 0) {
    // A new block is started only when the last one is full, and its whole capacity is reserved at
    // once. Growing the buffer therefore never moves samples already stored, as one large vector
    // would.
    if (blocks_.empty() || blocks_.back().size() == block) {
      blocks_.emplace_back();
      blocks_.back().reserve(block);
    }
    auto& b = blocks_.back();
    size_t take = std::min(n, block - b.size());
    b.insert(b.end(), samples, samples + take);
    samples += take;
    n -= take;
    size_ += take;
  }
  return true;
}

// Joins the blocks into one vector and leaves the buffer empty.
std::vector<float> SampleBuffer::take() {
  std::vector<float> out;
  out.reserve(size_);  // untouched pages cost nothing until written
  for (auto& b : blocks_) {
    out.insert(out.end(), b.begin(), b.end());
    // Swapping with an empty vector frees the block's memory right after its copy, where clear()
    // would keep it. This way the blocks and the joined result are not both held in full at the
    // end.
    std::vector<float>().swap(b);
  }
  blocks_.clear();
  size_ = 0;
  return out;
}

// A value that does not parse or is too small is logged and the default from DecodeLimits stays in
// force.
DecodeLimits decode_limits_from_env() {
  DecodeLimits limits;
  if (const char* env = std::getenv("VIRE_SERVER_MAX_AUDIO")) {
    auto d = parse_duration(env);
    // The parsed value counts milliseconds and the cast to seconds cuts off the fraction, so 1500
    // becomes 1 s. Asking for at least 1000 keeps the limit from becoming zero.
    if (d && d->count() >= 1000)
      limits.max_duration = std::chrono::duration_cast<std::chrono::seconds>(*d);
    else
      DZ_WARN(audio_target, "ignoring VIRE_SERVER_MAX_AUDIO={}: not a duration of a second or more", env);
  }
  if (const char* env = std::getenv("VIRE_SERVER_DECODE_STALL_TIMEOUT")) {
    auto d = parse_duration(env);
    if (d && d->count() > 0)
      limits.stall_timeout = *d;
    else
      DZ_WARN(audio_target, "ignoring VIRE_SERVER_DECODE_STALL_TIMEOUT={}: not a duration", env);
  }
  return limits;
}

std::string ffmpeg_program() {
  const char* env = std::getenv("VIRE_SERVER_FFMPEG_PATH");
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return "ffmpeg";
}

// Reads only 16 kHz mono WAV with 16-bit integer or 32-bit float samples. "unsupported" means that
// ffmpeg should try the file; "invalid_audio", for a file that cannot be opened or is too long,
// ends the matter in load_audio.
Result<std::vector<float>> read_wav_16k_mono(const std::string& path, const DecodeLimits& limits) {
  std::unique_ptr<std::FILE, AudioFileCloser> f(std::fopen(path.c_str(), "rb"));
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
      // 16 bytes are the least that hold the fields read below; the upper bound keeps a damaged
      // size from causing a large allocation.
      if (size < 16 || size > 1024) return fail("unsupported", "odd fmt chunk");
      // RIFF chunks are padded to an even length, so an odd size has one more byte to consume
      // before the next header.
      std::vector<unsigned char> fmt_chunk(size + (size & 1));
      if (std::fread(fmt_chunk.data(), 1, fmt_chunk.size(), f.get()) != fmt_chunk.size())
        return fail("unsupported", "truncated fmt chunk");
      format = le16(&fmt_chunk[0]);
      channels = le16(&fmt_chunk[2]);
      rate = le32(&fmt_chunk[4]);
      bits = le16(&fmt_chunk[14]);
      // The extensible form keeps the real format code in the first two bytes of its subformat
      // field, at offset 24, hence the check for 26 bytes.
      if (format == 0xFFFE && size >= 26) format = le16(&fmt_chunk[24]);  // WAVE_FORMAT_EXTENSIBLE
      have_fmt = true;
    } else if (std::memcmp(hdr, "data", 4) == 0) {
      if (!have_fmt) return fail("unsupported", "data before fmt");
      bool pcm16 = format == 1 && bits == 16;
      bool f32 = format == 3 && bits == 32;
      if (channels != 1 || rate != sample_rate || !(pcm16 || f32)) return fail("unsupported", "not 16 kHz mono PCM");
      // A streaming writer may leave the size at 0 or 0xFFFFFFFF: read to the end then.
      const size_t frame = bits / 8;
      const bool sized = size != 0 && size != 0xFFFFFFFFu;
      // A size stated in the header is checked before any sample is read. With an unknown size,
      // the limit is enforced by append() below.
      if (sized && size / frame > max_samples(limits)) return std::unexpected(too_long(limits));
      SampleBuffer out(max_samples(limits));
      std::vector<unsigned char> buf(1 << 16);
      // Sized for the smallest frame, two bytes: 65,536 bytes hold at most 32,768 samples.
      std::vector<float> converted(buf.size() / 2);
      uint64_t left = sized ? size : UINT64_MAX;
      while (left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        // Only whole frames are requested, so a leftover odd byte at the end of the data gives
        // zero here and ends the loop.
        want -= want % frame;
        if (want == 0) break;
        size_t got = std::fread(buf.data(), 1, want, f.get());
        got -= got % frame;
        // A file shorter than its header claims is not an error: the samples read so far are
        // returned.
        if (got == 0) break;
        size_t n = 0;
        for (size_t i = 0; i < got; i += frame, ++n) {
          if (pcm16) {
            // Maps the 16-bit range to -1.0 up to just below 1.0: -32768 gives exactly -1.0 and
            // 16384 gives 0.5.
            converted[n] = static_cast<int16_t>(le16(&buf[i])) / 32768.0f;
          } else {
            float v;
            std::memcpy(&v, &buf[i], 4);
            // NaN and infinities become silence, as they do on the ffmpeg path.
            converted[n] = std::isfinite(v) ? v : 0.0f;
          }
        }
        if (!out.append(converted.data(), n)) return std::unexpected(too_long(limits));
        left -= std::min<uint64_t>(left, got);
      }
      return out.take();
    } else {
      // Skips a chunk of no interest together with its padding byte. A seek past the end can
      // succeed; the next header read then fails and reports that there is no data chunk.
      if (std::fseek(f.get(), static_cast<long>(size + (size & 1)), SEEK_CUR) != 0)
        return fail("unsupported", "truncated chunk");
    }
  }
}

namespace {

// The demuxer ffmpeg refused as not allowed, from its error text, or empty.
std::string refused_demuxer(const std::string& err_text) {
  // For a line such as "[hls @ 0x5581] Format not on whitelist" the text between the brackets is
  // taken and cut at " @ ", leaving "hls". Without " @ " the whole bracketed text is kept.
  const size_t at = err_text.find("] Format not on whitelist");
  if (at == std::string::npos) return {};
  const size_t open = err_text.rfind('[', at);
  if (open == std::string::npos) return {};
  std::string name = err_text.substr(open + 1, at - open - 1);
  name = name.substr(0, name.find(" @ "));
  return name;
}

// Runs ffmpeg on the file and collects its float output. Both pipes are drained together so ffmpeg
// never blocks on a full error pipe.
Result<std::vector<float>> decode_with_ffmpeg(const std::string& path, const std::atomic<bool>& abort,
                                              const DecodeLimits& limits) {
  const std::string program = ffmpeg_program();
  // Decoded audio grows with the file: at most the cap, and no more than the file's size holds.
  struct stat st {};
  const bool sized = stat(path.c_str(), &st) == 0 && limits.min_bytes_per_second > 0;
  const uint64_t file_bytes = sized ? static_cast<uint64_t>(st.st_size) : 0;
  // The divisor is kept at 1 or more because this line runs even when min_bytes_per_second is
  // zero.
  const uint64_t size_seconds = file_bytes / std::max<uint64_t>(1, limits.min_bytes_per_second);
  // The smaller of the two bounds wins, and size_bound remembers which one, since it picks the
  // error message later. At 500 bytes per second, a 30,000-byte file may hold 60 s, or 960,000
  // samples.
  const bool size_bound = sized && size_seconds < static_cast<uint64_t>(limits.max_duration.count());
  const size_t limit = size_bound ? static_cast<size_t>(size_seconds) * sample_rate : max_samples(limits);
  dz::platform::ProcessSpec spec;
  spec.program = program;
  // Only a bare name is looked up on the path; one with a slash is run as given.
  if (program.find('/') == std::string::npos) {
    auto found = dz::platform::find_on_path(program);
    if (!found)
      return fail("internal_error", fmt::format("cannot run ffmpeg ({}): {}", program, std::strerror(ENOENT)));
    spec.program = *found;
  }
  // The input may be read as one local file only, by an allowed demuxer; "file:" keeps a name with
  // a colon from being taken for a protocol.
  spec.args = {"-nostdin",
               "-hide_banner",
               "-loglevel",
               "error",
               "-protocol_whitelist",
               "file",
               "-format_whitelist",
               allowed_demuxers,
               "-i",
               "file:" + path,
               "-vn",
               "-map",
               "0:a:0",
               "-f",
               "f32le",
               "-acodec",
               "pcm_f32le",
               "-ac",
               "1",
               "-ar",
               "16000",
               "pipe:1"};
  spec.in = dz::platform::Stdio::Null;
  spec.out = dz::platform::Stdio::Pipe;
  spec.err = dz::platform::Stdio::Pipe;
  auto child = dz::platform::spawn_process(spec);
  if (!child) return fail("internal_error", fmt::format("cannot run ffmpeg ({}): {}", program, child.error().chain()));
  dz::platform::ChildProcess& ffmpeg = **child;
  // These own the descriptors, while the pollfd entries below only borrow their numbers, so both
  // must be retired together when a pipe ends.
  dz::platform::UniqueFd pipes[2] = {ffmpeg.take_stdout(), ffmpeg.take_stderr()};
  DZ_DEBUG(audio_target, "decoding {} with {} (pid {})", path, program, ffmpeg.pid());
  SampleBuffer samples(limit);
  std::string err_text;
  pollfd fds[2] = {{pipes[0].get(), POLLIN, 0}, {pipes[1].get(), POLLIN, 0}};
  int open_fds = 2;
  // Whole samples go to the buffer; up to three bytes of a cut sample wait in front of the next read.
  alignas(float) char buf[(1 << 16) + 4];
  char err_buf[4096];
  size_t pending = 0;
  enum class Stop { none, aborted, too_long, stalled } stop = Stop::none;
  // Only audio output moves this time forward. Error text does not, so a decoder that just prints
  // messages still counts as stalled.
  auto last_output = std::chrono::steady_clock::now();
  while (open_fds > 0) {
    if (abort.load()) {
      stop = Stop::aborted;
      break;
    }
    if (std::chrono::steady_clock::now() - last_output > limits.stall_timeout) {
      stop = Stop::stalled;
      break;
    }
    // The 100 ms timeout lets the abort flag and the stall time be checked even when ffmpeg writes
    // nothing.
    int n = poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      pollfd& p = fds[i];
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const bool is_out = i == 0;
      // At most 65,536 bytes are read behind up to three pending ones, which fits the four spare
      // bytes of buf.
      ssize_t got = is_out ? read(p.fd, buf + pending, sizeof buf - 4) : read(p.fd, err_buf, sizeof err_buf);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        pipes[i].reset();
        // poll skips entries with a negative descriptor, so the other pipe can go on being drained
        // alone.
        p.fd = -1;
        --open_fds;
        continue;
      }
      if (is_out) {
        last_output = std::chrono::steady_clock::now();
        size_t have = pending + static_cast<size_t>(got);
        // With 3 bytes pending and 10 read, 13 bytes make 3 samples, and the last byte moves to
        // the front for the next round.
        size_t whole = have / 4;
        if (!samples.append(reinterpret_cast<const float*>(buf), whole)) {
          stop = Stop::too_long;
          // This leaves only the loop over the two pipes; the check after it ends the outer loop.
          break;
        }
        pending = have - whole * 4;
        std::memmove(buf, buf + whole * 4, pending);
      } else if (err_text.size() < 4096) {
        // Once 4096 bytes are held, later error text is still read but dropped, so the pipe keeps
        // flowing.
        err_text.append(err_buf, static_cast<size_t>(got));
      }
    }
    if (stop != Stop::none) break;
  }
  // Closed before the wait, so an ffmpeg still writing gets a broken pipe instead of blocking on a
  // full one.
  for (auto& fd : pipes) fd.reset();
  if (stop != Stop::none) (void)ffmpeg.kill();
  // With its pipes closed, an ffmpeg that still does not exit is stopped after the stall time too.
  // A status that cannot be had counts as a clean exit: the output decides.
  dz::platform::ExitStatus status;
  // An error from the wait, or an exit status, ends it here. An empty result means that the time
  // ran out, and the child is then killed and waited for.
  if (auto ended = ffmpeg.wait_for(limits.stall_timeout); !ended || *ended) {
    if (ended) status = **ended;
  } else {
    (void)ffmpeg.kill();
    if (stop == Stop::none) stop = Stop::stalled;
    if (auto killed = ffmpeg.wait()) status = *killed;
  }
  // The reasons for stopping come before the exit status, because a killed ffmpeg also reports a
  // failure that would hide the real cause.
  if (stop == Stop::aborted) return fail("aborted", "the transcription was aborted");
  if (stop == Stop::too_long && size_bound)
    return fail("invalid_audio",
                fmt::format("the file decodes to more audio than its size can hold (over {} from {}): it is damaged "
                            "or not a real recording",
                            shown_length(size_seconds), shown_size(file_bytes)));
  if (stop == Stop::too_long) return std::unexpected(too_long(limits));
  if (stop == Stop::stalled) {
    DZ_WARN(audio_target, "ffmpeg wrote no audio for {} ms; stopped it", limits.stall_timeout.count());
    return fail("invalid_audio", fmt::format("the file could not be decoded: the decoder produced no audio for {} s",
                                             std::max<long long>(1, limits.stall_timeout.count() / 1000)));
  }
  while (!err_text.empty() && (err_text.back() == '\n' || err_text.back() == '\r')) err_text.pop_back();
  // ffmpeg names its input as it was given; the caller knows it without the protocol.
  const std::string given = "file:" + path;
  // Each replacement shortens the text by the five characters of "file:", so the loop ends even
  // though the search resumes at the same place.
  for (size_t at = err_text.find(given); at != std::string::npos; at = err_text.find(given, at))
    err_text.replace(at, given.size(), path);
  // 127 is the customary status for a program that could not be started. It is reported as a
  // server problem rather than a bad file, but only if no samples arrived.
  if (!status.signaled && status.value == 127 && samples.size() == 0)
    return fail("internal_error", fmt::format("cannot run ffmpeg ({})", program));
  if (auto demuxer = refused_demuxer(err_text); !demuxer.empty())
    return fail("invalid_audio", fmt::format("the file could not be decoded: {} is not a format this server reads (it "
                                             "reads single audio and video files, not playlists or lists of files)",
                                             demuxer));
  // A failed exit rejects the file even when some samples were decoded; partial audio is not
  // returned.
  if (status != dz::platform::ExitStatus{})
    return fail("invalid_audio",
                fmt::format("the file could not be decoded{}{}", err_text.empty() ? "" : ": ", err_text));
  auto out = samples.take();
  for (auto& s : out)
    if (!std::isfinite(s)) s = 0.0f;
  return out;
}

}  // namespace

// Entry point that picks the route. The abort flag takes effect only while ffmpeg is decoding; a
// success is never an empty vector.
Result<std::vector<float>> load_audio(const std::string& path, const std::atomic<bool>& abort,
                                      const DecodeLimits& limits) {
  auto wav = read_wav_16k_mono(path, limits);
  Result<std::vector<float>> samples = wav;
  if (!wav && wav.error().code == "unsupported") {
    DZ_DEBUG(audio_target, "not read directly ({}); using ffmpeg", wav.error().message);
    samples = decode_with_ffmpeg(path, abort, limits);
  }
  if (!samples) return samples;
  // Both routes can succeed with zero samples, for example on a WAV file whose data chunk has
  // nothing after its header.
  if (samples->empty()) return fail("invalid_audio", "the file holds no audio");
  return samples;
}

}  // namespace zrd
