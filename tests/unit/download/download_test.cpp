// The download driver and `download_model` against a real loopback HTTPS server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "https_fixture.hpp"
#include "src/download/app_services.hpp"
#include "src/download/driver.hpp"
#include "src/download/verify.hpp"
#include "src/settings/tls_trust.hpp"
#include "src/startup/exit.hpp"

namespace dz {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using test::AppHarness;
using test::HttpsServer;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an empty
// string, so a comparison with the expected body fails instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file when
// the function returns. Existing content is replaced.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Routes of a model host, each counting its hits.
struct ModelHost {
  HttpsServer https;
  // Guards `hits` and `ranges`: the handlers write them on the server's threads while the test
  // thread reads them.
  std::mutex mutex;
  std::map<std::string, int> hits;
  std::vector<std::string> ranges;  // the Range header of each request that sent one
  // Atomic because the test thread sets it while a `/slow` provider may be reading it on a server
  // thread.
  std::atomic<bool> stopping{false};

  // Sums the hits of the paths that begin with the prefix. The closing slash matters to callers:
  // "/model/" counts /model/300000 but not /model2/300000.
  int hits_of(const std::string& prefix) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& [path, count] : hits) {
      if (path.rfind(prefix, 0) == 0) n += count;
    }
    return n;
  }

  ModelHost() {
    auto& s = https.server();
    // Runs ahead of the route lookup, so requests for unknown paths are counted too. Answering
    // Unhandled lets the request go on to its route; another answer would end it here.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex);
      hits[req.path]++;
      if (req.has_header("Range")) ranges.push_back(req.get_header_value("Range"));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // The size is part of the path, and equal sizes give equal bytes, so a test can build the
    // expected body itself with `model_bytes`. cpp-httplib cuts such a body to a requested Range
    // on its own, which the continuation test relies on.
    s.Get(R"(/model/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(test::model_bytes(std::stoul(req.matches[1])), "application/octet-stream");
    });
    // The same length and magic as /model but a filler from seed 2, so the size and the model
    // check agree and the digest alone tells the two apart.
    s.Get(R"(/model2/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(test::model_bytes(std::stoul(req.matches[1]), 2), "application/octet-stream");
    });
    s.Get(R"(/nolength/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The provider runs after this handler has returned, so the body is held by a shared pointer
      // that the lambda copies. Chunked transfer sends no Content-Length, which leaves the client
      // without a total.
      auto body = std::make_shared<std::string>(test::model_bytes(std::stoul(req.matches[1])));
      res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        return sink.write(body->data() + offset, std::min<size_t>(65536, body->size() - offset));
      });
    });
    // Counts down to the body: /redirect/9 answers nine redirects and then 300000 bytes, while
    // /redirect/10 needs a tenth, which the driver refuses.
    s.Get(R"(/redirect/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content(test::model_bytes(300'000), "application/octet-stream");
      } else {
        res.set_redirect(https.url(fmt::format("/redirect/{}", left - 1)), 302);
      }
    });
    // Points at the server's own port with the plain scheme. The client has to refuse on the
    // scheme, before the port's answer could matter.
    s.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(fmt::format("http://127.0.0.1:{}/model/300000", https.port()), 301);
    });
    s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      auto body = std::make_shared<std::string>(test::model_bytes(300'000));
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // The header promises 300000 bytes, but the blocks start at 0,
                                 // 50000 and 100000, and the call at 150000 fails. The client
                                 // therefore gets half the body and then a closed connection.
                                 if (offset >= 150'000) return false;  // the connection drops
                                 return sink.write(body->data() + offset, std::min<size_t>(length, 50'000));
                               });
    });
    // 300000 zero bytes are enough to get past the minimum size, so the refusal comes from the
    // missing magic.
    s.Get("/zeros", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(300'000, '\0'), "application/octet-stream");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Trickles an 8 MiB body so that a test can cancel it halfway.
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      auto body = std::make_shared<std::string>(test::model_bytes(8 << 20));
      res.set_content_provider(body->size(), "application/octet-stream",
                               [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Returning false ends the transfer early, so a test that
                                 // finishes in the middle does not wait for the rest of the body.
                                 if (stopping) return false;
                                 // The first 3 MiB go out at full speed, which brings the first
                                 // progress event quickly. The 64 KiB blocks after that wait 20 ms
                                 // apiece: 79 of them, or about 1.6 seconds, are the room a test
                                 // has to cancel in.
                                 if (offset > (3 << 20)) std::this_thread::sleep_for(20ms);
                                 return sink.write(body->data() + offset, std::min<size_t>(length, 1 << 16));
                               });
    });
    https.start();
  }
  // This body runs before the members are destroyed, so a `/slow` transfer sees the flag and gives
  // up before `HttpsServer` stops and joins its thread.
  ~ModelHost() { stopping = true; }
};

// Keeps the order of the events and drops those of other features, such as the indicator's
// `zavozaduzo_progress`, so that a test can compare the download's own sequence exactly.
std::vector<std::string> names_of(const std::vector<shell::RecordedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.event.rfind("download_", 0) == 0) out.push_back(e.event);
  }
  return out;
}

// Takes the last such event. Without one the answer is a null Json, which equals none of the
// outcome strings, so a missing event shows up as a failed comparison.
Json finished_outcome(const AppHarness& h) {
  auto finished = h.host->events_named("download_finished");
  return finished.empty() ? Json() : finished.back().payload["outcome"];
}

// Runs one download per row against a shared host, with a fresh application for each, so neither
// files nor events carry over. The rows vary the route, the integrity data and the trust in the
// test CA; the checks after the call are the same for successes and failures until the two part
// ways at the end.
TEST(DownloadDriver, OutcomeTable) {
  ModelHost host;
  const std::string body = test::model_bytes(300'000);
  const std::string digest = test::sha256_hex(body);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* why;
    std::string route;
    download::DownloadIntegrity integrity;
    const char* error;  // nullptr: completes; else a text of the error chain
    // Defaulted so that rows can leave it out; the last row alone turns it off.
    bool trust_ca = true;
  } cases[] = {
      {"plain", "/model/300000", {}, nullptr},
      {"size and digest match", "/model/300000", {digest, 300'000}, nullptr},
      {"upper-case digest", "/model/300000", {upper, std::nullopt}, nullptr},
      {"no content length", "/nolength/300000", {digest, 300'000}, nullptr},
      {"nine redirects", "/redirect/9", {digest, std::nullopt}, nullptr},
      {"tenth redirect", "/redirect/10", {}, "too many redirects"},
      {"redirect to http", "/to-http", {}, "refusing to follow a redirect to a non-https URL"},
      {"short body", "/short", {}, "Error while downloading file"},
      {"wrong size",
       "/model/300000",
       {std::nullopt, 299'999},
       "Incomplete download: expected 299999 bytes, the file holds 300000"},
      {"wrong hash", "/model2/300000", {digest, std::nullopt}, "Corrupt download: expected sha256 "},
      {"digest with a blank", "/model/300000", {digest + " ", std::nullopt}, "Corrupt download: expected sha256 "},
      {"not a model", "/zeros", {}, "does not start with the GGML or GGUF magic ([00, 00, 00, 00])"},
      {"too small", "/model/1000", {}, "is only 1000 bytes, so it is incomplete or corrupt"},
      {"empty body", "/empty", {}, "is empty"},
      {"status 404", "/missing", {}, "HTTP status 404"},
      {"untrusted certificate", "/model/300000", {}, "error sending request", false},
  };
  for (const auto& c : cases) {
    AppHarness h;
    // The harness has already put the test CA into the settings. Overwriting it with null leaves
    // the server's certificate without a known issuer, so the request fails before a body arrives.
    if (!c.trust_ca) h.set_setting(kExtraCaBundleKey, nullptr);
    const fs::path target = h.models / "model.bin";
    auto r = download::download_file(*h.app, host.https.url(c.route), target, c.integrity, true);
    // Holds for failures as well: none of these rows combines a digest with a cut transfer, the
    // one case in which the part file is kept for a later try.
    EXPECT_FALSE(fs::exists(download::part_path_for(target))) << c.why;
    EXPECT_FALSE(fs::exists(download::backup_path_for(target))) << c.why;
    // No progress event appears between the two, because 300000 bytes stay below the progress
    // step. A failed download also reports that it finished; the outcome in the payload tells the
    // difference.
    EXPECT_EQ(names_of(h.host->events()), (std::vector<std::string>{"download_started", "download_finished"})) << c.why;
    // The start is announced with total 0 even in rows that pass a size of 300000, so a listener
    // can't take the length from this event.
    EXPECT_EQ(h.host->events_named("download_started").at(0).payload, (Json{{"filename", "model.bin"}, {"total", 0}}))
        << c.why;
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.why << ": " << r.error().chain();
      // The value says whether the download was cancelled: false here, true in the test that
      // aborts a running one.
      EXPECT_FALSE(*r) << c.why;
      EXPECT_EQ(read_file(target), body) << c.why;
      EXPECT_EQ(finished_outcome(h), "completed") << c.why;
    } else {
      ASSERT_FALSE(r.has_value()) << c.why;
      // Searches the whole error chain, since the cause given in the row may sit below the outer
      // message.
      EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.why << ": " << r.error().chain();
      EXPECT_FALSE(fs::exists(target)) << c.why;
      EXPECT_EQ(finished_outcome(h), "failed") << c.why;
    }
  }
}

// A loopback port nobody listens on: bound, then closed again.
static int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 in the zeroed address asks the kernel for a free port, and getsockname then reads back
  // which one it chose. Closing the socket makes later connects to that port be refused.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The user sees the outer message alone: when nothing could be reached it says what to check; a
// host that answers badly says nothing about the connection.
TEST(DownloadDriver, NoConnectionSaysToCheckTheConnection) {
  ModelHost host;
  struct Case {
    const char* why;
    std::string url;
    bool trust_ca;
    // Whether the message must advise a look at the connection. The row with the untrusted
    // certificate did reach a host, so it expects none.
    bool advice;
  } cases[] = {
      {"nothing listens", fmt::format("https://127.0.0.1:{}/model.bin", closed_port()), true, true},
      {"untrusted certificate", host.https.url("/model/300000"), false, false},
  };
  for (const auto& c : cases) {
    AppHarness h;
    if (!c.trust_ca) h.set_setting(kExtraCaBundleKey, nullptr);
    auto r = download::download_file(*h.app, c.url, h.models / "model.bin", {}, true);
    ASSERT_FALSE(r.has_value()) << c.why;
    // `message()` gives the outer text, without the causes that `chain()` adds, so the advice has
    // to stand in that text itself.
    const std::string& shown = r.error().message();
    EXPECT_NE(shown.find("error sending request for url (" + c.url + ")"), std::string::npos) << c.why << ": " << shown;
    // Comparing the two booleans checks the presence of the advice in one row and its absence in
    // the other.
    EXPECT_EQ(shown.find("check the internet connection") != std::string::npos, c.advice) << c.why << ": " << shown;
  }
}

// With steps of 2 MiB, 5000000 bytes give two events: one past 2097152 and one past 4194304. A
// third would need more than 6291456. Without a Content-Length there is no total to report
// against, so the same body sent in chunks gives none.
TEST(DownloadDriver, ProgressOnlyEachTwoMiBWithAKnownLength) {
  ModelHost host;
  struct Case {
    const char* route;
    size_t expected_events;
  } cases[] = {{"/model/5000000", 2}, {"/nolength/5000000", 0}};
  for (const auto& c : cases) {
    AppHarness h;
    auto r = download::download_file(*h.app, host.https.url(c.route), h.models / "big.bin", {}, true);
    ASSERT_TRUE(r.has_value()) << c.route << ": " << r.error().chain();
    auto progress = h.host->events_named("download_progress");
    ASSERT_EQ(progress.size(), c.expected_events) << c.route;
    uint64_t last = 0;
    for (const auto& e : progress) {
      const auto done = e.payload.at(0).get<uint64_t>();
      EXPECT_EQ(e.payload.at(1).get<uint64_t>(), 5'000'000u);
      // The distance is measured from the last event, not from fixed marks, and has to be strictly
      // more than the step. For the first event `last` is 0.
      EXPECT_GT(done - last, download::kProgressStep) << c.route;
      EXPECT_LT(done, 5'000'000u) << "no event marks the exact end";
      last = done;
    }
    // The indicator follows the same steps.
    EXPECT_EQ(h.host->events_named("zavozaduzo_progress").size(), c.expected_events) << c.route;
  }
}

// Starts the endless trickle download on a worker and returns its answer.
std::future<shell::CallResult> start_slow_download(ModelHost& host, AppHarness& h, const std::string& path) {
  // `launch::async` forces a thread of its own; a deferred call would not start until `get()`, and
  // the wait for progress would fail. The host and the harness are captured by reference and must
  // outlive the future, while the path is copied.
  return std::async(std::launch::async, [&host, &h, path] {
    return shell::call(*h.app, "download_model", Json{{"url", host.https.url("/slow")}, {"path", path}});
  });
}

// Builds the predicate that `wait_for` runs on the recorded events. The name is moved into the
// lambda, so it stays valid after this function returns.
auto has_event(std::string name) {
  return [name = std::move(name)](const auto& events) {
    for (const auto& e : events) {
      if (e.event == name) return true;
    }
    return false;
  };
}

TEST(DownloadDriver, CancelMidDownloadRemovesThePartFile) {
  ModelHost host;
  AppHarness h;
  const std::string path = (h.models / "slow.bin").string();
  auto answer = start_slow_download(host, h, path);
  // Waiting for progress, not merely for the start, proves that more than one step of the body has
  // arrived, so the part file must exist when the abort is sent.
  ASSERT_TRUE(h.host->wait_for(has_event("download_progress")));
  EXPECT_TRUE(fs::exists(path + ".part"));
  h.app->page_event("abort_download", Json());
  auto r = answer.get();
  // Cancelling is a normal answer with its own status, not an error.
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, (Json{{"status", "cancelled"}}));
  EXPECT_FALSE(fs::exists(path + ".part"));
  EXPECT_FALSE(fs::exists(path));
  auto names = names_of(h.host->events());
  // At least the start, the one progress event waited for, and the end. The number between them
  // depends on how fast the abort takes effect, so the loop below checks their kind and not their
  // count.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "download_started");
  EXPECT_EQ(names.back(), "download_finished");
  for (size_t i = 1; i + 1 < names.size(); ++i) EXPECT_EQ(names[i], "download_progress");
  EXPECT_EQ(finished_outcome(h), "cancelled");
  // The indicator was cleared: the last taskbar call removes the bar.
  auto taskbar = h.taskbar->calls();
  ASSERT_FALSE(taskbar.empty());
  EXPECT_EQ(taskbar.back().status, platform::TaskbarProgress::Status::None);
}

// An exit request has to cancel a running download in the same way as the page's abort, and close
// the door to new ones.
TEST(DownloadDriver, TheExitSequenceEndsARunningDownload) {
  ModelHost host;
  AppHarness h;
  const std::string path = (h.models / "slow.bin").string();
  auto answer = start_slow_download(host, h, path);
  ASSERT_TRUE(h.host->wait_for(has_event("download_progress")));
  // The run event is delivered on the host's main thread while the download goes on in its worker.
  h.host->run_on_main([&] { on_run_event(*h.app, shell::RunEvent::ExitRequested); });
  // Left alone, the trickle would run for minutes and keep the ending program alive.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = answer.get();
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, (Json{{"status", "cancelled"}}));
  EXPECT_FALSE(fs::exists(path + ".part"));
  // The answer alone does not prove that the worker has ended; this waits up to two seconds for
  // that.
  EXPECT_TRUE(h.app->wait_for_workers(std::chrono::seconds(2)));
  // A download asked for once the end has begun does not start.
  auto late = shell::call(*h.app, "download_model", Json{{"url", host.https.url("/slow")}, {"path", path}});
  // A refusal still counts as an answered call, so the page gets an error instead of waiting for
  // good.
  ASSERT_TRUE(late.answered);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.value, "the program is ending");
  EXPECT_FALSE(fs::exists(path + ".part"));
}

TEST(DownloadDriver, SecondDownloadOfOneTargetIsBusy) {
  ModelHost host;
  AppHarness h;
  const fs::path target = h.models / "slow.bin";
  auto first = std::async(std::launch::async,
                          [&] { return download::download_file(*h.app, host.https.url("/slow"), target, {}, true); });
  // The first event shows that the first download has begun and holds the target. Without the wait
  // the second call could win the race and become the running one.
  ASSERT_TRUE(h.host->wait_for([](const auto& events) { return !events.empty(); }));
  // Another URL but the same target: it is the file, not the address, that may have one download
  // at a time.
  auto second = download::download_file(*h.app, host.https.url("/model/300000"), target, {}, true);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("already running"), std::string::npos);
  h.app->page_event("abort_download", Json());
  auto r = first.get();
  ASSERT_TRUE(r.has_value());
  // True means cancelled, which shows that the abort still reached the first download after the
  // second was turned away.
  EXPECT_TRUE(*r);
  // The busy answer touched neither the running download's events nor its file.
  EXPECT_EQ(h.host->events_named("download_started").size(), 1u);
}

// A part file from an earlier run is taken as the finished download if size and digest vouch for
// it. Without them it can't be told from a damaged one and is fetched again.
TEST(DownloadDriver, LeftoverPartFile) {
  ModelHost host;
  const std::string served = test::model_bytes(300'000);
  const std::string leftover_ok = served;
  // 280000 bytes still carry the magic and exceed the minimum of 262144, so the model check alone
  // would let this cut file through.
  const std::string truncated = served.substr(0, 280'000);
  struct Case {
    const char* why;
    std::string leftover;
    download::DownloadIntegrity integrity;
    bool fetched;  // the host was asked
    // The leftover that is published at once reports its start but no `download_finished`; the
    // rows with a request report both.
    std::vector<std::string> events;
  } cases[] = {
      {"whole, with integrity: published without a request",
       leftover_ok,
       {test::sha256_hex(served), served.size()},
       false,
       {"download_started"}},
      {"whole, without integrity: fetched again", leftover_ok, {}, true, {"download_started", "download_finished"}},
      {"truncated, without integrity: fetched again", truncated, {}, true, {"download_started", "download_finished"}},
      {"truncated, with integrity: fetched again",
       truncated,
       {test::sha256_hex(served), served.size()},
       true,
       {"download_started", "download_finished"}},
  };
  for (const auto& c : cases) {
    AppHarness h;
    const fs::path target = h.models / "left.bin";
    write_file(download::part_path_for(target), c.leftover);
    // The host and its counters are shared by the rows, so each row measures the difference and
    // not the total.
    const int before = host.hits_of("/model/");
    auto r = download::download_file(*h.app, host.https.url("/model/300000"), target, c.integrity, true);
    ASSERT_TRUE(r.has_value()) << c.why << ": " << r.error().chain();
    EXPECT_EQ(host.hits_of("/model/") - before, c.fetched ? 1 : 0) << c.why;
    EXPECT_EQ(read_file(target), served) << c.why;
    EXPECT_FALSE(fs::exists(download::part_path_for(target))) << c.why;
    EXPECT_EQ(names_of(h.host->events()), c.events) << c.why;
  }
}

// A host that drops the connection half-way, then a mirror: the second attempt asks for the rest
// only, and the digest checks the joined whole.
TEST(DownloadDriver, ContinuesACutDownloadFromTheNextHost) {
  ModelHost host;
  const std::string served = test::model_bytes(300'000);
  // Both digest and size are given: the digest is what lets a cut part be kept, since it can judge
  // the joined file afterwards.
  const download::DownloadIntegrity checked{test::sha256_hex(served), served.size()};
  struct Case {
    const char* why;
    download::DownloadIntegrity integrity;
    std::string second;  // the mirror's path
    bool second_ok;
    bool range_asked;
    bool part_left;
  } cases[] = {
      {"digest and size: the mirror continues", checked, "/model/300000", true, true, false},
      {"no digest: the cut part is discarded and the mirror starts over", {}, "/model/300000", true, false, false},
      {"a mirror that has nothing keeps the part for the next try", checked, "/missing", false, true, true},
      {"a mirror with other bytes fails the digest and the part goes", checked, "/model2/300000", false, true, false},
  };
  for (const auto& c : cases) {
    AppHarness h;
    const fs::path target = h.models / "cut.bin";
    {
      // The lock lives in its own block and is released before the downloads start. Held any
      // longer, it would block the host's handler, which needs it for each request, while this
      // thread waits for the answer.
      std::lock_guard lock(host.mutex);
      host.ranges.clear();
    }
    auto first = download::download_file(*h.app, host.https.url("/short"), target, c.integrity, true);
    ASSERT_FALSE(first.has_value()) << c.why;
    const fs::path part = download::part_path_for(target);
    // The part outlives the failed attempt if a digest was given. Without one, bytes from two
    // hosts could be joined with nothing to prove that they belong together.
    EXPECT_EQ(fs::exists(part), c.integrity.sha256.has_value()) << c.why;
    auto second = download::download_file(*h.app, host.https.url(c.second), target, c.integrity, true);
    // A mismatch can also come from an unexpected success, where there is no error to print; hence
    // the choice in the message.
    EXPECT_EQ(second.has_value(), c.second_ok) << c.why << ": " << (second ? "" : second.error().chain());
    if (c.second_ok) {
      EXPECT_EQ(read_file(target), served) << c.why;
    }
    std::lock_guard lock(host.mutex);
    // Only a request that continues a part sends a Range. The recorded ranges were cleared before
    // the first attempt, which had no part to continue, so an entry here comes from the second.
    EXPECT_EQ(!host.ranges.empty(), c.range_asked) << c.why;
    if (!host.ranges.empty()) {
      EXPECT_EQ(host.ranges.back().rfind("bytes=", 0), 0u) << c.why;
    }
    // A 404 says nothing against the bytes already held, so the part stays. The /model2 bytes
    // complete the length but break the digest, and a joined file known to be wrong is removed.
    EXPECT_EQ(fs::exists(part), c.part_left) << c.why;
  }
}

TEST(DownloadDriver, PublishesOverAnExistingModelThroughTheBackup) {
  ModelHost host;
  AppHarness h;
  const fs::path target = h.models / "model.bin";
  // Seed 7 gives the old model other bytes at the same length, so the comparison with the seed 1
  // body proves that the file was replaced.
  write_file(target, test::model_bytes(300'000, 7));
  // A backup left by an earlier run must not stop the publishing, and must be gone afterwards.
  write_file(download::backup_path_for(target), "stale backup");
  auto r = download::download_file(*h.app, host.https.url("/model/300000"), target, {}, true);
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(read_file(target), test::model_bytes(300'000));
  EXPECT_FALSE(fs::exists(download::backup_path_for(target)));
  EXPECT_FALSE(fs::exists(download::part_path_for(target)));
}

TEST(DownloadDriver, EventsNeedTheMainWindow) {
  ModelHost host;
  AppHarness h(/*main_window=*/false);
  // With a window this body gives a start, two progress events and an end, so the empty list shows
  // that the lack of a window silences all of them while the download itself succeeds.
  auto r = download::download_file(*h.app, host.https.url("/model/5000000"), h.models / "m.bin", {}, true);
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_TRUE(h.host->events().empty());
}

// `chain` holds the URLs visited so far. With 9 of them one more redirect is allowed, with 10 it
// is refused, which agrees with the nine and ten redirects of the outcome table.
TEST(DownloadDriver, RedirectPolicy) {
  std::vector<std::string> chain(1, "https://a/x");
  EXPECT_TRUE(download::https_only_redirects("https://b/y", chain).has_value());
  EXPECT_EQ(download::https_only_redirects("http://b/y", chain).error().message(),
            "refusing to follow a redirect to a non-https URL");
  // The scheme is compared without regard to case.
  EXPECT_EQ(download::https_only_redirects("HTTPS://b/y", chain).has_value(), true);
  chain.resize(9, "https://a/x");
  EXPECT_TRUE(download::https_only_redirects("https://b/y", chain).has_value());
  chain.resize(10, "https://a/x");
  EXPECT_EQ(download::https_only_redirects("https://b/y", chain).error().message(), "too many redirects");
}

TEST(DownloadModel, AnswersAndRefusals) {
  ModelHost host;
  AppHarness h;
  fs::create_directories(h.models / "sub");
  // The link's target is not created, so this is a dangling link. It has to be refused as a
  // symlink all the same, not taken for a free name.
  fs::create_symlink(h.models / "elsewhere.bin", h.models / "link.bin");
  const std::string m = h.models.string();
  // The refusal names the models folder in its resolved form, which can differ from the path in
  // the settings when a parent folder is a link, while the file is quoted as the caller wrote it.
  const std::string canonical = fs::canonical(h.models).string();
  struct Case {
    const char* why;
    std::string url;
    std::string path;
    // Either an object with named fields or an array of digest and size; null means that the
    // argument is left out of the call.
    Json integrity;
    std::string answer;  // empty: completes
  } cases[] = {
      {"completes", host.https.url("/model/300000"), m + "/ok.gguf", Json(), ""},
      {"integrity as an array", host.https.url("/model/300000"), m + "/arr.bin",
       Json::array({test::sha256_hex(test::model_bytes(300'000)), 300000}), ""},
      {"http scheme", fmt::format("http://127.0.0.1:{}/model/300000", host.https.port()), m + "/a.bin", Json(),
       "Model downloads must use https, got http"},
      {"not a URL", "not a url", m + "/a.bin", Json(), "Invalid model URL"},
      {"wrong extension first", host.https.url("/model/300000"), "relative.txt", Json(),
       "relative.txt is not a .bin or .gguf model file"},
      {"relative", host.https.url("/model/300000"), "model.bin", Json(), "model.bin is not an absolute path"},
      {"dot dot", host.https.url("/model/300000"), m + "/sub/../x.bin", Json(),
       m + "/sub/../x.bin must not contain '..'"},
      {"sub-folder", host.https.url("/model/300000"), m + "/sub/x.bin", Json(),
       m + "/sub/x.bin is outside the models folder " + canonical},
      {"other folder", host.https.url("/model/300000"), "/tmp/x.bin", Json(),
       "/tmp/x.bin is outside the models folder " + canonical},
      {"symlink", host.https.url("/model/300000"), m + "/link.bin", Json(), m + "/link.bin is a symlink"},
      {"verification failure", host.https.url("/model/300000"), m + "/bad.bin", Json{{"size", 1}},
       "Incomplete download: expected 1 bytes, the file holds 300000"},
  };
  // The rows share one application and one folder. The order of the checks shows in relative.txt,
  // which has a wrong extension and is relative too: the extension is reported.
  for (const auto& c : cases) {
    Json args{{"url", c.url}, {"path", c.path}};
    if (!c.integrity.is_null()) args["integrity"] = c.integrity;
    auto r = shell::call(*h.app, "download_model", args);
    ASSERT_TRUE(r.answered) << c.why;
    if (c.answer.empty()) {
      EXPECT_TRUE(r.ok) << c.why << ": " << r.value.dump();
      EXPECT_EQ(r.value, (Json{{"status", "completed"}, {"path", c.path}})) << c.why;
      EXPECT_TRUE(download::check_model_file(c.path).has_value()) << c.why;
    } else {
      EXPECT_FALSE(r.ok) << c.why;
      EXPECT_EQ(r.value, Json(c.answer)) << c.why;
    }
  }
}

// The folder must exist before a download can begin. The command doesn't create it, and the empty
// event list shows that it refused before announcing a start.
TEST(DownloadModel, MissingModelsFolder) {
  AppHarness h;
  h.set_setting("models_folder", (h.dir.path() / "nowhere").string());
  auto r = shell::call(*h.app, "download_model",
                       Json{{"url", "https://127.0.0.1:1/m.bin"}, {"path", (h.dir.path() / "nowhere/m.bin").string()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json("Failed to resolve the models folder " + (h.dir.path() / "nowhere").string()));
  EXPECT_TRUE(h.host->events().empty());
}

}  // namespace
}  // namespace dz
