// The file checks of downloads, the model-file commands and the connectivity probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "https_fixture.hpp"
#include "src/download/app_services.hpp"
#include "src/download/verify.hpp"

// g++ 12 at -O2 reports optional<string> members of brace-built case tables as maybe
// uninitialised (a known false positive of its inliner); the tables are fully initialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace dz {
namespace {

using shell::Json;
using test::AppHarness;
namespace fs = std::filesystem;

// The stream is a temporary that closes with the statement, so the checks that follow see the
// complete file.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Overwrites the start in place, so the length stays `size` as long as the head fits into it. The
// filler after it is the same for the same size.
std::string with_head(std::string head, size_t size) {
  std::string out = test::model_bytes(size);
  out.replace(0, head.size(), head);
  return out;
}

// Tries the limits of the check. 262144 bytes pass and 262143 do not. The ggml magic is expected
// as the bytes 6c 6d 67 67; the letters in reading order, 67 67 6d 6c, are refused. A ggml file
// with the right magic is also checked beyond it, so random bytes after the magic fail on their
// layer counts.
TEST(Verify, ModelFileCheckTable) {
  test::TempDir dir;
  struct Case {
    const char* why;
    std::string bytes;
    std::string error;  // empty: passes; "{}" stands for the path
  } cases[] = {
      {"GGUF at the minimum", with_head("GGUF", 262'144), ""},
      {"ggml magic over noise", with_head("\x6c\x6d\x67\x67", 300'000),
       "The model file {} is corrupt: its header names impossible layer counts"},
      {"one byte short", with_head("GGUF", 262'143),
       "The model file {} is only 262143 bytes, so it is incomplete or corrupt"},
      {"ggml in reading order", with_head("ggml", 300'000),
       "The model file {} does not start with the GGML or GGUF magic ([67, 67, 6d, 6c]), so it is corrupt or not a "
       "model"},
      {"other bytes", with_head(std::string("\x00\x01\x0a\xff", 4), 300'000),
       "The model file {} does not start with the GGML or GGUF magic ([00, 01, 0a, ff]), so it is corrupt or not a "
       "model"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.path() / "m.bin";
    write_file(p, c.bytes);
    auto r = download::check_model_file(p);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so `error()` is not
      // touched on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.why << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.why;
      std::string expected = c.error;
      // Replaces the first placeholder, which is the one that each message has. The square
      // brackets of the byte list stay as they are.
      expected.replace(expected.find("{}"), 2, p.string());
      EXPECT_EQ(r.error().message(), expected) << c.why;
    }
  }
  // The size is the first thing asked of the file, so a missing one is reported as a failure to
  // read its size.
  EXPECT_EQ(download::check_model_file(dir.path() / "missing.bin").error().message(),
            "Failed to read the size of " + (dir.path() / "missing.bin").string());
}

// Runs the generator script through the shell. `kind_args` stays unquoted so that it splits into
// several options, while the paths are quoted. Each call overwrites the same output file, but the
// bytes are returned as a string, so an earlier result stays intact.
std::string generated_model(const fs::path& dir, const char* kind_args) {
  const fs::path out = dir / "generated.bin";
  const std::string cmd = "python3 '" + std::string(DZ_SOURCE_DIR) + "/tests/fixtures/make_model.py' " + kind_args +
                          " --out '" + out.string() + "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Generated models, whole and cut short where a download can stop: the check walks what the
// header promises, so only the whole file passes.
TEST(Verify, TruncatedModelTable) {
  test::TempDir dir;
  const std::string speech = generated_model(dir.path(), "--kind tiny-test --seed 3");
  const std::string vad = generated_model(dir.path(), "--kind vad");
  // The cuts have to fail on their contents. A cut below the minimum size would be refused for its
  // length before the walk began; the vocabulary cut at 300000 stays above that limit.
  ASSERT_GT(speech.size(), 262'144u);
  // The last tensor starts with its 12-byte header and one dimension before its name.
  const std::string last_name = "decoder.blocks.0.cross_attn.out.bias";
  // The search runs from the end to find the name in the last tensor's header.
  const size_t last = speech.rfind(last_name);
  ASSERT_NE(last, std::string::npos);
  // 12 bytes of header and 4 for the single dimension make 16. A cut at this point leaves 49 whole
  // tensors and nothing of the last one, so the walk ends cleanly at a boundary and the count in
  // the header is what gives the cut away.
  const size_t last_start = last - 16;
  struct Case {
    const char* why;
    std::string bytes;
    std::string error_start;  // empty: passes
  } cases[] = {
      {"whole speech model", speech, ""},
      {"whole voice-activity model", vad, ""},
      {"half of it", speech.substr(0, speech.size() / 2), "The model file {} is incomplete: it ends inside tensor "},
      {"one byte short", speech.substr(0, speech.size() - 1),
       "The model file {} is incomplete: it ends inside tensor " + last_name + " ("},
      {"cut between two tensors", speech.substr(0, last_start),
       "The model file {} is incomplete: it ends after 49 of the 50 tensors its header promises"},
      {"cut in the vocabulary", speech.substr(0, 300'000),
       "The model file {} is incomplete: it ends inside its vocabulary"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.path() / "m.bin";
    write_file(p, c.bytes);
    auto r = download::check_model_file(p);
    if (c.error_start.empty()) {
      EXPECT_TRUE(r.has_value()) << c.why << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.why;
    std::string expected = c.error_start;
    expected.replace(expected.find("{}"), 2, p.string());
    // Only the start is compared, since the messages for a cut tensor go on with details that the
    // rows leave out.
    EXPECT_TRUE(r.error().message().starts_with(expected)) << c.why << ": " << r.error().message();
  }
}

// The rows with two faults fix the order of the checks. An empty file with a wanted size of 5 is
// reported as empty; with digest 00 and size 1 both wrong, the size is reported. The model check
// depends on the extension of the target, whatever its case, so other programs can be downloaded
// through the same function.
TEST(Verify, DownloadVerificationTable) {
  test::TempDir dir;
  const std::string model = test::model_bytes(300'000);
  const std::string digest = test::sha256_hex(model);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* why;
    std::string bytes;
    std::string target;
    download::DownloadIntegrity integrity;
    std::string error_start;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"digest matches", model, "m.bin", {digest, 300'000}, ""},
      {"upper-case digest", model, "m.bin", {upper, std::nullopt}, ""},
      {"digest with a trailing blank",
       model,
       "m.bin",
       {digest + " ", std::nullopt},
       "Corrupt download: expected sha256"},
      {"empty file first", "", "m.bin", {digest, 5}, "The download of"},
      {"size before the digest",
       model,
       "m.bin",
       {"00", 1},
       "Incomplete download: expected 1 bytes, the file holds 300000"},
      {"GGUF in capitals gets the model check", "not a model", "m.GGUF", {}, "The model file"},
      {"the program download skips it", "not a model", "yt-dlp_linux", {}, ""},
      {"no extension skips it", "#!/bin/sh", "yt-dlp.exe", {test::sha256_hex("#!/bin/sh"), 9}, ""},
  };
  for (const auto& c : cases) {
    const fs::path target = dir.path() / c.target;
    // The bytes lie under the part name while the decision about the model check needs the final
    // name, which is why `verify_download` takes both paths.
    const fs::path part = download::part_path_for(target);
    write_file(part, c.bytes);
    // The digest may be handed in by a caller that computed it while receiving, or left out, in
    // which case the file has to be read for it. Both ways must give the same verdict.
    for (bool streamed : {false, true}) {
      std::optional<std::string> digest_seen;
      if (streamed) digest_seen = test::sha256_hex(c.bytes);
      auto r = download::verify_download(part, target, c.integrity, digest_seen);
      if (c.error_start.empty()) {
        EXPECT_TRUE(r.has_value()) << c.why << ": " << r.error().message();
      } else {
        ASSERT_FALSE(r.has_value()) << c.why;
        EXPECT_EQ(r.error().message().rfind(c.error_start, 0), 0u) << c.why << ": " << r.error().message();
      }
    }
  }
}

// Publishing moves the part file to the target and leaves neither part nor backup behind, whether
// or not there was a target or an old backup before.
TEST(Verify, PublishAndDiscard) {
  test::TempDir dir;
  const fs::path target = dir.path() / "m.bin";
  // Fresh target, existing target, existing target with a stale backup.
  for (int round = 0; round < 3; ++round) {
    if (round == 2) write_file(download::backup_path_for(target), "stale");
    // The text differs in each round, so a target that was not replaced shows the number of the
    // round before.
    write_file(download::part_path_for(target), fmt::format("round {}", round));
    ASSERT_TRUE(download::publish_download(download::part_path_for(target), target).has_value()) << round;
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, fmt::format("round {}", round));
    EXPECT_FALSE(fs::exists(download::part_path_for(target)));
    EXPECT_FALSE(fs::exists(download::backup_path_for(target)));
  }
  // A missing temporary file fails all five attempts and leaves the old file in place.
  auto r = download::publish_download(download::part_path_for(target), target);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed to replace file " + target.string());
  EXPECT_TRUE(fs::exists(target));
  // No backup remains after the failure either: the old model is back under its own name and not
  // parked beside it.
  EXPECT_FALSE(fs::exists(download::backup_path_for(target)));
  // Discarding a file that isn't there counts as success, so a caller needn't check first.
  EXPECT_TRUE(download::discard_download(dir.path() / "never-there").has_value());
}

// A bad file makes an entry with `valid` false and a reason; it doesn't fail the whole call. The
// entries come in the order of the paths asked for, which the indexes below rely on.
TEST(ModelFiles, CheckModelFilesTable) {
  AppHarness h;
  write_file(h.models / "good.gguf", with_head("GGUF", 300'000));
  write_file(h.models / "tiny.bin", with_head("GGUF", 100));
  write_file(h.models / "any-name.txt", with_head("GGUF", 300'000));
  // A folder with a model extension, to show that a fitting name is not enough.
  fs::create_directories(h.models / "folder.bin");
  const std::string m = h.models.string();
  auto r = shell::call(
      *h.app, "check_model_files",
      Json{{"paths", {m + "/good.gguf", m + "/tiny.bin", m + "/missing.bin", m + "/any-name.txt", m + "/folder.bin"}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_EQ(r.value.size(), 5u);
  EXPECT_EQ(r.value[0], (Json{{"path", m + "/good.gguf"}, {"valid", true}, {"size", 300000}, {"reason", nullptr}}));
  EXPECT_EQ(r.value[1],
            (Json{{"path", m + "/tiny.bin"},
                  {"valid", false},
                  {"size", 100},
                  {"reason", "The model file " + m + "/tiny.bin is only 100 bytes, so it is incomplete or corrupt"}}));
  // A size that can't be read is reported as 0, so the reason is needed to tell a missing file
  // from an empty one.
  EXPECT_EQ(r.value[2], (Json{{"path", m + "/missing.bin"},
                              {"valid", false},
                              {"size", 0},
                              {"reason", "Failed to read the size of " + m + "/missing.bin"}}));
  EXPECT_TRUE(r.value[3]["valid"].get<bool>()) << "the extension plays no part";
  EXPECT_FALSE(r.value[4]["valid"].get<bool>());
  auto empty = shell::call(*h.app, "check_model_files", Json{{"paths", Json::array()}});
  // An empty list is a valid request and gives an empty array, not null or an error.
  EXPECT_EQ(empty.value, Json::array());
}

// The command removes files directly in the models folder whose names end in exactly ".part". So
// notes.part goes although it has no model extension, while c.partial, d.PART and the part file in
// the sub-folder stay.
TEST(ModelFiles, CleanupPartialDownloadsTable) {
  AppHarness h;
  for (const char* name : {"a.bin.part", "notes.part", "b.bin", "c.partial", "d.PART"})
    write_file(h.models / name, "x");
  fs::create_directories(h.models / "sub");
  write_file(h.models / "sub" / "e.bin.part", "x");
  const std::string m = h.models.string();
  // A folder other than the models folder is an error if it exists; one that doesn't exist has
  // nothing to clean and answers with an empty list.
  struct Case {
    const char* why;
    std::string folder;
    bool ok;
    Json answer;
  } cases[] = {
      {"sub-folder refused", m + "/sub", false, Json(m + "/sub is not the models folder")},
      {"other folder refused", h.dir.path().string(), false, Json(h.dir.path().string() + " is not the models folder")},
      {"missing folder", m + "/nowhere", true, Json::array()},
      {"the models folder", m, true, Json::array()},  // checked below, order is the listing's
  };
  for (const auto& c : cases) {
    auto r = shell::call(*h.app, "cleanup_partial_downloads", Json{{"folder", c.folder}});
    ASSERT_EQ(r.ok, c.ok) << c.why << ": " << r.value.dump();
    // The row for the models folder itself has only a placeholder answer in the table; its real
    // result is compared in the other branch.
    if (c.folder != m) {
      EXPECT_EQ(r.value, c.answer) << c.why;
    } else {
      std::set<std::string> removed;
      for (const auto& p : r.value) removed.insert(p.get<std::string>());
      // The removed files are reported under the resolved folder, which need not be spelled like
      // the path in the request.
      const std::string canonical = fs::canonical(h.models).string();
      EXPECT_EQ(removed, (std::set<std::string>{canonical + "/a.bin.part", canonical + "/notes.part"}));
    }
  }
  for (const char* name : {"b.bin", "c.partial", "d.PART", "sub/e.bin.part"})
    EXPECT_TRUE(fs::exists(h.models / name)) << name;
}

// A listening socket on a loopback address; with `stall` its queue is kept full so that further
// connects hang instead of opening.
class Listener {
 public:
  Listener(const char* address, uint16_t port, bool stall) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Several rows listen on the same address and port one after another. The option lets a later
    // bind succeed while closed connections of an earlier row still linger.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The table uses ports 53 and 80. Linux normally reserves ports below 1024 for privileged
    // processes, so a bind may fail, which `bound()` tells the test.
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    // A backlog of 0 makes the queue as short as the kernel allows, so a few connections fill it.
    // Nothing here calls accept; an ordinary listener still opens connections because the kernel
    // completes the handshake.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 0) == 0;
    if (bound_ && stall) {
      // Fill the accept queue; the kernel then drops new handshakes.
      for (int i = 0; i < 4; ++i) {
        // Non-blocking, so that connect returns at once even for the attempts that find the queue
        // full. The pause after the loop gives the handshakes time to settle before the probe
        // starts.
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers_.push_back(c);
      }
      ::usleep(100'000);
    }
  }
  ~Listener() {
    // The filling connections stay open until now; closing them sooner could let the stalled port
    // open again.
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::vector<int> fillers_;
};

// One address and port that opens is enough for a positive answer, even if another hangs. Refused
// connections and an expired timeout both count as no connection, and neither makes the call fail.
TEST(Connectivity, IsOnlineTable) {
  struct Case {
    const char* why;
    std::vector<std::tuple<const char*, uint16_t, bool>> listeners;  // address, port, stall
    // Null leaves the argument out, so the command falls back on its own default. The rows with
    // hanging ports pass 300 to keep the wait short.
    Json timeout;
    bool online;
  } cases[] = {
      {"everything refused", {}, Json(), false},
      {"only port 53 of the second", {{"127.0.0.3", 53, false}}, Json(), true},
      {"only port 80 of the first", {{"127.0.0.2", 80, false}}, Json(), true},
      {"one opens, one hangs", {{"127.0.0.2", 80, false}, {"127.0.0.3", 53, true}}, Json(300), true},
      {"every answer hangs",
       {{"127.0.0.2", 80, true}, {"127.0.0.2", 53, true}, {"127.0.0.3", 53, true}, {"127.0.0.3", 80, true}},
       Json(300),
       false},
  };
  for (const auto& c : cases) {
    AppHarness h;
    h.set_setting(download::kOnlineProbeAddressesKey, Json::array({"127.0.0.2", "127.0.0.3"}));
    // The pointers keep the sockets in one place. A copied listener would close the same
    // descriptors twice, and the listeners must stay open until the probe has answered.
    std::vector<std::unique_ptr<Listener>> listeners;
    for (const auto& [address, port, stall] : c.listeners) {
      listeners.push_back(std::make_unique<Listener>(address, port, stall));
      ASSERT_TRUE(listeners.back()->bound()) << c.why << ": cannot listen on " << address << ":" << port;
    }
    Json args = Json::object();
    if (!c.timeout.is_null()) args["timeout"] = c.timeout;
    auto r = shell::call(*h.app, "is_online", args);
    ASSERT_TRUE(r.ok) << c.why << ": " << r.value.dump();
    EXPECT_EQ(r.value, Json(c.online)) << c.why;
  }
  AppHarness h;
  // A negative timeout is refused as an error, which is different from the answer false.
  auto bad = shell::call(*h.app, "is_online", Json{{"timeout", -1}});
  EXPECT_FALSE(bad.ok);
}

}  // namespace
}  // namespace dz
