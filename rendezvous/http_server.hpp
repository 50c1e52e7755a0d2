// A small HTTP/1.1 server on one Asio thread for dz-rendezvous: one request per connection, a
// deadline for the whole request (a half-sent one cannot hold anything for long), a cap on the
// connections of one source address, and handlers that may answer later (a long poll is parked,
// not a thread).
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace dz::rendezvous {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string source;  // the source address, IPv6 by its /64

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  std::string param(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  }
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

// Answers the request once; later calls do nothing. Safe to keep and call on the server's thread.
using Respond = std::function<void(HttpResponse)>;
using HttpHandler = std::function<void(const HttpRequest&, Respond)>;

struct HttpLimits {
  std::chrono::milliseconds request_deadline{10'000};  // from accept to the whole body
  std::chrono::milliseconds write_deadline{10'000};
  std::size_t max_header_bytes = 8192;
  std::size_t max_body_bytes = 64 * 1024;
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_source = 64;
};

// The key that limits of one source are counted under: an IPv4 address, an IPv6 /64.
std::string source_key(const asio::ip::address& address);

class HttpServer {
 public:
  // With `tls`, every connection is HTTPS.
  HttpServer(asio::io_context& io, const asio::ip::tcp::endpoint& listen, HttpHandler handler, HttpLimits limits,
             std::shared_ptr<asio::ssl::context> tls = nullptr);
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::size_t open_connections() const { return open_; }

  // For the sessions.
  void opened(const std::string& source);
  void closed(const std::string& source);
  const HttpHandler& handler() const { return handler_; }
  const HttpLimits& limits() const { return limits_; }

 private:
  void accept();
  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  HttpHandler handler_;
  HttpLimits limits_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::size_t open_ = 0;
  std::map<std::string, std::size_t> by_source_;
};

}  // namespace dz::rendezvous
