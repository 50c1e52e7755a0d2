// Connections under slow, idle and departing clients: a worker per connection (up to a cap), time
// limits for request headers and bodies, budgets for the connections that wait on their peer, and
// the socket of the request a handler serves. Knows no HTTP library: http_server.cpp plugs it in.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zrd {

struct ConnectionLimits {
  // From the connection's start, or the end of its last answer, to a complete set of headers.
  std::chrono::milliseconds headers{10'000};
  // For the whole body of a small request (JSON).
  std::chrono::milliseconds body{10'000};
  // An upload must bring upload_step bytes within this time, again and again.
  std::chrono::milliseconds upload_stall{10'000};
  size_t upload_step = 64 * 1024;
  // Connections served at the same time; more wait for a free worker.
  size_t workers = 256;
  // Every peer is on 127.0.0.1, so the budgets are per kind of wait, not per peer. A connection
  // that would exceed its budget closes another of its kind: the oldest one waiting for a request
  // (idle keep-alive, or headers not complete) or for a small body, and the slowest upload. The
  // workers the budgets leave over (256 - 64 - 16 - 16) serve requests that are in, /health too.
  size_t waiting = 64;
  size_t uploads = 16;
  size_t bodies = 16;
};

// What a request brings after its headers.
enum class Body { none, small, upload };

struct Connection;
struct ConnectionBudgets;

// Workers started on demand up to a cap; they stay until shutdown.
class GrowingPool {
 public:
  explicit GrowingPool(size_t max_threads) : max_(max_threads) {}
  ~GrowingPool();
  void enqueue(std::function<void()> fn);
  void shutdown();

 private:
  void work();
  const size_t max_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The budgets that the connections of one server share.
class ConnectionPolicy {
 public:
  explicit ConnectionPolicy(ConnectionLimits limits = {});
  ~ConnectionPolicy();
  const ConnectionLimits& limits() const { return limits_; }
  ConnectionBudgets& budgets() { return *budgets_; }

 private:
  ConnectionLimits limits_;
  std::unique_ptr<ConnectionBudgets> budgets_;
};

// One connection while its worker serves it: waiting for request headers from the start, counted
// in its budget, and the connection that the calls of `current_connection` on this thread see.
// Reads end at the connection's deadline. The socket stays open.
class ServedConnection {
 public:
  ServedConnection(int fd, ConnectionPolicy& policy);
  ~ServedConnection();
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  // Waits until the socket is ready for `events` (poll's), at most `timeout`; a wait for input
  // also ends at the deadline.
  bool wait(short events, std::chrono::microseconds timeout) const;
  ssize_t read(char* data, size_t size, std::chrono::microseconds timeout);
  ssize_t write(const char* data, size_t size, std::chrono::microseconds timeout);
  int fd() const;
  // The connection ends after the answer being written.
  bool closing() const;

 private:
  std::unique_ptr<Connection> c_;
};

// Called on a handler's thread, for the connection it serves; outside a request they do nothing.
namespace current_connection {
// The headers are in: the body is next.
void headers_read(Body body);
// An upload brought `bytes` more.
void upload_progress(size_t bytes);
// The body is in: no time limit while the answer is prepared and written.
void body_read();
// The answer is written: the next request's headers are due.
void answer_written();
// The connection ends after this answer (one the library refused: what follows is unreliable).
void close_after_answer();
// The socket of the connection, or -1 outside a request.
int socket();
// The connection's body was cut off to keep within its budget.
bool was_evicted();
}  // namespace current_connection

}  // namespace zrd
