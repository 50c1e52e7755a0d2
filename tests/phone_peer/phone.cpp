// dz-test-phone: the phone's side of the handoff protocol, for tests and benchmarks. It dials the
// desktop's endpoint directly (address and endpoint id given), or finds it by id alone through a
// rendezvous and connects over ICE (relayed by TURN with --force-relay), sends one request and
// prints every event, and every step of its own, as one JSON line with the milliseconds since it
// started. The "connected" line tells the path: "via" "direct" or "rendezvous", "relayed".
//
//   dz-test-phone --to 127.0.0.1:PORT --id ENDPOINT_ID pair --code CODE --device-token HEX
//   dz-test-phone --rendezvous http://127.0.0.1:PORT --id ENDPOINT_ID [--force-relay] <command> ...
//     (ICE gathers only --ice-address, 127.0.0.1 unless given)
//   dz-test-phone --to ... --id ... capabilities --token HEX
//   dz-test-phone --to ... --id ... send FILE --token HEX [--filename memo.wav] [--lang en]
//   dz-test-phone --to ... --id ... raw [--header TEXT | --header-hex HEX] [--body FILE]
//   dz-test-phone --to ... --id ... hold N [--hold-ms MS]
//
// The hostile modifiers (--length, --end-after, --reset-after, --close-after, --migrate-after,
// --rebind-after, --second-stream, --byte-delay-ms, --replay) bend one request the way a broken
// or hostile phone would.
//
// Exit status: 0 when the desktop ended its side after a non-error event, 3 when its last event was
// an error, 1 when the connection or the stream failed, 2 for a usage error.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/ice.hpp"

namespace {

namespace fs = std::filesystem;
namespace p2p = dz::p2p;
using Clock = std::chrono::steady_clock;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kHandoffAlpn = "dividavido/handoff/0";
const Clock::time_point kStart = Clock::now();

std::mutex g_out;

// One line of output: {"t": ms, ...fields}.
void say(ordered_json fields) {
  ordered_json line;
  line["t"] = std::chrono::duration<double, std::milli>(Clock::now() - kStart).count();
  for (auto& [k, v] : fields.items()) line[k] = v;
  std::lock_guard lock(g_out);
  std::fputs((line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void step(const std::string& what, ordered_json extra = ordered_json::object()) {
  ordered_json f{{"phone", what}};
  for (auto& [k, v] : extra.items()) f[k] = v;
  say(std::move(f));
}

std::string address_text(const p2p::Address& a) {
  if (a.address().is_v6()) return "[" + a.address().to_string() + "]:" + std::to_string(a.port());
  return a.address().to_string() + ":" + std::to_string(a.port());
}

std::optional<std::vector<std::uint8_t>> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    try {
      std::size_t used = 0;
      int v = std::stoi(hex.substr(i, 2), &used, 16);
      if (used != 2) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(v));
    } catch (...) {
      return std::nullopt;
    }
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A UDP forwarder between the phone and the desktop that sends every datagram of the phone twice
// and, at the end, all of them once more: a network that duplicates and replays packets.
class ReplayForwarder {
 public:
  static std::expected<std::unique_ptr<ReplayForwarder>, std::string> start(const p2p::Address& desktop) {
    auto f = std::unique_ptr<ReplayForwarder>(new ReplayForwarder(desktop));
    const bool v6 = desktop.address().is_v6();
    p2p::Address front(v6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), 0);
    p2p::Address back(
        v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()), 0);
    std::error_code ec;
    for (auto [sock, at] : {std::pair{&f->front_, front}, std::pair{&f->back_, back}}) {
      sock->open(at.protocol(), ec);
      if (!ec) sock->bind(at, ec);
      if (ec) return std::unexpected("forwarder: " + ec.message());
    }
    f->thread_ = std::thread([p = f.get()] { p->run(); });
    return f;
  }
  ~ReplayForwarder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  p2p::Address address() const { return front_.local_endpoint(); }
  std::size_t replay_all() {
    std::lock_guard lock(mu_);
    for (auto& d : sent_) back_.send_to(asio::buffer(d), desktop_, 0, ignored_);
    return sent_.size();
  }

 private:
  explicit ReplayForwarder(p2p::Address desktop) : desktop_(desktop), front_(io_), back_(io_) {}
  void run() {
    std::vector<std::uint8_t> buf(65536);
    pollfd fds[2] = {{front_.native_handle(), POLLIN, 0}, {back_.native_handle(), POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        std::size_t n = front_.receive_from(asio::buffer(buf), phone_, 0, ignored_);
        if (!ignored_) {
          std::lock_guard lock(mu_);
          sent_.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
          back_.send_to(asio::buffer(buf.data(), n), desktop_, 0, ignored_);
          back_.send_to(asio::buffer(buf.data(), n), desktop_, 0, ignored_);
        }
      }
      if (fds[1].revents & POLLIN) {
        p2p::Address from;
        std::size_t n = back_.receive_from(asio::buffer(buf), from, 0, ignored_);
        if (!ignored_ && phone_.port() != 0) front_.send_to(asio::buffer(buf.data(), n), phone_, 0, ignored_);
      }
    }
  }
  p2p::Address desktop_;
  asio::io_context io_;
  asio::ip::udp::socket front_;
  asio::ip::udp::socket back_;
  p2p::Address phone_;
  std::error_code ignored_;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> sent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Args {
  std::string to;
  std::string id;
  std::string rendezvous;
  bool force_relay = false;
  std::vector<std::string> ice_addresses{"127.0.0.1"};
  std::string alpn = kHandoffAlpn;
  std::string local;
  int timeout_ms = 10'000;
  int retry_ms = 0;
  int linger_ms = 0;
  int answer_timeout_ms = 120'000;
  // header fields
  std::string token;
  std::string code;
  std::string device_token;
  std::optional<std::string> device_name;
  std::optional<std::string> filename;
  bool no_filename = false;
  std::optional<std::string> mime;
  std::optional<std::string> lang;
  std::optional<std::string> translate;
  std::optional<std::string> op;
  // raw
  std::optional<std::string> header_text;
  std::optional<std::string> header_hex;
  std::optional<std::string> bytes_hex;
  std::string file;
  std::optional<std::uint64_t> length;
  // hostile modifiers (byte counts include the 4-byte length prefix)
  std::optional<std::size_t> end_after;
  std::optional<std::size_t> reset_after;
  std::optional<std::size_t> close_after;
  std::optional<std::size_t> migrate_after;
  std::optional<std::size_t> rebind_after;
  std::string move_to = "127.0.0.1:0";
  bool second_stream = false;
  int byte_delay_ms = 0;
  std::size_t chunk = 64 * 1024;
  int pace_ms = 0;
  bool replay = false;
  // hold
  int hold_count = 0;
  int hold_ms = 1000;
};

struct Request {
  std::vector<std::uint8_t> bytes;
  std::size_t header_end = 0;  // prefix and header; the audio follows
};

std::expected<Request, std::string> build_request(const Args& a, const std::string& mode) {
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> body;
  if (a.bytes_hex) {
    auto bytes = from_hex(*a.bytes_hex);
    if (!bytes) return std::unexpected("--bytes-hex is not hexadecimal");
    return Request{*bytes, bytes->size()};
  }
  if (a.header_hex) {
    auto bytes = from_hex(*a.header_hex);
    if (!bytes) return std::unexpected("--header-hex is not hexadecimal");
    header = *bytes;
  } else if (a.header_text) {
    header.assign(a.header_text->begin(), a.header_text->end());
  } else {
    ordered_json h = ordered_json::object();
    if (mode == "pair") {
      h["op"] = "pair";
      h["token"] = a.code;
      if (!a.device_token.empty()) h["deviceToken"] = a.device_token;
      if (a.device_name) h["deviceName"] = *a.device_name;
    } else if (mode == "capabilities") {
      h["op"] = "capabilities";
      h["token"] = a.token;
    } else {
      if (a.op) h["op"] = *a.op;
      h["token"] = a.token;
      if (!a.no_filename) h["filename"] = a.filename.value_or(fs::path(a.file).filename().string());
      if (a.mime) h["mime"] = *a.mime;
      if (a.lang) h["lang"] = *a.lang;
      if (a.translate) h["translate"] = *a.translate == "true";
    }
    auto text = h.dump();
    header.assign(text.begin(), text.end());
  }
  if (!a.file.empty()) {
    auto audio = read_file(a.file);
    if (!audio) return std::unexpected(audio.error());
    body = std::move(*audio);
  }
  std::uint64_t n = a.length.value_or(header.size());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), header.begin(), header.end());
  const std::size_t header_end = out.size();
  out.insert(out.end(), body.begin(), body.end());
  return Request{std::move(out), header_end};
}

// How the phone reaches the desktop: directly at `opts.remote`, or through the rendezvous.
struct Dialer {
  p2p::Endpoint* ep = nullptr;
  p2p::ConnectOptions opts;
  std::optional<p2p::RelayConnectOptions> relay;
  // The relayed connection's ICE agent carries its datagrams: it lives as long as the phone.
  std::vector<std::unique_ptr<p2p::IceAgent>> agents;
  ordered_json path = ordered_json::object();

  std::expected<p2p::Connection, std::string> connect() {
    if (!relay) {
      auto c = ep->connect(opts);
      if (c) path = {{"via", "direct"}, {"relayed", false}};
      return c;
    }
    auto r = p2p::connect_via_relay(*ep, *relay);
    if (!r) return std::unexpected(r.error());
    path = {{"via", "rendezvous"},
            {"relayed", r->pair.relayed()},
            {"local_type", r->pair.local_type},
            {"remote_type", r->pair.remote_type},
            {"local", address_text(r->pair.local)},
            {"remote", address_text(r->pair.remote)}};
    agents.push_back(std::move(r->agent));
    return std::move(r->connection);
  }
};

std::expected<p2p::Connection, std::string> dial(Dialer& dialer, int retry_ms) {
  auto until = Clock::now() + std::chrono::milliseconds(retry_ms);
  for (;;) {
    auto c = dialer.connect();
    if (c || Clock::now() >= until) return c;
    step("connect_retry", {{"error", c.error()}});
    std::this_thread::sleep_for(200ms);
  }
}

// Reads the desktop's event lines until its side ends. Answers the last event's type.
struct Reader {
  std::string last_type;
  std::optional<std::string> failure;
  void run(p2p::Stream stream) {
    std::string pending;
    std::vector<std::uint8_t> buf(16 * 1024);
    for (;;) {
      auto n = stream.read(buf);
      if (!n) {
        failure = n.error();
        step("read_failed", {{"error", n.error()}});
        return;
      }
      if (*n == 0) {
        if (!pending.empty()) step("partial_line", {{"text", pending}});
        step("stream_end");
        return;
      }
      pending.append(reinterpret_cast<const char*>(buf.data()), *n);
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        auto j = ordered_json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
          step("bad_line", {{"text", line}});
          continue;
        }
        last_type = j.value("type", "");
        say({{"event", j}});
      }
    }
  }
};

int run_hold(p2p::Endpoint& ep, const p2p::ConnectOptions& opts, const Args& a) {
  std::vector<p2p::Connection> held;
  int refused = 0;
  for (int i = 0; i < a.hold_count; ++i) {
    auto c = ep.connect(opts);
    if (c)
      held.push_back(*c);
    else
      ++refused;
  }
  step("held", {{"connected", held.size()}, {"refused", refused}});
  std::this_thread::sleep_for(std::chrono::milliseconds(a.hold_ms));
  std::size_t closed = 0;
  for (auto& c : held)
    if (c.wait_closed_for(0ms)) ++closed;
  step("released", {{"closed_by_desktop", closed}});
  for (auto& c : held) c.close();
  return 0;
}

int run_request(Dialer& dialer, const Args& a, const std::string& mode) {
  auto built = build_request(a, mode);
  if (!built) {
    step("usage", {{"error", built.error()}});
    return 2;
  }
  const std::vector<std::uint8_t>* request = &built->bytes;
  std::unique_ptr<ReplayForwarder> forwarder;
  if (a.replay) {
    auto f = ReplayForwarder::start(dialer.opts.remote);
    if (!f) {
      step("failed", {{"error", f.error()}});
      return 1;
    }
    forwarder = std::move(*f);
    dialer.opts.remote = forwarder->address();
  }
  auto conn = dial(dialer, a.retry_ms);
  if (!conn) {
    step("connect_failed", {{"error", conn.error()}});
    return 1;
  }
  ordered_json connected{{"remote", address_text(conn->remote())}, {"alpn", conn->alpn()}};
  for (auto& [k, v] : dialer.path.items()) connected[k] = v;
  step("connected", std::move(connected));
  auto stream = conn->open_stream();
  if (!stream) {
    step("open_failed", {{"error", stream.error()}});
    return 1;
  }
  Reader reader;
  std::promise<void> answered;
  auto answer = answered.get_future();
  std::thread reading([&reader, &answered, s = *stream] {
    reader.run(s);
    answered.set_value();
  });

  if (a.second_stream) {
    auto second = conn->open_stream();
    if (second) {
      auto w = second->write_all(std::span(request->data(), request->size()));
      if (w) w = second->finish();
      step("second_stream", {{"opened", true}, {"write", w ? "ok" : w.error()}});
    } else {
      step("second_stream", {{"opened", false}, {"error", second.error()}});
    }
  }

  // The bytes up to the first cut-off, written in chunks, paced or byte by byte in the header.
  std::size_t limit = request->size();
  for (auto cut : {a.end_after, a.reset_after, a.close_after})
    if (cut) limit = std::min(limit, *cut);
  std::optional<std::size_t> move_at = a.migrate_after ? a.migrate_after : a.rebind_after;
  bool moved = false;
  std::optional<std::string> write_error;
  std::size_t at = 0;
  const std::size_t header_end = built->header_end;
  while (at < limit && !write_error) {
    if (move_at && !moved && at >= *move_at) {
      auto local = p2p::parse_address(a.move_to);
      auto r = local ? (a.migrate_after ? conn->migrate(*local) : conn->rebind(*local))
                     : std::expected<void, std::string>(std::unexpected(local.error()));
      step(a.migrate_after ? "migrated" : "rebound", {{"after", at}, {"ok", bool(r)}, {"error", r ? "" : r.error()}});
      moved = true;
    }
    std::size_t n = std::min(a.chunk, limit - at);
    if (a.byte_delay_ms > 0 && at < header_end) n = 1;
    if (move_at && !moved && at < *move_at) n = std::min(n, *move_at - at);
    auto w = stream->write_all(std::span(request->data() + at, n));
    if (!w) write_error = w.error();
    at += n;
    if (a.byte_delay_ms > 0 && at < header_end) std::this_thread::sleep_for(std::chrono::milliseconds(a.byte_delay_ms));
    if (a.pace_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.pace_ms));
  }
  if (write_error) {
    step("write_failed", {{"after", at}, {"error", *write_error}});
  } else if (a.reset_after && limit == *a.reset_after) {
    // Reset once the bytes were taken, so the desktop has read them when the reset arrives.
    (void)stream->wait_acknowledged(10s);
    stream->reset(1);
    step("reset", {{"after", at}});
  } else if (a.close_after && limit == *a.close_after) {
    // Give the bytes a moment to leave, then drop the connection as a phone going out of range.
    (void)stream->wait_acknowledged(2s);
    conn->close(1, "gone");
    step("closed", {{"after", at}});
  } else {
    auto f = stream->finish();
    step("request_sent", {{"bytes", at}, {"finish", f ? "ok" : f.error()}});
    if (f && stream->wait_acknowledged(60s)) step("upload_acked", {{"bytes", at}});
  }
  if (answer.wait_for(std::chrono::milliseconds(a.answer_timeout_ms)) != std::future_status::ready) {
    step("answer_timeout");
    conn->close(0);
  }
  reading.join();
  if (forwarder) step("replayed", {{"datagrams", forwarder->replay_all()}});
  if (a.linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.linger_ms));
  if (forwarder) std::this_thread::sleep_for(1s);
  conn->close(0);
  (void)conn->wait_closed_for(2s);
  if (reader.failure) return 1;
  return reader.last_type == "error" ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  CLI::App app{"the phone's side of the handoff protocol, for tests"};
  app.require_subcommand(1);
  app.fallthrough();
  auto* to = app.add_option("--to", a.to, "the desktop's address, 127.0.0.1:PORT or [::1]:PORT");
  auto* via = app.add_option("--rendezvous", a.rendezvous, "find the desktop by id through this rendezvous instead");
  to->excludes(via);
  via->excludes(to);
  app.add_flag("--force-relay", a.force_relay, "through the rendezvous: use only TURN-relayed ICE pairs");
  app.add_option("--ice-address", a.ice_addresses, "through the rendezvous: the local addresses ICE gathers");
  app.add_option("--id", a.id, "the endpoint id to pin (64 hexadecimal characters)")->required();
  app.add_option("--alpn", a.alpn, "the ALPN to offer");
  app.add_option("--local", a.local, "the local address to dial from");
  app.add_option("--timeout-ms", a.timeout_ms, "handshake timeout");
  app.add_option("--retry-ms", a.retry_ms, "keep dialling this long while the desktop refuses");
  app.add_option("--linger-ms", a.linger_ms, "stay connected this long after the desktop's side ended");
  app.add_option("--answer-timeout-ms", a.answer_timeout_ms, "give up on the desktop's answer after this long");

  auto add_modifiers = [&](CLI::App* sub) {
    sub->add_option("--length", a.length, "the header length to declare instead of the real one");
    sub->add_option("--end-after", a.end_after, "finish the stream after this many bytes");
    sub->add_option("--reset-after", a.reset_after, "reset the stream after this many bytes");
    sub->add_option("--close-after", a.close_after, "close the connection after this many bytes");
    sub->add_option("--migrate-after", a.migrate_after, "migrate to --move-to after this many bytes");
    sub->add_option("--rebind-after", a.rebind_after, "change the local address unannounced after this many bytes");
    sub->add_option("--move-to", a.move_to, "the local address of a migration or rebinding");
    sub->add_flag("--second-stream", a.second_stream, "open a second stream on the connection");
    sub->add_option("--byte-delay-ms", a.byte_delay_ms, "send the header one byte at a time with this pause");
    sub->add_option("--chunk", a.chunk, "bytes per write");
    sub->add_option("--pace-ms", a.pace_ms, "pause after every write");
    sub->add_flag("--replay", a.replay, "go through a forwarder that duplicates and replays datagrams");
  };
  auto* pair = app.add_subcommand("pair", "pair with an invitation code");
  pair->add_option("--code", a.code, "the invitation code")->required();
  pair->add_option("--device-token", a.device_token, "the credential this phone chooses");
  pair->add_option("--name", a.device_name, "the phone's name");
  add_modifiers(pair);
  auto* caps = app.add_subcommand("capabilities", "ask what the desktop can transcribe");
  caps->add_option("--token", a.token, "the device credential")->required();
  add_modifiers(caps);
  auto* send = app.add_subcommand("send", "send a recording");
  send->add_option("file", a.file, "the recording")->required();
  send->add_option("--token", a.token, "the device credential")->required();
  send->add_option("--filename", a.filename, "the file name to declare (default: the file's)");
  send->add_flag("--no-filename", a.no_filename, "declare no file name");
  send->add_option("--mime", a.mime, "the media type to declare");
  send->add_option("--lang", a.lang, "the language code");
  send->add_option("--translate", a.translate, "true or false");
  send->add_option("--op", a.op, "an op to declare");
  add_modifiers(send);
  auto* raw = app.add_subcommand("raw", "send a request made by hand");
  raw->add_option("--header", a.header_text, "the header bytes as text");
  raw->add_option("--header-hex", a.header_hex, "the header bytes in hexadecimal");
  raw->add_option("--bytes-hex", a.bytes_hex, "the whole request, length prefix included, in hexadecimal");
  raw->add_option("--body", a.file, "bytes to send after the header");
  add_modifiers(raw);
  auto* hold = app.add_subcommand("hold", "open connections without a request and keep them");
  hold->add_option("count", a.hold_count, "how many")->required();
  hold->add_option("--hold-ms", a.hold_ms, "how long");
  CLI11_PARSE(app, argc, argv);

  const bool relayed = !a.rendezvous.empty();
  auto remote = relayed ? p2p::parse_address("127.0.0.1:0") : p2p::parse_address(a.to);
  auto pinned = p2p::parse_endpoint_id(a.id);
  if (!relayed && a.to.empty()) remote = std::unexpected("--to or --rendezvous is required");
  if (!remote || !pinned) {
    step("usage", {{"error", !remote ? remote.error() : pinned.error()}});
    return 2;
  }
  if (relayed && (*hold || a.replay || a.migrate_after || a.rebind_after || !a.local.empty())) {
    step("usage", {{"error", "hold, --replay, --migrate-after, --rebind-after and --local need --to"}});
    return 2;
  }
  auto ep = p2p::Endpoint::bind(p2p::EndpointConfig{});
  if (!ep) {
    step("failed", {{"error", ep.error()}});
    return 1;
  }
  p2p::ConnectOptions opts;
  opts.remote = *remote;
  opts.pinned = *pinned;
  opts.alpn = a.alpn;
  opts.timeout = std::chrono::milliseconds(a.timeout_ms);
  if (!a.local.empty()) {
    auto local = p2p::parse_address(a.local);
    if (!local) {
      step("usage", {{"error", local.error()}});
      return 2;
    }
    opts.local = *local;
  }
  Dialer dialer{ep->get(), opts, std::nullopt, {}, ordered_json::object()};
  if (relayed) {
    p2p::RelaySettings settings;
    settings.rendezvous_url = a.rendezvous;
    settings.ice.local_addresses = a.ice_addresses;
    settings.ice.force_relay = a.force_relay;
    settings.connect_timeout = std::chrono::milliseconds(std::max(a.timeout_ms, 1000));
    dialer.relay = p2p::RelayConnectOptions{std::move(settings), *pinned, a.alpn};
  }
  int rc = 0;
  if (*hold)
    rc = run_hold(**ep, opts, a);
  else
    rc = run_request(dialer, a, pair->parsed() ? "pair" : caps->parsed() ? "capabilities" : "send");
  (*ep)->shutdown("phone done");
  return rc;
}
