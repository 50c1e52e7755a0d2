// A loopback HTTP/1.1 server written on bare sockets, for the faults a real server library hides:
// the request head exactly as it arrived (header order, empty values), and answers sent in timed
// pieces, cut off, or never sent at all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dz::testing {

// Accepts loopback connections and hands each one's request, parsed but unchecked, to a handler
// given by the test, which answers with any bytes it likes. An accept thread starts one worker
// thread per connection; the worker reads the head up to the blank line, then the body, records
// the request under a mutex and calls the handler. Tests read the recorded requests as copies from
// their own thread. The destructor raises a stop flag that the accept loop and waiting handlers
// poll, then joins the threads.
struct RawRequest {
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // Names match in any case and the first match wins. A missing header and one sent empty both
  // give "", so has_header is needed to tell them apart.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return "";
  }
  bool has_header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

class ScriptedHttpServer {
 public:
  // Writes the answer to one request. `send` answers false once the client has gone.
  struct Connection {
    // Borrowed from serve(), which closes it as soon as the handler returns; a handler must
    // neither close it nor keep it.
    int fd;
    const std::atomic<bool>* stopping;
    bool send(const std::string& bytes) const {
      size_t off = 0;
      while (off < bytes.size()) {
        // One call may take only part of the bytes, hence the offset. MSG_NOSIGNAL makes a closed
        // peer an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
      }
      return true;
    }
    // Waits until the client closes the connection (true) or `limit` passes (false).
    bool wait_for_close(std::chrono::milliseconds limit) const {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < end && !stopping->load()) {
        // Waits in slices of 20 ms, so that a server being destroyed is noticed long before a
        // large limit runs out.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char b;
          // MSG_PEEK leaves any data unread. 0 is an orderly close and -1 an error such as a
          // reset; both count as closed.
          if (::recv(fd, &b, 1, MSG_PEEK) <= 0) return true;
        }
      }
      return false;
    }
  };
  using Handler = std::function<void(const RawRequest&, const Connection&)>;

  explicit ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and getsockname below reads it back.
    // Clients can connect once the constructor returns, even before the accept thread runs.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedHttpServer() {
    // The flag goes up first. The accept thread is joined before the workers because it is the one
    // that appends to workers_.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<RawRequest> requests() const {
    // A request is recorded before its handler runs, so it shows up here even when no answer was
    // ever sent.
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // A port where nothing listens (bound once, then closed).
  static int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms limit brings the loop back to look at stopping_ when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    // The whole buffer is searched again after each read, so a blank line split over two reads is
    // still found.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    RawRequest req;
    const std::string head = data.substr(0, head_end);
    size_t pos = head.find("\r\n");
    req.request_line = head.substr(0, pos);
    // pos stands on the line break before the next header. For "GET / HTTP/1.1\r\nHost: a" it is
    // 14, the line starts at 16, and with no further break it takes the rest and ends the loop.
    while (pos != std::string::npos && pos < head.size()) {
      const size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = next;
    }
    req.body = data.substr(head_end + 4);
    // Without the header this is atoll(""), so 0, and nothing more is read. A client that leaves
    // early still gets its shorter body recorded.
    const size_t length = static_cast<size_t>(std::atoll(req.header("Content-Length").c_str()));
    while (req.body.size() < length) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      // Held for the push alone, so requests() does not block while a slow handler runs.
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    handler_(req, Connection{fd, &stopping_});
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;  // the accept thread's alone until the destructor joins them
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
};

}  // namespace dz::testing
