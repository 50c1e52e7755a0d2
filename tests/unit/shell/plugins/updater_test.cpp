// The updater against Debian's minisign and a loopback HTTPS update host: signatures in both of
// minisign's forms, manifests, the archive checks, and the plugin's whole path from a check to a
// swapped `current` link, including every way a package must be refused.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/log.hpp"
#include "shell/headless.hpp"
#include "shell/plugins/updater.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/unit/download/https_fixture.hpp"

namespace dz {
namespace {

namespace upd = shell::plugins::update;
namespace fs = std::filesystem;
using shell::Json;
using test::TempDir;

// A file that cannot be opened reads as an empty string instead of raising an error, so a missing
// file shows up in the comparison that follows.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Missing parent folders are made first, so tests can name deep paths directly. The stream is a
// temporary that closes at the end of its statement, so the bytes are on file before the mode is
// set. The default mode is 0600; a program that must be executable needs `fs::perms::owner_all`.
void write_file(const fs::path& p, const std::string& bytes,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, perms);
}

// ASSERT_EQ returns only from this function: the failure is recorded, but the caller goes on.
// Being a void function, it also lets the MinisignKey constructor and `sign`, where ASSERT_EQ
// itself would not compile, report a failed command.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// A minisign key pair made by Debian's minisign, without a password.
struct MinisignKey {
  // Declared before `pub` and `sec` because members are initialised in declaration order and both
  // paths are built from `dir.path()`.
  TempDir dir;
  fs::path pub, sec;
  MinisignKey() : pub(dir.path() / "k.pub"), sec(dir.path() / "k.key") {
    run("minisign -G -W -p " + pub.string() + " -s " + sec.string());
  }
  // The public key as configured: Base64 of its file.
  std::string configured() const {
    std::string text = read_file(pub);
    std::string out;
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    // Whole groups of three bytes become four characters. The test is written as `i + 2 < size`
    // because `size - 2` would wrap around for a text shorter than two bytes.
    for (; i + 2 < text.size(); i += 3) {
      // The casts keep a byte above 127 from being sign-extended over its neighbours. "Man" gives
      // 0x4D616E, whose six-bit parts 19, 22, 5 and 46 select "TWFu".
      const unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
      for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
    }
    // One or two bytes may be left over, and the output is padded to four characters. One byte,
    // "M", gives "TQ=="; two, "Ma", give "TWE=". A length divisible by three skips this block.
    if (i < text.size()) {
      unsigned v = (unsigned char)text[i] << 16;
      if (i + 1 < text.size()) v |= (unsigned char)text[i + 1] << 8;
      out += abc[(v >> 18) & 63];
      out += abc[(v >> 12) & 63];
      out += i + 1 < text.size() ? abc[(v >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  }
  // The .minisig text of `file`: prehashed ("ED"), or the legacy form ("Ed").
  std::string sign(const fs::path& file, bool legacy = false) const {
    const fs::path sig = dir.path() / "out.minisig";
    // The same output path is used for each signature. Without the removal, a failed minisign run
    // would leave the previous signature there and it would be returned as if it belonged to
    // `file`; now the result is empty.
    fs::remove(sig);
    // `-l` selects the legacy form. The trusted comment 'test package' is fixed here because the
    // signature test searches for exactly that text to alter it.
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sec.string() + " -m " + file.string() + " -x " +
        sig.string() + " -t 'test package'");
    return read_file(sig);
  }
};

// The pair is generated on the first call and then shared by the tests of the process, so minisign
// makes it once. UpdaterHarness configures its public half by default, which makes this the key
// that packages must be signed with.
const MinisignKey& release_key() {
  static MinisignKey k;
  return k;
}
// A second, equally valid pair that no harness is configured with. Its signatures are well formed
// and match their bytes, so they can be refused only because of who signed.
const MinisignKey& other_key() {
  static MinisignKey k;
  return k;
}

// ---- Versions, keys and signatures ----

TEST(UpdaterVersions, PrecedenceFollowsSemanticVersioning) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Several rows would come out wrong under plain text comparison: "1.10.0" sorts before "1.9.9"
  // as text, and "beta.10" before "beta.2". Others fix that a numeric identifier ranks below a
  // word, that a longer pre-release outranks its own prefix, and that a leading "v" and build
  // metadata do not affect the order.
  const Case cases[] = {
      {"1.2.1", "1.2.1", 0},
      {"1.2.2", "1.2.1", 1},
      {"1.10.0", "1.9.9", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.2.1-beta.1", "1.2.1", -1},
      {"1.2.1-alpha", "1.2.1-beta", -1},
      {"1.2.1-beta.2", "1.2.1-beta.10", -1},
      {"1.2.1-1", "1.2.1-alpha", -1},
      {"1.2.1-a.b", "1.2.1-a", 1},
      {"v1.3.0", "1.2.9", 1},
      {"1.2.1+build.5", "1.2.1", 0},
  };
  for (const auto& c : cases) {
    auto a = upd::parse_version(c.a);
    auto b = upd::parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(upd::compare_versions(*a, *b), c.expected) << c.a << " vs " << c.b;
    // The swapped pair must give the exact negation, so `compare_versions` has to return -1, 0 or
    // 1 and not just a number of the right sign. For equal versions the expected 0 negates to 0.
    EXPECT_EQ(upd::compare_versions(*b, *a), -c.expected) << c.b << " vs " << c.a;
  }
  // These cover too few and too many parts, a leading zero, a letter in place of a number, an
  // empty pre-release and an empty identifier between two dots.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.x.3", "1.2.3-", "1.2.3-a..b", "-1.2.3"})
    EXPECT_FALSE(upd::parse_version(bad)) << bad;
}

TEST(UpdaterSignatures, BothMinisignFormsVerifyAndEveryChangeIsRefused) {
  TempDir dir;
  const fs::path file = dir.path() / "package.tar.gz";
  // The file is 200,007 bytes long, so both the changed byte at 1000 and the cut at 150,000
  // further down fall inside it.
  write_file(file, std::string(200000, 'x') + "the end");
  auto key = upd::parse_public_key(release_key().configured());
  ASSERT_TRUE(key) << key.error().chain();
  // The key file's text and its key line alone are accepted as well.
  EXPECT_TRUE(upd::parse_public_key(read_file(release_key().pub)));

  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    const std::string sig = release_key().sign(file, legacy);
    EXPECT_TRUE(upd::verify_file_signature(*key, sig, file));

    // The trusted comment is covered by the global signature.
    std::string comment_changed = sig;
    // Both texts are 12 characters long, so only the comment differs and the layout of the
    // signature file stays the same. The signature over the package itself still matches, which is
    // why the error has to name the trusted comment.
    comment_changed.replace(comment_changed.find("test package"), 12, "other commnt");
    auto r = upd::verify_file_signature(*key, comment_changed, file);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("trusted comment"), std::string::npos);

    // Another key's signature of the same bytes.
    auto other = upd::verify_file_signature(*key, other_key().sign(file, legacy), file);
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().message().find("another key"), std::string::npos);
  }

  const std::string sig = release_key().sign(file);
  const fs::path changed = dir.path() / "changed.tar.gz";
  std::string bytes = read_file(file);
  // One changed byte keeps the length equal, so only the content can give it away; the truncated
  // copy further down has unchanged content but a shorter length.
  bytes[1000] = 'y';
  write_file(changed, bytes);
  EXPECT_FALSE(upd::verify_file_signature(*key, sig, changed));
  const fs::path truncated = dir.path() / "truncated.tar.gz";
  write_file(truncated, read_file(file).substr(0, 150000));
  EXPECT_FALSE(upd::verify_file_signature(*key, sig, truncated));
  // Text that is empty, cut short or not in minisign's format has to come back as a failed result,
  // for signatures here and for keys in the next loop.
  for (const char* bad : {"", "untrusted comment: x\nAAAA\n", "not a signature"})
    EXPECT_FALSE(upd::verify_file_signature(*key, bad, file)) << bad;
  for (const char* bad : {"", "RWQ=", "untrusted comment: x\nRWQAAAA\n"})
    EXPECT_FALSE(upd::parse_public_key(bad)) << bad;
}

TEST(UpdaterManifests, OurPlatformsEntryIsRequired) {
  const std::string full = R"({"version":"1.3.0","notes":"n","pub_date":"2026-12-01T00:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://h/a.tar.gz","signature":"s"},
                 "linux-aarch64":{"url":"https://h/b.tar.gz","signature":"t"}}})";
  // The second platform of the two is requested, so a parser that simply took the first entry
  // would return `a.tar.gz` and the signature "s" and fail below.
  auto m = upd::parse_manifest(full, "linux-aarch64");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "1.3.0");
  EXPECT_EQ(m->url, "https://h/b.tar.gz");
  EXPECT_EQ(m->signature, "t");
  EXPECT_EQ(m->notes, "n");
  // In order: only a foreign platform, our platform without a signature, a version that is no
  // version, no version at all, JSON that is not an object, and text that is not JSON.
  const char* bad[] = {
      R"({"version":"1.3.0","platforms":{"windows-x86_64":{"url":"https://h/a","signature":"s"}}})",
      R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"https://h/a"}}})",
      R"({"version":"soon","platforms":{"linux-x86_64":{"url":"https://h/a","signature":"s"}}})",
      R"({"platforms":{"linux-x86_64":{"url":"https://h/a","signature":"s"}}})",
      R"(["1.3.0"])",
      "<html>",
  };
  for (const char* b : bad) EXPECT_FALSE(upd::parse_manifest(b, "linux-x86_64")) << b;
}

TEST(UpdaterManifests, VersionsThatCouldNameAPathAreRefused) {
  // A version ends up in file names inside the install folder, such as `1.3.0` and
  // `1.3.0.package`, so a slash in it would change the path. The entry with a NUL is built with an
  // explicit length of 9; as a plain C string it would end at "1.3.0-a", which is a valid version.
  const std::string bad[] = {
      "1.3.0+../../../escaped",
      "1.3.0-x/y",
      "1.3.0-a/../../b",
      "1.3.0/..",
      "../1.3.0",
      std::string("1.3.0-a\0b", 9),
      "1.3.0-a b",
      " 1.3.0",
      "1.3.0\n",
      "1.3.0+",
      "1.3.0-é",
  };
  for (const auto& v : bad) {
    // Building the manifest as Json and dumping it escapes the newline and the NUL, so the
    // document itself is valid and the parser meets the real characters in the version.
    const Json manifest = {{"version", v},
                           {"platforms", {{"linux-x86_64", {{"url", "https://h/a"}, {"signature", "s"}}}}}};
    auto m = upd::parse_manifest(manifest.dump(), "linux-x86_64");
    ASSERT_FALSE(m) << Json(v).dump();
    // The message must quote the version in its JSON form, so a control character appears escaped
    // in the error text, for example as \n, and not as a real line break.
    EXPECT_NE(m.error().message().find("version is invalid: " + Json(v).dump()), std::string::npos)
        << m.error().message();
  }
  // The characters of a semantic version stay accepted.
  for (const char* good : {"1.3.0-rc-1.2+build-7.x", "v1.3.0", "1.3.0+20261201"}) {
    const Json manifest = {{"version", good},
                           {"platforms", {{"linux-x86_64", {{"url", "https://h/a"}, {"signature", "s"}}}}}};
    EXPECT_TRUE(upd::parse_manifest(manifest.dump(), "linux-x86_64")) << good;
  }
}

// ---- Archives ----

struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;  // a file's bytes, or a link's target
  mode_t perm = 0644;
  // Takes precedence over `type`: the entry keeps AE_IFREG, but `content` is then the name of the
  // entry linked to, and no data is written for it.
  bool hardlink = false;
};

// Entries are written exactly in the order given, with names and link targets unchecked, because
// the tests need archives that an ordinary packing tool would avoid making. Order matters: a link
// has to come before the entry that is written through it.
void write_archive(const fs::path& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.hardlink) {
      archive_entry_set_hardlink(entry, e.content.c_str());
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.content.c_str());
    } else if (e.type == AE_IFREG) {
      // A tar header carries the length of the data, so it must be set before the header is
      // written; libarchive takes no more data than the header declares.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && !e.hardlink) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the gzip stream. The callers read or sign
  // the file right after this function, so it must be complete by then.
  archive_write_close(a);
  archive_write_free(a);
}

TEST(UpdaterArchives, UnpacksOnlyInsideTheNewFolder) {
  TempDir dir;
  const fs::path archive = dir.path() / "p.tar.gz";
  write_archive(archive, {{"pkg/", AE_IFDIR, "", 0755},
                          {"pkg/bin/tool", AE_IFREG, "#!/bin/sh\n", 04777},
                          {"pkg/share/readme", AE_IFREG, "hello"},
                          {"pkg/bin/alias", AE_IFLNK, "tool"},
                          {"pkg/share/up", AE_IFLNK, "../bin/tool"}});
  // The archive's top folder is dropped while unpacking: `pkg/share/readme` has to appear as
  // `v/share/readme`. Links are kept as links, and `share/up` may use `..` because its target
  // `bin/tool` is still inside `v`.
  const fs::path dest = dir.path() / "v";
  auto r = upd::unpack_archive(archive, dest);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(read_file(dest / "share/readme"), "hello");
  EXPECT_EQ(fs::read_symlink(dest / "bin/alias"), "tool");
  EXPECT_EQ(read_file(dest / "share/up"), "#!/bin/sh\n");
  // The archive gives the tool mode 04777. Without the set-id bit that is 0777, and without write
  // access for others 0775. The mask 07777 keeps the set-id bits in the comparison, so a leftover
  // one would show.
  struct stat st {};
  ASSERT_EQ(::stat((dest / "bin/tool").c_str(), &st), 0);
  // No set-id bits and no write access for others, whatever the archive says.
  EXPECT_EQ(st.st_mode & 07777, 0775u);

  struct Bad {
    const char* why;
    std::vector<Entry> entries;
  };
  // Several rows start with a harmless entry, so the refusal must also work once something has
  // been unpacked. In the chain of links, `sub/here/../..` read as text ends at the top folder. On
  // disk `here` leads back to `sub`, the first `..` reaches the top folder and the second one
  // leaves it.
  const Bad bad[] = {
      {"a parent component", {{"pkg/bin/ok", AE_IFREG, "x"}, {"pkg/../../escaped", AE_IFREG, "x"}}},
      {"an absolute name", {{"pkg/bin/ok", AE_IFREG, "x"}, {"/tmp/dz-updater-absolute", AE_IFREG, "x"}}},
      {"a second top folder", {{"pkg/bin/ok", AE_IFREG, "x"}, {"other/file", AE_IFREG, "x"}}},
      {"a link out of the folder", {{"pkg/bin/ok", AE_IFREG, "x"}, {"pkg/out", AE_IFLNK, "../../.."}}},
      {"an absolute link", {{"pkg/etc", AE_IFLNK, "/etc"}}},
      {"a chain of links that leaves",
       {{"pkg/sub/", AE_IFDIR, ""}, {"pkg/sub/here", AE_IFLNK, "."}, {"pkg/up", AE_IFLNK, "sub/here/../.."}}},
      {"a write through a link",
       {{"pkg/sub/", AE_IFDIR, ""}, {"pkg/alias", AE_IFLNK, "sub"}, {"pkg/alias/f", AE_IFREG, "x"}}},
      {"a file over a link",
       {{"pkg/target", AE_IFREG, "x"}, {"pkg/alias", AE_IFLNK, "target"}, {"pkg/alias", AE_IFREG, "y"}}},
      {"a hard link", {{"pkg/a", AE_IFREG, "x"}, {"pkg/b", AE_IFREG, "pkg/a", 0644, true}}},
      {"a device", {{"pkg/dev", AE_IFCHR, ""}}},
      {"a FIFO", {{"pkg/fifo", AE_IFIFO, ""}}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.why);
    const fs::path pkg = dir.path() / "bad.tar.gz";
    write_archive(pkg, b.entries);
    // The target lies two folders deep so that an escape stays within the test's own folder.
    // Without its top folder, `pkg/../../escaped` means `../../escaped`, which from
    // `nested/deeper/v` would create `nested/escaped`, one of the paths checked below.
    const fs::path out = dir.path() / "nested/deeper/v";
    fs::create_directories(out.parent_path());
    EXPECT_FALSE(upd::unpack_archive(pkg, out));
    EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
    EXPECT_FALSE(fs::exists(dir.path() / "nested/escaped"));
    EXPECT_FALSE(fs::exists("/tmp/dz-updater-absolute"));
    // This concerns the file written over a link: if the second `alias` entry were written through
    // the link, `target` would hold "y". A refusal may remove the partial folder or leave it, so
    // the content is compared only when the file exists.
    if (fs::exists(out / "target")) {
      EXPECT_EQ(read_file(out / "target"), "x");
    }
    // The next case uses the same output path and must not find anything unpacked by this one.
    fs::remove_all(dir.path() / "nested");
  }
  // A damaged archive is refused too.
  const fs::path cut = dir.path() / "cut.tar.gz";
  write_file(cut, read_file(archive).substr(0, read_file(archive).size() / 2));
  EXPECT_FALSE(upd::unpack_archive(cut, dir.path() / "cut"));
}

// ---- The plugin against a loopback update host ----

using test::LogLines;

constexpr const char* kApp = "dividavido-zavozaduzo";
constexpr const char* kServer = "zovuredavo-rarezovavi-dazavi";

// The entries of a release package of `version` whose programs answer `--version` with `reports`.
std::vector<Entry> release_entries(const std::string& version, const std::string& reports) {
  // `version` goes into the folder name and release.json, `reports` only into what the programs
  // print, so a test can let the two disagree. The order of the entries counts: the
  // failing-program case replaces the script at index 2, the one named by `kServer`.
  const std::string top = std::string(kApp) + "-" + version + "/";
  return {
      {top, AE_IFDIR, "", 0755},
      {top + "bin/" + kApp, AE_IFREG, "#!/bin/sh\necho \"" + std::string(kServer) + " " + reports + " (test)\"\n",
       0755},
      {top + "bin/" + kServer, AE_IFREG, "#!/bin/sh\necho \"" + std::string(kServer) + " " + reports + "\"\n", 0755},
      {top + "release.json", AE_IFREG, "{\"version\": \"" + version + "\"}\n"}};
}

struct UpdateHost {
  test::HttpsServer server;
  // The handlers read `manifest` and `package` at the time of each request, so a test can publish
  // again or swap the bytes while the server runs. They capture `this`, so the object must stay at
  // its address.
  std::string manifest;
  std::string package;
  // When set, the package's answer declares this length but carries fewer bytes.
  std::optional<size_t> cut_at;
  UpdateHost() {
    server.server().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest, "application/json");
    });
    server.server().Get("/pkg.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      // The answer announces the full size but stops halfway. With a package of 1000 bytes and
      // `cut_at` 500, the first call sends bytes 0 to 499; the next starts at offset 500 and
      // returns false, which ends the transfer with 500 bytes missing.
      if (cut_at) {
        const size_t total = package.size();
        res.set_content_provider(total, "application/gzip", [this](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset >= *cut_at) return false;  // the connection drops early
          sink.write(package.data() + offset, *cut_at - offset);
          return true;
        });
        return;
      }
      res.set_content(package, "application/gzip");
    });
    // Started only after both handlers are in place. `publish` asks the server for its URL, so it
    // needs a host that has been constructed completely.
    server.start();
  }
};

// A loopback port that nothing listens on: connections to it are refused at once.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes the kernel choose a free one.
  // `getsockname` then reads which port that was, and closing the socket leaves it without a
  // listener.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct UpdaterHarness {
  TempDir dir;
  fs::path root;
  fs::path program;
  std::unique_ptr<shell::App> app;
  // Owned by `app`, not by this struct: `stop` destroys the object behind it and `start` sets a
  // new one, so a copy of this pointer must not be kept across `restart`.
  shell::HeadlessHost* host = nullptr;
  // Read through a callback whenever the plugin asks, as are `pubkey` and `program`, so tests can
  // set them after the constructor has already registered the plugin.
  std::vector<std::string> endpoints;
  std::string pubkey = release_key().configured();
  std::optional<fs::path> installed;
  // Guards `installed`, which the `on_installed` callback writes; tests take the lock before they
  // read it.
  std::mutex mutex;

  explicit UpdaterHarness(std::string running = "1.2.1") {
    // The installation starts with two version folders: the running one, which `current` points
    // to, and 1.1.0, which `previous` points to. Each has a program and a release.json; without
    // that file the running folder does not count as an installation.
    root = dir.path() / "data/com.dividavido.zavozaduzo/install";
    for (const std::string& v : {std::string("1.1.0"), running}) {
      write_file(root / v / "bin" / kApp, "#!/bin/sh\n", fs::perms::owner_all);
      write_file(root / v / "release.json", "{\"version\": \"" + v + "\"}\n");
    }
    // The link targets are bare folder names relative to `root`, so reading a link gives "1.2.1"
    // and can be compared with a version directly.
    fs::create_directory_symlink(running, root / "current");
    fs::create_directory_symlink("1.1.0", root / "previous");
    // Names the version folder itself, not the path through `current`, so it still points at the
    // old version after an update has moved the link.
    program = root / running / "bin" / kApp;
    start(running);
  }
  ~UpdaterHarness() { stop(); }
  // The program ends and starts again on the same installation.
  void restart(const std::string& running = "1.2.1") {
    // Only the app is replaced. The install folder, the links and any record of a refused package
    // stay on disk, so what the plugin still knows afterwards must have come from there.
    stop();
    start(running);
  }
  void stop() {
    // The app is shut down and destroyed while the other members still exist, because the
    // callbacks given to the plugin capture `this`. The destructor calls this for the same reason,
    // before the members go.
    app->begin_shutdown();
    app->shutdown_workers();
    app.reset();
  }
  void start(const std::string& running) {
    auto h = std::make_unique<shell::HeadlessHost>();
    // The pointer must be taken before the host is moved into the app, since `h` is empty
    // afterwards.
    host = h.get();
    app = std::make_unique<shell::App>(std::move(h), shell::AppPaths{});
    shell::WindowSpec main;
    main.label = "main";
    (void)host->create_window(main);
    upd::UpdaterOptions o;
    o.current_version = running;
    o.platform = "linux-x86_64";
    o.endpoints = [this] { return endpoints; };
    o.pubkey = [this] { return pubkey; };
    // The loopback host's certificate comes from the test's own authority, which the system does
    // not know; without this bundle the HTTPS connections would be refused.
    o.extra_ca_bundle = [] { return std::optional<fs::path>(test::TestPki::get().ca_cert); };
    o.program = [this] { return Result<fs::path>(program); };
    // Paths relative to a version folder. The programs there are run with `--version` before the
    // new version is accepted, so a package needs both of them and both must report its version.
    o.version_checks = {fs::path("bin") / kApp, fs::path("bin") / kServer};
    o.on_installed = [this](const fs::path& p) {
      std::lock_guard lock(mutex);
      installed = p;
    };
    upd::register_updater_plugin(*app, std::move(o));
  }
  shell::CallResult call(const std::string& command, Json args = Json::object()) {
    return shell::call(*app, "plugin:updater|" + command, std::move(args), "main", std::chrono::seconds(60));
  }
  // Gives the text of the link, such as "1.3.0", without following it; it throws if `current` is
  // not a link.
  std::string current() const { return fs::read_symlink(root / "current").string(); }
  // Files the update left in the install folder besides the version folders and links.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) {
      // Version folders are told apart by `parse_version`: "1.3.0" is skipped, while
      // "1.3.0.package" has one part too many and is reported. A half-installed version folder is
      // therefore not seen here, and the refusal tests look for it separately.
      const auto n = e.path().filename().string();
      // The record of a refused package is kept on purpose.
      if (n != "current" && n != "previous" && n != ".refused-package.json" && !upd::parse_version(n)) out.push_back(n);
    }
    return out;
  }
};

// A signed package of `version` served with its manifest.
void publish(UpdateHost& host, const std::string& version, const std::vector<Entry>& entries,
             const MinisignKey& key = release_key(), bool legacy = false) {
  // The archive exists on disk only long enough to be signed and read into memory. `version`
  // appears just in the manifest and need not agree with `entries`. Replacing `host.package`
  // afterwards leaves the old signature in place, which is how several refusals are arranged.
  TempDir dir;
  const fs::path pkg = dir.path() / "pkg.tar.gz";
  write_archive(pkg, entries);
  host.package = read_file(pkg);
  const Json manifest = {
      {"version", version},
      {"notes", "Faster and kinder"},
      {"pub_date", "2026-12-01T10:00:00Z"},
      {"platforms",
       {{"linux-x86_64", {{"url", host.server.url("/pkg.tar.gz")}, {"signature", key.sign(pkg, legacy)}}}}}};
  host.manifest = manifest.dump();
}

TEST(UpdaterPlugin, InstallsASignedNewerVersionAndKeepsOneToGoBackTo) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    UpdateHost host;
    publish(host, "1.3.0", release_entries("1.3.0", "1.3.0"), release_key(), legacy);
    UpdaterHarness h;
    h.endpoints = {host.server.url("/latest.json")};

    auto check = h.call("check");
    ASSERT_TRUE(check.ok) << check.value.dump();
    EXPECT_EQ(check.value["version"], "1.3.0");
    EXPECT_EQ(check.value["currentVersion"], "1.2.1");
    EXPECT_EQ(check.value["body"], "Faster and kinder");
    EXPECT_EQ(check.value["date"], "2026-12-01T10:00:00Z");

    auto dl = h.call("download", {{"progress", true}});
    ASSERT_TRUE(dl.ok) << dl.value.dump();
    // "Started" carries the length; the "Progress" chunks add up to it.
    std::optional<int64_t> length;
    int64_t received = 0;
    bool finished = false;
    for (const auto& e : h.host->events()) {
      // The app also records other events; only the download's own are counted. `length` stays
      // empty if no "Started" arrives, and an empty value does not equal the size expected below.
      if (e.event != upd::kDownloadEvent) continue;
      if (e.payload["event"] == "Started") length = e.payload["data"]["contentLength"].get<int64_t>();
      if (e.payload["event"] == "Progress") received += e.payload["data"]["chunkLength"].get<int64_t>();
      if (e.payload["event"] == "Finished") finished = true;
    }
    EXPECT_EQ(length, static_cast<int64_t>(host.package.size()));
    EXPECT_EQ(received, static_cast<int64_t>(host.package.size()));
    EXPECT_TRUE(finished);

    auto inst = h.call("install");
    ASSERT_TRUE(inst.ok) << inst.value.dump();
    EXPECT_EQ(h.current(), "1.3.0");
    EXPECT_EQ(fs::read_symlink(h.root / "previous"), "1.2.1");
    EXPECT_TRUE(fs::exists(h.root / "1.2.1/bin" / kApp));
    EXPECT_FALSE(fs::exists(h.root / "1.1.0"));  // only one version is kept to go back to
    EXPECT_TRUE(h.leftovers().empty()) << testing::PrintToString(h.leftovers());
    std::lock_guard lock(h.mutex);
    // The reported path goes through `current`, not through the 1.3.0 folder, so it names the
    // program of whichever version the link points to.
    EXPECT_EQ(h.installed, h.root / "current/bin" / kApp);
  }
}

TEST(UpdaterPlugin, ASecondUpdateInOneRunKeepsTheRunningVersionsFolder) {
  UpdateHost host;
  UpdaterHarness h;
  h.endpoints = {host.server.url("/latest.json")};
  // After the first round `current` is 1.3.0 and `previous` is 1.2.1. After the second they are
  // 1.4.0 and 1.3.0, so neither link names 1.2.1 any more, yet its folder must stay because the
  // program still runs from it.
  for (const std::string v : {"1.3.0", "1.4.0"}) {
    publish(host, v, release_entries(v, v));
    ASSERT_TRUE(h.call("check").ok);
    auto r = h.call("download_and_install");
    ASSERT_TRUE(r.ok) << r.value.dump();
  }
  EXPECT_EQ(h.current(), "1.4.0");
  EXPECT_EQ(fs::read_symlink(h.root / "previous"), "1.3.0");
  EXPECT_TRUE(fs::exists(h.root / "1.2.1/bin" / kApp));  // still running
  EXPECT_FALSE(fs::exists(h.root / "1.1.0"));
}

TEST(UpdaterPlugin, DownloadsOfEarlierRunsGoWhenANewDownloadStarts) {
  UpdateHost host;
  publish(host, "1.3.0", release_entries("1.3.0", "1.3.0"));
  UpdaterHarness h;
  h.endpoints = {host.server.url("/latest.json")};
  // An earlier run fetched these and ended before installing them.
  for (const char* name : {"1.2.5.package", "1.3.0.package", "1.2.9.package.part"}) write_file(h.root / name, "stale");
  // Not downloads of ours: left alone.
  write_file(h.root / "notes.package", "mine");
  // The name fits the pattern of a download, but it is a link. The install further down deletes
  // the 1.1.0 folder it points to; `fs::remove` then takes away the dangling link itself.
  fs::create_symlink("1.1.0", h.root / "1.1.1.package");
  ASSERT_TRUE(h.call("check").ok);
  auto dl = h.call("download");
  ASSERT_TRUE(dl.ok) << dl.value.dump();
  EXPECT_FALSE(fs::exists(h.root / "1.2.5.package"));
  EXPECT_FALSE(fs::exists(h.root / "1.2.9.package.part"));
  EXPECT_EQ(read_file(h.root / "1.3.0.package"), host.package);  // fetched anew, not the stale one
  EXPECT_TRUE(fs::exists(h.root / "notes.package"));
  EXPECT_TRUE(fs::is_symlink(h.root / "1.1.1.package"));
  auto inst = h.call("install");
  ASSERT_TRUE(inst.ok) << inst.value.dump();
  EXPECT_FALSE(fs::exists(h.root / "1.3.0.package"));
  fs::remove(h.root / "notes.package");
  fs::remove(h.root / "1.1.1.package");
  EXPECT_TRUE(h.leftovers().empty()) << testing::PrintToString(h.leftovers());
}

TEST(UpdaterPlugin, DownloadAndInstallInOneCallWithoutProgressEvents) {
  UpdateHost host;
  publish(host, "1.3.0", release_entries("1.3.0", "1.3.0"));
  UpdaterHarness h;
  h.endpoints = {host.server.url("/latest.json")};
  ASSERT_TRUE(h.call("check").ok);
  auto r = h.call("download_and_install");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(h.current(), "1.3.0");
  for (const auto& e : h.host->events()) EXPECT_NE(e.event, upd::kDownloadEvent);
}

TEST(UpdaterPlugin, RefusedPackagesLeaveTheInstallationAsItWas) {
  struct Case {
    const char* name;
    std::function<void(UpdateHost&)> publish_it;
    const char* error;  // part of the error the page shows
  };
  // The rows about archive entries, program output and the package's version are signed with the
  // release key, so a later check has to refuse them. In the last one, the folder and release.json
  // say 1.4.0 while the programs report 1.3.0, so asking the programs alone would let it pass.
  const Case cases[] = {
      {"a wrong signature",
       [](UpdateHost& h) {
         publish(h, "1.3.0", release_entries("1.3.0", "1.3.0"));
         TempDir d;
         write_archive(d.path() / "other.tar.gz", release_entries("1.3.0", "9.9.9"));
         h.package = read_file(d.path() / "other.tar.gz");
       },
       "does not match"},
      {"a signature by another key",
       [](UpdateHost& h) { publish(h, "1.3.0", release_entries("1.3.0", "1.3.0"), other_key()); }, "another key"},
      {"a truncated package",
       [](UpdateHost& h) {
         publish(h, "1.3.0", release_entries("1.3.0", "1.3.0"));
         // The server announces the shortened size, so the download itself succeeds and the
         // signature has to catch the loss. With `cut_at`, the full size is announced and the
         // transfer already fails, hence the different error.
         h.package.resize(h.package.size() / 2);
       },
       "does not match"},
      {"a connection that drops early",
       [](UpdateHost& h) {
         publish(h, "1.3.0", release_entries("1.3.0", "1.3.0"));
         h.cut_at = h.package.size() / 2;
       },
       "could not fetch"},
      {"entries with ../",
       [](UpdateHost& h) {
         auto e = release_entries("1.3.0", "1.3.0");
         e.push_back({"dividavido-zavozaduzo-1.3.0/../../../escaped", AE_IFREG, "x"});
         publish(h, "1.3.0", e);
       },
       "leaves its folder"},
      {"absolute entries",
       [](UpdateHost& h) {
         auto e = release_entries("1.3.0", "1.3.0");
         e.push_back({"/tmp/dz-updater-absolute", AE_IFREG, "x"});
         publish(h, "1.3.0", e);
       },
       "absolute"},
      {"programs of another version", [](UpdateHost& h) { publish(h, "1.3.0", release_entries("1.3.0", "1.2.1")); },
       "does not report version 1.3.0"},
      {"a program that fails",
       [](UpdateHost& h) {
         auto e = release_entries("1.3.0", "1.3.0");
         // The exit code and the line written to standard error must both reach the error message,
         // so the page can show why the new program did not start.
         e[2].content = "#!/bin/sh\necho 'cannot open libwebkit2gtk' >&2\nexit 3\n";
         publish(h, "1.3.0", e);
       },
       "failed to start: it exited with code 3 (cannot open libwebkit2gtk)"},
      {"a package of another version", [](UpdateHost& h) { publish(h, "1.3.0", release_entries("1.4.0", "1.3.0")); },
       "not version 1.3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateHost host;
    c.publish_it(host);
    UpdaterHarness h;
    h.endpoints = {host.server.url("/latest.json")};
    // The check succeeds in each case because it looks only at the manifest, which is well formed
    // here; the package is judged when it is downloaded and installed.
    ASSERT_TRUE(h.call("check").ok);
    auto r = h.call("download_and_install");
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.value.get<std::string>().find(c.error), std::string::npos) << r.value.dump();
    EXPECT_EQ(h.current(), "1.2.1");
    EXPECT_EQ(fs::read_symlink(h.root / "previous"), "1.1.0");
    EXPECT_FALSE(fs::exists(h.root / "1.3.0"));
    EXPECT_TRUE(h.leftovers().empty()) << testing::PrintToString(h.leftovers());
    EXPECT_FALSE(fs::exists(h.dir.path() / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/dz-updater-absolute"));
    std::lock_guard lock(h.mutex);
    EXPECT_FALSE(h.installed);
  }
}

TEST(UpdaterPlugin, AManifestVersionThatNamesAPathIsRefusedBeforeAnyFile) {
  UpdateHost host;
  publish(host, "1.3.0+../../../escaped", release_entries("1.3.0", "1.3.0"));
  UpdaterHarness h;
  h.endpoints = {host.server.url("/latest.json")};
  auto check = h.call("check");
  ASSERT_FALSE(check.ok) << check.value.dump();
  EXPECT_NE(check.value.get<std::string>().find("version is invalid"), std::string::npos) << check.value.dump();
  // The refused check leaves no update to fetch, so a direct download call has to fail as well.
  EXPECT_FALSE(h.call("download").ok);
  EXPECT_TRUE(h.leftovers().empty()) << testing::PrintToString(h.leftovers());
  EXPECT_FALSE(fs::exists(h.dir.path() / "escaped.package.part"));
  EXPECT_FALSE(fs::exists(h.dir.path() / "escaped.package"));
  EXPECT_EQ(h.current(), "1.2.1");
}

TEST(UpdaterPlugin, APackageRefusedForItsSignatureIsNotOfferedAgainUntilAnotherAppears) {
  UpdateHost host;
  publish(host, "1.3.0", release_entries("1.3.0", "1.3.0"), other_key());
  UpdaterHarness h;
  h.endpoints = {host.server.url("/latest.json")};
  ASSERT_TRUE(h.call("check").ok);
  auto dl = h.call("download");
  ASSERT_FALSE(dl.ok);
  EXPECT_EQ(dl.value,
            "The update to version 1.3.0 was refused because the update was signed with another key; it is not "
            "offered again until another package is published.");
  // Asked again in the same run, it is not fetched again.
  const std::string served = host.package;
  // If the package were fetched again, these bytes would give a different error than the key
  // mismatch. The same text as before shows that the first refusal is reused. The original package
  // is put back because the next cases need it unchanged.
  host.package = "not even an archive";
  EXPECT_EQ(h.call("download").value, dl.value);
  host.package = served;

  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool offered;
  };
  // The cases share one host and one installation and depend on their order. The second shows that
  // a check does not use up the stored refusal. The third keeps version 1.3.0 but carries a new
  // signature, so the refusal must be tied to the package and not to its version number.
  const Case cases[] = {
      {"the same package at the next start", [] {}, false},
      {"the same package once more", [] {}, false},
      {"the same version signed anew", [&] { publish(host, "1.3.0", release_entries("1.3.0", "1.3.0")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case and before the restart, so the message expected below has to come
    // from this start and not from an earlier one.
    LogLines log;
    c.arrange();
    h.restart();
    h.endpoints = {host.server.url("/latest.json")};
    auto check = h.call("check");
    ASSERT_TRUE(check.ok) << check.value.dump();
    if (!c.offered) {
      EXPECT_TRUE(check.value.is_null()) << check.value.dump();
      EXPECT_TRUE(
          log.has("update 1.3.0 is not offered: its package was refused earlier because the update was signed "
                  "with another key"));
      continue;
    }
    EXPECT_EQ(check.value["version"], "1.3.0");
    auto r = h.call("download_and_install");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(h.current(), "1.3.0");
  }
}

TEST(UpdaterPlugin, OlderOrEqualVersionsAreNeverOffered) {
  // The installation runs 1.2.1, so these are the equal version, an older one, and a pre-release
  // that ranks below it although its numbers are the same.
  for (const char* version : {"1.2.1", "1.2.0", "1.2.1-rc.1"}) {
    SCOPED_TRACE(version);
    UpdateHost host;
    // Validly signed: a replayed old manifest.
    publish(host, version, release_entries(version, version));
    UpdaterHarness h;
    h.endpoints = {host.server.url("/latest.json")};
    auto check = h.call("check");
    ASSERT_TRUE(check.ok) << check.value.dump();
    // Having nothing to offer is a successful answer with a null value, not an error. The install
    // call after it must still fail, since no update was found.
    EXPECT_TRUE(check.value.is_null());
    EXPECT_FALSE(h.call("download_and_install").ok);
    EXPECT_EQ(h.current(), "1.2.1");
  }
}

TEST(UpdaterPlugin, EndpointsAreTriedInOrderOverHttpsOnly) {
  UpdateHost host;
  publish(host, "1.3.0", release_entries("1.3.0", "1.3.0"));
  const int down = closed_port();
  UpdateHost no_platform;
  // Announces a higher version than the other host but lacks our platform. The search must move on
  // to the next endpoint and find 1.3.0, and must fail when there is none.
  no_platform.manifest = R"({"version":"1.4.0","platforms":{"windows-x86_64":{"url":"https://x/","signature":"s"}}})";
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::optional<std::string> found;  // the version found, or none when the check fails
  };
  const Case cases[] = {
      {"the first endpoint down, the second answering",
       {"https://127.0.0.1:" + std::to_string(down) + "/latest.json", host.server.url("/latest.json")},
       "1.3.0"},
      {"the first without our platform",
       {no_platform.server.url("/latest.json"), host.server.url("/latest.json")},
       "1.3.0"},
      {"only a manifest without our platform", {no_platform.server.url("/latest.json")}, std::nullopt},
      {"a plain HTTP address",
       {"http://127.0.0.1:" + std::to_string(host.server.port()) + "/latest.json"},
       std::nullopt},
      {"a missing manifest", {host.server.url("/missing.json")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterHarness h;
    h.endpoints = c.endpoints;
    auto check = h.call("check");
    if (c.found) {
      ASSERT_TRUE(check.ok) << check.value.dump();
      EXPECT_EQ(check.value["version"], *c.found);
    } else {
      EXPECT_FALSE(check.ok) << check.value.dump();
      EXPECT_FALSE(h.call("download").ok);
    }
  }
}

TEST(UpdaterPlugin, NoUpdateOutsideAUserInstallation) {
  UpdateHost host;
  publish(host, "1.3.0", release_entries("1.3.0", "1.3.0"));
  struct Case {
    const char* name;
    std::function<void(UpdaterHarness&)> arrange;
    const char* logged;
  };
  // Each row changes the harness after the plugin is registered, which works because `program` and
  // `pubkey` are read through callbacks and release.json is looked up later, at the check.
  const Case cases[] = {
      {"a build folder", [](UpdaterHarness& h) { h.program = h.dir.path() / "build/main/bin" / kApp; },
       "not inside a version folder"},
      {"the system's package", [](UpdaterHarness& h) { h.program = fs::path("/usr/bin") / kApp; },
       "not inside a version folder"},
      {"a version folder without its release file",
       [](UpdaterHarness& h) { fs::remove(h.root / "1.2.1" / upd::kReleaseFile); }, "release.json"},
      {"no update key", [](UpdaterHarness& h) { h.pubkey.clear(); }, "no update key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    UpdaterHarness h;
    h.endpoints = {host.server.url("/latest.json")};
    c.arrange(h);
    auto check = h.call("check");
    // An installation that cannot be updated is not an error for the page: the check answers null,
    // and the reason is found only in the log.
    ASSERT_TRUE(check.ok) << check.value.dump();
    EXPECT_TRUE(check.value.is_null());
    EXPECT_TRUE(log.has(c.logged));
  }
}

}  // namespace
}  // namespace dz
