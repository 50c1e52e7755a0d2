// The http plugin against loopback servers: the request as sent, the body streamed in order,
// cancellation, the failures a page must be able to tell apart, and TLS that is never switched off.
#include <gtest/gtest.h>

#include <future>

#include "shell/headless.hpp"
#include "shell/plugins/plugins.hpp"
#include "tests/support/scripted_http_server.hpp"
#include "tests/unit/download/https_fixture.hpp"

namespace dz {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using testing::RawRequest;
using testing::ScriptedHttpServer;

// A call whose answer the test collects later, so that other calls can run meanwhile.
class PendingCall {
 public:
  // The reply callback shares ownership of the promise, so a late answer still has somewhere to go
  // after this object is destroyed.
  PendingCall(shell::App& app, const std::string& command, Json args) {
    auto promise = std::make_shared<std::promise<shell::CallResult>>();
    future_ = promise->get_future();
    auto inv = std::make_shared<shell::Invocation>("plugin:http|" + command, std::move(args), "main",
                                                   [promise](bool ok, Json value) {
                                                     // The true marks the call as answered, which tells a
                                                     // refusal (ok false) from no reply at all. A promise
                                                     // takes one value, so a second reply to the same
                                                     // call would throw.
                                                     promise->set_value(shell::CallResult{ok, true, std::move(value)});
                                                   });
    // The posted lambda holds the invocation by shared_ptr and the app by reference: the
    // invocation lives until the lambda has run, but the app must outlive it.
    app.post_to_main([&app, inv] { app.invoke(inv); });
  }
  // With the default wait of zero this is a poll. It must not be called after a successful get(),
  // which leaves the future without a state.
  bool ready(std::chrono::milliseconds wait = 0ms) { return future_.wait_for(wait) == std::future_status::ready; }
  // A timeout gives a default CallResult instead of blocking the test run. Callers check answered
  // first, since ok being false would look like a plain failure.
  shell::CallResult get(std::chrono::milliseconds wait = 10s) {
    if (!ready(wait)) return {};
    return future_.get();
  }

 private:
  std::future<shell::CallResult> future_;
};

struct HttpHarness {
  std::unique_ptr<shell::App> app;
  // Options may carry callbacks that refer to locals of a test, so those locals have to be
  // declared before the harness and so outlive it.
  explicit HttpHarness(shell::plugins::HttpOptions options = {}) {
    app = std::make_unique<shell::App>(std::make_unique<shell::HeadlessHost>(), shell::AppPaths{});
    shell::plugins::register_http_plugin(*app, std::move(options));
  }
  // Shutdown runs here, while app is still alive; the unique_ptr destroys it only after this body
  // ends.
  ~HttpHarness() {
    app->begin_shutdown();
    app->shutdown_workers();
  }
  shell::CallResult call(const std::string& command, Json args) {
    return shell::call(*app, "plugin:http|" + command, std::move(args));
  }
  // fetch then fetch_send: the head, or the failure.
  shell::CallResult send(Json request) {
    // A refusal by fetch is returned as it is, so a caller sees the failure of either stage in the
    // same form and need not know which one found the fault.
    auto rid = call("fetch", std::move(request));
    if (!rid.ok) return rid;
    // This rid names the request. The head that comes back carries the rid that body reads take,
    // so the two must not be mixed up.
    return call("fetch_send", {{"rid", rid.value}});
  }
  // Every chunk until the end; the failure text when reading fails.
  std::pair<std::vector<std::string>, std::optional<std::string>> read_all(const Json& rid) {
    // Chunks are kept apart, and those read before a failure are returned with it, so a test can
    // check both what arrived and how the body ended.
    std::vector<std::string> chunks;
    for (;;) {
      auto r = call("fetch_read_body", {{"rid", rid}});
      if (!r.answered) return {chunks, "no answer"};
      if (!r.ok) return {chunks, r.value.get<std::string>()};
      // The end is tested before the chunk is touched, so an end marker adds nothing to the list.
      // No error text beside the chunks means a normal end.
      if (r.value["done"].get<bool>()) return {chunks, std::nullopt};
      chunks.push_back(r.value["chunk"].get<std::string>());
    }
  }
};

// Headers as the page sends them: a list of [name, value] lists (a braced list would read as an object).
Json pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
  // A list of pairs keeps a repeated name as two entries, which a JSON object could not hold.
  Json out = Json::array();
  for (const auto& [n, v] : list) out.push_back(Json::array({n, v}));
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

// No Content-Length is given, so the body ends where the chunked framing says. The blank line
// closes the head, and chunks can be appended directly.
std::string chunked_head(const std::string& status = "200 OK", const std::string& type = "text/event-stream") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
}
// The size is in bytes and in hexadecimal: "data: one\n" is 10 bytes and becomes "a", CRLF, the
// text, CRLF. A cut UTF-8 character is fine here, but empty input would produce the same bytes as
// kLastChunk and end the body.
std::string chunk(const std::string& bytes) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", bytes.size());
  return std::string(size) + "\r\n" + bytes + "\r\n";
}
const std::string kLastChunk = "0\r\n\r\n";

// A prefix is held only while it can still become a character. ED A0 starts a surrogate, so both
// bytes are replaced at once, giving two marks; E2 82 is a valid start, so when "z" follows the
// pair gives one. One expected text is split in two literals because the b after \xBD would be
// read as a hex digit.
TEST(Utf8StreamDecoder, CharactersCutBetweenPiecesAndIllFormedBytes) {
  struct Case {
    const char* why;
    std::vector<std::string> pieces;
    std::string text;
  } cases[] = {
      {"whole text", {"plain é"}, "plain é"},
      {"two-byte character cut", {"h\xC3", "\xA9"}, "h\xC3\xA9"},
      {"emoji one byte at a time", {"\xF0", "\x9F", "\x98", "\x80", "!"}, "\xF0\x9F\x98\x80!"},
      {"E0 waits for a byte that can follow it", {"\xE0", "\xA4\x85"}, "\xE0\xA4\x85"},
      {"ill-formed byte at once",
       {"a\xFF", "b"},
       "a\xEF\xBF\xBD"
       "b"},
      {"surrogate prefix is not held", {"\xED\xA0", "x"}, "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"cut character never completed", {"ok\xE2\x82", "z"}, "ok\xEF\xBF\xBDz"},
      {"unfinished at the end", {"end\xE2\x82"}, "end\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // A decoder carries unfinished bytes from one feed to the next, so a fresh one per case keeps
    // the cases apart.
    shell::plugins::Utf8StreamDecoder d;
    std::string out;
    for (const auto& p : c.pieces) out += d.feed(p);
    // Bytes still held come out here: "end" followed by E2 82 gives "end" from feed and one
    // replacement mark from finish.
    out += d.finish();
    EXPECT_EQ(out, c.text) << c.why;
  }
}

TEST(HttpPlugin, SendsTheRequestAsThePageWroteIt) {
  ScriptedHttpServer server([](const RawRequest&, const ScriptedHttpServer::Connection& c) {
    c.send(
        "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nRetry-After: 3\r\nContent-Length: "
        "2\r\n\r\n{}");
  });
  HttpHarness h;
  const std::string body = R"({"model":"m","stream":true,"text":"ü"})";
  // The method is given in lower case and expected as POST on the wire, while header names must
  // keep the page's spelling.
  auto head = h.send({{"url", server.url("/v1/messages?x=1")},
                      {"method", "post"},
                      {"headers", pairs({{"Origin", ""},
                                         {"Referer", ""},
                                         {"X-API-Key", "sk-1"},
                                         {"anthropic-version", "2023-06-01"},
                                         {"Content-Type", "application/json"}})},
                      {"body", body}});
  // A 429 is still an answered request: ok is true and the page reads the status and Retry-After
  // itself. Only a failed transfer or a refused request gives ok false.
  ASSERT_TRUE(head.ok) << head.value;
  EXPECT_EQ(head.value["status"], 429);
  EXPECT_EQ(head.value["statusText"], "Too Many Requests");
  EXPECT_EQ(head.value["headers"],
            Json::parse(R"([["Content-Type","application/json"],["Retry-After","3"],["Content-Length","2"]])"));
  auto [chunks, error] = h.read_all(head.value["rid"]);
  EXPECT_FALSE(error);
  EXPECT_EQ(joined(chunks), "{}");

  // One request on the server shows that the 429 was not retried behind the page's back.
  ASSERT_EQ(server.requests().size(), 1u);
  const RawRequest req = server.requests()[0];
  EXPECT_EQ(req.request_line, "POST /v1/messages?x=1 HTTP/1.1");
  EXPECT_EQ(req.body, body);
  // The page's headers follow libcurl's own, in the page's order, the empty ones present.
  std::vector<std::string> names;
  for (const auto& [n, v] : req.headers)
    if (n != "Host" && n != "Accept" && n != "Accept-Encoding" && n != "Content-Length") names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Origin", "Referer", "X-API-Key", "anthropic-version", "Content-Type"}));
  // Presence is checked apart from the value, because an empty value alone would not prove that
  // the header was sent.
  EXPECT_TRUE(req.has_header("Origin"));
  EXPECT_EQ(req.header("Origin"), "");
  EXPECT_EQ(req.header("X-API-Key"), "sk-1");
  // A client that sends Expect: 100-continue holds its body back for an interim reply, which this
  // server does not send.
  EXPECT_FALSE(req.has_header("Expect"));
}

TEST(HttpPlugin, StreamsTheBodyAsItArrives) {
  std::promise<void> first_read;
  // A shared_future can be copied into the server's handler, while the test keeps the promise that
  // releases it.
  auto first_read_done = first_read.get_future().share();
  ScriptedHttpServer server([first_read_done](const RawRequest&, const ScriptedHttpServer::Connection& c) {
    c.send(chunked_head() + chunk("data: one\n"));
    // The rest goes only once the page has the first piece: a buffered body would hang here.
    if (first_read_done.wait_for(5s) != std::future_status::ready) return;
    // The bytes C3 A9 of one character are split over two chunks, and the pause between them makes
    // it likely that they arrive as separate pieces.
    c.send(chunk("data: tw\xC3"));
    std::this_thread::sleep_for(20ms);
    c.send(chunk("\xA9o\n") + chunk("bad \xFF\n") + kLastChunk);
  });
  HttpHarness h;
  auto head = h.send({{"url", server.url("/s")}});
  ASSERT_TRUE(head.ok) << head.value;
  auto first = h.call("fetch_read_body", {{"rid", head.value["rid"]}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["chunk"], "data: one\n");
  // Released only after the first piece was checked, so the server cannot have sent the rest
  // before the page read it.
  first_read.set_value();
  auto [rest, error] = h.read_all(head.value["rid"]);
  // The streamed text is evaluated only when the expectation fails, which is when error holds a
  // value, so the dereference is valid.
  EXPECT_FALSE(error) << *error;
  EXPECT_EQ(joined(rest), "data: tw\xC3\xA9o\nbad \xEF\xBF\xBD\n")
      << "in order, the cut character joined, the bad byte replaced";
  EXPECT_FALSE(h.call("fetch_read_body", {{"rid", head.value["rid"]}}).ok) << "a finished response is forgotten";
}

TEST(HttpPlugin, CancellationAtEachStage) {
  ScriptedHttpServer server([](const RawRequest&, const ScriptedHttpServer::Connection& c) {
    c.send(chunked_head() + chunk("first\n"));
    // Holding the connection open leaves the next read with neither data nor an end, so a cancel
    // is what finishes it.
    c.wait_for_close(10s);
  });
  struct Case {
    const char* why;
    const char* command;
    bool read_ok;  // how the waiting read ends
  } cases[] = {
      {"cancel the request", "fetch_cancel", false},
      {"cancel the body", "fetch_cancel_body", true},
  };
  for (const auto& c : cases) {
    HttpHarness h;
    auto head = h.send({{"url", server.url("/hold")}});
    ASSERT_TRUE(head.ok) << c.why;
    const Json rid = head.value["rid"];
    EXPECT_EQ(h.call("fetch_read_body", {{"rid", rid}}).value["chunk"], "first\n") << c.why;
    // This read has to stay open while the test issues the cancel, so it goes through PendingCall
    // and not the harness's own call.
    PendingCall waiting(*h.app, "fetch_read_body", {{"rid", rid}});
    EXPECT_FALSE(waiting.ready(100ms)) << c.why << ": nothing more has come";
    EXPECT_TRUE(h.call(c.command, {{"rid", rid}}).ok) << c.why;
    auto r = waiting.get();
    ASSERT_TRUE(r.answered) << c.why;
    // Cancelling the request makes the waiting read fail with a text; cancelling the body ends it
    // normally, with done set, as if the stream had finished.
    EXPECT_EQ(r.ok, c.read_ok) << c.why << ": " << r.value;
    if (c.read_ok) {
      EXPECT_EQ(r.value["done"], true) << c.why;
    } else {
      EXPECT_EQ(r.value, "Request cancelled") << c.why;
    }
  }

  HttpHarness h;
  auto rid = h.call("fetch", {{"url", server.url("/never")}});
  EXPECT_TRUE(h.call("fetch_cancel", {{"rid", rid.value}}).ok);
  EXPECT_FALSE(h.call("fetch_send", {{"rid", rid.value}}).ok)
      << "a request cancelled before it was sent never goes out";
  // A request sent by mistake gets time to reach the server before its list is examined. That list
  // also holds the /hold requests, so the check goes by request line and not by count.
  std::this_thread::sleep_for(50ms);
  for (const auto& req : server.requests()) EXPECT_NE(req.request_line, "GET /never HTTP/1.1");
}

TEST(HttpPlugin, FailuresSayWhatWentWrong) {
  ScriptedHttpServer silent([](const RawRequest&, const ScriptedHttpServer::Connection& c) { c.wait_for_close(10s); });
  ScriptedHttpServer stalls([](const RawRequest&, const ScriptedHttpServer::Connection& c) {
    c.send(chunked_head() + chunk("part"));
    c.wait_for_close(10s);
  });
  test::HttpsServer tls;
  tls.server().Get("/ok",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  tls.start();
  const std::string refused = "http://127.0.0.1:" + std::to_string(ScriptedHttpServer::closed_port()) + "/";

  // Only the silent cases run under the short silence limit: on a busy machine a TLS handshake
  // alone can take longer than it.
  HttpHarness h({.silence_limit = 400ms});
  HttpHarness patient;
  struct Case {
    const char* why;
    Json request;
    const char* text;
    // The table stores references, so both harnesses must be declared before it.
    HttpHarness& harness;
  } cases[] = {
      {"nothing listens", {{"url", refused}}, "the connection was refused", patient},
      {"certificate of an unknown authority", {{"url", tls.url("/ok")}}, "certificate is not trusted", patient},
      {"server silent before its head", {{"url", silent.url("/")}}, "the server sent nothing for 0.4 seconds", h},
      {"not a web address", {{"url", "ftp://127.0.0.1/x"}}, "url scheme not supported", patient},
      {"a header that would write another",
       {{"url", silent.url("/")}, {"headers", pairs({{"X-A", "1\r\nX-B: 2"}})}},
       "invalid value for header X-A",
       patient},
      {"a header name with a space",
       {{"url", silent.url("/")}, {"headers", pairs({{"X A", "1"}})}},
       "invalid header name",
       patient},
  };
  for (const auto& c : cases) {
    auto r = c.harness.send(c.request);
    ASSERT_TRUE(r.answered) << c.why;
    EXPECT_FALSE(r.ok) << c.why;
    ASSERT_TRUE(r.value.is_string()) << c.why;
    // Only a part of the message is compared, so the wording around it may change as long as the
    // cause stays recognisable.
    EXPECT_NE(r.value.get<std::string>().find(c.text), std::string::npos) << c.why << ": " << r.value;
  }

  // Silence in the middle of a body: what came is read, then the failure.
  auto head = h.send({{"url", stalls.url("/")}});
  ASSERT_TRUE(head.ok);
  auto [chunks, error] = h.read_all(head.value["rid"]);
  EXPECT_EQ(joined(chunks), "part");
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("sent nothing"), std::string::npos) << *error;
}

TEST(HttpPlugin, TrustsTheExtraAuthoritySetting) {
  test::HttpsServer tls;
  tls.server().Get("/ok",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  tls.start();
  std::optional<std::filesystem::path> bundle = test::TestPki::get().ca_cert;
  // The callback captures bundle by reference, so the reset further down reaches the plugin
  // without registering it again.
  HttpHarness h({.extra_ca_bundle = [&bundle] { return bundle; }});
  auto head = h.send({{"url", tls.url("/ok")}});
  ASSERT_TRUE(head.ok) << head.value;
  EXPECT_EQ(head.value["status"], 200);
  EXPECT_EQ(joined(h.read_all(head.value["rid"]).first), "secure");

  bundle.reset();  // the setting is read at each request
  // The same server was reached a moment ago, so this failure also shows that the earlier trust is
  // not carried over to a new request.
  auto again = h.send({{"url", tls.url("/ok")}});
  EXPECT_FALSE(again.ok);
}

TEST(HttpPlugin, ScopeOfTheAccessTables) {
  ScriptedHttpServer server(
      [](const RawRequest&, const ScriptedHttpServer::Connection& c) { c.send("HTTP/1.1 204 No Content\r\n\r\n"); });
  HttpHarness h;
  auto tables = std::make_shared<shell::AccessTables>();
  shell::GrantEntry grant{{"main"}, {}, 1, true};
  for (const char* cmd : {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"})
    tables->allowed[std::string("plugin:http|") + cmd] = {grant};
  // The key 1 matches the number in the grant. The second list outranks the first: /private/x fits
  // both patterns and is refused.
  tables->command_scopes[1] = {{Json{{"url", "http://127.0.0.1:*/**"}}},
                               {Json{{"url", "http://127.0.0.1:*/private/**"}}}};
  h.app->set_access_tables(tables);
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {server.url("/open"), true},
      {server.url("/private/x"), false},
      {"http://localhost:" + std::to_string(server.port()) + "/open", false},
  };
  // The refusal comes from fetch itself, before anything is sent. Localhost is refused although it
  // leads to the same server, because the pattern is compared with the host as written.
  for (const auto& c : cases) EXPECT_EQ(h.call("fetch", {{"url", c.url}}).ok, c.ok) << c.url;
  auto head = h.send({{"url", server.url("/open")}});
  ASSERT_TRUE(head.ok) << head.value;
  EXPECT_EQ(head.value["status"], 204);
  EXPECT_EQ(head.value["statusText"], "No Content");
}

}  // namespace
}  // namespace dz
