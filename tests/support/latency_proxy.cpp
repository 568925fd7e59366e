/*
 * Relays TCP between clients and one target on a background thread with its own io_context. Each
 * connection is two one-way pipes: a read queues a chunk with a due time, a timer waits for it,
 * and the finished write starts the next chunk. Sockets, queues and the random generator belong to
 * that thread while it runs; outside callers use the mutex-guarded start-up result and the atomic
 * counters. Pending handlers keep a connection alive.
 */
#include "support/latency_proxy.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <asio.hpp>

namespace vorn::test {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

class Connection;

}  // namespace

struct LatencyProxy::Impl : std::enable_shared_from_this<LatencyProxy::Impl> {
  explicit Impl(Options o) : options(std::move(o)), rng(options.seed) {}

  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::mt19937 rng;  // used on the proxy's thread only
  // Weak, so a finished connection is freed with its last handler; the list serves only to find
  // the live ones at shutdown.
  std::list<std::weak_ptr<Connection>> open;

  // Guards ready, failure and port, which pass from the proxy's thread to its callers.
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  std::string failure;
  int port = 0;

  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> toTarget{0}, toClient{0};

  // Both ends are included: a jitter of 20 ms draws from 0 to 20000 microseconds. Without jitter
  // the generator is not advanced.
  std::chrono::microseconds draw() {
    if (options.jitter.count() <= 0) return std::chrono::microseconds(0);
    const auto most = std::chrono::duration_cast<std::chrono::microseconds>(options.jitter).count();
    return std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, most)(rng));
  }

  void listen();
  void accept();
  void closeAll();
};

namespace {

// One client and its connection to the target: two one-way pipes.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(LatencyProxy::Impl& proxy, tcp::socket client)
      : proxy_(proxy), client_(std::move(client)), target_(proxy.io) {
    pipes_[0].from = &client_;
    pipes_[0].to = &target_;
    pipes_[0].direction = LatencyProxy::Direction::ToTarget;
    pipes_[1].from = &target_;
    pipes_[1].to = &client_;
    pipes_[1].direction = LatencyProxy::Direction::ToClient;
  }

  // Must run after a shared_ptr owns the object, because of shared_from_this(). The name lookup
  // blocks the proxy's thread, and nothing is read from the client until the target has accepted.
  void start() {
    auto self = shared_from_this();
    tcp::resolver resolver(proxy_.io);
    asio::error_code ec;
    auto found = resolver.resolve(proxy_.options.targetHost, std::to_string(proxy_.options.targetPort), ec);
    if (ec) return close();
    asio::async_connect(target_, found, [self](const asio::error_code& e, const tcp::endpoint&) {
      if (e) return self->close();
      asio::error_code ignored;
      self->client_.set_option(tcp::no_delay(true), ignored);
      self->target_.set_option(tcp::no_delay(true), ignored);
      self->read(self->pipes_[0]);
      self->read(self->pipes_[1]);
    });
  }

  // Runs its body once, whichever pipe asks first. Operations still pending complete later with an
  // error, and their handlers check closed_ or that error before going on.
  void close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    client_.shutdown(tcp::socket::shutdown_both, ignored);
    target_.shutdown(tcp::socket::shutdown_both, ignored);
    client_.close(ignored);
    target_.close(ignored);
    for (auto& p : pipes_) p.timer.cancel();
  }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  struct Pipe {
    explicit Pipe(asio::io_context& io) : timer(io) {}
    tcp::socket* from = nullptr;
    tcp::socket* to = nullptr;
    LatencyProxy::Direction direction{};
    char buffer[4096];
    std::deque<Chunk> queue;
    Clock::time_point lastDue{};
    asio::steady_timer timer;
    bool sending = false;  // a chunk is waiting for its time or being written
    bool ended = false;    // the reading side closed
  };

  // Keeps one read outstanding per pipe: the buffer is copied into the queue before the next read
  // may overwrite it.
  void read(Pipe& p) {
    auto self = shared_from_this();
    p.from->async_read_some(asio::buffer(p.buffer), [self, &p](const asio::error_code& e, std::size_t n) {
      if (self->closed_) return;
      if (e) {
        p.ended = true;
        // If a chunk is still on its way, closing is left to next(), once the queue is empty.
        if (!p.sending) self->close();
        return;
      }
      // With a 150 ms delay, a chunk read at 0 with 20 ms of jitter is due at 170; one read at 5
      // with none would be due at 155 and is held to 170, which keeps the order.
      const auto due = std::max(Clock::now() + self->proxy_.options.delay + self->proxy_.draw(), p.lastDue);
      p.lastDue = due;
      p.queue.push_back({due, std::string(p.buffer, n)});
      if (!p.sending) self->next(p);
      self->read(p);
    });
  }

  // Bytes this pipe may still pass on before the cut.
  std::size_t allowance(const Pipe& p) const {
    const auto& o = proxy_.options;
    if (!o.cutAfterBytes) return std::numeric_limits<std::size_t>::max();
    if (o.cutCounts != LatencyProxy::Direction::Both && o.cutCounts != p.direction)
      return std::numeric_limits<std::size_t>::max();
    // Under Both the two pipes share one limit: with a limit of 100, 60 bytes committed one way
    // and 30 the other leave 10 for either.
    std::size_t counted =
        o.cutCounts == LatencyProxy::Direction::Both ? committed_[0] + committed_[1] : committed_[index(p)];
    return *o.cutAfterBytes > counted ? *o.cutAfterBytes - counted : 0;
  }
  std::size_t index(const Pipe& p) const { return &p == &pipes_[0] ? 0 : 1; }

  // Sends one chunk at a time, since overlapping writes on one socket could mix their bytes. It is
  // called only when the pipe is idle or its last write has finished.
  void next(Pipe& p) {
    if (p.queue.empty()) {
      p.sending = false;
      if (p.ended) close();
      return;
    }
    p.sending = true;
    auto self = shared_from_this();
    p.timer.expires_at(p.queue.front().due);
    p.timer.async_wait([self, &p](const asio::error_code& e) {
      if (e || self->closed_) return;
      // The write needs its bytes until it completes, and the queue entry is popped now, so the
      // handler carries them.
      auto chunk = std::make_shared<std::string>(std::move(p.queue.front().bytes));
      p.queue.pop_front();
      const std::size_t left = self->allowance(p);
      // Reaching the limit exactly also cuts: with 10 bytes left, a chunk of 10 passes whole and
      // one of 25 is shortened to 10, then the connection closes.
      const bool cut = chunk->size() >= left;
      if (cut) chunk->resize(left);
      // Counted before the write finishes, so the other pipe cannot spend the same allowance
      // meanwhile.
      self->committed_[self->index(p)] += chunk->size();
      asio::async_write(*p.to, asio::buffer(*chunk), [self, &p, chunk, cut](const asio::error_code& w, std::size_t n) {
        if (self->closed_) return;
        if (w) return self->close();
        (p.direction == LatencyProxy::Direction::ToTarget ? self->proxy_.toTarget : self->proxy_.toClient) += n;
        if (cut) return self->close();
        self->next(p);
      });
    });
  }

  LatencyProxy::Impl& proxy_;
  tcp::socket client_, target_;
  // Built from proxy_, which must therefore stay declared above it.
  Pipe pipes_[2]{Pipe(proxy_.io), Pipe(proxy_.io)};
  std::size_t committed_[2] = {0, 0};  // bytes handed to a write, each pipe
  bool closed_ = false;
};

}  // namespace

void LatencyProxy::Impl::listen() {
  asio::error_code ec;
  // Port 0 lets the system pick a free one, read back below.
  tcp::endpoint here(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(here.protocol(), ec);
  if (!ec) acceptor.bind(here, ec);
  if (!ec) acceptor.listen(8, ec);
  std::lock_guard lock(mutex);
  if (ec) failure = "the latency proxy cannot listen: " + ec.message();
  else port = acceptor.local_endpoint().port();
  ready = true;
  changed.notify_all();
}

// Takes one client, then arms itself again; an accept error ends the chain. The connection is
// listed before it starts, so closeAll() can reach it.
void LatencyProxy::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](const asio::error_code& e, tcp::socket client) {
    if (e) return;  // closed by stop()
    self->accepted += 1;
    auto c = std::make_shared<Connection>(*self, std::move(client));
    self->open.remove_if([](const auto& w) { return w.expired(); });
    self->open.push_back(c);
    c->start();
    self->accept();
  });
}

void LatencyProxy::Impl::closeAll() {
  asio::error_code ignored;
  acceptor.close(ignored);
  for (auto& w : open)
    if (auto c = w.lock()) c->close();
  open.clear();
}

LatencyProxy::LatencyProxy(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->thread = std::thread([impl = impl_] {
    impl->listen();
    if (!impl->acceptor.is_open()) return;
    // Queued before run(), which would return at once with no work.
    impl->accept();
    impl->io.run();
  });
  std::unique_lock lock(impl_->mutex);
  const bool ready = impl_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->ready; });
  std::string failure = ready ? impl_->failure : "the latency proxy did not start within 5 s";
  // Released before stop(), which joins a thread that may still need this mutex in listen().
  lock.unlock();
  if (!failure.empty()) {
    stop();
    throw std::runtime_error(failure);
  }
}

LatencyProxy::~LatencyProxy() { stop(); }

// The closing is posted so that it happens on the thread that uses the sockets. A repeated call
// finds the thread already joined and returns.
void LatencyProxy::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [impl = impl_] {
    impl->closeAll();
    impl->io.stop();
  });
  impl_->thread.join();
  // The handlers of what was closed still hold the connections and the
  // proxy itself: run them out (each sees its operation aborted), so that
  // nothing keeps the other alive.
  impl_->io.restart();
  // Returns early once no work is left; the second is only an upper bound.
  impl_->io.run_for(std::chrono::seconds(1));
}

int LatencyProxy::port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

std::string LatencyProxy::url() const { return "tcp://127.0.0.1:" + std::to_string(port()); }

std::size_t LatencyProxy::connections() const { return impl_->accepted; }

std::size_t LatencyProxy::bytesForwarded(Direction which) const {
  switch (which) {
    case Direction::ToTarget: return impl_->toTarget;
    case Direction::ToClient: return impl_->toClient;
    case Direction::Both: break;
  }
  // Two separate reads, so the sum is not a single snapshot while traffic flows.
  return impl_->toTarget + impl_->toClient;
}

}  // namespace vorn::test
