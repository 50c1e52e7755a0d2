// `is_online`: TCP connections, without data, to two public resolvers on ports 80 and 53. The
// addresses are a setting so that nothing here is tied to one provider (tests use loopback).
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "src/core/dispatch.hpp"
#include "src/download/app_services.hpp"

namespace dz::cmd {
namespace {

using asio::ip::tcp;

// Tells whether the machine is online by trying up to four TCP connections at once, where a single
// success is enough. Addresses from the settings, or the defaults, become endpoints, and probe
// runs them on an io_context of its own until each attempt has connected, failed or timed out. In
// every attempt the connect and a timer race, and the first to finish settles it. The setting is
// read on each call, and no state outlasts one.
constexpr uint64_t kDefaultTimeoutMs = 2000;
const char* const kDefaultProbeAddresses[2] = {"1.1.1.1", "8.8.8.8"};

// The setting counts only as an array of exactly two strings; otherwise both defaults are used,
// never a mix. There are always two entries in the result, which probe_targets relies on when it
// indexes them.
std::vector<std::string> probe_addresses(App& app) {
  std::vector<std::string> out{kDefaultProbeAddresses[0], kDefaultProbeAddresses[1]};
  auto store = download::settings_store(app);
  if (!store) return out;
  auto v = (*store)->get(download::kOnlineProbeAddressesKey);
  if (!v || !v->is_array() || v->size() != 2 || !(*v)[0].is_string() || !(*v)[1].is_string()) return out;
  return {(*v)[0].get<std::string>(), (*v)[1].get<std::string>()};
}

// The four targets in their fixed order; an address that does not parse gives no target.
std::vector<std::optional<tcp::endpoint>> probe_targets(const std::vector<std::string>& addresses) {
  // Takes numeric IPv4 only, so a host name gives no target and no name lookup takes place.
  auto endpoint = [](const std::string& text, unsigned short port) -> std::optional<tcp::endpoint> {
    asio::error_code ec;
    auto address = asio::ip::make_address_v4(text, ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(address, port);
  };
  return {endpoint(addresses[0], 80), endpoint(addresses[0], 53), endpoint(addresses[1], 53),
          endpoint(addresses[1], 80)};
}

// None when the deadline cannot be represented: that attempt then waits for the connect alone.
std::optional<std::chrono::steady_clock::duration> attempt_timeout(uint64_t ms) {
  using namespace std::chrono;
  // With a 64-bit nanosecond clock this is 9223372036854 ms.
  constexpr auto max_ms = duration_cast<milliseconds>(steady_clock::duration::max()).count();
  // Has to come before the conversion, which would overflow for larger values.
  if (ms > static_cast<uint64_t>(max_ms)) return std::nullopt;
  // For 2500 this adds 2 s and 500000000 ns.
  const auto d = duration_cast<steady_clock::duration>(seconds(ms / 1000) + nanoseconds((ms % 1000) * 1'000'000));
  // Subtracts from the maximum instead of adding to the present time, so the test itself cannot
  // overflow.
  if (steady_clock::now().time_since_epoch() > steady_clock::duration::max() - d) return std::nullopt;
  return d;
}

// Blocks until the last attempt has ended, even if another connected at once. With no targets it
// answers false straight away.
bool probe(const std::vector<std::optional<tcp::endpoint>>& targets,
           std::optional<std::chrono::steady_clock::duration> timeout) {
  asio::io_context io;
  struct Attempt {
    explicit Attempt(asio::io_context& io) : socket(io), timer(io) {}
    tcp::socket socket;
    asio::steady_timer timer;
    // Set by the connect handler alone; done makes whichever handler comes second do nothing. Both
    // run on the thread inside io.run, so plain bools are enough.
    bool opened = false;
    bool done = false;
  };
  // The handlers keep references to the attempts, so each has its own allocation that stays put
  // while the vector grows. Declared after io, they are destroyed before it.
  std::vector<std::unique_ptr<Attempt>> attempts;
  for (const auto& target : targets) {
    if (!target) continue;
    auto& a = *attempts.emplace_back(std::make_unique<Attempt>(io));
    a.socket.async_connect(*target, [&a](const asio::error_code& ec) {
      if (a.done) return;
      a.done = true;
      a.opened = !ec;
      // Ends the wait early; otherwise io.run would stay until the timeout had passed.
      a.timer.cancel();
      asio::error_code ignored;
      a.socket.close(ignored);
    });
    if (timeout) {
      a.timer.expires_after(*timeout);
      a.timer.async_wait([&a](const asio::error_code& ec) {
        // An error here means the connect handler cancelled the wait.
        if (ec || a.done) return;
        a.done = true;
        asio::error_code ignored;
        // Closing aborts the pending connect. Its handler still runs, with an error, and returns
        // because done is set.
        a.socket.close(ignored);
      });
    }
  }
  // The handlers run only in here, and it returns once none is pending.
  io.run();
  for (const auto& a : attempts) {
    if (a->opened) return true;
  }
  return false;
}

}  // namespace

DZ_COMMANDS(register_connectivity_commands) {
  table.async("is_online", [](App& app, const Args& args, const shell::Invocation&) -> Reply {
    DZ_OPT_ARG(timeout, uint64_t, "timeout");
    return Json(probe(probe_targets(probe_addresses(app)), attempt_timeout(timeout.value_or(kDefaultTimeoutMs))));
  });
}

}  // namespace dz::cmd
