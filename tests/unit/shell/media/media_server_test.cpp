// The media server as the player meets it: tokens, registered paths only, Range answers, no CORS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless.hpp"
#include "shell/media/file_drop.hpp"
#include "shell/media/media_server.hpp"
#include "shell/media/save_copy.hpp"

namespace dz::shell::media {
namespace {

// Exercises the media server over real loopback sockets, along with its plugin route, the parser
// for dropped URI lists and the copying of media files. The server tests write a temporary file,
// start a server, register the path and ask for the returned URL's path with an HTTP client or a
// raw socket. The temporary file exists from construction until its owner leaves scope, so it must
// be declared before the server that reads it. Its folder is named by process id and shared by the
// tests of one run, so extra links and copies made beside it are removed by hand.
struct TempFile {
  fs::path path;
  std::string content;
  explicit TempFile(const std::string& name, size_t size = 1000) {
    auto dir = fs::temp_directory_path() / ("dz-media-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    path = dir / name;
    for (size_t i = 0; i < size; ++i) content.push_back(static_cast<char>('a' + i % 26));
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { fs::remove(path); }
};

// The part of a registered URL after the host: "/<token>/<id>/<name>".
std::string url_path(const std::string& url) {
  auto slash = url.find('/', std::string("http://").size());
  return url.substr(slash);
}

// Asks for one 1000-byte file whole and by ranges, and compares status, body and Content-Range.
// The last byte of a range is inclusive, so 500-599 is 100 bytes, and the suffix -5 starts at 1000
// - 5 = 995.
TEST(MediaServer, ServesRegisteredFilesWithRanges) {
  TempFile file("talk one.mp3");
  auto server = MediaServer::start();
  ASSERT_TRUE(server) << server.error().message();
  auto url = (*server)->register_path(file.path);
  ASSERT_TRUE(url) << url.error().message();
  // rfind with position 0 can match only at the start, which makes this a prefix test: the URL
  // must name the loopback address and the port the server really listens on.
  EXPECT_EQ(url->rfind("http://127.0.0.1:" + std::to_string((*server)->port()) + "/", 0), 0u) << *url;
  EXPECT_NE(url->find("/talk%20one.mp3"), std::string::npos);
  EXPECT_EQ(*(*server)->register_path(file.path), *url) << "one path, one URL";

  httplib::Client client("127.0.0.1", (*server)->port());
  struct Case {
    const char* why;
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"whole file", "", 200, file.content, ""},
      {"first bytes", "bytes=0-9", 206, file.content.substr(0, 10), "bytes 0-9/1000"},
      {"open end", "bytes=990-", 206, file.content.substr(990), "bytes 990-999/1000"},
      {"suffix", "bytes=-5", 206, file.content.substr(995), "bytes 995-999/1000"},
      {"middle", "bytes=500-599", 206, file.content.substr(500, 100), "bytes 500-599/1000"},
      {"end past the file's end", "bytes=990-5000", 206, file.content.substr(990), "bytes 990-999/1000"},
      {"whole file by a long range", "bytes=0-999999", 206, file.content, "bytes 0-999/1000"},
      {"suffix longer than the file", "bytes=-5000", 206, file.content, "bytes 0-999/1000"},
  };
  // A provider that never ends would hold the answer: such a case fails by this time-out.
  client.set_read_timeout(5, 0);
  for (const auto& c : cases) {
    httplib::Headers headers;
    // An empty range sends no header at all. The answer is then a plain 200 without Content-Range,
    // which get_header_value reports as the empty string the first row expects.
    if (!c.range.empty()) headers.emplace("Range", c.range);
    auto res = client.Get(url_path(*url).c_str(), headers);
    ASSERT_TRUE(res) << c.why;
    EXPECT_EQ(res->status, c.status) << c.why;
    EXPECT_EQ(res->body, c.body) << c.why;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.why;
    EXPECT_EQ(res->get_header_value("Content-Type"), "audio/mpeg") << c.why;
    for (const auto& [name, value] : res->headers) {
      // A result of 0 would mean that the header's name begins with the CORS prefix; any other
      // name gives npos.
      EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << c.why << ": " << name << ": " << value;
    }
  }
  // Here the first byte, 5000, lies behind the last index 999, so nothing can be sent. In the row
  // 990-5000 only the end is too large and is cut to 999.
  auto past = client.Get(url_path(*url).c_str(), httplib::Headers{{"Range", "bytes=5000-6000"}});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 416) << "a range past the end is not satisfiable";
}

// The media stack holds a download back once it has what it needs, leaving the server blocked
// writing to it; a page with a few such players (and one probe per queued file) must still get
// its next request answered, or playback stands at 0:00.
TEST(MediaServer, AnswersWhileEarlierDownloadsAreHeldBack) {
  // 16 MiB is far more than the small receive buffers below can take, so a download nobody reads
  // cannot run to its end.
  TempFile file("long talk.wav", 16u << 20);
  auto server = MediaServer::start();
  ASSERT_TRUE(server) << server.error().message();
  auto url = (*server)->register_path(file.path);
  ASSERT_TRUE(url);
  // The request is written by hand because an HTTP client would read the body, and these
  // connections must leave it unread.
  const std::string request = "GET " + url_path(*url) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    // The receive buffer is set before connect, since TCP settles its window scaling in the
    // handshake. A small buffer fills quickly and soon stops the server's writes.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((*server)->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  }
  // Gives the server time to accept the connections and fill their buffers; without it the next
  // request could be answered before any download is stuck.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  httplib::Client client("127.0.0.1", (*server)->port());
  // If the held downloads used up the server's capacity, this time-out turns the missing answer
  // into an empty result instead of a hanging test.
  client.set_read_timeout(3, 0);
  auto res = client.Get(url_path(*url), {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(res) << "no answer while 16 downloads are held back: " << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, file.content.substr(0, 10));
  // Closing the unread sockets ends their downloads before the server itself goes out of scope.
  for (int fd : held) ::close(fd);
}

// An empty file has no byte positions, so every range asked of it is unsatisfiable and gives 416,
// while a plain request gives 200 with no body. The last row repeats the plain request to show
// that the server still answers after the refusals.
TEST(MediaServer, EmptyFilesAreAnsweredAndEnd) {
  TempFile file("empty.wav", 0);
  auto server = MediaServer::start();
  ASSERT_TRUE(server);
  auto url = (*server)->register_path(file.path);
  ASSERT_TRUE(url) << url.error().message();
  httplib::Client client("127.0.0.1", (*server)->port());
  client.set_read_timeout(5, 0);
  struct Case {
    const char* why;
    std::string range;
    int status;
  } cases[] = {
      {"whole file", "", 200},
      {"a range of an empty file", "bytes=0-", 416},
      {"a suffix of an empty file", "bytes=-5", 416},
      {"whole file again", "", 200},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    auto res = client.Get(url_path(*url).c_str(), headers);
    ASSERT_TRUE(res) << c.why << ": no answer";
    EXPECT_EQ(res->status, c.status) << c.why;
    EXPECT_EQ(res->body, "") << c.why;
  }
  (*server)->stop();
}

// A URL stands for the file that was registered, not for whatever later sits at its path. The same
// URL is asked again after the file was swapped for a link, a FIFO and a folder, and each must
// give 404.
TEST(MediaServer, WhatReplacedARegisteredFileIsNotServed) {
  TempFile file("talk.wav");
  TempFile secret("secret.txt");
  auto dir = file.path.parent_path();
  // A link left by an earlier aborted run would make create_symlink throw, as it does not replace
  // an existing name.
  fs::remove(dir / "linked.wav");
  fs::create_symlink(file.path, dir / "linked.wav");
  auto server = MediaServer::start();
  ASSERT_TRUE(server);
  auto url = (*server)->register_path(file.path);
  ASSERT_TRUE(url);
  auto via_link = (*server)->register_path(dir / "linked.wav");
  ASSERT_TRUE(via_link);
  httplib::Client client("127.0.0.1", (*server)->port());
  client.set_read_timeout(5, 0);
  auto linked = client.Get(url_path(*via_link).c_str());
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->body, file.content) << "a link given at registration is followed then";

  struct Case {
    const char* why;
    std::function<void()> replace;
  } cases[] = {
      {"a link to another file", [&] { fs::create_symlink(secret.path, file.path); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.path.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directory(file.path); }},
  };
  for (const auto& c : cases) {
    // Clears the path for the next replacement: first the original file, then the link (not its
    // target), then the FIFO. The registered URL stays the same throughout.
    fs::remove(file.path);
    c.replace();
    // Opening a FIFO for reading normally blocks until a writer comes, and there is none here; a
    // server that did so would run into the client's time-out.
    auto res = client.Get(url_path(*url).c_str());
    ASSERT_TRUE(res) << c.why << ": no answer";
    EXPECT_EQ(res->status, 404) << c.why;
    // Both temporary files begin with "abc", so these letters in the body would show that file
    // content got out.
    EXPECT_EQ(res->body.find("abc"), std::string::npos) << c.why << ": nothing of the other file";
  }
  fs::remove(file.path);
  fs::remove(dir / "linked.wav");
  (*server)->stop();
}

// A bad token, an unknown id and a path outside the scheme all get the same 404, so the answer
// does not tell which part was wrong. The second half checks what registration itself refuses.
TEST(MediaServer, RefusesEverythingNotRegisteredBehindTheToken) {
  TempFile file("a.wav");
  // This file exists on disk but is not registered, so neither a guessed id nor its full path
  // behind the right token may reach it.
  TempFile other("b.wav");
  auto server = MediaServer::start();
  ASSERT_TRUE(server);
  auto url = (*server)->register_path(file.path);
  ASSERT_TRUE(url);
  auto token = (*server)->token();
  std::string wrong = token;
  // Changes one character to a value sure to differ and keeps the length, so the token's content
  // must be compared and not just its size.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  httplib::Client client("127.0.0.1", (*server)->port());
  struct Case {
    const char* why;
    std::string path;
  } cases[] = {
      {"wrong token", "/" + wrong + "/1/a.wav"},
      {"short token", "/" + token.substr(0, 8) + "/1/a.wav"},
      {"no token", "/1/a.wav"},
      {"unregistered id", "/" + token + "/2/b.wav"},
      {"raw path", "/" + token + other.path.string()},
      {"traversal", "/" + token + "/1/../../etc/passwd"},
      {"root", "/"},
  };
  for (const auto& c : cases) {
    auto res = client.Get(c.path.c_str());
    ASSERT_TRUE(res) << c.why;
    EXPECT_EQ(res->status, 404) << c.why;
    EXPECT_EQ(res->body.find("aaaa"), std::string::npos) << c.why;
  }
  EXPECT_FALSE((*server)->register_path("relative/a.wav")) << "relative path";
  // The length 9 covers the NUL and the eight characters behind it. Without it the string would
  // end at the NUL, and the path would be the valid one of the registered file.
  EXPECT_FALSE((*server)->register_path(file.path.string() + std::string("\0.ignored", 9))) << "NUL in the path";
  EXPECT_FALSE((*server)->register_path(fs::temp_directory_path())) << "folder";
  // The first server is still running, so both tokens are in use at the same time and must differ.
  auto second = MediaServer::start();
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->token(), token) << "a token per run";
}

// Follows the page's own route: the command registers the path and answers with the URL, which is
// then fetched from the server the plugin keeps for this app.
TEST(MediaServer, PageRegistersThroughThePlugin) {
  TempFile file("c.ogg");
  auto host = std::make_unique<HeadlessHost>();
  auto app = std::make_unique<App>(std::move(host), AppPaths{});
  install_media_plugin(*app);
  auto ok = call(*app, "plugin:media|register", Json{{"path", file.path.string()}});
  // That an answer came is checked apart from its success, so a command that stays silent is told
  // from one that fails.
  ASSERT_TRUE(ok.answered);
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  auto server = media_server(*app);
  ASSERT_TRUE(server);
  httplib::Client client("127.0.0.1", (*server)->port());
  auto res = client.Get(url_path(ok.value.get<std::string>()).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, file.content);
  auto bad = call(*app, "plugin:media|register", Json{{"path", "/no/such/file.wav"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.is_string());
  // No main loop runs in this test, so the exit event is delivered by hand.
  app->run_event(RunEvent::Exit);
}

// Entries are separated by CRLF, and the last one may lack it. Comment lines and URIs of other
// schemes are dropped, and escapes are decoded: "b%20c.mp3" becomes "b c.mp3".
TEST(FileDrop, PathsFromUriLists) {
  struct Case {
    std::string list;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///tmp/a.wav\r\nfile:///tmp/b%20c.mp3\r\n", {"/tmp/a.wav", "/tmp/b c.mp3"}},
      {"# comment\r\nhttps://example.invalid/x.mp3\r\nfile:///tmp/x.wav", {"/tmp/x.wav"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.list;
}

}  // namespace
}  // namespace dz::shell::media

namespace dz::shell::media {
namespace {

// Opening the target for writing would empty the source if both were one file. Comparing path
// texts is not enough, as a hard link, a symbolic link and a dotted path name the same file
// differently.
TEST(SaveCopy, CopiesButNeverOntoItself) {
  TempFile file("source.wav");
  auto dir = file.path.parent_path();
  fs::remove(dir / "hard.wav");
  fs::remove(dir / "link.wav");
  fs::create_hard_link(file.path, dir / "hard.wav");
  fs::create_symlink(file.path, dir / "link.wav");
  struct Case {
    const char* why;
    fs::path to;
    bool ok;
  } cases[] = {
      {"same path", file.path, false},
      {"hard link to it", dir / "hard.wav", false},
      {"symbolic link to it", dir / "link.wav", false},
      {"dotted path to it", dir / "." / "source.wav", false},
      {"new file", dir / "copy.wav", true},
      {"existing other file is replaced", dir / "copy.wav", true},
  };
  // The order of the rows matters: "new file" creates copy.wav, which the last row then finds in
  // place and replaces.
  for (const auto& c : cases) {
    auto r = save_media_copy(file.path, c.to);
    EXPECT_EQ(bool(r), c.ok) << c.why << (r ? "" : ": " + r.error().message());
    // Checked after refusals too, since a copy that truncated first and failed later would leave a
    // shorter source.
    EXPECT_EQ(fs::file_size(file.path), file.content.size()) << c.why << ": the source keeps its bytes";
  }
  // Read after two copies to the same target: 1000 bytes prove that the second replaced the first
  // and was not appended to it.
  std::ifstream in(dir / "copy.wav", std::ios::binary);
  std::string copied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(copied, file.content);
  fs::remove(dir / "hard.wav");
  fs::remove(dir / "link.wav");
  fs::remove(dir / "copy.wav");
}

}  // namespace
}  // namespace dz::shell::media
