// dz-rendezvous: signed address records by endpoint id, an ICE offer/answer mailbox and short-lived
// TURN credentials. It is untrusted by design: it checks signatures only to keep junk out; clients
// check every record and answer against the key they pinned. Anybody can reach it, so whatever a
// stranger can make it hold is limited per source address and per key, and expires.
#include <sodium.h>
#include <sys/resource.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "platform/p2p/rendezvous.hpp"
#include "rendezvous/http_server.hpp"

namespace rv = dz::p2p::rendezvous;
using dz::rendezvous::HttpRequest;
using dz::rendezvous::HttpResponse;
using dz::rendezvous::Respond;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxQueuedOffers = 32;
// Together with the cap per source, it takes 4096 / 64 = 64 sources to use up the sessions; for
// records it is 16384 / 64 = 256.
constexpr std::size_t kMaxSessions = 4096;
constexpr std::size_t kMaxSessionsPerSource = 64;
// Counts live sessions, not queued offers, so it still holds after the endpoint has emptied its
// queue.
constexpr std::size_t kMaxSessionsPerMailbox = 64;
// Runs from the offer; an answer does not extend it.
constexpr std::chrono::seconds kSessionLife{120};
constexpr std::size_t kMaxRecords = 16384;
constexpr std::size_t kMaxRecordsPerSource = 64;
constexpr std::size_t kMaxAnswerWaiters = 4;  // per session

// Upper case is refused, so an id has one spelling and cannot appear twice as a map key.
bool is_hex(std::string_view text, std::size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

HttpResponse error(int status, std::string_view text) { return {status, json{{"error", std::string(text)}}.dump()}; }

std::optional<dz::p2p::PublicKey> key_of(const std::string& id) {
  if (!is_hex(id, 64)) return std::nullopt;
  auto key = dz::p2p::parse_endpoint_id(id);
  if (!key) return std::nullopt;
  return *key;
}

// A missing or malformed wait counts as 0, which means answer at once. Four digits keep stoi in
// range; "10000" is therefore 0, not the maximum.
std::chrono::seconds requested_wait(const HttpRequest& req) {
  std::string text = req.param("wait");
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::chrono::seconds(0);
  return std::min(std::chrono::seconds(std::stoi(text)), rv::kMaxWait);
}

struct Turn {
  // Empty means that no TURN server is configured, and turn() then answers 404.
  std::string secret;
  std::vector<std::string> uris;
  std::uint64_t ttl = 600;
};

// Counts by source address (or by key) that must not pass a cap.
class Counts {
 public:
  std::size_t of(const std::string& key) const {
    // Uses find, so that asking about an unknown key does not add it to the map.
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second;
  }
  void add(const std::string& key) { ++counts_[key]; }
  void remove(const std::string& key) {
    auto it = counts_.find(key);
    // A key that falls to zero is erased, so the map does not grow with sources long gone. An
    // unknown key is ignored.
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

 private:
  std::map<std::string, std::size_t> counts_;
};

struct Record {
  std::uint64_t seq = 0;
  // The signed body just as it was sent, so that a reader can check the signature itself.
  std::string envelope;
  // The address that first published the record. Later updates leave it alone, so that expire()
  // lowers the same count that was raised.
  std::string source;
  Clock::time_point expires;
};

struct Session {
  std::string desktop;  // the endpoint the offer went to: only it may answer
  // Kept so that expire() can lower this source's count.
  std::string source;
  // The whole signed answer, empty until the endpoint has sent one; it is set once.
  std::optional<std::string> answer;
  Clock::time_point created;
};

// A parked long poll: answered by the event it waits for, or empty when its timer ends.
struct Waiter {
  Respond respond;
  std::unique_ptr<asio::steady_timer> timer;
};

// Keeps the service's state in memory and answers requests from it. An endpoint publishes a
// record, a peer posts an offer to its mailbox, the endpoint polls the offer and posts an answer,
// and the peer collects that by session. Requests are answered at once or parked as a Waiter until
// an event or timer ends them. There are no locks, so handle() and the timers must share one
// thread, and the callbacks hold a bare this, so the object must outlive them.
class Rendezvous {
 public:
  Rendezvous(asio::io_context& io, Turn turn, std::chrono::seconds record_ttl)
      : io_(io), turn_(std::move(turn)), record_ttl_(record_ttl), sweep_(io) {
    sweep();
  }

  void handle(const HttpRequest& req, Respond respond) {
    // Static, so that the patterns are compiled once. regex_match needs the whole path to fit, so
    // ids reach the methods with the right length and in lower case.
    static const std::regex records(R"(/v1/records/([0-9a-f]{64}))");
    static const std::regex mailbox(R"(/v1/mailbox/([0-9a-f]{64}))");
    static const std::regex answers(R"(/v1/answers/([0-9a-f]{32}))");
    std::smatch m;
    if (std::regex_match(req.path, m, records)) {
      if (req.method == "PUT") return respond(put_record(req, m[1]));
      if (req.method == "GET") return respond(get_record(m[1]));
    } else if (std::regex_match(req.path, m, mailbox)) {
      if (req.method == "POST") return respond(post_offer(req, m[1]));
      // poll() and wait_answer() take over respond because they may keep it after this call
      // returns.
      if (req.method == "GET") return poll(req, m[1], std::move(respond));
    } else if (std::regex_match(req.path, m, answers)) {
      if (req.method == "POST") return respond(post_answer(req, m[1]));
      if (req.method == "GET") return wait_answer(req, m[1], std::move(respond));
    } else if (req.path == "/v1/turn" && req.method == "GET") {
      return respond(turn(req));
    }
    // A known path with an unsupported method also ends here, with 404.
    respond(error(404, "not found"));
  }

 private:
  HttpResponse put_record(const HttpRequest& req, const std::string& id) {
    if (req.body.size() > rv::kMaxRecordBytes) return error(413, "record too big");
    auto key = key_of(id);
    if (!key) return error(400, "invalid endpoint id");
    // The key comes from the id in the path, so only the holder of its private key can write this
    // record.
    auto payload = rv::open_envelope(req.body, rv::kRecordDomain, *key);
    if (!payload) return error(403, payload.error());
    auto record = rv::parse_record(*payload);
    if (!record) return error(400, record.error());
    if (record->id != id) return error(403, "record of another endpoint");
    auto it = records_.find(id);
    // The sequence number must rise: after 5, another 5 or a 4 is refused, so an old signed record
    // cannot replace a newer one.
    if (it != records_.end() && record->seq <= it->second.seq) return error(409, "stale seq");
    // The caps apply to new ids only. An endpoint that is already stored can renew its record even
    // when the store is full.
    if (it == records_.end()) {
      if (records_by_source_.of(req.source) >= kMaxRecordsPerSource)
        return error(429, "too many records from this address");
      if (records_.size() >= kMaxRecords) return error(507, "record store full");
      it = records_.emplace(id, Record{}).first;
      it->second.source = req.source;
      records_by_source_.add(req.source);
    }
    it->second.seq = record->seq;
    it->second.envelope = req.body;
    it->second.expires = Clock::now() + record_ttl_;
    return {200, json{{"ttl", record_ttl_.count()}}.dump()};
  }

  HttpResponse get_record(const std::string& id) {
    auto it = records_.find(id);
    if (it == records_.end()) return error(404, "unknown endpoint id");
    return {200, it->second.envelope};
  }

  HttpResponse post_offer(const HttpRequest& req, const std::string& id) {
    if (req.body.size() > rv::kMaxMessageBytes) return error(413, "offer too big");
    // With exceptions off, bad JSON gives a discarded value, which fails the is_object() test.
    json body = json::parse(req.body, nullptr, false);
    // is_object() has to come first, since operator[] throws on other JSON types. On an object a
    // missing member is added as null and then fails is_string().
    if (!body.is_object() || !body["session"].is_string() || !body["offer"].is_string() ||
        !is_hex(body["session"].get<std::string>(), 32))
      return error(400, "malformed offer");
    std::string session = body["session"];
    // Tested before mailboxes_[id], which would otherwise create a mailbox for an unknown id.
    if (!records_.contains(id)) return error(404, "unknown endpoint id");
    auto& box = mailboxes_[id];
    // One source or one mailbox cannot take the sessions everyone shares.
    if (box.size() >= kMaxQueuedOffers || sessions_by_mailbox_.of(id) >= kMaxSessionsPerMailbox)
      return error(429, "mailbox full");
    if (sessions_by_source_.of(req.source) >= kMaxSessionsPerSource)
      return error(429, "too many sessions from this address");
    if (sessions_.size() >= kMaxSessions) return error(429, "too many sessions");
    // The sender picks the session id. Overwriting a live one would send its answer to another
    // exchange and put the counts out of step.
    if (sessions_.contains(session)) return error(409, "session exists");
    // From here nothing is refused. The session and its two counts change together, and expire()
    // undoes all three.
    sessions_[session] = Session{id, req.source, std::nullopt, Clock::now()};
    sessions_by_source_.add(req.source);
    sessions_by_mailbox_.add(id);
    // Just these two members are passed on; anything else in the body is dropped.
    box.push_back(json{{"session", session}, {"offer", body["offer"]}});
    if (auto w = mailbox_waiters_.find(id); w != mailbox_waiters_.end()) {
      // The waiter leaves the map before it is answered, so that its timer callback, even if
      // already queued, finds nothing to answer. take_offers() then hands it the offer queued
      // above.
      auto waiter = std::move(w->second);
      mailbox_waiters_.erase(w);
      waiter->timer->cancel();
      waiter->respond(take_offers(id));
    }
    return {202, {}};
  }

  // Empties the mailbox, so an offer is handed out once. No offers gives 204, which poll() reads
  // as a reason to wait.
  HttpResponse take_offers(const std::string& id) {
    auto& box = mailboxes_[id];
    if (box.empty()) return {204, {}};
    json offers = json::array();
    for (auto& offer : box) offers.push_back(std::move(offer));
    box.clear();
    return {200, json{{"offers", offers}}.dump()};
  }

  // Only the endpoint itself reads its mailbox: the poll is signed with its key, once per nonce.
  std::optional<HttpResponse> check_signed(const HttpRequest& req, const std::string& id, std::string_view domain,
                                           const std::string& what) {
    // An empty result means that the request is accepted; otherwise it holds the refusal to send.
    auto key = key_of(id);
    if (!key) return error(400, "invalid endpoint id");
    std::string time = req.header("x-dz-time");
    std::string nonce = req.header("x-dz-nonce");
    std::string signature = req.header("x-dz-signature");
    if (time.empty() || nonce.empty() || signature.empty()) return error(401, "unsigned request");
    // Twelve digits fit a long long, so stoll cannot throw. Neither field can contain a line feed,
    // which separates the parts of the signed text.
    if (time.size() > 12 || time.find_first_not_of("0123456789") != std::string::npos || !is_hex(nonce, 32))
      return error(400, "malformed signed request");
    long long skew = std::stoll(time) - static_cast<long long>(std::time(nullptr));
    // Tested both ways, because the client's clock may run ahead as well as behind.
    if (skew > rv::kPollSkew.count() || -skew > rv::kPollSkew.count()) return error(403, "request too old");
    if (!rv::verify_text(signature, domain, what + "\n" + time + "\n" + nonce, *key))
      return error(403, "bad signature");
    // Nonces are looked up and stored after the signature check, so unsigned requests cannot fill
    // the map.
    if (nonces_.contains(nonce)) return error(403, "request replayed");
    // A request may be dated kPollSkew ahead and stays valid until kPollSkew past its date. Were
    // that 60 seconds, one dated now + 60 would pass until now + 120, so its nonce is kept for
    // 120.
    nonces_[nonce] = Clock::now() + 2 * rv::kPollSkew;
    return std::nullopt;
  }

  void poll(const HttpRequest& req, const std::string& id, Respond respond) {
    if (auto refused = check_signed(req, id, rv::kPollDomain, id)) return respond(*refused);
    auto wait = requested_wait(req);
    auto now_there = take_offers(id);
    // Parks only when the mailbox is empty and the client asked to wait.
    if (now_there.status == 200 || wait.count() == 0) return respond(now_there);
    // One parked poll per mailbox: a newer one (the endpoint came back) ends the older at once.
    if (auto w = mailbox_waiters_.find(id); w != mailbox_waiters_.end()) {
      auto older = std::move(w->second);
      mailbox_waiters_.erase(w);
      older->timer->cancel();
      older->respond({204, {}});
    }
    auto waiter = std::make_shared<Waiter>(Waiter{std::move(respond), std::make_unique<asio::steady_timer>(io_, wait)});
    mailbox_waiters_[id] = waiter;
    // The callback gets a weak pointer because the waiter owns the timer; a strong one would keep
    // an answered waiter alive until the callback had run.
    waiter->timer->async_wait([this, id, w = std::weak_ptr(waiter)](const std::error_code& ec) {
      if (ec) return;
      auto waiter = w.lock();
      auto it = mailbox_waiters_.find(id);
      // A newer poll may have taken the place after this timer fired. Without the comparison, its
      // entry would be erased and it would never be answered.
      if (!waiter || it == mailbox_waiters_.end() || it->second != waiter) return;
      mailbox_waiters_.erase(it);
      waiter->respond({204, {}});
    });
  }

  HttpResponse post_answer(const HttpRequest& req, const std::string& session) {
    if (req.body.size() > rv::kMaxMessageBytes) return error(413, "answer too big");
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return error(404, "unknown session");
    const std::string desktop = it->second.desktop;
    // key_of() has a value here: sessions are opened only for ids with a stored record, and
    // put_record() has checked those.
    auto payload = rv::open_envelope(req.body, rv::kAnswerDomain, *key_of(desktop));
    if (!payload) return error(403, payload.error());
    json value = json::parse(*payload, nullptr, false);
    // The signed payload names its session and endpoint, so an answer signed for one session
    // cannot be posted to another.
    if (!value.is_object() || value["session"] != session || value["id"] != desktop)
      return error(403, "answer to another session");
    // The first valid answer stands, so a waiting peer and a later one get the same.
    if (it->second.answer) return error(409, "already answered");
    it->second.answer = req.body;
    // Must follow the assignment, since wake_answer() reads the stored answer.
    wake_answer(session);
    return {204, {}};
  }

  // Ends the polls parked on a session. After post_answer() they get the answer; after expire(),
  // which has already erased the session, they get 204.
  void wake_answer(const std::string& session) {
    auto it = answer_waiters_.find(session);
    if (it == answer_waiters_.end()) return;
    // The list is detached before anyone is answered, so a timer that has already fired no longer
    // finds its waiter.
    auto waiters = std::move(it->second);
    answer_waiters_.erase(it);
    auto s = sessions_.find(session);
    for (auto& waiter : waiters) {
      waiter->timer->cancel();
      if (s != sessions_.end() && s->second.answer) {
        waiter->respond({200, *s->second.answer});
      } else {
        waiter->respond({204, {}});
      }
    }
  }

  void wait_answer(const HttpRequest& req, const std::string& session, Respond respond) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return respond(error(404, "unknown session"));
    // The answer is not used up: it can be fetched again until the session expires.
    if (it->second.answer) return respond({200, *it->second.answer});
    auto wait = requested_wait(req);
    if (wait.count() == 0) return respond({204, {}});
    // This may create an empty list, but the refusal below needs a full one, so no empty list is
    // left behind.
    auto& list = answer_waiters_[session];
    if (list.size() >= kMaxAnswerWaiters) return respond(error(429, "too many waiting for this session"));
    auto waiter = std::make_shared<Waiter>(Waiter{std::move(respond), std::make_unique<asio::steady_timer>(io_, wait)});
    list.push_back(waiter);
    waiter->timer->async_wait([this, session, w = std::weak_ptr(waiter)](const std::error_code& ec) {
      if (ec) return;
      auto waiter = w.lock();
      auto it = answer_waiters_.find(session);
      if (!waiter || it == answer_waiters_.end()) return;
      auto& list = it->second;
      auto found = std::find(list.begin(), list.end(), waiter);
      // Not in the list means that the waiter has already been answered.
      if (found == list.end()) return;
      list.erase(found);
      // Only this waiter leaves; the entry goes with the last one, so the map holds just sessions
      // that somebody waits for.
      if (list.empty()) answer_waiters_.erase(it);
      waiter->respond({204, {}});
    });
  }

  // coturn's REST-API scheme: username "expiry:label", password base64(HMAC-SHA1(secret, username)).
  // Only for a request signed by an endpoint that published its record: relayed bandwidth is not
  // handed to anyone who asks.
  HttpResponse turn(const HttpRequest& req) {
    if (turn_.secret.empty()) return error(404, "no TURN server configured");
    std::string label = req.param("user");
    // Hex digits cannot include a colon, so the username has exactly one, between expiry and
    // label.
    if (label.empty() || label.size() > 64 || label.find_first_not_of("0123456789abcdef") != std::string::npos)
      return error(400, "invalid user");
    std::string id = req.header("x-dz-id");
    if (id.empty()) return error(401, "unsigned request");
    if (!key_of(id)) return error(400, "invalid endpoint id");
    // The label is part of the signed text, so a signed request cannot be reused to get
    // credentials under another label.
    if (auto refused = check_signed(req, id, rv::kTurnDomain, id + "\n" + label)) return *refused;
    if (!records_.contains(id)) return error(403, "unknown endpoint id");
    // At time 1000000 with a ttl of 600 and the label "ab12", the username is "1000600:ab12".
    auto expiry = static_cast<std::uint64_t>(std::time(nullptr)) + turn_.ttl;
    std::string username = fmt::format("{}:{}", expiry, label);
    return {200, json{{"username", username},
                      {"password", rv::turn_password(turn_.secret, username)},
                      {"ttl", turn_.ttl},
                      {"uris", turn_.uris}}
                     .dump()};
  }

  void expire(Clock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second.created > kSessionLife) {
        sessions_by_source_.remove(it->second.source);
        sessions_by_mailbox_.remove(it->second.desktop);
        // The name is copied because erase destroys the key. The session must be gone before
        // wake_answer(), which then tells the waiters that no answer came.
        std::string name = it->first;
        it = sessions_.erase(it);
        wake_answer(name);
      } else {
        ++it;
      }
    }
    for (auto it = records_.begin(); it != records_.end();) {
      if (it->second.expires <= now) {
        records_by_source_.remove(it->second.source);
        // Offers still queued go with the record, before erase makes it->first invalid. The
        // sessions live on until their own time is up.
        mailboxes_.erase(it->first);
        it = records_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(nonces_, [&](auto& item) { return item.second < now; });
  }

  // Arms itself again after each pass, so expired entries go about a second late at most while the
  // thread is free. A cancelled wait ends the chain.
  void sweep() {
    sweep_.expires_after(std::chrono::seconds(1));
    sweep_.async_wait([this](const std::error_code& ec) {
      if (ec) return;
      expire(Clock::now());
      sweep();
    });
  }

  asio::io_context& io_;
  Turn turn_;
  std::chrono::seconds record_ttl_;
  asio::steady_timer sweep_;
  std::map<std::string, Record> records_;
  Counts records_by_source_;
  std::map<std::string, std::deque<json>> mailboxes_;
  std::map<std::string, Session> sessions_;
  Counts sessions_by_source_;
  Counts sessions_by_mailbox_;
  std::map<std::string, Clock::time_point> nonces_;  // signed-request nonces seen, until they expire
  // At most one parked poll per endpoint id; its timer callback compares pointers to know whether
  // the entry is still its own.
  std::map<std::string, std::shared_ptr<Waiter>> mailbox_waiters_;
  // By session id, with up to kMaxAnswerWaiters polls each.
  std::map<std::string, std::vector<std::shared_ptr<Waiter>>> answer_waiters_;
};

}  // namespace

// Exits with 2 for unusable settings and with 1 when libsodium or the listener fails to start.
// Options are checked before the port opens, so a bad one never leaves a half-configured server
// reachable.
int main(int argc, char** argv) {
  CLI::App app{"dz-rendezvous: address records, an ICE mailbox and TURN credentials for peer-to-peer endpoints"};
  std::string listen = "127.0.0.1:0";
  std::string cert;
  std::string key;
  std::string turn_secret_file;
  Turn turn;
  std::uint64_t record_ttl = 600;
  app.add_option("--listen", listen, "host:port to listen on (port 0 picks one)");
  app.add_option("--cert", cert, "TLS certificate (PEM); needed unless listening on loopback");
  app.add_option("--key", key, "TLS private key (PEM)");
  app.add_option("--turn-secret-file", turn_secret_file, "file holding the TURN server's static auth secret");
  app.add_option("--turn-uri", turn.uris, "TURN server URI handed out with credentials (turn:host:port)");
  app.add_option("--turn-ttl", turn.ttl, "lifetime of TURN credentials in seconds");
  app.add_option("--record-ttl", record_ttl, "seconds a record lives unless its endpoint publishes it again")
      ->check(CLI::Range(1, 86400));
  CLI11_PARSE(app, argc, argv);

  // Comes before any use of keys or signatures. A positive result only means that it was already
  // initialised, hence the test for less than zero.
  if (sodium_init() < 0) {
    std::cerr << "libsodium failed to initialise\n";
    return 1;
  }
  // The last colon separates the port, as an IPv6 host has colons of its own; its brackets are
  // removed below because make_address does not take them.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "invalid --listen " << listen << "\n";
    return 2;
  }
  std::string host = listen.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port_text = listen.substr(colon + 1);
  std::error_code ec;
  // Takes numeric addresses only; a host name is not resolved and is refused.
  auto address = asio::ip::make_address(host, ec);
  // The tests run from left to right: at most five digits reach stoul, which therefore cannot
  // throw, and 70000 is caught by the last one.
  if (ec || port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos || std::stoul(port_text) > 65535) {
    std::cerr << "invalid --listen " << listen << "\n";
    return 2;
  }
  if (!turn_secret_file.empty()) {
    std::ifstream in(turn_secret_file);
    std::getline(in, turn.secret);
    // A last line without a line feed still counts as read. An unreadable or empty file stops the
    // start, rather than quietly turning TURN off.
    if (!in && turn.secret.empty()) {
      std::cerr << "failed to read " << turn_secret_file << "\n";
      return 2;
    }
  }
  // Plain http only where nobody else can listen in.
  std::shared_ptr<asio::ssl::context> tls;
  // Either option selects TLS. With the other missing, loading fails and the program exits instead
  // of falling back to plain http.
  if (!cert.empty() || !key.empty()) {
    tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    // Leaves TLS 1.2 and newer.
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    tls->use_certificate_chain_file(cert, ec);
    if (!ec) tls->use_private_key_file(key, asio::ssl::context::pem, ec);
    if (ec) {
      std::cerr << "failed to load the TLS certificate or key\n";
      return 2;
    }
  } else if (!address.is_loopback()) {
    std::cerr << "listening on " << host << " needs --cert and --key (plain http only on loopback)\n";
    return 2;
  }
  asio::io_context io;
  Rendezvous rendezvous(io, turn, std::chrono::seconds(record_ttl));
  dz::rendezvous::HttpLimits limits;
  // Leaves some room above the message limit, so a slightly oversized offer or answer reaches the
  // handler and gets its more precise error.
  limits.max_body_bytes = rv::kMaxMessageBytes + 1024;
  // Every connection is a descriptor: the cap stays below what the process may open.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    // Raises the soft limit to the hard one, which needs no privilege, and then reads back what
    // really applies.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur > 128)
      limits.max_connections = std::min<std::size_t>(limits.max_connections, files.rlim_cur - 64);
  }
  // Declared outside the try block so that it lives on while io.run() serves. The handler refers
  // to rendezvous, which is declared earlier and so outlives it.
  std::unique_ptr<dz::rendezvous::HttpServer> server;
  try {
    server = std::make_unique<dz::rendezvous::HttpServer>(
        io, asio::ip::tcp::endpoint(address, static_cast<unsigned short>(std::stoul(port_text))),
        [&](const HttpRequest& req, Respond respond) { rendezvous.handle(req, std::move(respond)); }, limits, tls);
  } catch (const std::system_error& e) {
    std::cerr << "failed to listen on " << listen << ": " << e.what() << "\n";
    return 1;
  }
  // Prints the port really bound, which is how a caller that asked for port 0 learns it.
  std::printf("listening on %s:%u\n", listen.substr(0, colon).c_str(), server->port());
  // Output to a pipe is buffered in blocks, so without the flush a program waiting for this line
  // might never see it.
  std::fflush(stdout);
  // No state worth an orderly end: SIGTERM simply ends the process.
  io.run();
  return 0;
}
