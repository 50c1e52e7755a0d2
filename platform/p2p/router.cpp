// The router: accepted connections to the handler of their ALPN, on a fixed pool of threads.
#include "platform/p2p/endpoint.hpp"

#include <pthread.h>

#include <fmt/format.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace dz::p2p {

// ---- the router ----

struct Router::Pool {
  // Guards jobs, stopping and failures, so a handler that reports a failure takes the same lock as
  // the queue.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  bool stopping = false;
  std::vector<std::string> failures;

  void start(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      threads.emplace_back([this] {
        pthread_setname_np(pthread_self(), "p2p-conn");
        for (;;) {
          std::function<void()> job;
          {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return stopping || !jobs.empty(); });
            // Stopping alone does not end a worker: it leaves only once the queue is empty too.
            // With two jobs queued when join sets the flag, both still run.
            if (jobs.empty()) return;
            job = std::move(jobs.front());
            jobs.pop_front();
          }
          // Runs with mu released, so other workers can take jobs meanwhile and the job from spawn
          // can lock mu itself to record a failure.
          job();
        }
      });
  }
  void post(std::function<void()> job) {
    std::lock_guard lock(mu);
    jobs.push_back(std::move(job));
    cv.notify_one();
  }
  void join() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  }
};

Router::Router(std::unique_ptr<Endpoint> endpoint, std::size_t workers)
    : endpoint_(std::move(endpoint)), pool_(std::make_unique<Pool>()), workers_(workers) {}

Router::~Router() { (void)shutdown(); }

// Belongs before spawn: the connection callback walks handlers_ without a lock, and queued jobs
// keep references to its elements.
void Router::add(std::string alpn, Handler handler) { handlers_.emplace_back(std::move(alpn), std::move(handler)); }

void Router::spawn() {
  pool_->start(workers_);
  endpoint_->on_connection([this](Connection connection) {
    std::string alpn = connection.alpn();
    for (auto& [name, handler] : handlers_) {
      if (name != alpn) continue;
      pool_->post([this, &handler, connection]() mutable {
        try {
          handler(connection);
        } catch (const std::exception& e) {
          std::lock_guard lock(pool_->mu);
          pool_->failures.push_back(e.what());
        }
        // A handler that returns is done with its connection; it no longer counts against the cap.
        connection.close(0);
      });
      return;
    }
    connection.close(0, "no handler");
  });
}

// Stops intake first, then the endpoint, then waits for queued and running handlers. A null pool_
// marks the work as done, so a second call, or the destructor after an explicit call, returns
// success at once.
std::expected<void, std::string> Router::shutdown(const std::string& failure) {
  if (!pool_) return {};
  endpoint_->on_connection(nullptr);
  endpoint_->shutdown(failure);
  pool_->join();
  // Read without mu because join has ended each worker that could write to it. Only the first
  // failure is reported.
  auto failures = std::move(pool_->failures);
  pool_.reset();
  if (!failures.empty()) return std::unexpected(fmt::format("connection handler failed: {}", failures.front()));
  return {};
}

}  // namespace dz::p2p
