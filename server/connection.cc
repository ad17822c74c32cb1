/*
 * Serves httplib connections over non-blocking sockets, so that time is spent in poll under
 * deadlines set here. A pool worker hands an accepted socket to process_and_close_socket, which
 * sets up TLS if needed and lets serve run requests one after another through a guardedStream.
 * httplib parses and answers through that stream, whose reads and writes retry until data moves,
 * the deadline passes or the latch stops them. A thread-local pointer lets code running inside a
 * request ask for the connection to be closed afterwards.
 */
#include "connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <type_traits>

#include <httplib.h>

namespace tovalin {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxRequestsPerConnection = 100;
// How long the rest of a refused body is drained before the connection is
// closed under the client.
constexpr milliseconds kDrain{5000};

struct connectionState {
  bool closeAfter = false;
};
// Points at the state on serve's stack while this thread is in its request loop, and is null
// otherwise.
thread_local connectionState* current = nullptr;

// A family other than IPv4 or IPv6 gives an empty text and port 0.
std::string addressText(const sockaddr_storage& addr, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  port = 0;
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  }
  return text;
}

// httplib's own socket stream bounds each read and write alone, so a client
// that sends a byte every few seconds keeps a worker for as long as it
// likes. This one bounds the whole request, and gives up at once when the
// server stops.
class guardedStream : public httplib::Stream {
 public:
  // Keeps references to the limits and the latch, so both must outlive the stream. A null `ssl`
  // means plain HTTP.
  guardedStream(int sock, SSL* ssl, const connectionLimits& limits,
                const stopLatch& latch)
      : sock_(sock), ssl_(ssl), limits_(limits), latch_(latch) {}

  // Starts the clock of a new request (or of the TLS handshake).
  void beginRequest() {
    // pos_ and end_ stay as they are: the buffer may already hold the start of a pipelined
    // request.
    readStart_ = clock::now();
    readBytes_ = 0;
    writeStart_.reset();
    writtenBytes_ = 0;
  }

  // Waits for the first byte of the next request; false when none comes
  // in time or the server stops.
  bool waitForRequest() {
    // Bytes already in our buffer or inside OpenSSL no longer show up in poll, so without this
    // check a pipelined request would sit until the idle time ran out.
    if (pos_ < end_ || (ssl_ != nullptr && ::SSL_pending(ssl_) > 0))
      return true;
    return waitFor(POLLIN, clock::now() + limits_.idle, true);
  }

  bool handshake() {
    for (;;) {
      int r = ::SSL_accept(ssl_);
      if (r == 1) return true;
      if (!waitForTLS(r, readDeadline())) return false;
    }
  }

  // Drops what the client still sends for a short while, after our side
  // of the connection is shut.
  void drain() {
    ::shutdown(sock_, SHUT_WR);
    auto until = clock::now() + kDrain;
    char sink[16384];
    // `until` is fixed before the loop, so a client that keeps sending cannot extend it. The bytes
    // are taken raw from the socket, without TLS decoding.
    while (waitFor(POLLIN, until, true)) {
      ssize_t n = ::recv(sock_, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }

  bool is_readable() const override {
    if (pos_ < end_ || (ssl_ != nullptr && ::SSL_pending(ssl_) > 0))
      return true;
    return waitFor(POLLIN, readDeadline(), true);
  }

  bool is_writable() const override {
    return waitFor(POLLOUT, writeDeadline(), false);
  }

  ssize_t read(char* ptr, size_t size) override {
    // Refills only once everything buffered is handed out, so fill can overwrite the buffer from
    // its start. A result of 0 (end) or -1 (failure) leaves the buffer empty.
    if (pos_ == end_) {
      ssize_t n = fill();
      if (n <= 0) return n;
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    readBytes_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // The answer's clock starts at its first write, so the time a handler takes to prepare it is
    // not charged.
    if (!writeStart_) writeStart_ = clock::now();
    for (;;) {
      ssize_t n;
      if (ssl_ != nullptr) {
        // The length is capped to fit OpenSSL's int. A retry passes the same pointer and length,
        // as OpenSSL requires after an unfinished write. Fewer bytes than asked may be written,
        // and the count is returned.
        int r = ::SSL_write(ssl_, ptr, static_cast<int>(
                                           std::min<size_t>(size, 1 << 30)));
        if (r > 0) {
          writtenBytes_ += static_cast<size_t>(r);
          return r;
        }
        if (!waitForTLS(r, writeDeadline())) return -1;
        continue;
      }
      n = sendNoSignal(sock_, ptr, size);
      if (n >= 0) {
        writtenBytes_ += static_cast<size_t>(n);
        return n;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return -1;
      if (!waitFor(POLLOUT, writeDeadline(), false)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    port = 0;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      ip = addressText(addr, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    port = 0;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      ip = addressText(addr, port);
  }

  int socket() const override { return sock_; }

 private:
  clock::time_point readDeadline() const {
    // With the default limits, 10 MiB read adds 10 * 1000 ms, which puts the deadline 40 s after
    // the start. The max keeps a zero rate from dividing by zero.
    return readStart_ + limits_.request +
           milliseconds(readBytes_ * 1000 / std::max<size_t>(
                                                 limits_.bodyRate, 1));
  }

  clock::time_point writeDeadline() const {
    // Before the first write there is no start yet, so the full allowance counts from now.
    auto start = writeStart_.value_or(clock::now());
    auto until = start + limits_.answer +
                 milliseconds(writtenBytes_ * 1000 /
                              std::max<size_t>(limits_.answerRate, 1));
    if (latch_.stopped())
      until = std::min(until, latch_.when() + limits_.stopGrace);
    return until;
  }

  // Waits until the socket has `events` or `until` passes; a stop ends the
  // wait when `endOnStop`, else only shortens the deadline.
  bool waitFor(short events, clock::time_point until, bool endOnStop) const {
    for (;;) {
      if (latch_.stopped()) {
        if (endOnStop) return false;
        until = std::min(until, latch_.when() + limits_.stopGrace);
      }
      // Cut to whole milliseconds, so less than one left counts as expired.
      auto left = std::chrono::duration_cast<milliseconds>(until -
                                                           clock::now());
      if (left.count() <= 0) return false;
      // The latch's descriptor wakes the poll on a stop. Once stopped it stays readable, so it is
      // left out of the set; otherwise poll would return at once and the loop would spin until the
      // grace ended.
      pollfd fds[2] = {{sock_, events, 0}, {latch_.fd(), POLLIN, 0}};
      int n = ::poll(fds, latch_.stopped() ? 1 : 2,
                     static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (n < 0 && errno != EINTR) return false;
      // Errors and hang-ups count as ready too; the caller's next socket call then reports them.
      if (n > 0 && fds[0].revents != 0) return true;
    }
  }

  // After an SSL call returned `r`: waits for what it wants, false when
  // it failed or the time is up.
  bool waitForTLS(int r, clock::time_point until) const {
    switch (::SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
        // Waiting for the client's bytes ends at a stop, even in the middle of a write, while
        // waiting to send gets the grace time.
        return waitFor(POLLIN, until, true);
      case SSL_ERROR_WANT_WRITE:
        return waitFor(POLLOUT, until, false);
      default:
        return false;
    }
  }

  ssize_t fill() {
    for (;;) {
      if (ssl_ != nullptr) {
        int r = ::SSL_read(ssl_, buf_.data(), static_cast<int>(buf_.size()));
        if (r > 0) return r;
        // The peer closed TLS properly, which read reports as the end of the stream.
        if (::SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return 0;
        if (!waitForTLS(r, readDeadline())) return -1;
        continue;
      }
      ssize_t n = ::recv(sock_, buf_.data(), buf_.size(), 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return -1;
      if (!waitFor(POLLIN, readDeadline(), true)) return -1;
    }
  }

  int sock_;
  SSL* ssl_;
  const connectionLimits& limits_;
  const stopLatch& latch_;
  std::array<char, 16384> buf_{};
  // The bytes from pos_ up to end_ are received but not yet handed out; equal values mean an empty
  // buffer.
  size_t pos_ = 0, end_ = 0;
  clock::time_point readStart_ = clock::now();
  size_t readBytes_ = 0;
  std::optional<clock::time_point> writeStart_;
  size_t writtenBytes_ = 0;
};

template <class Base>
class guarded : public Base {
 public:
  template <class... Args>
  guarded(const connectionLimits& limits, const stopLatch& latch,
          Args&&... args)
      : Base(std::forward<Args>(args)...), limits_(limits), latch_(latch) {
    // The worker count is copied here, and httplib takes ownership of the pool it gets.
    this->new_task_queue = [n = limits.workers] {
      return new httplib::ThreadPool(n);
    };
  }

 private:
  bool process_and_close_socket(int sock) override {
    // Non-blocking mode makes socket calls return EAGAIN instead of hanging, which leaves the
    // waiting to waitFor and its deadlines.
    int flags = ::fcntl(sock, F_GETFL);
    ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    SSL* ssl = nullptr;
    // Decided at compile time, because the plain server has no ssl_context() to call.
    if constexpr (std::is_base_of_v<httplib::SSLServer, Base>) {
      ssl = ::SSL_new(this->ssl_context());
      if (ssl == nullptr || ::SSL_set_fd(ssl, sock) != 1) {
        if (ssl != nullptr) ::SSL_free(ssl);
        ::close(sock);
        return false;
      }
    }
    bool ok = serve(sock, ssl);
    if (ssl != nullptr) {
      ::SSL_shutdown(ssl);
      ::SSL_free(ssl);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  bool serve(int sock, SSL* ssl) {
    guardedStream stream(sock, ssl, limits_, latch_);
    // The handshake runs on the request allowance; the clock restarts when the first request
    // arrives.
    stream.beginRequest();
    if (ssl != nullptr && !stream.handshake()) return false;
    connectionState state;
    current = &state;
    bool ok = true;
    for (size_t left = kMaxRequestsPerConnection; left > 0; --left) {
      // An idle timeout or a stop between requests is a normal end, so `ok` keeps its value.
      if (latch_.stopped() || !stream.waitForRequest()) break;
      stream.beginRequest();
      bool closed = false;
      // The second argument tells httplib to close after this answer: on the 100th request, when
      // `left` is 1, or once stopped.
      ok = this->process_request(stream, left == 1 || latch_.stopped(),
                                 closed, nullptr);
      if (!ok || closed || state.closeAfter) break;
    }
    // Cleared before `state` goes out of scope, since the worker thread lives on and would keep a
    // dangling pointer.
    current = nullptr;
    if (state.closeAfter) stream.drain();
    return ok;
  }

  const connectionLimits& limits_;
  const stopLatch& latch_;
};

}  // namespace

void stopLatch::stop() {
  // The order matters: the time is stored before the atomic flag, so a thread that sees the flag
  // also sees the time, and the wake-up comes last, so a woken thread finds the flag set.
  when_ = clock::now();
  stopped_ = true;
  wake_.signal();
}

std::unique_ptr<httplib::Server> guardedServer(const std::string& tlsCert,
                                               const std::string& tlsKey,
                                               const connectionLimits& limits,
                                               const stopLatch& latch) {
  // Without a certificate the key is ignored. Either server keeps references to `limits` and
  // `latch`, which must outlive it.
  if (tlsCert.empty())
    return std::make_unique<guarded<httplib::Server>>(limits, latch);
  return std::make_unique<guarded<httplib::SSLServer>>(
      limits, latch, tlsCert.c_str(), tlsKey.c_str());
}

void closeAfterAnswer() {
  // Does nothing on a thread that is not serving a connection.
  if (current != nullptr) current->closeAfter = true;
}

}  // namespace tovalin
