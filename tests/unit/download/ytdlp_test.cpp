// yt-dlp: the pure steps by table, then the real program: installed from a loopback release
// host, run against a loopback media server with the real ffmpeg, cancelled mid-fetch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "https_fixture.hpp"
#include "src/download/ytdlp.hpp"
#include "src/files/folders.hpp"

namespace dz {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using test::AppHarness;
using test::HttpsServer;
namespace fs = std::filesystem;
namespace y = download::ytdlp;

// Table-driven checks cover the steps that need no process: version form, checksum list, links,
// output path, arguments and progress lines. The later tests drive a whole app through
// shell::call, with ReleaseHost and MediaHost answering on loopback ports in place of the network.
// YtDlpHarness ties them together: it points the release settings at a ReleaseHost and prepares
// the staging folder. Tests of a real fetch must call install_program before asking for
// download_audio. Results are judged by the command's answer, the recorded events and the files
// left on disk.
const std::string kDigest = std::string(64, 'a');

// Reads in binary so that digests and comparisons see the exact bytes. A file that cannot be
// opened gives an empty string, not an error, so callers that care check for existence separately.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the caller's next line reads or runs it. The parent folder must
// exist already.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The accepted form is four, two and two digits, with an optional fourth part of one to ten
// digits. The version becomes part of a download URL, which is why a path such as ../../x stands
// among the refused values.
TEST(YtDlpVersion, AcceptsOnlyTheReleaseForm) {
  const struct {
    const char* version;
    bool valid;
  } cases[] = {
      {"2025.01.15", true},
      {"2025.01.15.232", true},
      {"2025.01.15.0123456789", true},    // a fourth part of 10 digits
      {"2025.01.15.01234567890", false},  // of 11
      {"2025.1.15", false},
      {"2025.01.15.", false},
      {"2025.01", false},
      {"2025.01.15.1.2", false},
      {"25.01.15", false},
      {"2025.0a.15", false},
      {"2025.01.1５", false},  // a full-width digit is no ASCII digit
      {"", false},
      {"../../x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(y::is_valid_version(c.version), c.valid) << c.version;
}

// A line counts only if it has exactly two fields and the second is the whole asset name, so
// yt-dlp, yt-dlp_linux.zip and yt-dlp_linux_aarch64 are no match for yt-dlp_linux. Repeated
// entries are accepted when their digests agree regardless of letter case; the answer is then in
// lower case.
TEST(YtDlpChecksums, FindsTheProgramsLine) {
  const std::string upper = std::string(64, 'A');
  const struct {
    const char* why;
    std::string sums;
    std::string expected;  // the digest, or the error
  } cases[] = {
      {"plain line", kDigest + "  yt-dlp_linux\n", kDigest},
      {"binary-mode marker", kDigest + " *yt-dlp_linux\n", kDigest},
      {"carriage returns", "x  y\r\n" + kDigest + "  yt-dlp_linux\r\n", kDigest},
      {"no final line feed", kDigest + "  yt-dlp_linux", kDigest},
      {"other assets around it",
       std::string(64, 'b') + "  yt-dlp\n" + kDigest + "  yt-dlp_linux\n" + std::string(64, 'c') +
           "  yt-dlp_linux.zip\n",
       kDigest},
      {"three fields are ignored", std::string(64, 'b') + "  yt-dlp_linux extra\n" + kDigest + "  yt-dlp_linux\n",
       kDigest},
      {"same digest in two cases", upper + "  yt-dlp_linux\n" + kDigest + "  yt-dlp_linux\n", kDigest},
      {"conflicting digests", kDigest + "  yt-dlp_linux\n" + std::string(64, 'b') + "  yt-dlp_linux\n",
       "Conflicting checksums for yt-dlp_linux in SHA2-256SUMS"},
      {"short digest", std::string(63, 'a') + "  yt-dlp_linux\n",
       "Malformed checksum for yt-dlp_linux in SHA2-256SUMS"},
      {"not hexadecimal", std::string(63, 'a') + "g  yt-dlp_linux\n",
       "Malformed checksum for yt-dlp_linux in SHA2-256SUMS"},
      {"missing", kDigest + "  yt-dlp_linux_aarch64\n", "No checksum for yt-dlp_linux in SHA2-256SUMS"},
      {"only in a three-field line", kDigest + "  yt-dlp_linux x\n", "No checksum for yt-dlp_linux in SHA2-256SUMS"},
      {"empty list", "", "No checksum for yt-dlp_linux in SHA2-256SUMS"},
  };
  for (const auto& c : cases) {
    auto r = y::find_checksum(c.sums, "yt-dlp_linux");
    // One column serves both outcomes: the digest if the lookup succeeds, the error text if it
    // fails. A wrong kind of outcome therefore shows up as a plain string mismatch.
    EXPECT_EQ(r ? *r : r.error().message(), c.expected) << c.why;
  }
}

TEST(YtDlpLinks, AcceptsWebLinksInTheirSerialisedForm) {
  const struct {
    const char* url;
    const char* expected;  // none: refused
  } cases[] = {
      {"https://example.com/watch?v=abc", "https://example.com/watch?v=abc"},
      {"HTTPS://EXAMPLE.COM/Path", "https://example.com/Path"},
      {"http://example.com", "http://example.com/"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"http://127.0.0.1:8080/a.mp3", "http://127.0.0.1:8080/a.mp3"},
      {"  https://example.com/a  ", "https://example.com/a"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://example.com/a#t=10", "https://example.com/a#t=10"},
      {"ftp://example.com/a.mp3", nullptr},
      {"https://", nullptr},
      {"http:", nullptr},
      {"file:///etc/passwd", nullptr},
      {"example.com/a", nullptr},
      {"javascript:alert(1)", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = y::parse_web_link(c.url);
    if (c.expected) {
      // gtest evaluates the streamed message only when the assertion fails, so error() is not
      // called on a result that holds a value. The refusal branch relies on the same rule for its
      // use of *r.
      ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().message();
      EXPECT_EQ(*r, c.expected) << c.url;
    } else {
      ASSERT_FALSE(r.has_value()) << c.url << " gave " << *r;
      // The refusal quotes the link as it was given, before trimming or normalising.
      EXPECT_EQ(r.error().message(), fmt::format("Not a valid http or https link: {}", c.url));
    }
  }
}

// The parent folder is resolved through symbolic links and must equal the resolved staging folder.
// Two forms are refused whatever they would resolve to: relative paths, and paths with a ..
// component, so staging/sub/../a.m4a fails although it ends up in staging. A single dot is
// harmless and accepted.
TEST(YtDlpOutputPath, OnlyDirectlyInsideTheStagingFolder) {
  test::TempDir dir;
  const fs::path staging = dir.path() / "staging";
  fs::create_directories(staging / "sub");
  // A second name for the same folder. The path through it must be accepted and come back under
  // the real folder's name.
  fs::create_symlink(staging, dir.path() / "link");
  const std::string s = staging.string();
  const auto outside = [](const std::string& p) {
    return fmt::format("Download path {} is not inside the staging folder", p);
  };
  // Expected paths are built from the canonical folder because the temporary directory may itself
  // be reached through a link.
  const auto real = fs::canonical(staging);
  const struct {
    std::string out_path;
    std::string expected;  // the resolved path, or the error
  } cases[] = {
      {s + "/a.m4a", (real / "a.m4a").string()},
      {(dir.path() / "link" / "a.m4a").string(), (real / "a.m4a").string()},
      {s + "/./a.m4a", (real / "a.m4a").string()},
      {s + "/sub/a.m4a", outside(s + "/sub/a.m4a")},
      {"a.m4a", outside("a.m4a")},
      {"staging/a.m4a", outside("staging/a.m4a")},
      {s + "/sub/../a.m4a", outside(s + "/sub/../a.m4a")},
      {(dir.path() / "a.m4a").string(), outside((dir.path() / "a.m4a").string())},
      {"/", "Download path has no file name"},
      {s + "/missing/a.m4a", fmt::format("Failed to resolve {}/missing", s)},
  };
  for (const auto& c : cases) {
    auto r = y::checked_output_path(c.out_path, staging);
    EXPECT_EQ(r ? r->string() : r.error().message(), c.expected) << c.out_path;
  }
  // A staging folder that does not exist has its own error, distinct from the one for an
  // unresolvable parent of the output file.
  auto gone = y::checked_output_path(s + "/a.m4a", dir.path() / "nowhere");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "Failed to resolve the staging folder");
}

// The positions matter, since several options take the following argument as their value. An empty
// ffmpeg location still fills its slot at index 9; dropping it would shift everything after it.
TEST(YtDlpCommandLine, FourteenArgumentsInOrder) {
  auto args = y::audio_arguments("", "/s/a.m4a", "https://example.com/");
  ASSERT_EQ(args.size(), 14u);
  // Pins the template's exact length, so an accidental edit of the text is noticed here.
  // progress_of_line recognises progress lines by how this template begins.
  EXPECT_EQ(std::string(y::kProgressTemplate).size(), 125u);
  EXPECT_EQ(args[1].back(), '\n');
  EXPECT_EQ(args[9], "") << "no ffmpeg found: an empty location";
  EXPECT_EQ(args[10], "-o");
  EXPECT_EQ(args[11], "/s/a.m4a");
  EXPECT_EQ(args[12], "--") << "a link that starts with a dash is no option";
  EXPECT_EQ(args[13], "https://example.com/");
}

// A line counts when, after leading blanks and carriage returns, it starts with the template's
// first ten characters and parses as JSON with a string progress_str holding a number. That is why
// the object starting with "percent" gives nothing although its progress_str is valid. Other
// output, cut-off JSON and "N/A" give no percent and are no error.
TEST(YtDlpProgress, ReadsThePercentOfProgressLines) {
  const struct {
    const char* line;
    std::optional<float> percent;
  } cases[] = {
      {R"({"progress": "NA", "total_bytes": "100", "progress_str": " 12.5% "})", 12.5f},
      {"\r  {\"progress\": \"1\", \"progress_str\": \"100.0%\"}\r", 100.0f},
      {R"({"progress": "NA", "progress_str": "N/A"})", std::nullopt},
      {R"({"progress": "NA"})", std::nullopt},
      {R"({"progress": "NA", "progress_str": 12})", std::nullopt},
      {R"({"progress": "NA", "progress_str": ""})", std::nullopt},
      {R"({"progress": "NA", "progress_str": "1 2%"})", std::nullopt},
      {R"({"progress": "NA", "progress_str": "+7%"})", 7.0f},
      {R"({"progress_str": "12%"})", 12.0f},  // begins with the template's first ten characters too
      {R"({"percent": "12%", "progress_str": "12%"})", std::nullopt},
      {R"([download] Destination: /s/a.mp3)", std::nullopt},
      {R"({"progress": )", std::nullopt},
      {"{\"progress\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(y::progress_of_line(c.line), c.percent) << c.line;

  // "inf%" parses as a float, but JSON has no infinity, so the payload becomes null.
  auto inf = y::progress_of_line(R"({"progress": "NA", "progress_str": "inf%"})");
  ASSERT_TRUE(inf.has_value());
  EXPECT_EQ(y::progress_payload(*inf), Json(nullptr));
  // A float widened directly to double would print as 42.29999923706055. The payload must carry
  // the short decimal form that the float stands for.
  EXPECT_EQ(y::progress_payload(42.3f).dump(), "42.3");
  EXPECT_EQ(y::progress_payload(12.5f).dump(), "12.5");
}

// ---------------------------------------------------------------------------------------------
// The real program.

const fs::path kSystemYtDlp = "/usr/bin/yt-dlp";

// The release API and the release downloads, both on one loopback HTTPS server.
struct ReleaseHost {
  HttpsServer https;
  // The system's own copy serves as the release asset, so an install yields a program that really
  // runs. Tests may replace these bytes, as well as sums and the latest_ fields, between requests,
  // because the handlers read them anew each time.
  std::string program = read_file(kSystemYtDlp);
  std::string sums;
  std::string latest_body = R"({"tag_name": "2026.08.19", "name": "yt-dlp 2026.08.19"})";
  int latest_status = 200;
  // Written by the server's handler for the latest release and read by the test once the command
  // has answered.
  std::string user_agent;

  // The handlers capture this, so the object must stay where it was built. They are all registered
  // before the server starts.
  ReleaseHost() {
    // The program's line uses the binary-mode marker, and a line for another asset follows it, so
    // each install also exercises the choice of the right line.
    sums = test::sha256_hex(program) + " *" + y::kProgramName + "\n" + std::string(64, 'b') + "  yt-dlp.exe\n";
    auto& s = https.server();
    // httplib tries handlers in the order they were added. This fixed version must come before the
    // pattern below, which would match it too and answer with the list.
    s.Get("/yt-dlp/yt-dlp/releases/download/2026.08.18/SHA2-256SUMS",
          [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/repos/yt-dlp/yt-dlp/releases/latest", [this](const httplib::Request& req, httplib::Response& res) {
      user_agent = req.get_header_value("User-Agent");
      res.status = latest_status;
      res.set_content(latest_body, "application/json");
    });
    // Must precede the general asset route, whose last group also matches SHA2-256SUMS and would
    // answer 404 for it.
    s.Get(R"(/yt-dlp/yt-dlp/releases/download/([^/]+)/SHA2-256SUMS)",
          [this](const httplib::Request&, httplib::Response& res) { res.set_content(sums, "text/plain"); });
    s.Get(R"(/yt-dlp/yt-dlp/releases/download/([^/]+)/(.+))",
          [this](const httplib::Request& req, httplib::Response& res) {
            if (req.matches[2] != y::kProgramName) {
              res.status = 404;
              return;
            }
            res.set_content(program, "application/octet-stream");
          });
    https.start();
  }
  std::string origin() const { return fmt::format("https://127.0.0.1:{}", https.port()); }
};

struct YtDlpHarness : AppHarness {
  // Without a host the release settings are left alone, which suits tests that never download the
  // program. With one, both the API and the downloads go to the same origin. The host is only read
  // here, but it must outlive any release request.
  explicit YtDlpHarness(const ReleaseHost* host = nullptr) {
    if (host) {
      set_setting(y::kReleaseApiKey, host->origin());
      set_setting(y::kReleaseDownloadsKey, host->origin());
    }
    // The staging folder is reached through calls that take no harness, so a value from an earlier
    // test could remain. It is cleared before being set for this app, and cleared again in the
    // destructor.
    reset_staging_for_tests();
    set_staging_folder(*app);
    staging = staging_folder();
  }
  ~YtDlpHarness() { reset_staging_for_tests(); }
  fs::path program() const { return models / y::kProgramName; }
  fs::path staging;
};

// The tag must be a string member of a JSON object: a number or an array counts as missing, while
// a body that is not JSON is a decoding error. A 403 is reported as such even though its body
// holds a valid tag.
TEST(YtDlpRelease, LatestVersionIsTheTagName) {
  ReleaseHost host;
  YtDlpHarness h(&host);
  const struct {
    int status;
    std::string body;
    bool ok;
    std::string expected;
  } cases[] = {
      {200, R"({"tag_name": "2026.08.19"})", true, "2026.08.19"},
      {200, R"({"tag_name": 20260819})", false, "missing tag_name in latest release response"},
      {200, R"(["2026.08.19"])", false, "missing tag_name in latest release response"},
      {200, "<html>rate limited</html>", false, "error decoding response body"},
      {403, R"({"tag_name": "2026.08.19"})", false,
       fmt::format("HTTP status 403 for url ({}/repos/yt-dlp/yt-dlp/releases/latest)", host.origin())},
  };
  for (const auto& c : cases) {
    host.latest_status = c.status;
    host.latest_body = c.body;
    auto r = shell::call(*h.app, "get_latest_ytdlp_version");
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.ok, c.ok) << c.body;
    // The answer's value is the version on success and the error text on failure, so one
    // comparison covers both.
    EXPECT_EQ(r.value, Json(c.expected)) << c.body;
  }
  EXPECT_EQ(host.user_agent, "dividavido-transcribe");
}

// Follows an install from list to finished file: the bytes must equal those served, and neither
// the partial download nor a backup may stay beside them.
TEST(YtDlpRelease, InstallsTheCheckedProgramExecutable) {
  ReleaseHost host;
  YtDlpHarness h(&host);
  auto r = shell::call(*h.app, "download_ytdlp", Json{{"version", "2026.08.19"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, Json(nullptr));
  EXPECT_EQ(read_file(h.program()), host.program);
  struct stat st {};
  ASSERT_EQ(::stat(h.program().c_str(), &st), 0);
  // The mask keeps the set-user-ID, set-group-ID and sticky bits as well, so the mode must be
  // exactly 0755 and not merely include it.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(h.program().string() + ".part"));
  EXPECT_FALSE(fs::exists(h.program().string() + ".backup"));
  // The download events name the program as for a model.
  auto finished = h.host->events_named("download_finished");
  ASSERT_FALSE(finished.empty());
  EXPECT_EQ(finished.back().payload, (Json{{"filename", y::kProgramName}, {"outcome", "completed"}}));
}

// Each case fails at a later step than the one before: version, missing line, conflicting lines,
// digest of the received bytes. Whatever the step, the installed file must be untouched and no
// partial file left.
TEST(YtDlpRelease, AFailedUpdateKeepsTheOldProgram) {
  ReleaseHost host;
  const struct {
    const char* why;
    std::string sums;
    std::string program;
    std::string version;
    std::string error;
  } cases[] = {
      {"bad version", "", "", "2025.1.15", "Invalid yt-dlp version: 2025.1.15"},
      {"no line", std::string(64, 'b') + "  yt-dlp.exe\n", "", "2026.08.19",
       fmt::format("No checksum for {} in SHA2-256SUMS", y::kProgramName)},
      {"conflict", kDigest + "  " + y::kProgramName + "\n" + std::string(64, 'b') + "  " + y::kProgramName + "\n", "",
       "2026.08.19", fmt::format("Conflicting checksums for {} in SHA2-256SUMS", y::kProgramName)},
      {"digest mismatch", kDigest + "  " + y::kProgramName + "\n", "#!/bin/sh\necho tampered\n", "2026.08.19",
       fmt::format("Corrupt download: expected sha256 {}, got {}", kDigest,
                   test::sha256_hex("#!/bin/sh\necho tampered\n"))},
  };
  for (const auto& c : cases) {
    // A new harness for each case gives it a fresh old program, while the host is shared and keeps
    // what the case before set.
    YtDlpHarness h(&host);
    write_file(h.program(), "the old program");
    host.sums = c.sums;
    // Only the mismatch case replaces the served bytes. The list promises kDigest, but the script
    // hashes to something else, and the error must name both digests.
    if (!c.program.empty()) host.program = c.program;
    auto r = shell::call(*h.app, "download_ytdlp", Json{{"version", c.version}});
    ASSERT_TRUE(r.answered) << c.why;
    EXPECT_FALSE(r.ok) << c.why;
    EXPECT_EQ(r.value, Json(c.error)) << c.why;
    EXPECT_EQ(read_file(h.program()), "the old program") << c.why;
    EXPECT_FALSE(fs::exists(h.program().string() + ".part")) << c.why;
  }
  // The list itself missing.
  YtDlpHarness h(&host);
  // This version has the route that answers 404 for its list. The error names the list, so the
  // install stops before asking for the program.
  auto r = shell::call(*h.app, "download_ytdlp", Json{{"version", "2026.08.18"}});
  EXPECT_EQ(r.value, Json("Failed to download SHA2-256SUMS for yt-dlp"));
}

// A plain loopback HTTP server with the tone as MP3 and WebM, and a throttled copy.
struct MediaHost {
  test::TempDir dir;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string mp3, webm;
  // Atomic because the destructor sets it while a server thread may be reading it in the slow
  // route.
  std::atomic<bool> stopping{false};

  // Encodes both tones up front and keeps them in memory, then starts the server. It needs ffmpeg
  // on the PATH with the libmp3lame and libopus encoders.
  MediaHost() {
    const auto make = [&](const char* name, const char* codec) {
      const fs::path out = dir.path() / name;
      const std::string cmd =
          fmt::format("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=4 -ac 1 -c:a {} {} </dev/null",
                      codec, out.string());
      // EXPECT and not ASSERT: a failed ASSERT returns without a value, which a lambda that
      // returns a string does not allow. Standard input comes from /dev/null so that ffmpeg cannot
      // wait for keys.
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
      return read_file(out);
    };
    mp3 = make("tone.mp3", "libmp3lame");
    webm = make("tone.webm", "libopus");
    server.Get("/tone.mp3",
               [this](const httplib::Request&, httplib::Response& res) { res.set_content(mp3, "audio/mpeg"); });
    server.Get("/tone.webm",
               [this](const httplib::Request&, httplib::Response& res) { res.set_content(webm, "audio/webm"); });
    // A first piece at once, then a trickle: the fetch is still running when the test cancels it.
    server.Get("/slow.mp3", [this](const httplib::Request&, httplib::Response& res) {
      // httplib calls this again with the next offset until the full length is sent. Offset 0
      // sends 2048 bytes at once; from offset 2048 each call waits 200 ms and sends 256, so the
      // next offset is 2304 and the rate stays at or below 1280 bytes a second. The minimum keeps
      // the last piece within the data.
      res.set_content_provider(mp3.size(), "audio/mpeg", [this](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset >= 2048 && !stopping) std::this_thread::sleep_for(200ms);
        const size_t n = std::min<size_t>(offset < 2048 ? 2048 : 256, mp3.size() - offset);
        return sink.write(mp3.data() + offset, n);
      });
    });
    // Binding is separate from listening because listening blocks its thread, while url() needs
    // the chosen port as soon as the constructor returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(2ms);
  }
  ~MediaHost() {
    // The flag goes first so that a slow response still in progress no longer pauses between
    // pieces. The join then ends the thread before the members it uses are destroyed.
    stopping = true;
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
};

// The program installed from the release host, as the page does before the first fetch.
void install_program(YtDlpHarness& h) {
  auto r = shell::call(*h.app, "download_ytdlp", Json{{"version", "2026.08.19"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
}

// Returns bare names in no particular order, so callers comparing several must sort. A folder that
// cannot be opened gives an empty list, just like an empty folder.
std::vector<std::string> staging_files(const fs::path& staging) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(staging, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Asks ffprobe for the first audio stream's codec, so the content is judged and not the file
// extension. If the command cannot run or finds no stream, the result is empty, which no expected
// codec equals.
std::string codec_of(const fs::path& file) {
  const std::string cmd = fmt::format(
      "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of default=nw=1:nk=1 '{}'", file.string());
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(YtDlpAudio, FetchesALinksAudioAsM4a) {
  ReleaseHost release;
  MediaHost media;
  YtDlpHarness h(&release);
  install_program(h);
  for (const char* route : {"/tone.mp3", "/tone.webm"}) {
    // Without this, the second route could pass on the progress events of the first.
    h.host->clear_events();
    // Index 6 is the first letter of the extension: m in /tone.mp3 gives fetch1.m4a, w in
    // /tone.webm gives fetch2.m4a.
    const fs::path out = h.staging / fmt::format("fetch{}.m4a", route[6] == 'm' ? 1 : 2);
    auto r =
        shell::call(*h.app, "download_audio", Json{{"url", media.url(route)}, {"outPath", out.string()}}, "main", 120s);
    ASSERT_TRUE(r.ok) << route << ": " << r.value.dump();
    EXPECT_EQ(r.value, Json(nullptr));
    ASSERT_TRUE(fs::exists(out)) << route;
    // Neither source is AAC, one being MP3 and the other Opus, so this shows that the audio was
    // converted and not just renamed.
    EXPECT_EQ(codec_of(out), "aac") << route;
    auto progress = h.host->events_named("ytdlp-progress");
    ASSERT_FALSE(progress.empty()) << route;
    for (const auto& e : progress) {
      ASSERT_TRUE(e.payload.is_number()) << e.payload.dump();
      EXPECT_GE(e.payload.get<double>(), 0.0);
      EXPECT_LE(e.payload.get<double>(), 100.0);
    }
    EXPECT_EQ(progress.back().payload.get<double>(), 100.0) << route;
  }
  // Only the two results are left: the originals and their part files are gone.
  auto files = staging_files(h.staging);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"fetch1.m4a", "fetch2.m4a"}));
}

TEST(YtDlpAudio, CancelMidFetchLeavesNoFile) {
  ReleaseHost release;
  MediaHost media;
  YtDlpHarness h(&release);
  install_program(h);
  const fs::path out = h.staging / "cancelled.m4a";
  // The call blocks until the fetch ends, so it runs on its own thread while this one sends the
  // cancel. The future from std::async waits in its destructor, so even an early return by ASSERT
  // keeps the captured locals alive until the call is over.
  auto answer = std::async(std::launch::async, [&] {
    return shell::call(*h.app, "download_audio", Json{{"url", media.url("/slow.mp3")}, {"outPath", out.string()}},
                       "main", 120s);
  });
  // Cancelling only after a progress event ensures that the program is running and has begun to
  // receive data. A fixed pause could cancel before there was anything to clean up.
  ASSERT_TRUE(h.host->wait_for(
      [](const auto& events) {
        for (const auto& e : events) {
          if (e.event == "ytdlp-progress") return true;
        }
        return false;
      },
      60s));
  EXPECT_FALSE(staging_files(h.staging).empty()) << "the fetch writes its part file";
  h.app->page_event("ytdlp-cancel", Json());
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  auto r = answer.get();
  ASSERT_TRUE(r.ok) << r.value.dump();
  // A cancelled fetch answers with success and null, exactly like a finished one. The files in
  // staging are what tells the two apart.
  EXPECT_EQ(r.value, Json(nullptr));
  // Give a stray ffmpeg the time to write, were it still running.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(staging_files(h.staging), std::vector<std::string>{});
}

// Stand-ins for yt-dlp where the real one cannot show the case on cue: silence, a failure.
TEST(YtDlpAudio, StandInPrograms) {
  const struct {
    const char* why;
    std::string script;  // none: no program installed
    bool cancel;
    bool ok;
    std::string answer_prefix;
    size_t answer_size = 0;  // 0: not checked
  } cases[] = {
      {"a silent run is cancelled", "#!/bin/sh\nsleep 60\n", true, true, ""},
      {"a silent run that ignores SIGTERM is killed", "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.2; done\n", true,
       true, ""},
      {"failure with no error output", "#!/bin/sh\nexit 1\n", false, false, "Failed to download audio: "},
      {"failure with error lines", "#!/bin/sh\nprintf 'ERROR: one\\r\\nERROR: two\\n' >&2\nexit 2\n", false, false,
       "Failed to download audio: ERROR: one\nERROR: two"},
      {"much error output still ends", "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' e >&2\nexit 1\n", false, false,
       "Failed to download audio: eee", 26 + 300000},
      {"no program installed", "", false, false, "No such file or directory"},
  };
  for (const auto& c : cases) {
    YtDlpHarness h;
    if (!c.script.empty()) {
      write_file(h.program(), c.script);
      // The file is created without execute permission, and the script could not be started
      // without it.
      fs::permissions(h.program(), fs::perms(0755));
    }
    const fs::path out = h.staging / "stand-in.m4a";
    // Planted so that the clean-up has something to remove even though the scripts write no files
    // themselves.
    write_file(h.staging / "stand-in.m4a.part", "partial");
    const auto start = std::chrono::steady_clock::now();
    auto answer = std::async(std::launch::async, [&] {
      return shell::call(*h.app, "download_audio",
                         Json{{"url", "https://example.com/watch?v=1"}, {"outPath", out.string()}}, "main", 90s);
    });
    if (c.cancel) {
      // These scripts print no progress to wait for, so a fixed pause gives the process time to
      // start before the cancel.
      std::this_thread::sleep_for(500ms);
      h.app->page_event("ytdlp-cancel", Json());
    }
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << c.why;
    auto r = answer.get();
    EXPECT_EQ(r.ok, c.ok) << c.why << ": " << r.value.dump();
    if (!c.ok) {
      ASSERT_TRUE(r.value.is_string()) << c.why;
      const std::string text = r.value.get<std::string>();
      // The command's own failures start with a known text and are compared from the beginning, in
      // full unless a size is given. For the absent program, the system's message may stand
      // anywhere in the answer.
      if (c.answer_prefix.starts_with("Failed")) {
        EXPECT_TRUE(text.starts_with(c.answer_prefix)) << c.why << ": " << text.substr(0, 80);
        if (c.answer_size == 0) {
          EXPECT_EQ(text, c.answer_prefix) << c.why;
        }
      } else {
        EXPECT_NE(text.find(c.answer_prefix), std::string::npos) << c.why << ": " << text;
      }
      if (c.answer_size != 0) {
        EXPECT_EQ(text.size(), c.answer_size) << c.why;
      }
    }
    if (c.cancel) {
      // Far sooner than the stand-in's own minute: SIGTERM, SIGKILL after the grace.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.why;
    }
    // Applies to each case in which a script was installed, whether it was cancelled or failed:
    // the planted partial file must be gone as well.
    if (!c.script.empty()) {
      EXPECT_EQ(staging_files(h.staging), std::vector<std::string>{}) << c.why;
    }
  }
}

// No program is installed here, so an attempt to run it would report a missing file. Getting the
// link or path error instead shows that both checks come before the start.
TEST(YtDlpAudio, RefusesBadLinksAndPathsBeforeRunning) {
  YtDlpHarness h;
  const std::string good = (h.staging / "a.m4a").string();
  const std::string sub = (h.staging / "sub" / "a.m4a").string();
  // The subfolder exists so that its path is refused for where it lies, not because its parent
  // cannot be resolved.
  fs::create_directories(h.staging / "sub");
  const struct {
    std::string url, out_path, error;
  } cases[] = {
      {"ftp://example.com/a.mp3", good, "Not a valid http or https link: ftp://example.com/a.mp3"},
      {"https://", good, "Not a valid http or https link: https://"},
      {"https://example.com/", sub, fmt::format("Download path {} is not inside the staging folder", sub)},
      {"https://example.com/", "a.m4a", "Download path a.m4a is not inside the staging folder"},
  };
  for (const auto& c : cases) {
    auto r = shell::call(*h.app, "download_audio", Json{{"url", c.url}, {"outPath", c.out_path}});
    EXPECT_FALSE(r.ok) << c.url;
    EXPECT_EQ(r.value, Json(c.error)) << c.url;
  }
}

}  // namespace
}  // namespace dz
