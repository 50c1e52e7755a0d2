// dz-rendezvous as a child program on 127.0.0.1:0, driven through the client of platform/p2p and
// raw HTTP for what the client would never send.
#include "platform/p2p/rendezvous.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/wait.h>

#include <poll.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/child_program.hpp"

using namespace std::chrono_literals;
namespace rv = dz::p2p::rendezvous;
using dz::p2p::SecretKey;
using nlohmann::json;

namespace {

// Shared by SetUp, which writes it to the secret file with a trailing newline, and by the HMAC
// check, which uses it without one. The two agree only if the program drops the line ending.
constexpr const char* kTurnSecret = "a-test-secret";

// Starts a fresh rendezvous for each test, so records, mailboxes, nonces and per-address counts do
// not carry over from one test to the next. dir_ is declared before child_, so the child object is
// destroyed while the folder with its secret file still exists.
class Rendezvous : public ::testing::Test {
 protected:
  void SetUp() override {
    secret_file_ = dir_.path / "turn-secret";
    std::ofstream(secret_file_) << kTurnSecret << "\n";
    // Port 0 lets the system pick a free port, so the real one has to be read from the program's
    // output.
    child_ = std::make_unique<dz::test::ChildProgram>(
        std::vector<std::string>{DZ_RENDEZVOUS, "--listen", "127.0.0.1:0", "--turn-secret-file", secret_file_.string(),
                                 "--turn-uri", "turn:127.0.0.1:3478", "--turn-ttl", "300"});
    auto line = child_->wait_line([](const std::string& l) { return l.starts_with("listening on "); }, 10s);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with port_
    // still 0.
    ASSERT_TRUE(line) << child_->output();
    // The port is what follows the last colon, so colons earlier in the line do no harm.
    port_ = std::stoi(line->substr(line->rfind(':') + 1));
    url_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  // Builds a new client on each call. Tests that poll on another thread call this there instead of
  // sharing the client of the main thread.
  rv::Client client() { return rv::Client::create(url_).value(); }
  httplib::Client raw() { return httplib::Client("127.0.0.1", port_); }

  // Sends a body exactly as given, for records the client would not produce. Answers the HTTP
  // status, or -1 when there was no response at all.
  int put_raw(const std::string& id, const std::string& body) {
    auto res = raw().Put("/v1/records/" + id, body, "application/json");
    return res ? res->status : -1;
  }

  dz::test::ScratchFolder dir_;
  std::filesystem::path secret_file_;
  std::unique_ptr<dz::test::ChildProgram> child_;
  int port_ = 0;
  std::string url_;
};

// One HTTP request from the loopback address `source` (a stranger other than the test's own
// client at 127.0.0.1); answers the status, or -1 when the connection was refused or cut.
struct Raw {
  // io must be declared before socket: the socket is built on it and has to be destroyed first.
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  // Binding before connecting is what sets the address the server sees. Port 0 leaves the local
  // port to the system, and each step runs only if the one before it succeeded.
  bool open(const std::string& source, int port) {
    std::error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    if (!ec) socket.bind({asio::ip::make_address(source), 0}, ec);
    if (!ec) socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    return !ec;
  }
  // Returns true only when every byte was handed to the socket; asio::write loops over partial
  // writes.
  bool send(const std::string& bytes) {
    std::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
    return !ec;
  }
  // Everything until the server closes (or `wait` passes); none when nothing came.
  std::optional<std::string> reply(std::chrono::milliseconds wait = 15s) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    std::string all;
    auto end = std::chrono::steady_clock::now() + wait;
    // The deadline is fixed once and the remaining time recomputed each round, so a server that
    // sends slowly cannot stretch the wait. Running out of time gives nullopt even if some bytes
    // had arrived; a value is returned only when the connection has ended.
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result an error such as a reset. Both end the
      // reply with what was read so far, which may be an empty string.
      if (n <= 0) return all;
      all.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// Builds a complete request by hand for use with Raw. `Connection: close` matters: Raw::reply
// reads until the server closes, so a connection kept alive would run into its timeout instead of
// giving a reply.
std::string request(const std::string& method, const std::string& target, const std::string& body = {},
                    const httplib::Headers& headers = {}) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

// The status starts after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives
// 404. No reply, or one that starts otherwise, gives -1.
int status_of(const std::optional<std::string>& reply) {
  if (!reply || !reply->starts_with("HTTP/1.1 ")) return -1;
  return std::stoi(reply->substr(9, 3));
}

// One request on its own connection, closed again when raw goes out of scope. Failing to connect,
// to send or to get a reply in time all come back as -1.
int from(const std::string& source, int port, const std::string& bytes) {
  Raw raw;
  if (!raw.open(source, port) || !raw.send(bytes)) return -1;
  return status_of(raw.reply());
}

// A minimal valid record: seq 1 and no addresses. As seq 1 is not newer than itself, it serves for
// the first publication of a key only.
std::string signed_record(const SecretKey& key) {
  return rv::sign_envelope(key, rv::kRecordDomain, rv::record_payload({key.id(), 1, {}}));
}

// Publishes through Raw rather than the client, because the source address has to be chosen.
bool published_from(const std::string& source, int port, const SecretKey& key) {
  int status = from(source, port, request("PUT", "/v1/records/" + key.id(), signed_record(key)));
  return status == 200 || status == 204;
}

// Joins any payload to any signature without checking that they match, which is how the tampered
// cases are made.
std::string envelope(const std::string& payload, const std::string& signature) {
  return json{{"payload", payload}, {"signature", signature}}.dump();
}

TEST_F(Rendezvous, PublishedRecordIsFoundByIdAndCheckedAgainstIt) {
  auto key = SecretKey::generate();
  auto c = client();
  ASSERT_TRUE(c.publish(key, {key.id(), 1, {"127.0.0.1:4000", "[::1]:4000"}}));
  auto found = c.lookup(key.public_key());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->seq, 1u);
  // Addresses come back in the order they were published.
  EXPECT_EQ(found->addresses, (std::vector<std::string>{"127.0.0.1:4000", "[::1]:4000"}));
  // A newer record replaces it.
  ASSERT_TRUE(c.publish(key, {key.id(), 7, {"127.0.0.2:5000"}}));
  // The new list replaces the old one as a whole: neither of the first two addresses is left.
  EXPECT_EQ(c.lookup(key.public_key())->addresses, std::vector<std::string>{"127.0.0.2:5000"});
}

TEST_F(Rendezvous, RefusedRecordsLeaveTheStoredOneAlone) {
  auto key = SecretKey::generate();
  auto other = SecretKey::generate();
  auto c = client();
  // Seq 5 leaves room on both sides: 4 and 5 must be refused as not newer, while the other
  // complete records use 6 so that their seq cannot be the reason for refusal.
  ASSERT_TRUE(c.publish(key, {key.id(), 5, {"127.0.0.1:4000"}}));
  // Correctly signed by the right key, so only the seq or the size can get such a record refused.
  auto good = [&](std::uint64_t seq, std::vector<std::string> addresses) {
    return rv::sign_envelope(key, rv::kRecordDomain, rv::record_payload({key.id(), seq, std::move(addresses)}));
  };
  // The address alone fills 4 KiB, so the envelope around it is certain to exceed that.
  std::string big_address(4096, '1');
  std::string payload6 = rv::record_payload({key.id(), 6, {"127.0.0.9:9"}});
  // Each row breaks one thing. The row for another endpoint is properly signed by key, but its
  // payload names other's id. The one without a seq also has a good signature, so it gets past the
  // signature check and fails with 400 rather than 403.
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"signed by another key", rv::sign_envelope(other, rv::kRecordDomain, payload6), 403},
      {"payload changed after signing",
       envelope(rv::record_payload({key.id(), 6, {"127.0.0.8:8"}}), rv::sign_text(key, rv::kRecordDomain, payload6)),
       403},
      {"signed for another purpose", rv::sign_envelope(key, rv::kAnswerDomain, payload6), 403},
      {"another endpoint's record", rv::sign_envelope(key, rv::kRecordDomain, rv::record_payload({other.id(), 6, {}})),
       403},
      {"same seq", good(5, {"127.0.0.9:9"}), 409},
      {"lower seq", good(4, {"127.0.0.9:9"}), 409},
      {"over 4 KiB", good(6, {big_address}), 413},
      {"not JSON", "{", 403},
      {"no seq", rv::sign_envelope(key, rv::kRecordDomain, json{{"id", key.id()}, {"addresses", json::array()}}.dump()),
       400},
  };
  // The stored record is looked up after each row, not just at the end, so a row that wrongly
  // replaced it is named in the failure.
  for (auto& row : cases) {
    EXPECT_EQ(put_raw(key.id(), row.body), row.status) << row.name;
    auto found = c.lookup(key.public_key());
    ASSERT_TRUE(found) << row.name << ": " << found.error();
    EXPECT_EQ(found->seq, 5u) << row.name;
    EXPECT_EQ(found->addresses, std::vector<std::string>{"127.0.0.1:4000"}) << row.name;
  }
}

TEST_F(Rendezvous, UnknownIdIsNotFound) {
  auto key = SecretKey::generate();
  auto c = client();
  auto found = c.lookup(key.public_key());
  ASSERT_FALSE(found);
  // The message has to name the id, not just report a failure.
  EXPECT_NE(found.error().find("knows no endpoint " + key.id()), std::string::npos) << found.error();
  // Nobody can leave offers for an endpoint that never published.
  auto posted = c.post_offer(key.public_key(), {rv::new_session(), "sdp"});
  ASSERT_FALSE(posted);
  EXPECT_NE(posted.error().find("knows no endpoint"), std::string::npos) << posted.error();
}

TEST_F(Rendezvous, OfferReachesTheMailboxAndTheSignedAnswerComesBack) {
  auto desktop = SecretKey::generate();
  auto c = client();
  ASSERT_TRUE(c.publish(desktop, {desktop.id(), 1, {}}));
  std::string session = rv::new_session();
  // The desktop is already waiting when the offer arrives: the long poll wakes for it.
  auto polled = std::async(std::launch::async, [&] { return client().poll(desktop, 20s); });
  // Gives the poll time to reach the server and start waiting, so that the offer arrives during
  // the poll and not before it.
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.post_offer(desktop.public_key(), {session, "offer-sdp"}));
  auto offers = polled.get();
  ASSERT_TRUE(offers) << offers.error();
  // The poll may last 20 s. Returning within 10 s shows that the offer ended it, not its timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(offers->size(), 1u);
  EXPECT_EQ((*offers)[0].session, session);
  EXPECT_EQ((*offers)[0].sdp, "offer-sdp");
  // Read once: the mailbox is empty now.
  auto again = c.poll(desktop, 0s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());

  auto waiting =
      std::async(std::launch::async, [&] { return client().wait_answer(desktop.public_key(), session, 20s); });
  // Same order as for the offer: the wait should be open before the answer is posted.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.answer(desktop, session, "answer-sdp"));
  auto answer = waiting.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "answer-sdp");
  // One answer per session.
  EXPECT_FALSE(c.answer(desktop, session, "second"));
}

TEST_F(Rendezvous, LongPollsEndEmptyAfterTheirWait) {
  auto desktop = SecretKey::generate();
  auto c = client();
  ASSERT_TRUE(c.publish(desktop, {desktop.id(), 1, {}}));
  auto start = std::chrono::steady_clock::now();
  auto offers = c.poll(desktop, 1s);
  ASSERT_TRUE(offers) << offers.error();
  EXPECT_TRUE(offers->empty());
  // The 100 ms below the requested second is slack for timing. The check is that an empty mailbox
  // holds the poll open instead of answering at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);

  std::string session = rv::new_session();
  ASSERT_TRUE(c.post_offer(desktop.public_key(), {session, "offer"}));
  auto answer = c.wait_answer(desktop.public_key(), session, 1s);
  ASSERT_FALSE(answer);
  // Running out of time differs between the two calls: poll succeeds with an empty list, while
  // wait_answer fails with an error.
  EXPECT_NE(answer.error().find("did not answer"), std::string::npos) << answer.error();
}

TEST_F(Rendezvous, OnlyTheEndpointReadsItsMailbox) {
  auto desktop = SecretKey::generate();
  auto other = SecretKey::generate();
  auto c = client();
  ASSERT_TRUE(c.publish(desktop, {desktop.id(), 1, {}}));
  ASSERT_TRUE(c.post_offer(desktop.public_key(), {rv::new_session(), "secret offer"}));
  auto now = std::to_string(std::time(nullptr));
  // Signs id, time and nonce, one per line, for the poll domain. The id is the desktop's whichever
  // key signs, so passing `other` gives a well-formed request for a mailbox that is not its own.
  auto signed_by = [&](const SecretKey& k, const std::string& time, const std::string& nonce) {
    return httplib::Headers{
        {"X-Dz-Time", time},
        {"X-Dz-Nonce", nonce},
        {"X-Dz-Signature", rv::sign_text(k, rv::kPollDomain, desktop.id() + "\n" + time + "\n" + nonce)}};
  };
  // Kept in a variable because the same nonce is sent twice: accepted here, then refused in the
  // "replayed" row.
  std::string replayed = rv::new_session();
  ASSERT_TRUE(raw().Get("/v1/mailbox/" + desktop.id() + "?wait=0", signed_by(desktop, now, replayed)));
  // That poll took the offer; leave another one for the refused polls to try to read.
  ASSERT_TRUE(c.post_offer(desktop.public_key(), {rv::new_session(), "secret offer"}));
  // Apart from the replayed row, signed requests carry a fresh nonce, so reuse cannot be what gets
  // them refused. Missing headers give 401; headers that are present but wrong give 403.
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"unsigned", {}, 401},
      {"signed by another key", signed_by(other, now, rv::new_session()), 403},
      {"replayed", signed_by(desktop, now, replayed), 403},
      {"ten minutes old", signed_by(desktop, std::to_string(std::time(nullptr) - 600), rv::new_session()), 403},
      {"signature of another time",
       [&] {
         // Headers is a multimap, so the old time has to be erased or the request would carry
         // both. One second of difference is still recent, which leaves the mismatch with the
         // signed text as the reason for refusal.
         auto h = signed_by(desktop, now, rv::new_session());
         h.erase("X-Dz-Time");
         h.emplace("X-Dz-Time", std::to_string(std::time(nullptr) + 1));
         return h;
       }(),
       403},
  };
  for (auto& row : cases) {
    auto res = raw().Get("/v1/mailbox/" + desktop.id() + "?wait=0", row.headers);
    ASSERT_TRUE(res) << row.name;
    EXPECT_EQ(res->status, row.status) << row.name;
    // A refusal must not carry the offer in its body either.
    EXPECT_EQ(res->body.find("secret offer"), std::string::npos) << row.name;
  }
  // Exactly one offer is left: the refused polls neither read it nor removed it from the mailbox.
  auto offers = c.poll(desktop, 0s);
  ASSERT_TRUE(offers) << offers.error();
  EXPECT_EQ(offers->size(), 1u);
}

TEST_F(Rendezvous, AnswerMustComeFromTheEndpointTheOfferWentTo) {
  auto desktop = SecretKey::generate();
  auto other = SecretKey::generate();
  auto c = client();
  ASSERT_TRUE(c.publish(desktop, {desktop.id(), 1, {}}));
  // other is published too, so its answer is refused for belonging to the wrong endpoint and not
  // for coming from an unknown one.
  ASSERT_TRUE(c.publish(other, {other.id(), 1, {}}));
  std::string session = rv::new_session();
  ASSERT_TRUE(c.post_offer(desktop.public_key(), {session, "offer"}));
  auto forged = c.answer(other, session, "forged");
  ASSERT_FALSE(forged);
  EXPECT_NE(forged.error().find("403"), std::string::npos) << forged.error();
  auto unknown = c.answer(desktop, rv::new_session(), "late");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("unknown session"), std::string::npos) << unknown.error();
  // The session is still open after the forged answer: a refused answer does not use up the one
  // answer a session takes.
  ASSERT_TRUE(c.answer(desktop, session, "real"));
  EXPECT_EQ(c.wait_answer(desktop.public_key(), session, 1s).value(), "real");
}

TEST_F(Rendezvous, TurnCredentialsFollowTheSharedSecretScheme) {
  auto c = client();
  auto desktop = SecretKey::generate();
  ASSERT_TRUE(c.publish(desktop, {desktop.id(), 1, {}}));
  // 64 characters is accepted here, while the list of bad labels below has one of 65.
  std::string label(64, 'a');
  // Taken before the request, so the expiry must fall between before + 300 and the time after it +
  // 300, even if the clock ticks over in between.
  auto before = std::time(nullptr);
  auto creds = c.turn_credentials(desktop, label);
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ(creds->uris, std::vector<std::string>{"turn:127.0.0.1:3478"});
  EXPECT_EQ(creds->ttl, 300u);
  // The username is the expiry time, a colon and the label. Only the first colon is the separator.
  auto colon = creds->username.find(':');
  ASSERT_NE(colon, std::string::npos);
  auto expiry = std::stoll(creds->username.substr(0, colon));
  EXPECT_GE(expiry, before + 300);
  EXPECT_LE(expiry, std::time(nullptr) + 300);
  EXPECT_EQ(creds->username.substr(colon + 1), label);
  // Worked out independently with OpenSSL.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The key is the shared secret and the message is the whole username, expiry included, so
  // changing the expiry would invalidate the password.
  HMAC(EVP_sha1(), kTurnSecret, static_cast<int>(std::strlen(kTurnSecret)),
       reinterpret_cast<const unsigned char*>(creds->username.data()), creds->username.size(), digest, &len);
  unsigned char b64[64];
  // A SHA-1 digest of 20 bytes becomes 28 base64 characters, which fit b64 along with the
  // terminating zero. The returned length leaves that zero out.
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  EXPECT_EQ(creds->password, std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)));

  // Empty, characters outside the accepted set, one character too long, and a label that would add
  // a second query parameter if it were pasted into the URL.
  for (const std::string& bad : std::vector<std::string>{"", "ZZ", std::string(65, 'a'), "a&user=b"}) {
    auto refused = c.turn_credentials(desktop, bad);
    EXPECT_FALSE(refused) << bad;
  }
}

// Relayed bandwidth is for endpoints that published a record, asking in their own name.
TEST_F(Rendezvous, TurnCredentialsOnlyForASignedRequestOfAPublishedKey) {
  auto desktop = SecretKey::generate();
  auto stranger = SecretKey::generate();
  ASSERT_TRUE(client().publish(desktop, {desktop.id(), 1, {}}));
  const std::string label = "abc123";
  // id goes into the header while `what` is the text that gets signed, so a row can claim one
  // thing and sign another. An empty nonce means a fresh one.
  auto signed_by = [&](const SecretKey& k, const std::string& id, const std::string& what, std::string nonce = "") {
    auto time = std::to_string(std::time(nullptr));
    if (nonce.empty()) nonce = rv::new_session();
    return httplib::Headers{{"X-Dz-Id", id},
                            {"X-Dz-Time", time},
                            {"X-Dz-Nonce", nonce},
                            {"X-Dz-Signature", rv::sign_text(k, rv::kTurnDomain, what + "\n" + time + "\n" + nonce)}};
  };
  const std::string once = rv::new_session();
  // The signed text is id, label, time and nonce on separate lines. This request succeeds, which
  // shows that the helper signs correctly and that the refusals below come from what each row
  // changes.
  auto first = raw().Get("/v1/turn?user=" + label, signed_by(desktop, desktop.id(), desktop.id() + "\n" + label, once));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;
  // All rows ask for the same label. The row for an unpublished key is signed correctly in its own
  // name, so the missing record is the only thing against it.
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"unsigned", {}, 401},
      {"an unpublished key", signed_by(stranger, stranger.id(), stranger.id() + "\n" + label), 403},
      {"signed by another key in a published key's name",
       signed_by(stranger, desktop.id(), desktop.id() + "\n" + label), 403},
      {"signed for another label", signed_by(desktop, desktop.id(), desktop.id() + "\nfff"), 403},
      {"signed as a poll",
       [&] {
         // A genuine poll signature by the published key. It must not count here, since polls are
         // signed under another domain and without a label.
         auto time = std::to_string(std::time(nullptr));
         auto nonce = rv::new_session();
         return httplib::Headers{
             {"X-Dz-Id", desktop.id()},
             {"X-Dz-Time", time},
             {"X-Dz-Nonce", nonce},
             {"X-Dz-Signature", rv::sign_text(desktop, rv::kPollDomain, desktop.id() + "\n" + time + "\n" + nonce)}};
       }(),
       403},
      {"replayed", signed_by(desktop, desktop.id(), desktop.id() + "\n" + label, once), 403},
  };
  for (auto& row : cases) {
    auto res = raw().Get("/v1/turn?user=" + label, row.headers);
    ASSERT_TRUE(res) << row.name;
    EXPECT_EQ(res->status, row.status) << row.name << ": " << res->body;
    // Refusals must not contain credentials.
    EXPECT_EQ(res->body.find("password"), std::string::npos) << row.name;
  }
  // The same refusal seen through the client, which passes the status on in its error.
  auto unpublished = client().turn_credentials(stranger, label);
  ASSERT_FALSE(unpublished);
  EXPECT_NE(unpublished.error().find("403"), std::string::npos) << unpublished.error();
}

// A rendezvous that lies: the client must notice, since the real one never stores such records.
TEST(RendezvousClient, ForgedRecordsAndAnswersFromTheServiceAreRefused) {
  auto key = SecretKey::generate();
  auto other = SecretKey::generate();
  std::string payload = rv::record_payload({key.id(), 3, {"127.0.0.1:1"}});
  std::string session = rv::new_session();
  // Each row gives the lying service one bad record and one bad answer. They cover a wrong signer,
  // genuine signatures over another endpoint's record or another session's answer, contents
  // changed after signing, and the right key signing under the wrong domain.
  struct Case {
    const char* name;
    std::string record;
    std::string answer;
  } cases[] = {
      {"signed by another key", rv::sign_envelope(other, rv::kRecordDomain, payload),
       rv::sign_envelope(other, rv::kAnswerDomain,
                         json{{"id", key.id()}, {"session", session}, {"answer", "x"}}.dump())},
      {"another endpoint's genuine record",
       rv::sign_envelope(other, rv::kRecordDomain, rv::record_payload({other.id(), 3, {}})),
       rv::sign_envelope(key, rv::kAnswerDomain,
                         json{{"id", key.id()}, {"session", rv::new_session()}, {"answer", "x"}}.dump())},
      {"tampered",
       envelope(rv::record_payload({key.id(), 3, {"127.0.0.66:1"}}), rv::sign_text(key, rv::kRecordDomain, payload)),
       envelope(json{{"id", key.id()}, {"session", session}, {"answer", "y"}}.dump(),
                rv::sign_text(key, rv::kAnswerDomain,
                              json{{"id", key.id()}, {"session", session}, {"answer", "x"}}.dump()))},
      {"record signed as an answer", rv::sign_envelope(key, rv::kAnswerDomain, payload),
       rv::sign_envelope(key, rv::kRecordDomain, json{{"id", key.id()}, {"session", session}, {"answer", "x"}}.dump())},
  };
  for (auto& row : cases) {
    // A new server for each row. Its handlers hold row by reference, so it has to be stopped and
    // its thread joined before the loop moves on.
    httplib::Server liar;
    liar.Get(R"(/v1/records/.*)",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(row.record, "application/json"); });
    liar.Get(R"(/v1/answers/.*)",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(row.answer, "application/json"); });
    // Binding happens before the thread starts, so the port is already known when the client is
    // created.
    int port = liar.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { liar.listen_after_bind(); });
    auto c = rv::Client::create("http://127.0.0.1:" + std::to_string(port)).value();
    auto found = c.lookup(key.public_key());
    // The checks from here to the join are EXPECT and not ASSERT: returning early would destroy a
    // joinable thread, which terminates the program.
    EXPECT_FALSE(found) << row.name;
    // error() may be read only when there is no value, hence the separate check.
    if (!found) {
      EXPECT_NE(found.error().find("forged record"), std::string::npos) << row.name << ": " << found.error();
    }
    auto answer = c.wait_answer(key.public_key(), session, 1s);
    EXPECT_FALSE(answer) << row.name;
    if (!answer) {
      EXPECT_NE(answer.error().find("forged answer"), std::string::npos) << row.name << ": " << answer.error();
    }
    // stop() makes listen_after_bind return; without it the join would not end.
    liar.stop();
    serving.join();
  }
}

TEST(RendezvousClient, PlainHttpOnlyOnLoopback) {
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://rendezvous.example.org", true},
      {"https://rendezvous.example.org:8443/base/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.3.0.1:8080", true},
      {"http://[::1]:8080", true},
      {"http://localhost:8080", true},
      {"http://192.0.2.7:8080", false},
      {"http://rendezvous.example.org", false},
      {"http://[2001:db8::1]:80", false},
      {"http://127.0.0.1.example.org", false},
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:8080", false},
      {"https://user@127.0.0.1", false},
  };
  for (auto& row : cases) {
    auto client = rv::Client::create(row.url);
    EXPECT_EQ(client.has_value(), row.accepted) << row.url << (client ? "" : ": " + client.error());
  }
}

TEST(RendezvousProgram, RefusesPlainHttpBeyondLoopback) {
  dz::test::ChildProgram child({DZ_RENDEZVOUS, "--listen", "0.0.0.0:0"}, true);
  auto line = child.wait_line([](const std::string& l) { return l.find("needs --cert") != std::string::npos; }, 10s);
  EXPECT_TRUE(line) << child.output();
  int status = child.wait_exit();
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first. The expected
  // exit code is 2.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

// A stranger publishes keys of its own and leaves offers in their mailboxes: it runs into the caps
// of its own address long before the sessions everyone shares are gone, and a real phone's offer
// to a real desktop still goes through.
TEST_F(Rendezvous, OneAddressCannotTakeTheRecordsOrSessionsEveryoneShares) {
  std::vector<SecretKey> keys;
  int published = 0;
  int refused_record = 0;
  // The count only has to exceed the cap for one address; the test does not depend on its exact
  // value.
  for (int i = 0; i < 100; ++i) {
    keys.push_back(SecretKey::generate());
    int status =
        from("127.0.0.2", port_, request("PUT", "/v1/records/" + keys.back().id(), signed_record(keys.back())));
    if (status == 200 || status == 204) {
      ++published;
    } else {
      // Refusals must be 429, so a failed connection (-1) or a rejected signature does not pass
      // for the cap at work.
      EXPECT_EQ(status, 429) << i;
      ++refused_record;
    }
  }
  // Fatal, because the next loop takes a remainder by published and would otherwise divide by
  // zero.
  ASSERT_GT(published, 0);
  EXPECT_GT(refused_record, 0) << "one address published a hundred records";
  int offered = 0;
  int refused_offer = 0;
  for (int i = 0; i < 200; ++i) {
    // Spreads the offers over the published keys in turn. This takes the accepted keys to be the
    // first ones in the list, so no key may be accepted after a refusal.
    const auto& to = keys[static_cast<std::size_t>(i % published)];
    std::string body = json{{"session", rv::new_session()}, {"offer", "sdp"}}.dump();
    int status = from("127.0.0.2", port_, request("POST", "/v1/mailbox/" + to.id(), body));
    if (status == 202) {
      ++offered;
    } else {
      // Here too, whatever is not accepted must be refused by the cap and not for an unknown
      // endpoint.
      EXPECT_EQ(status, 429) << i;
      ++refused_offer;
    }
  }
  EXPECT_GT(offered, 0);
  EXPECT_GT(refused_offer, 0) << "one address opened two hundred sessions";
  // Another address is not held back by the first.
  auto desktop = SecretKey::generate();
  auto c = client();
  ASSERT_TRUE(c.publish(desktop, {desktop.id(), 1, {}}));
  std::string session = rv::new_session();
  auto posted = c.post_offer(desktop.public_key(), {session, "the phone's offer"});
  ASSERT_TRUE(posted) << posted.error();
  auto offers = c.poll(desktop, 0s);
  ASSERT_TRUE(offers) << offers.error();
  // One offer exactly: none of the stranger's offers landed in this mailbox.
  ASSERT_EQ(offers->size(), 1u);
  EXPECT_EQ(offers->at(0).session, session);
}

// Requests that never finish and long polls hold no thread: while a stranger keeps seventy
// requests trickling in a byte a second and sixty-four long polls open, a lookup is answered before
// any of them ends, and the trickling ones are cut at their deadline however long they go on.
TEST_F(Rendezvous, HalfSentRequestsAndLongPollsLeaveLookupsServed) {
  auto c = client();
  auto desktop = SecretKey::generate();
  ASSERT_TRUE(c.publish(desktop, {desktop.id(), 1, {"127.0.0.1:4000"}}));
  // The stranger's own keys, from several addresses (one address has its own caps).
  std::vector<std::unique_ptr<Raw>> polls;
  for (int i = 0; i < 64; ++i) {
    const std::string source = "127.0.1." + std::to_string(1 + i / 16);
    auto key = SecretKey::generate();
    // Each poll has a key and a mailbox of its own. The key must be published first, over a
    // separate connection that is finished before the poll opens.
    ASSERT_TRUE(published_from(source, port_, key)) << i;
    auto time = std::to_string(std::time(nullptr));
    auto nonce = rv::new_session();
    httplib::Headers headers{
        {"X-Dz-Time", time},
        {"X-Dz-Nonce", nonce},
        {"X-Dz-Signature", rv::sign_text(key, rv::kPollDomain, key.id() + "\n" + time + "\n" + nonce)}};
    // Held by pointer because a Raw contains an io_context, which can be neither copied nor moved.
    auto raw = std::make_unique<Raw>();
    ASSERT_TRUE(raw->open(source, port_)) << i;
    ASSERT_TRUE(raw->send(request("GET", "/v1/mailbox/" + key.id() + "?wait=25", {}, headers))) << i;
    polls.push_back(std::move(raw));
  }
  std::vector<std::unique_ptr<Raw>> half;
  for (int i = 0; i < 70; ++i) {
    auto raw = std::make_unique<Raw>();
    ASSERT_TRUE(raw->open("127.0.2." + std::to_string(1 + i / 16), port_)) << i;
    // Two ways of not finishing. Odd ones send headers without the closing blank line; even ones
    // finish the headers but send one byte of a 100-byte body. The trickle adds at most 40 more,
    // so that body stays incomplete.
    ASSERT_TRUE(raw->send(i % 2 ? "GET /v1/records/" + desktop.id() + " HTTP/1.1\r\nHost: x\r\n"
                                : "PUT /v1/records/" + desktop.id() + " HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"))
        << i;
    half.push_back(std::move(raw));
  }
  // stop and half are used by the thread through references, so both must outlive the join at the
  // end.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int second = 0; second < 40 && !stop; ++second) {
      // MSG_NOSIGNAL keeps a write to a connection the server has cut from raising SIGPIPE and
      // killing the test. The result is ignored because such failures are expected here.
      for (auto& raw : half) (void)::send(raw->socket.native_handle(), "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(1s);
    }
  });
  auto found = c.lookup(desktop.public_key());
  // Not an ASSERT, since returning while the trickle thread is still joinable would terminate the
  // program.
  EXPECT_TRUE(found) << found.error();
  if (found) {
    EXPECT_EQ(found->addresses, std::vector<std::string>{"127.0.0.1:4000"});
  }
  for (auto& poll : polls) EXPECT_EQ(poll->reply(0ms), std::nullopt) << "a long poll ended before the lookup";
  // Cut 10 s from their start, though a byte keeps coming every second.
  const auto end = std::chrono::steady_clock::now() + 30s;
  // All seventy share one deadline, so the loop as a whole is bounded and not each wait on its
  // own. A reply with a value, even an empty one, means the connection ended.
  for (auto& raw : half) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    EXPECT_TRUE(raw->reply(std::max(left, 1ms)).has_value()) << "a trickling request is still open";
  }
  // The thread looks at the flag once per round, so the join can take about a second.
  stop = true;
  trickle.join();
}

// One address opens only so many connections at once: those past the cap are closed without an
// answer, however complete their request, while the others are served.
TEST_F(Rendezvous, OneAddressOpensOnlySoManyConnections) {
  // Nothing is sent until the server has taken or cut all of them: a request answered early would
  // free its place for a later connection.
  constexpr std::size_t kOpened = 100;
  // Has to equal the server's cap for one address, since the test expects exactly 100 - 64 = 36
  // cut connections.
  constexpr std::size_t kPerSource = 64;
  std::vector<std::unique_ptr<Raw>> open;
  for (std::size_t i = 0; i < kOpened; ++i) {
    auto raw = std::make_unique<Raw>();
    // Connecting can succeed even for a connection that will be cut, because the system completes
    // the handshake before the program decides. Cuts are therefore looked for afterwards.
    ASSERT_TRUE(raw->open("127.0.3.1", port_)) << i;
    open.push_back(std::move(raw));
  }
  // A cut connection is closed by the server at once; the kept ones wait for their request (well
  // inside its 10 s deadline).
  std::vector<bool> cut(kOpened, false);
  std::size_t cuts = 0;
  const auto end = std::chrono::steady_clock::now() + 8s;
  // Ends as soon as the expected number of cuts is seen. The time limit applies only when there
  // are fewer.
  while (cuts < kOpened - kPerSource && std::chrono::steady_clock::now() < end) {
    for (std::size_t i = 0; i < kOpened; ++i) {
      char byte;
      // A result of 0 means the server closed the connection. An open one with nothing to read
      // gives -1 because of MSG_DONTWAIT, and MSG_PEEK leaves any waiting byte for the later
      // reply.
      if (!cut[i] && ::recv(open[i]->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        cut[i] = true;
        ++cuts;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(cuts, kOpened - kPerSource) << "connections past the cap of one address are closed";
  // Nobody published this key, so 404 is the proper answer and proves that the request was really
  // handled.
  auto unknown = SecretKey::generate();
  std::size_t served = 0;
  for (std::size_t i = 0; i < kOpened; ++i) {
    if (cut[i]) continue;
    ASSERT_TRUE(open[i]->send(request("GET", "/v1/records/" + unknown.id()))) << i;
    if (status_of(open[i]->reply()) == 404) ++served;
  }
  EXPECT_EQ(served, kPerSource) << "every connection under the cap is served";
  // Others still get through.
  auto key = SecretKey::generate();
  // Another address can publish while the first one's sockets are still held in `open`.
  EXPECT_TRUE(published_from("127.0.3.2", port_, key));
  EXPECT_TRUE(client().lookup(key.public_key()));
}

// Records live as long as the rendezvous says, unless published again.
TEST(RendezvousRecords, ExpireUnlessPublishedAgain) {
  // A lifetime of two seconds keeps the wait for expiry short.
  dz::test::ChildProgram child({DZ_RENDEZVOUS, "--listen", "127.0.0.1:0", "--record-ttl", "2"});
  auto line = child.wait_line([](const std::string& l) { return l.starts_with("listening on "); }, 10s);
  ASSERT_TRUE(line) << child.output();
  auto c = rv::Client::create("http://127.0.0.1:" + line->substr(line->rfind(':') + 1)).value();
  auto kept = SecretKey::generate();
  auto left = SecretKey::generate();
  // publish returns the lifetime the server granted, which here must be the configured one.
  ASSERT_EQ(c.publish(kept, {kept.id(), 1, {}}).value(), 2s);
  ASSERT_EQ(c.publish(left, {left.id(), 1, {}}).value(), 2s);
  // Shows that the mailbox takes offers while the record lives, so the refusal at the end is due
  // to the expiry.
  ASSERT_TRUE(c.post_offer(left.public_key(), {rv::new_session(), "sdp"}));
  // Has to rise with each publication, because a record with the same seq is refused.
  std::uint64_t seq = 2;
  auto until = std::chrono::steady_clock::now() + 20s;
  // Runs until the neglected record disappears, or 20 s at most. Meanwhile the other one is
  // renewed about every 300 ms, well within its two seconds.
  while (c.lookup(left.public_key()) && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(c.publish(kept, {kept.id(), seq++, {}}));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_FALSE(c.lookup(left.public_key())) << "a record nobody publishes again stays";
  // Without the renewals this record would have been as old as the other and gone too.
  EXPECT_TRUE(c.lookup(kept.public_key()));
  // Its mailbox went with it.
  EXPECT_FALSE(c.post_offer(left.public_key(), {rv::new_session(), "sdp"}));
}

// HTTPS with the certificate it is given.
TEST(RendezvousProgram, ServesHttpsWithItsCertificate) {
  dz::test::ScratchFolder dir;
  auto cert = (dir.path / "cert.pem").string();
  auto key = (dir.path / "key.pem").string();
  // Makes a self-signed certificate valid for one day. The subjectAltName entry is needed because
  // the client connects to an IP address and checks the certificate against it. The paths are
  // quoted for the shell.
  std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 "
      "-keyout '" +
      key + "' -out '" + cert + "' >/dev/null 2>&1";
  // Fatal, since without the certificate files the program could not be started as the test needs.
  ASSERT_EQ(std::system(make.c_str()), 0);
  dz::test::ChildProgram child({DZ_RENDEZVOUS, "--listen", "127.0.0.1:0", "--cert", cert, "--key", key});
  auto line = child.wait_line([](const std::string& l) { return l.starts_with("listening on "); }, 10s);
  ASSERT_TRUE(line) << child.output();
  httplib::SSLClient https("127.0.0.1", std::stoi(line->substr(line->rfind(':') + 1)));
  // The certificate signed itself, so it also serves as the authority that the client trusts.
  https.set_ca_cert_path(cert.c_str());
  https.enable_server_certificate_verification(true);
  auto unknown = SecretKey::generate();
  auto res = https.Get("/v1/records/" + unknown.id());
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  // A 404 from the service itself is enough: the TLS handshake, the verification and the request
  // handling all worked, and no record had to be published.
  EXPECT_EQ(res->status, 404);
  EXPECT_NE(res->body.find("unknown endpoint id"), std::string::npos) << res->body;
}

}  // namespace
