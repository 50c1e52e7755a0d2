// dz-rendezvous: signed address records by endpoint id, an ICE offer/answer mailbox and short-lived
// TURN credentials. It is untrusted by design: it checks signatures only to keep junk out; clients
// check every record and answer against the key they pinned.
#include <httplib.h>
#include <sodium.h>

#include <CLI/CLI.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/p2p/rendezvous.hpp"

namespace rv = dz::p2p::rendezvous;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxQueuedOffers = 32;
constexpr std::size_t kMaxSessions = 4096;
constexpr std::chrono::seconds kSessionLife{120};

bool is_hex(std::string_view text, std::size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void answer_error(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(json{{"error", std::string(text)}}.dump(), "application/json");
}

struct Session {
  std::string desktop;  // the endpoint the offer went to: only it may answer
  std::optional<std::string> answer;
  Clock::time_point created;
};

struct State {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::pair<std::uint64_t, std::string>> records;  // id → (seq, envelope)
  std::map<std::string, std::deque<json>> mailboxes;
  std::map<std::string, Session> sessions;
  std::map<std::string, Clock::time_point> nonces;  // poll nonces seen, until they expire

  void expire(Clock::time_point now) {
    std::erase_if(sessions, [&](auto& item) { return now - item.second.created > kSessionLife; });
    std::erase_if(nonces, [&](auto& item) { return item.second < now; });
  }
};

std::chrono::seconds requested_wait(const httplib::Request& req) {
  if (!req.has_param("wait")) return std::chrono::seconds(0);
  std::string text = req.get_param_value("wait");
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::chrono::seconds(0);
  return std::min(std::chrono::seconds(std::stoi(text)), rv::kMaxWait);
}

std::optional<dz::p2p::PublicKey> key_of(const std::string& id) {
  if (!is_hex(id, 64)) return std::nullopt;
  auto key = dz::p2p::parse_endpoint_id(id);
  if (!key) return std::nullopt;
  return *key;
}

struct Turn {
  std::string secret;
  std::vector<std::string> uris;
  std::uint64_t ttl = 600;
};

void routes(httplib::Server& server, State& state, const Turn& turn) {
  server.Put(R"(/v1/records/([0-9a-f]{64}))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1];
    if (req.body.size() > rv::kMaxRecordBytes) return answer_error(res, 413, "record too big");
    auto key = key_of(id);
    if (!key) return answer_error(res, 400, "invalid endpoint id");
    auto payload = rv::open_envelope(req.body, rv::kRecordDomain, *key);
    if (!payload) return answer_error(res, 403, payload.error());
    auto record = rv::parse_record(*payload);
    if (!record) return answer_error(res, 400, record.error());
    if (record->id != id) return answer_error(res, 403, "record of another endpoint");
    std::lock_guard lock(state.mu);
    auto it = state.records.find(id);
    if (it != state.records.end() && record->seq <= it->second.first) return answer_error(res, 409, "stale seq");
    state.records[id] = {record->seq, req.body};
    res.status = 204;
  });

  server.Get(R"(/v1/records/([0-9a-f]{64}))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state.mu);
    auto it = state.records.find(req.matches[1]);
    if (it == state.records.end()) return answer_error(res, 404, "unknown endpoint id");
    res.set_content(it->second.second, "application/json");
  });

  server.Post(R"(/v1/mailbox/([0-9a-f]{64}))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1];
    if (req.body.size() > rv::kMaxMessageBytes) return answer_error(res, 413, "offer too big");
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body["session"].is_string() || !body["offer"].is_string() ||
        !is_hex(body["session"].get<std::string>(), 32))
      return answer_error(res, 400, "malformed offer");
    std::string session = body["session"];
    std::lock_guard lock(state.mu);
    state.expire(Clock::now());
    if (!state.records.contains(id)) return answer_error(res, 404, "unknown endpoint id");
    auto& box = state.mailboxes[id];
    if (box.size() >= kMaxQueuedOffers || state.sessions.size() >= kMaxSessions)
      return answer_error(res, 429, "mailbox full");
    if (state.sessions.contains(session)) return answer_error(res, 409, "session exists");
    state.sessions[session] = Session{id, std::nullopt, Clock::now()};
    box.push_back(json{{"session", session}, {"offer", body["offer"]}});
    state.changed.notify_all();
    res.status = 202;
  });

  // Only the endpoint itself reads its mailbox: the poll is signed with its key, once per nonce.
  server.Get(R"(/v1/mailbox/([0-9a-f]{64}))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1];
    auto key = key_of(id);
    if (!key) return answer_error(res, 400, "invalid endpoint id");
    std::string time = req.get_header_value("X-Dz-Time");
    std::string nonce = req.get_header_value("X-Dz-Nonce");
    std::string signature = req.get_header_value("X-Dz-Signature");
    if (time.empty() || nonce.empty() || signature.empty()) return answer_error(res, 401, "unsigned poll");
    if (time.size() > 12 || time.find_first_not_of("0123456789") != std::string::npos || !is_hex(nonce, 32))
      return answer_error(res, 400, "malformed poll");
    long long skew = std::stoll(time) - static_cast<long long>(std::time(nullptr));
    if (skew > rv::kPollSkew.count() || -skew > rv::kPollSkew.count()) return answer_error(res, 403, "poll too old");
    if (!rv::verify_text(signature, rv::kPollDomain, id + "\n" + time + "\n" + nonce, *key))
      return answer_error(res, 403, "bad signature");
    std::unique_lock lock(state.mu);
    auto now = Clock::now();
    state.expire(now);
    if (state.nonces.contains(nonce)) return answer_error(res, 403, "poll replayed");
    state.nonces[nonce] = now + 2 * rv::kPollSkew;
    auto deadline = now + requested_wait(req);
    state.changed.wait_until(lock, deadline, [&] { return !state.mailboxes[id].empty(); });
    auto& box = state.mailboxes[id];
    if (box.empty()) {
      res.status = 204;
      return;
    }
    json offers = json::array();
    for (auto& offer : box) offers.push_back(std::move(offer));
    box.clear();
    res.set_content(json{{"offers", offers}}.dump(), "application/json");
  });

  server.Post(R"(/v1/answers/([0-9a-f]{32}))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string session = req.matches[1];
    if (req.body.size() > rv::kMaxMessageBytes) return answer_error(res, 413, "answer too big");
    std::string desktop;
    {
      std::lock_guard lock(state.mu);
      state.expire(Clock::now());
      auto it = state.sessions.find(session);
      if (it == state.sessions.end()) return answer_error(res, 404, "unknown session");
      desktop = it->second.desktop;
    }
    auto payload = rv::open_envelope(req.body, rv::kAnswerDomain, *key_of(desktop));
    if (!payload) return answer_error(res, 403, payload.error());
    json value = json::parse(*payload, nullptr, false);
    if (!value.is_object() || value["session"] != session || value["id"] != desktop)
      return answer_error(res, 403, "answer to another session");
    std::lock_guard lock(state.mu);
    auto it = state.sessions.find(session);
    if (it == state.sessions.end()) return answer_error(res, 404, "unknown session");
    if (it->second.answer) return answer_error(res, 409, "already answered");
    it->second.answer = req.body;
    state.changed.notify_all();
    res.status = 204;
  });

  server.Get(R"(/v1/answers/([0-9a-f]{32}))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string session = req.matches[1];
    std::unique_lock lock(state.mu);
    if (!state.sessions.contains(session)) return answer_error(res, 404, "unknown session");
    state.changed.wait_until(lock, Clock::now() + requested_wait(req), [&] {
      auto it = state.sessions.find(session);
      return it == state.sessions.end() || it->second.answer.has_value();
    });
    auto it = state.sessions.find(session);
    if (it == state.sessions.end() || !it->second.answer) {
      res.status = 204;
      return;
    }
    res.set_content(*it->second.answer, "application/json");
  });

  // coturn's REST-API scheme: username "expiry:label", password base64(HMAC-SHA1(secret, username)).
  server.Get("/v1/turn", [&](const httplib::Request& req, httplib::Response& res) {
    if (turn.secret.empty()) return answer_error(res, 404, "no TURN server configured");
    std::string label = req.get_param_value("user");
    if (label.empty() || label.size() > 64 || label.find_first_not_of("0123456789abcdef") != std::string::npos)
      return answer_error(res, 400, "invalid user");
    auto expiry = static_cast<std::uint64_t>(std::time(nullptr)) + turn.ttl;
    std::string username = fmt::format("{}:{}", expiry, label);
    res.set_content(json{{"username", username},
                         {"password", rv::turn_password(turn.secret, username)},
                         {"ttl", turn.ttl},
                         {"uris", turn.uris}}
                        .dump(),
                    "application/json");
  });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"dz-rendezvous: address records, an ICE mailbox and TURN credentials for peer-to-peer endpoints"};
  std::string listen = "127.0.0.1:0";
  std::string cert;
  std::string key;
  std::string turn_secret_file;
  Turn turn;
  app.add_option("--listen", listen, "host:port to listen on (port 0 picks one)");
  app.add_option("--cert", cert, "TLS certificate (PEM); needed unless listening on loopback");
  app.add_option("--key", key, "TLS private key (PEM)");
  app.add_option("--turn-secret-file", turn_secret_file, "file holding the TURN server's static auth secret");
  app.add_option("--turn-uri", turn.uris, "TURN server URI handed out with credentials (turn:host:port)");
  app.add_option("--turn-ttl", turn.ttl, "lifetime of TURN credentials in seconds");
  CLI11_PARSE(app, argc, argv);

  if (sodium_init() < 0) {
    std::cerr << "libsodium failed to initialise\n";
    return 1;
  }
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "invalid --listen " << listen << "\n";
    return 2;
  }
  std::string host = listen.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = std::atoi(listen.c_str() + colon + 1);
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) {
    std::cerr << "invalid --listen host " << host << "\n";
    return 2;
  }
  if (!turn_secret_file.empty()) {
    std::ifstream in(turn_secret_file);
    std::getline(in, turn.secret);
    if (!in && turn.secret.empty()) {
      std::cerr << "failed to read " << turn_secret_file << "\n";
      return 2;
    }
  }
  // Plain http only where nobody else can listen in.
  std::unique_ptr<httplib::Server> server;
  if (!cert.empty() || !key.empty()) {
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server->is_valid()) {
      std::cerr << "failed to load the TLS certificate or key\n";
      return 2;
    }
  } else if (address.is_loopback()) {
    server = std::make_unique<httplib::Server>();
  } else {
    std::cerr << "listening on " << host << " needs --cert and --key (plain http only on loopback)\n";
    return 2;
  }
  // Long polls hold a thread each.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server->set_payload_max_length(rv::kMaxMessageBytes + 1024);
  State state;
  routes(*server, state, turn);
  int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "failed to listen on " << listen << "\n";
    return 1;
  }
  std::printf("listening on %s:%d\n", listen.substr(0, colon).c_str(), bound);
  std::fflush(stdout);
  // No state worth an orderly end: SIGTERM simply ends the process.
  server->listen_after_bind();
  return 0;
}
