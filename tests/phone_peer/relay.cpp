// dz-test-relay: what the handoff tests need around a relayed phone, on 127.0.0.1: a real coturn and
// dz-rendezvous handing out its credentials, and with --liar a rendezvous in front of it that passes
// everything through but answers every record lookup with a record of the asked id signed by a key
// of its own (a lying lookup service). It prints one JSON line and runs until its input closes.
//
//   {"relay": "ready", "rendezvous": "http://127.0.0.1:PORT", "turn_port": N, "liar": "http://..."}
#include <httplib.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/p2p/keys.hpp"
#include "platform/p2p/rendezvous.hpp"
#include "tests/support/relay_servers.hpp"

namespace {

namespace rv = dz::p2p::rendezvous;

// Passes a request on to the real rendezvous as it came (long polls included).
void pass_on(const std::string& origin, const httplib::Request& req, httplib::Response& res) {
  httplib::Client upstream(origin);
  upstream.set_read_timeout(40, 0);
  httplib::Headers headers;
  for (const auto& [name, value] : req.headers)
    if (name.starts_with("X-Dz-")) headers.emplace(name, value);
  std::string target = req.path;
  if (!req.params.empty()) target += "?" + httplib::detail::params_to_query_str(req.params);
  httplib::Result r = req.method == "GET"   ? upstream.Get(target, headers)
                      : req.method == "PUT" ? upstream.Put(target, headers, req.body, "application/json")
                                            : upstream.Post(target, headers, req.body, "application/json");
  if (!r) {
    res.status = 502;
    return;
  }
  res.status = r->status;
  res.set_content(r->body, "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"coturn and dz-rendezvous on loopback for the handoff tests"};
  bool liar = false;
  app.add_flag("--liar", liar, "also a rendezvous that forges every record it is asked for");
  CLI11_PARSE(app, argc, argv);

  dz::test::Coturn turn;
  dz::test::RendezvousProgram rendezvous(turn);
  if (rendezvous.url.empty()) {
    std::fprintf(stderr, "dz-rendezvous did not start:\n%s\n", rendezvous.child->output().c_str());
    return 1;
  }
  nlohmann::ordered_json ready{{"relay", "ready"}, {"rendezvous", rendezvous.url}, {"turn_port", turn.port}};

  httplib::Server forger;
  std::thread serving;
  if (liar) {
    const auto forging_key = dz::p2p::SecretKey::generate();
    const std::string origin = rendezvous.url;
    forger.Get(R"(/v1/records/([0-9a-f]{64}))", [&](const httplib::Request& req, httplib::Response& res) {
      rv::AddressRecord record{req.matches[1], 1, {"127.0.0.1:9"}};
      res.set_content(rv::sign_envelope(forging_key, rv::kRecordDomain, rv::record_payload(record)),
                      "application/json");
    });
    auto through = [&](const httplib::Request& req, httplib::Response& res) { pass_on(origin, req, res); };
    forger.Get(".*", through);
    forger.Put(".*", through);
    forger.Post(".*", through);
    int port = forger.bind_to_any_port("127.0.0.1");
    if (port <= 0) return std::fprintf(stderr, "the lying rendezvous could not listen\n"), 1;
    serving = std::thread([&] { forger.listen_after_bind(); });
    ready["liar"] = "http://127.0.0.1:" + std::to_string(port);
  }
  std::printf("%s\n", ready.dump().c_str());
  std::fflush(stdout);
  // Until the test closes our input (or goes away).
  for (int c; (c = std::getchar()) != EOF;) {
  }
  if (liar) {
    forger.stop();
    serving.join();
  }
  return 0;
}
