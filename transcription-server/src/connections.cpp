#include "connections.hpp"

#include "log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <list>

namespace zrd {

namespace {
constexpr std::string_view target = "zovuredavo_rarezovavi_dazavi::http";
using Clock = std::chrono::steady_clock;
struct Connection;
}  // namespace

// What a connection waits for from its peer; each kind but `answer` has a budget.
enum class Phase { request, body, upload, answer };

// The connections of each budgeted kind, oldest first.
struct ConnectionBudgets {
  std::mutex mutex;
  std::list<Connection*> lists[3];
  size_t caps[3] = {0, 0, 0};

  // Moves c into phase p, closing another connection of that kind when the budget is full.
  void enter(Connection& c, Phase p);
  void leave(Connection& c);
};

namespace {

// The time limit of one connection; only its own worker thread touches it, but for the fields
// its budget reads and the eviction, which are guarded by the budgets' mutex or atomic.
struct Connection {
  int fd = -1;
  const ConnectionLimits* limits = nullptr;
  ConnectionBudgets* budgets = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  const char* waiting_for = "";
  size_t upload_bytes = 0;
  bool expired = false;
  bool close_after_answer = false;
  // Under budgets->mutex.
  Phase phase = Phase::answer;
  bool listed = false;
  std::list<Connection*>::iterator pos;
  Clock::time_point phase_since;
  std::atomic<size_t> phase_bytes{0};
  std::atomic<bool> evicted{false};

  void set(std::chrono::milliseconds limit, const char* what) {
    deadline = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
    waiting_for = what;
  }
  // Waits until fd is ready for `events`, at most `timeout` and never past the deadline.
  bool wait(short events, std::chrono::microseconds timeout) {
    if ((events & POLLIN) && evicted.load()) return true;  // its reads then see the end
    const auto now = Clock::now();
    auto until = now + timeout;
    const bool by_deadline = (events & POLLIN) && deadline < until;
    if (by_deadline) until = deadline;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd, events, 0};
      int n = poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) return true;
      if (n == 0 && by_deadline && !expired) {
        expired = true;
        log(Level::info, target, "closing a connection that did not send {} in time", waiting_for);
      }
      return false;
    }
  }
};

thread_local Connection* t_connection = nullptr;

std::chrono::microseconds duration_of(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(Connection& c, std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout)
      : c_(c), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override { return c_.wait(POLLIN, read_timeout_); }
  bool is_writable() const override { return c_.wait(POLLOUT, write_timeout_); }
  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    if (c_.evicted.load()) return 0;
    for (;;) {
      ssize_t n = recv(c_.fd, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(c_.fd, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(c_.fd, false, ip, port); }
  socket_t socket() const override { return c_.fd; }

 private:
  Connection& c_;
  std::chrono::microseconds read_timeout_, write_timeout_;
};

size_t index_of(Phase p) { return static_cast<size_t>(p); }

}  // namespace

void ConnectionBudgets::leave(Connection& c) {
  if (c.listed) lists[index_of(c.phase)].erase(c.pos);
  c.listed = false;
  c.phase = Phase::answer;
}

void ConnectionBudgets::enter(Connection& c, Phase p) {
  std::lock_guard lock(mutex);
  leave(c);
  c.phase = p;
  c.phase_since = Clock::now();
  c.phase_bytes = 0;
  if (p == Phase::answer || c.evicted.load()) return;
  auto& list = lists[index_of(p)];
  if (list.size() >= caps[index_of(p)] && !list.empty()) {
    auto victim = list.begin();
    if (p == Phase::upload) {
      // The slowest on average; a second's grace, so a new upload is not judged on its first bytes.
      const auto now = Clock::now();
      auto rate = [&](const Connection* u) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - u->phase_since).count();
        return double(u->phase_bytes.load()) / double(std::max<long long>(ms, 1000));
      };
      for (auto it = list.begin(); it != list.end(); ++it)
        if (rate(*it) < rate(*victim)) victim = it;
    }
    Connection& v = **victim;
    log(Level::debug, target, "closing a connection: {} others wait for {}", list.size(), v.waiting_for);
    v.evicted = true;
    leave(v);
    // Wakes its worker, whose reads then end; its answer can still be written.
    ::shutdown(v.fd, SHUT_RD);
  }
  list.push_back(&c);
  c.pos = std::prev(list.end());
  c.listed = true;
}

GrowingPool::~GrowingPool() { shutdown(); }

void GrowingPool::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(fn));
  if (jobs_.size() > idle_ && threads_.size() < max_) threads_.emplace_back([this] { work(); });
  cv_.notify_one();
}

void GrowingPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void GrowingPool::work() {
  pthread_setname_np(pthread_self(), "http");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty()) return;  // stopping
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

ApiServer::ApiServer(ConnectionLimits limits)
    : limits_(limits), budgets_(std::make_unique<ConnectionBudgets>()) {
  budgets_->caps[index_of(Phase::request)] = limits_.waiting;
  budgets_->caps[index_of(Phase::body)] = limits_.bodies;
  budgets_->caps[index_of(Phase::upload)] = limits_.uploads;
  new_task_queue = [workers = limits_.workers] { return new GrowingPool(workers); };
  set_logger([](const httplib::Request&, const httplib::Response&) { answer_written(); });
}

ApiServer::~ApiServer() = default;

bool ApiServer::process_and_close_socket(socket_t sock) {
  Connection c;
  c.fd = sock;
  c.limits = &limits_;
  c.budgets = budgets_.get();
  c.set(limits_.headers, "request headers");
  c.budgets->enter(c, Phase::request);
  t_connection = &c;
  DeadlineStream stream(c, duration_of(read_timeout_sec_, read_timeout_usec_),
                        duration_of(write_timeout_sec_, write_timeout_usec_));
  bool ok = false;
  size_t left = keep_alive_max_count_;
  // The first request is due within the header time; an idle keep-alive connection waits at most
  // keep_alive_timeout_sec_ for its next one.
  while (svr_sock_ != INVALID_SOCKET && left > 0 &&
         c.wait(POLLIN, left == keep_alive_max_count_ ? std::chrono::microseconds(limits_.headers)
                                                      : std::chrono::seconds(keep_alive_timeout_sec_))) {
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    if (!ok || closed || c.close_after_answer) break;
    --left;
  }
  t_connection = nullptr;
  {
    std::lock_guard lock(c.budgets->mutex);
    c.budgets->leave(c);
  }
  ::shutdown(sock, SHUT_RDWR);
  close(sock);
  return ok;
}

void ApiServer::headers_read(Body body) {
  if (!t_connection) return;
  auto& c = *t_connection;
  if (body == Body::upload) {
    c.upload_bytes = 0;
    c.set(c.limits->upload_stall, "upload data");
    c.budgets->enter(c, Phase::upload);
  } else {
    c.set(c.limits->body, "the request body");
    c.budgets->enter(c, body == Body::small ? Phase::body : Phase::answer);
  }
}

void ApiServer::upload_progress(size_t bytes) {
  if (!t_connection) return;
  auto& c = *t_connection;
  c.phase_bytes += bytes;
  c.upload_bytes += bytes;
  if (c.upload_bytes >= c.limits->upload_step) {
    c.upload_bytes = 0;
    c.set(c.limits->upload_stall, "upload data");
  }
}

void ApiServer::body_read() {
  if (!t_connection) return;
  t_connection->set(std::chrono::milliseconds(0), "");
  t_connection->budgets->enter(*t_connection, Phase::answer);
}

void ApiServer::answer_written() {
  if (!t_connection) return;
  t_connection->set(t_connection->limits->headers, "request headers");
  t_connection->budgets->enter(*t_connection, Phase::request);
}

void ApiServer::close_after_answer() {
  if (t_connection) t_connection->close_after_answer = true;
}

int ApiServer::current_socket() { return t_connection ? t_connection->fd : -1; }

void ApiServer::widen_backlog() {
  if (svr_sock_ != INVALID_SOCKET && ::listen(svr_sock_, 1024) != 0)
    log(Level::warn, target, "cannot widen the listen backlog: {}", std::strerror(errno));
}

bool ApiServer::was_evicted() { return t_connection && t_connection->evicted.load(); }

}  // namespace zrd
