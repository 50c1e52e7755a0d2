// The HTTP server under slow, idle and departing clients: a worker per connection (up to a cap),
// time limits for request headers and bodies, budgets for the connections that wait on their peer,
// and the socket of the request a handler serves.
#pragma once

#include <httplib.h>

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

struct ConnectionBudgets;

// Workers started on demand up to a cap; they stay until shutdown.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max_threads) : max_(max_threads) {}
  ~GrowingPool() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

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

class ApiServer : public httplib::Server {
 public:
  explicit ApiServer(ConnectionLimits limits = {});
  ~ApiServer() override;

  // Called on the handler's thread, for the connection it serves.
  // The headers are in: the body is next.
  static void headers_read(Body body);
  // An upload brought `bytes` more.
  static void upload_progress(size_t bytes);
  // The body is in: no time limit while the answer is prepared and written.
  static void body_read();
  // The answer is written: the next request's headers are due.
  static void answer_written();
  // The connection ends after this answer (one the library refused: what follows is unreliable).
  static void close_after_answer();
  // The socket of the connection, or -1 outside a request.
  static int current_socket();
  // The connection's body was cut off to keep within its budget.
  static bool was_evicted();

  // Call after binding. cpp-httplib listens with a backlog of 5: a burst of connections (one
  // process can open hundreds) overflows it, and every connection refused then, /health among
  // them, waits a second for its SYN to be sent again.
  void widen_backlog();

 private:
  // Replaces cpp-httplib's connection loop with the same keep-alive loop over a stream whose
  // reads end at the connection's deadline.
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
  std::unique_ptr<ConnectionBudgets> budgets_;
};

}  // namespace zrd
