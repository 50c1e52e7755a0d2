/*
 * Keeps slow or idle peers from holding every worker. A ServedConnection registers its Connection
 * in a thread-local pointer, through which the current_connection calls move it from request to
 * body or upload, on to answer, and back to request for the next one. Each move sets a deadline,
 * which waits for input obey, and enters the budget of the new phase, which may evict another
 * connection. Evictions cross threads, so the lists are guarded by one mutex per policy, and the
 * victim's own worker finishes it after its reads end. GrowingPool supplies the worker threads.
 */
#include "connections.hpp"

#include "log.hpp"
#include "platform/process.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <list>

namespace zrd {

namespace {
constexpr std::string_view connections_target = "zovuredavo_rarezovavi_dazavi::http";
using Clock = std::chrono::steady_clock;
}  // namespace

// What a connection waits for from its peer; each kind but `answer` has a budget.
enum class Phase { request, body, upload, answer };

// The connections of each budgeted kind, oldest first.
struct ConnectionBudgets {
  std::mutex mutex;
  // Indexed by the value of Phase, so request, body and upload must stay 0, 1 and 2; answer is 3
  // and has no list.
  std::list<Connection*> lists[3];
  size_t caps[3] = {0, 0, 0};

  // Moves c into phase p, closing another connection of that kind when the budget is full.
  void enter(Connection& c, Phase p);
  // The caller must hold the mutex: enter calls this for two connections under its own lock, and
  // locking here would deadlock.
  void leave(Connection& c);
};

// The time limit of one connection; only its own worker thread touches it, but for the fields
// its budget reads and the eviction, which are guarded by the budgets' mutex or atomic.
struct Connection {
  int fd = -1;
  const ConnectionLimits* limits = nullptr;
  ConnectionBudgets* budgets = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  const char* waiting_for = "";
  // Bytes since the deadline was last renewed, touched by the own thread only; phase_bytes below
  // counts the whole phase and is read by evicting threads, hence atomic.
  size_t upload_bytes = 0;
  mutable bool expired = false;
  bool close_after_answer = false;
  // Under budgets->mutex.
  Phase phase = Phase::answer;
  bool listed = false;
  std::list<Connection*>::iterator pos;
  Clock::time_point phase_since;
  std::atomic<size_t> phase_bytes{0};
  std::atomic<bool> evicted{false};

  // A limit of zero or less means no deadline.
  void set(std::chrono::milliseconds limit, const char* what) {
    deadline = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
    waiting_for = what;
  }
  // Waits until fd is ready for `events`, at most `timeout` and never past the deadline.
  bool wait(short events, std::chrono::microseconds timeout) const {
    if ((events & POLLIN) && evicted.load()) return true;  // its reads then see the end
    const auto now = Clock::now();
    auto until = now + timeout;
    // The deadline bounds input only. With a timeout of 5 s and 2 s left to the deadline, a wait
    // for POLLIN ends after 2 s and one for POLLOUT after 5 s.
    const bool by_deadline = (events & POLLIN) && deadline < until;
    if (by_deadline) until = deadline;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd, events, 0};
      // The time left is worked out anew on each pass, so signals do not lengthen the wait. It is
      // kept from going below 0 because poll takes a negative timeout as "wait forever".
      int n = poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
      if (n < 0 && errno == EINTR) continue;
      // Hang-ups and socket errors count as ready too; the recv or send that follows reports them.
      if (n > 0) return true;
      if (n == 0 && by_deadline && !expired) {
        expired = true;
        DZ_INFO(connections_target, "closing a connection that did not send {} in time", waiting_for);
      }
      return false;
    }
  }
};

namespace {

thread_local Connection* t_connection = nullptr;

size_t index_of(Phase p) { return static_cast<size_t>(p); }

}  // namespace

void ConnectionBudgets::leave(Connection& c) {
  if (c.listed) lists[index_of(c.phase)].erase(c.pos);
  c.listed = false;
  c.phase = Phase::answer;
}

void ConnectionBudgets::enter(Connection& c, Phase p) {
  std::lock_guard lock(mutex);
  // Leaving first keeps c from counting against the budget it enters, and from being picked as its
  // own victim.
  leave(c);
  c.phase = p;
  c.phase_since = Clock::now();
  c.phase_bytes = 0;
  // An evicted connection is never listed again, since the flag is not cleared.
  if (p == Phase::answer || c.evicted.load()) return;
  auto& list = lists[index_of(p)];
  if (list.size() >= caps[index_of(p)] && !list.empty()) {
    // New entries go to the back, so the front has waited longest. It also stays the choice among
    // uploads of equal rate, as the comparison below is strict.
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
    // The victim cannot be freed meanwhile: its destructor needs this mutex to leave the list.
    Connection& v = **victim;
    DZ_DEBUG(connections_target, "closing a connection: {} others wait for {}", list.size(), v.waiting_for);
    // Set before the shutdown, so the woken worker finds the flag and takes the end of input as an
    // eviction.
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
  // Woken workers count as idle until they get the lock back, so the queue is compared with them:
  // with two idle and a third job queued before either runs, 3 > 2 starts a thread.
  if (jobs_.size() > idle_ && threads_.size() < max_) threads_.emplace_back([this] { work(); });
  cv_.notify_one();
}

void GrowingPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // A second call returns here, so the destructor after an explicit shutdown does not join the
    // threads again.
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // The lock is released by now; workers need it to see stopping_ and return.
  for (auto& t : threads_) t.join();
}

void GrowingPool::work() {
  dz::platform::name_this_thread("http");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    // Reached only with an empty queue, so jobs queued before the stop still run.
    if (jobs_.empty()) return;  // stopping
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

ConnectionPolicy::ConnectionPolicy(ConnectionLimits limits)
    : limits_(limits), budgets_(std::make_unique<ConnectionBudgets>()) {
  budgets_->caps[index_of(Phase::request)] = limits_.waiting;
  budgets_->caps[index_of(Phase::body)] = limits_.bodies;
  budgets_->caps[index_of(Phase::upload)] = limits_.uploads;
}

// Defined here because ConnectionBudgets is incomplete in the header and unique_ptr needs the full
// type to delete it.
ConnectionPolicy::~ConnectionPolicy() = default;

// Keeps pointers into the policy, which must outlive the connection. fd is set before enter,
// because once listed another thread may shut it down.
ServedConnection::ServedConnection(int fd, ConnectionPolicy& policy) : c_(std::make_unique<Connection>()) {
  c_->fd = fd;
  c_->limits = &policy.limits();
  c_->budgets = &policy.budgets();
  c_->set(c_->limits->headers, "request headers");
  c_->budgets->enter(*c_, Phase::request);
  t_connection = c_.get();
}

ServedConnection::~ServedConnection() {
  t_connection = nullptr;
  std::lock_guard lock(c_->budgets->mutex);
  c_->budgets->leave(*c_);
}

bool ServedConnection::wait(short events, std::chrono::microseconds timeout) const { return c_->wait(events, timeout); }

// Returns -1 on timeout or error and 0 at the end of input.
ssize_t ServedConnection::read(char* data, size_t size, std::chrono::microseconds timeout) {
  if (!c_->wait(POLLIN, timeout)) return -1;
  // Data may still be buffered after the read side is shut down; it is not handed out.
  if (c_->evicted.load()) return 0;
  for (;;) {
    ssize_t n = recv(c_->fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t ServedConnection::write(const char* data, size_t size, std::chrono::microseconds timeout) {
  if (!c_->wait(POLLOUT, timeout)) return -1;
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE, which by default ends
    // the process. Fewer bytes than size may be sent.
    ssize_t n = send(c_->fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

int ServedConnection::fd() const { return c_->fd; }

bool ServedConnection::closing() const { return c_->close_after_answer; }

namespace current_connection {

// A request without a body also gets the body deadline, but no budget; body_read lifts the
// deadline.
void headers_read(Body body) {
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

void upload_progress(size_t bytes) {
  if (!t_connection) return;
  auto& c = *t_connection;
  c.phase_bytes += bytes;
  c.upload_bytes += bytes;
  // With a step of 65536, two reads of 40000 bytes make 80000, which renews the deadline and
  // restarts the count at 0. A trickle below the step leaves the old deadline running.
  if (c.upload_bytes >= c.limits->upload_step) {
    c.upload_bytes = 0;
    c.set(c.limits->upload_stall, "upload data");
  }
}

void body_read() {
  if (!t_connection) return;
  t_connection->set(std::chrono::milliseconds(0), "");
  t_connection->budgets->enter(*t_connection, Phase::answer);
}

// An idle keep-alive connection is from here on counted and timed like one that has just been
// opened.
void answer_written() {
  if (!t_connection) return;
  t_connection->set(t_connection->limits->headers, "request headers");
  t_connection->budgets->enter(*t_connection, Phase::request);
}

void close_after_answer() {
  if (t_connection) t_connection->close_after_answer = true;
}

int socket() { return t_connection ? t_connection->fd : -1; }

bool was_evicted() { return t_connection && t_connection->evicted.load(); }

}  // namespace current_connection

}  // namespace zrd
