/*
 * Accepts TCP or TLS connections, reads one request from a connection, passes it to the handler,
 * writes the response and closes. HttpServer::accept() applies the connection caps and starts a
 * Session, which then runs start, read_head, on_head, dispatch, write and close, with Asio
 * callbacks as the links. No container owns a session: the callbacks and the handler's Respond
 * keep it alive, and its constructor and destructor keep the server's counters. Nothing is locked,
 * so the io_context must run on one thread, and the server must outlive its sessions.
 */
#include "rendezvous/http_server.hpp"

#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <type_traits>

namespace dz::rendezvous {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

std::string source_key(const asio::ip::address& address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    // A dual-stack listener sees IPv4 clients as mapped IPv6 addresses. Their first eight bytes
    // are zero, so without this step they would all share one /64 key.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    // Bytes 0 to 7 are the network prefix. One host can usually pick any address within its /64,
    // so counting full addresses would limit nothing.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return address.to_string();
}

namespace {

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 507:
      return "Insufficient Storage";
  }
  return "Status";
}

std::string lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 127 can be; hence the cast.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Blank text gives an empty string. For "  42 " begin is 2 and end is 3, so two characters are
// kept.
std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

// "GET /path?query HTTP/1.1" and the header lines; false when malformed.
bool parse_head(std::string_view head, HttpRequest& req) {
  auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return false;
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  // The method ends at the first space and the version starts after the last: "GET
  // /v1/turn?user=ab HTTP/1.1" splits at 3 and 20. A line with a single space has sp1 == sp2 and
  // is refused.
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return false;
  auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view item = query.substr(0, amp);
      auto eq = item.find('=');
      // emplace keeps the first value of a repeated name, and an item without "=" gets an empty
      // value. Nothing is percent-decoded.
      req.query.emplace(std::string(item.substr(0, eq)),
                        eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  std::string_view rest = head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view h = rest.substr(0, end);
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    // Names are lowered because HttpRequest::header() looks them up in lower case. A repeated
    // header keeps its last value.
    req.headers[lower(std::string(h.substr(0, colon)))] = trim(h.substr(colon + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return true;
}

// Gives Session the TCP socket under either stream type, so that the executor, shutdown and close
// are written once.
tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(TlsStream& s) { return s.next_layer(); }

// One connection. It must be made by make_shared, since its callbacks use shared_from_this(). A
// parked Respond holds it too, so a long poll still counts as an open connection.
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <typename... Args>
  Session(HttpServer& server, std::string source, Args&&... args)
      : server_(server),
        source_(std::move(source)),
        stream_(std::forward<Args>(args)...),
        deadline_(lowest(stream_).get_executor()),
        buf_(server.limits().max_header_bytes) {
    // Runs once the members are built: if building one throws, the destructor does not run either
    // and the counts stay in balance.
    server_.opened(source_);
  }
  ~Session() { server_.closed(source_); }

  // Apart from the constructor because shared_from_this() does not work there. The deadline is
  // armed once and covers the TLS handshake, the head and the body.
  void start() {
    arm(server_.limits().request_deadline);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](const std::error_code& ec) {
                                if (ec) return self->close();
                                self->read_head();
                              });
    } else {
      read_head();
    }
  }

 private:
  void arm(std::chrono::milliseconds after) {
    deadline_.expires_after(after);
    // The weak pointer keeps the timer from prolonging the session's life. Arming again cancels
    // the earlier wait, whose callback then returns on its error.
    deadline_.async_wait([w = this->weak_from_this()](const std::error_code& ec) {
      if (ec) return;
      if (auto self = w.lock()) self->close();
    });
  }

  void read_head() {
    asio::async_read_until(stream_, buf_, "\r\n\r\n",
                           [self = this->shared_from_this()](const std::error_code& ec, std::size_t n) {
                             // not_found means that buf_ reached max_header_bytes without a blank
                             // line. That peer can still be answered; after other errors the
                             // connection is just closed.
                             if (ec == asio::error::not_found) return self->fail(431, "request head too large");
                             if (ec) return self->close();
                             self->on_head(n);
                           });
  }

  void on_head(std::size_t n) {
    std::string head(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + static_cast<long>(n));
    // The read may have gone past the head, so what stays in buf_ is the start of the body.
    buf_.consume(n);
    if (!parse_head(head, req_)) return fail(400, "malformed request");
    if (!req_.header("transfer-encoding").empty()) return fail(501, "chunked requests are not supported");
    std::string length = req_.header("content-length");
    std::size_t size = 0;
    if (!length.empty()) {
      // Nine digits are at most 999999999, which fits even a 32-bit unsigned long, so stoul cannot
      // throw.
      if (length.size() > 9 || length.find_first_not_of("0123456789") != std::string::npos)
        return fail(400, "malformed content length");
      size = std::stoul(length);
    }
    // Checked before the body is resized, so that a declared length alone cannot claim memory.
    if (size > server_.limits().max_body_bytes) return fail(413, "request too big");
    req_.body.assign(asio::buffers_begin(buf_.data()), asio::buffers_end(buf_.data()));
    buf_.consume(buf_.size());
    // Bytes beyond the declared length are dropped, as a connection carries one request.
    if (req_.body.size() > size) req_.body.resize(size);
    if (req_.body.size() == size) return dispatch();
    std::size_t have = req_.body.size();
    req_.body.resize(size);
    // Reads just the missing tail: with 30 of 100 bytes here, 70 go in at offset 30. The body must
    // not be resized while this read is pending.
    asio::async_read(stream_, asio::buffer(req_.body.data() + have, size - have),
                     [self = this->shared_from_this()](const std::error_code& ec, std::size_t) {
                       if (ec) return self->close();
                       self->dispatch();
                     });
  }

  void dispatch() {
    // The request is in: from now on only the handler decides how long it takes.
    deadline_.cancel();
    req_.source = source_;
    auto self = this->shared_from_this();
    // The lambda's self keeps req_ and the socket alive until the handler drops its Respond,
    // however late it answers.
    server_.handler()(req_, [self](HttpResponse res) { self->write(std::move(res)); });
  }

  // The text goes into the JSON unescaped, so callers must pass fixed words without quotes or
  // backslashes.
  void fail(int status, std::string_view text) {
    deadline_.cancel();
    write(HttpResponse{status, fmt::format(R"({{"error":"{}"}})", text)});
  }

  void write(HttpResponse res) {
    // A second answer, or one that comes after the connection has closed, is dropped here.
    if (responded_ || closed_) return;
    responded_ = true;
    // The response is built in a member because async_write does not copy it; the bytes must stay
    // in place until the callback.
    out_ = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", res.status, reason(res.status),
                       res.body.size());
    if (!res.body.empty()) out_ += "Content-Type: " + res.type + "\r\n";
    out_ += "\r\n" + res.body;
    arm(server_.limits().write_deadline);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = this->shared_from_this()](const std::error_code&, std::size_t) { self->close(); });
  }

  // May be called repeatedly. Closing the socket aborts pending operations, and their callbacks
  // then let go of the session. Errors are ignored, as the peer may already be gone.
  void close() {
    if (closed_) return;
    closed_ = true;
    deadline_.cancel();
    std::error_code ec;
    lowest(stream_).shutdown(tcp::socket::shutdown_both, ec);
    lowest(stream_).close(ec);
  }

  HttpServer& server_;
  std::string source_;
  Stream stream_;
  asio::steady_timer deadline_;
  asio::streambuf buf_;
  HttpRequest req_;
  std::string out_;
  bool responded_ = false;
  bool closed_ = false;
};

}  // namespace

HttpServer::HttpServer(asio::io_context& io, const tcp::endpoint& listen, HttpHandler handler, HttpLimits limits,
                       std::shared_ptr<asio::ssl::context> tls)
    : io_(io), acceptor_(io, listen), handler_(std::move(handler)), limits_(limits), tls_(std::move(tls)) {
  // Comes last, when the members are ready. A failed bind or listen has thrown from acceptor_
  // before this.
  accept();
}

void HttpServer::opened(const std::string& source) {
  ++open_;
  ++by_source_[source];
}

void HttpServer::closed(const std::string& source) {
  --open_;
  // Erasing at zero keeps the map to sources with open connections instead of every address ever
  // seen.
  if (--by_source_[source] == 0) by_source_.erase(source);
}

void HttpServer::accept() {
  acceptor_.async_accept([this](const std::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      // Out of file descriptors: waiting beats spinning on the same error.
      auto pause = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
      // The callback holds the timer's shared pointer; otherwise the timer would be destroyed on
      // return and its wait cancelled.
      pause->async_wait([this, pause](const std::error_code&) { accept(); });
      return;
    }
    if (!ec) {
      std::error_code peer_ec;
      auto peer = socket.remote_endpoint(peer_ec);
      // The peer may have gone between connecting and this call, and then has no address to count.
      if (!peer_ec) {
        std::string source = source_key(peer.address());
        auto it = by_source_.find(source);
        // Past the caps a connection is closed at once: it never holds anything.
        if (open_ < limits_.max_connections &&
            (it == by_source_.end() || it->second < limits_.max_connections_per_source)) {
          if (tls_) {
            std::make_shared<Session<TlsStream>>(*this, source, std::move(socket), *tls_)->start();
          } else {
            std::make_shared<Session<tcp::socket>>(*this, source, std::move(socket))->start();
          }
        }
      }
    }
    accept();
  });
}

}  // namespace dz::rendezvous
