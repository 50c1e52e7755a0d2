// dz-test-phone against a bare endpoint that answers with what it received: the framing, every
// hostile modifier and the path moves, before the program is trusted by the handoff tests.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/p2p/endpoint.hpp"

namespace {

namespace fs = std::filesystem;
namespace p2p = dz::p2p;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAlpn = "dividavido/handoff/0";

std::mutex g_seen_mu;
std::vector<json> g_seen;  // what the desktop saw, also when its answer cannot reach the phone

json last_seen() {
  std::lock_guard lock(g_seen_mu);
  return g_seen.empty() ? json() : g_seen.back();
}

// Reads one request the way the desktop frames it and answers one "seen" event describing it.
void describe_request(p2p::Connection c) {
  auto s = c.accept_stream();
  if (!s) return;
  c.end_setup();
  s->widen_window(1 << 20);
  json seen{{"type", "seen"}};
  std::array<std::uint8_t, 4> prefix{};
  auto finish = [&](const std::string& end) {
    seen["end"] = end;
    seen["remote"] = c.remote().address().to_string();
    {
      std::lock_guard lock(g_seen_mu);
      g_seen.push_back(seen);
    }
    (void)s->write_all(seen.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    (void)s->finish();
    s->stop_sending(0);
    (void)c.wait_closed_for(2s);
  };
  if (auto r = s->read_exact(prefix); !r) return finish(r.error());
  std::uint32_t n =
      (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) | (std::uint32_t{prefix[2]} << 8) | prefix[3];
  seen["declared"] = n;
  if (n > 8192) return finish("too long");
  std::vector<std::uint8_t> header(n);
  if (auto r = s->read_exact(header); !r) return finish(r.error());
  std::string text(header.begin(), header.end());
  try {
    (void)json(text).dump();
    seen["header"] = text;
  } catch (const json::exception&) {
    seen["header_hex"] = p2p::to_hex(header);
  }
  std::uint64_t body = 0;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto got = s->read(buf);
    if (!got) return seen["body"] = body, finish(got.error());
    if (*got == 0) break;
    body += *got;
  }
  seen["body"] = body;
  finish("fin");
}

struct Desktop {
  std::unique_ptr<p2p::Router> router;
  std::string id;
  std::string address;
  Desktop() {
    p2p::EndpointConfig config;
    config.alpns = {kAlpn};
    config.listen = {p2p::parse_address("127.0.0.1:0").value()};
    auto ep = p2p::Endpoint::bind(std::move(config));
    id = (*ep)->id();
    address = "127.0.0.1:" + std::to_string((*ep)->local_addresses().at(0).port());
    router = std::make_unique<p2p::Router>(std::move(*ep), 4);
    router->add(kAlpn, describe_request);
    router->spawn();
  }
  ~Desktop() { (void)router->shutdown(); }
};

struct Run {
  int status = -1;
  std::vector<json> lines;
  // The first line of the phone's own with this step, or null.
  json step(const std::string& name) const {
    for (auto& l : lines)
      if (l.value("phone", "") == name) return l;
    return nullptr;
  }
  std::string dump() const {
    std::string out;
    for (auto& l : lines) out += l.dump() + "\n";
    return out;
  }
  json event() const {
    for (auto& l : lines)
      if (l.contains("event")) return l["event"];
    return nullptr;
  }
};

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

Run phone(const std::vector<std::string>& args) {
  std::string cmd = quote(DZ_TEST_PHONE);
  for (auto& a : args) cmd += " " + quote(a);
  Run run;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  int st = ::pclose(p);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::size_t at = 0;
  for (std::size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto j = json::parse(out.substr(at, nl - at), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out.substr(at, nl - at);
    if (!j.is_discarded()) {
      EXPECT_TRUE(j.contains("t")) << j.dump();
      run.lines.push_back(j);
    }
  }
  return run;
}

fs::path audio_file(std::size_t bytes) {
  fs::path p = fs::temp_directory_path() / ("dz-phone-test-" + std::to_string(::getpid()) + ".wav");
  std::ofstream out(p, std::ios::binary);
  for (std::size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(i * 31));
  return p;
}

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

TEST(TestPhone, FramesEachRequestAsTheDesktopReadsIt) {
  Desktop desk;
  const auto audio = audio_file(300'000);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    json header;  // parsed header the desktop saw
    std::uint64_t body;
  };
  const std::vector<Case> cases = {
      {"send",
       {"send", audio.string(), "--token", kToken, "--lang", "de"},
       {{"token", kToken}, {"filename", audio.filename().string()}, {"lang", "de"}},
       300'000},
      {"send, file name given",
       {"send", audio.string(), "--token", kToken, "--filename", "memo.WAV", "--translate", "true"},
       {{"token", kToken}, {"filename", "memo.WAV"}, {"translate", true}},
       300'000},
      {"capabilities", {"capabilities", "--token", kToken}, {{"op", "capabilities"}, {"token", kToken}}, 0},
      {"pair",
       {"pair", "--code", kToken, "--device-token", "ff", "--name", "Pixel"},
       {{"op", "pair"}, {"token", kToken}, {"deviceToken", "ff"}, {"deviceName", "Pixel"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--to", desk.address, "--id", desk.id};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = phone(args);
    EXPECT_EQ(run.status, 0);
    ASSERT_TRUE(run.step("connected").is_object());
    EXPECT_EQ(run.step("connected")["alpn"], kAlpn);
    auto seen = run.event();
    ASSERT_TRUE(seen.is_object()) << run.dump();
    EXPECT_EQ(seen["end"], "fin");
    EXPECT_EQ(json::parse(seen["header"].get<std::string>()), c.header);
    EXPECT_EQ(seen["declared"], seen["header"].get<std::string>().size());
    EXPECT_EQ(seen["body"], c.body);
    EXPECT_TRUE(run.step("stream_end").is_object());
  }
  fs::remove(audio);
}

TEST(TestPhone, HostileModifiersReachTheDesktopAsAsked) {
  Desktop desk;
  const auto audio = audio_file(200'000);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    json expect;  // fields of the desktop's "seen" event
  };
  const std::vector<Case> cases = {
      {"declared length",
       {"raw", "--header", "{}", "--length", "4294967295"},
       {{"declared", 4294967295u}, {"end", "too long"}}},
      {"declared length 0", {"raw", "--header", "{}", "--length", "0"}, {{"declared", 0}, {"header", ""}, {"body", 2}}},
      {"two bytes then FIN", {"raw", "--bytes-hex", "0000", "--end-after", "2"}, {{"end", "stream ended early"}}},
      {"header shorter than declared",
       {"raw", "--header", "{\"a\":1}", "--length", "100"},
       {{"declared", 100}, {"end", "stream ended early"}}},
      {"raw header bytes",
       {"raw", "--header-hex", "7bff7d"},
       {{"declared", 3}, {"header_hex", "7bff7d"}, {"end", "fin"}, {"body", 0}}},
      {"reset mid-audio",
       {"send", audio.string(), "--token", kToken, "--reset-after", "100000"},
       {{"end", "stream reset by peer (code 1)"}}},
      {"finish mid-audio", {"send", audio.string(), "--token", kToken, "--end-after", "100000"}, {{"end", "fin"}}},
      {"migrate mid-audio",
       {"send", audio.string(), "--token", kToken, "--migrate-after", "80000", "--move-to", "127.0.0.2:0", "--pace-ms",
        "5", "--chunk", "8192"},
       {{"end", "fin"}, {"body", 200'000}, {"remote", "127.0.0.2"}}},
      {"rebind mid-audio",
       {"send", audio.string(), "--token", kToken, "--rebind-after", "80000", "--move-to", "127.0.0.3:0", "--pace-ms",
        "5", "--chunk", "8192"},
       {{"end", "fin"}, {"body", 200'000}, {"remote", "127.0.0.3"}}},
      {"replayed datagrams",
       {"send", audio.string(), "--token", kToken, "--replay"},
       {{"end", "fin"}, {"body", 200'000}}},
      {"slow header", {"capabilities", "--token", kToken, "--byte-delay-ms", "2"}, {{"end", "fin"}, {"body", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--to", desk.address, "--id", desk.id};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = phone(args);
    auto seen = last_seen();
    ASSERT_TRUE(seen.is_object()) << run.dump();
    for (auto& [k, v] : c.expect.items()) EXPECT_EQ(seen[k], v) << k;
    // The answer reaches the phone, except after it reset its side (the stack then drops the stream).
    if (!run.step("reset").is_object()) {
      EXPECT_EQ(run.event(), seen) << run.dump();
    }
    std::lock_guard lock(g_seen_mu);
    g_seen.clear();
  }
  fs::remove(audio);
}

TEST(TestPhone, RefusedConnectionsFailBeforeAnyRequest) {
  Desktop desk;
  const std::string other = p2p::SecretKey::generate().id();
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"another pinned id", {"--to", desk.address, "--id", other, "capabilities", "--token", kToken}},
      {"foreign ALPN", {"--to", desk.address, "--id", desk.id, "--alpn", "h3", "capabilities", "--token", kToken}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = phone(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.step("connect_failed").is_object());
    EXPECT_FALSE(run.step("connected").is_object());
  }
}

// The phone dials an address or looks the id up at a rendezvous, never both, and says which.
TEST(TestPhone, ItDialsAnAddressOrGoesThroughARendezvous) {
  Desktop desk;
  const std::string down = "http://127.0.0.1:9";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string failed;  // the start of connect_failed's error; empty when it is not reached
  };
  const std::vector<Case> cases = {
      {"neither", {"--id", desk.id, "capabilities", "--token", kToken}, 2, ""},
      {"held connections through a rendezvous", {"--rendezvous", down, "--id", desk.id, "hold", "2"}, 2, ""},
      {"replayed datagrams through a rendezvous",
       {"--rendezvous", down, "--id", desk.id, "capabilities", "--token", kToken, "--replay"},
       2,
       ""},
      {"a rendezvous that is down",
       {"--rendezvous", down, "--id", desk.id, "capabilities", "--token", kToken},
       1,
       "relay failed: rendezvous unreachable at " + down},
      {"plain http off loopback",
       {"--rendezvous", "http://192.0.2.1:9", "--id", desk.id, "capabilities", "--token", kToken},
       1,
       "relay failed: the rendezvous URL must use https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = phone(c.args);
    EXPECT_EQ(run.status, c.status) << run.dump();
    EXPECT_FALSE(run.step("connected").is_object());
    if (c.failed.empty()) {
      EXPECT_TRUE(run.step("usage").is_object()) << run.dump();
    } else {
      ASSERT_TRUE(run.step("connect_failed").is_object()) << run.dump();
      EXPECT_TRUE(run.step("connect_failed")["error"].get<std::string>().starts_with(c.failed)) << run.dump();
    }
  }
  auto direct = phone({"--to", desk.address, "--id", desk.id, "capabilities", "--token", kToken});
  ASSERT_TRUE(direct.step("connected").is_object()) << direct.dump();
  EXPECT_EQ(direct.step("connected")["via"], "direct");
  EXPECT_EQ(direct.step("connected")["relayed"], false);
}

TEST(TestPhone, SecondStreamAndHeldConnections) {
  Desktop desk;
  auto run = phone({"--to", desk.address, "--id", desk.id, "capabilities", "--token", kToken, "--second-stream"});
  ASSERT_TRUE(run.step("second_stream").is_object());
  EXPECT_FALSE(run.step("second_stream")["opened"].get<bool>());
  EXPECT_EQ(run.event()["end"], "fin");

  auto held = phone({"--to", desk.address, "--id", desk.id, "hold", "20", "--hold-ms", "100"});
  ASSERT_TRUE(held.step("held").is_object());
  EXPECT_EQ(held.step("held")["connected"], 16);
  EXPECT_EQ(held.step("held")["refused"], 4);
}

}  // namespace
