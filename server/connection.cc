#include "connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "framing.h"

namespace tovalin {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

thread_local http::response* current = nullptr;

// Makes `answer` the one closeAfterAnswer() marks on this thread.
class currentAnswer {
 public:
  explicit currentAnswer(http::response& answer) : prev_(current) {
    current = &answer;
  }
  ~currentAnswer() { current = prev_; }
  currentAnswer(const currentAnswer&) = delete;
  currentAnswer& operator=(const currentAnswer&) = delete;

 private:
  http::response* prev_;
};

// What a connection is doing, for its deadline: waiting for a request (or
// its TLS handshake), receiving a body, in a handler (no deadline: a
// capture that waits for its lock is ours, not the client's), or sending.
enum class phase { waiting, body, handler, answer };

using counter = std::shared_ptr<std::atomic<size_t>>;

// One open connection as the reaper sees it: its deadline is `since` +
// `allowed` + one second for each `rate` bytes of `bytes`.
struct connRecord {
  int fd = -1;
  phase at = phase::waiting;
  clock::time_point since;
  milliseconds allowed{0};
  size_t rate = 0;
  counter bytes;
  bool trusted = false;
  bool cut = false;

  clock::time_point deadline() const {
    auto until = since + allowed;
    if (rate != 0 && bytes) until += milliseconds(*bytes * 1000 / rate);
    return until;
  }
};

// At most this much of a body or a streamed answer waits between the
// connection's thread and the thread that reads or makes it.
constexpr size_t kQueuedBytes = 1 << 20;

// Hands a request body from the connection's thread, which receives it in
// pieces, to the handler's thread, which reads it as a stream: the handler
// keeps its own control flow, and little of the body is held between them.
class bodyPump {
 public:
  bodyPump() = default;
  ~bodyPump() {
    abort();
    join();
  }
  bodyPump(const bodyPump&) = delete;
  bodyPump& operator=(const bodyPump&) = delete;

  void start(std::function<void(const http::contentReader&)> run) {
    worker_ = std::thread([this, run = std::move(run)] {
      run([this](const http::contentReceiver& receive) {
        return read(receive);
      });
      std::lock_guard lock(m_);
      finished_ = true;
      cv_.notify_all();
    });
  }

  // Passes a piece on; a handler that wants no more lets it drop.
  void push(const char* data, size_t n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return queued_ < kQueuedBytes || closed(); });
    if (closed()) return;
    pieces_.emplace_back(data, n);
    queued_ += n;
    cv_.notify_all();
  }

  void end() {
    std::lock_guard lock(m_);
    ended_ = true;
    cv_.notify_all();
  }

  // The client went away before the body was whole.
  void abort() {
    std::lock_guard lock(m_);
    aborted_ = true;
    cv_.notify_all();
  }

  void join() {
    if (worker_.joinable()) worker_.join();
  }

 private:
  bool closed() const { return refused_ || finished_ || aborted_; }

  bool read(const http::contentReceiver& receive) {
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !pieces_.empty() || ended_ || aborted_; });
        if (aborted_) return false;
        if (pieces_.empty()) return true;
        piece = std::move(pieces_.front());
        pieces_.pop_front();
        queued_ -= piece.size();
        cv_.notify_all();
      }
      if (!receive(piece.data(), piece.size())) {
        std::lock_guard lock(m_);
        refused_ = true;
        cv_.notify_all();
        return false;
      }
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  size_t queued_ = 0;
  bool ended_ = false, aborted_ = false, refused_ = false, finished_ = false;
  std::thread worker_;
};

// A streamed answer: the handler's provider writes on a thread of its
// own, and the connection's thread takes the bytes as it can send them.
class answerStream {
 public:
  answerStream(std::function<bool(size_t, http::dataSink&)> make, counter sent)
      : sent_(std::move(sent)) {
    worker_ = std::thread([this, make = std::move(make)] {
      http::dataSink sink;
      sink.write = [this](const char* data, size_t n) { return put(data, n); };
      sink.done = [this] {
        std::lock_guard lock(m_);
        done_ = true;
        cv_.notify_all();
      };
      bool ok = make(0, sink);
      std::lock_guard lock(m_);
      if (!ok) failed_ = true;
      finished_ = true;
      cv_.notify_all();
    });
  }
  ~answerStream() {
    {
      std::lock_guard lock(m_);
      cancelled_ = true;
      cv_.notify_all();
    }
    worker_.join();
  }
  answerStream(const answerStream&) = delete;
  answerStream& operator=(const answerStream&) = delete;

  ssize_t take(char* buf, size_t max) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !pieces_.empty() || done_ || finished_; });
    if (pieces_.empty()) {
      return done_ && !failed_ ? MHD_CONTENT_READER_END_OF_STREAM
                               : MHD_CONTENT_READER_END_WITH_ERROR;
    }
    std::string& front = pieces_.front();
    size_t n = std::min(max, front.size() - offset_);
    std::memcpy(buf, front.data() + offset_, n);
    offset_ += n;
    if (offset_ == front.size()) {
      queued_ -= front.size();
      pieces_.pop_front();
      offset_ = 0;
      cv_.notify_all();
    }
    *sent_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  // An empty piece is never queued: a reader that returns no bytes tells
  // the library to try again later, not that it has more.
  bool put(const char* data, size_t n) {
    if (n == 0) return true;
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return queued_ < kQueuedBytes || cancelled_; });
    if (cancelled_) return false;
    pieces_.emplace_back(data, n);
    queued_ += n;
    cv_.notify_all();
    return true;
  }

  counter sent_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  size_t offset_ = 0, queued_ = 0;
  bool done_ = false, failed_ = false, finished_ = false, cancelled_ = false;
  std::thread worker_;
};

// One request and its answer, from its headers to the last byte sent.
struct exchange {
  connRecord* conn = nullptr;
  http::request req;
  http::response res;
  std::unique_ptr<bodyPump> pump;
  counter received = std::make_shared<std::atomic<size_t>>(0);
  counter sent = std::make_shared<std::atomic<size_t>>(0);
  bool answered = false;
  const http::routeTable::route* route = nullptr;  // a plain one, run last
};

bool carriesBody(const http::request& req) {
  std::string length = req.get_header_value("Content-Length");
  return req.has_header("Transfer-Encoding") ||
         (!length.empty() &&
          length.find_first_not_of('0') != std::string::npos);
}

// The client waits for "100 Continue" before it sends its body.
bool awaitsContinue(const http::request& req) {
  return http::sameName(req.get_header_value("Expect"), "100-continue");
}

MHD_Result addValue(void* cls, MHD_ValueKind, const char* key, size_t keySize,
                    const char* value, size_t valueSize) {
  auto& into =
      *static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  into.emplace_back(std::string(key, keySize),
                    value != nullptr ? std::string(value, valueSize) : "");
  return MHD_YES;
}

std::vector<std::pair<std::string, std::string>> valuesOf(MHD_Connection* c,
                                                          MHD_ValueKind kind) {
  std::vector<std::pair<std::string, std::string>> values;
  MHD_get_connection_values_n(c, kind, addValue, &values);
  return values;
}

}  // namespace

struct frontEnd::state {
  const http::routeTable& routes;
  std::function<bool(const http::request&)> trusted;
  connectionLimits limits;
  MHD_Daemon* daemon = nullptr;

  std::mutex m;  // guards what follows and every connRecord
  std::condition_variable cv;
  std::unordered_set<connRecord*> conns;
  bool stopping = false;
  clock::time_point stopAt;
  bool reaperQuit = false;
  std::thread reaper;

  state(const http::routeTable& r, std::function<bool(const http::request&)> t,
        const connectionLimits& l)
      : routes(r), trusted(std::move(t)), limits(l) {}

  void enter(connRecord* conn, phase at, milliseconds allowed, size_t rate,
             counter bytes) {
    if (conn == nullptr) return;
    std::lock_guard lock(m);
    conn->at = at;
    conn->since = clock::now();
    conn->allowed = allowed;
    conn->rate = rate;
    conn->bytes = std::move(bytes);
  }

  // Waiting for the next request: short until the connection has shown the
  // token.
  void waitAgain(connRecord* conn) {
    bool trustedConn = false;
    {
      std::lock_guard lock(m);
      if (conn != nullptr) trustedConn = conn->trusted;
    }
    enter(conn, phase::waiting, trustedConn ? limits.request : limits.untrusted,
          0, nullptr);
  }

  // Ends connections past their deadline by shutting their sockets: the
  // connection's own thread then sees the end and closes it. A record
  // leaves the set (under `m`) before its socket is closed, so a socket
  // shut here is always still the connection's.
  void reap() {
    std::unique_lock lock(m);
    while (!reaperQuit) {
      cv.wait_for(lock, milliseconds(100));
      auto now = clock::now();
      for (connRecord* conn : conns) {
        if (conn->cut || conn->at == phase::handler) continue;
        bool over = now > conn->deadline();
        if (stopping) {
          over = over || conn->at != phase::answer ||
                 now > stopAt + limits.stopGrace;
        }
        if (over) {
          ::shutdown(conn->fd, SHUT_RDWR);
          conn->cut = true;
        }
      }
    }
  }

  MHD_Result answer(MHD_Connection* c, exchange& ex) {
    http::response& res = ex.res;
    if (res.status < 0) res.status = 200;
    if (res.status >= 400 && routes.onError) routes.onError(ex.req, res);
    MHD_Response* r;
    bool streamed = res.streamed();
    if (streamed) {
      auto* stream = new answerStream(std::move(res.provider), ex.sent);
      r = MHD_create_response_from_callback(
          MHD_SIZE_UNKNOWN, 64 * 1024,
          [](void* cls, uint64_t, char* buf, size_t max) {
            return static_cast<answerStream*>(cls)->take(buf, max);
          },
          stream, [](void* cls) { delete static_cast<answerStream*>(cls); });
      if (r == nullptr) delete stream;
    } else {
      r = MHD_create_response_from_buffer(res.body.size(), res.body.data(),
                                          MHD_RESPMEM_MUST_COPY);
    }
    if (r == nullptr) return MHD_NO;
    for (const auto& [name, value] : res.headers)
      MHD_add_response_header(r, name.c_str(), value.c_str());
    if (res.closeAfter)
      MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued =
        MHD_queue_response(c, static_cast<unsigned>(res.status), r);
    MHD_destroy_response(r);
    ex.answered = queued == MHD_YES;
    if (!streamed) *ex.sent = res.body.size();
    enter(ex.conn, phase::answer, limits.answer, limits.answerRate, ex.sent);
    return queued;
  }

  // An answer decided before the body. It goes out once the request is
  // whole: an answer queued with the headers alone would make the library
  // close a connection that could be kept. A body the client sends unasked
  // is read and dropped first (for at most `untrusted`), so the client
  // gets to read the answer instead of meeting a reset in the middle of
  // its write; one that waits for "100 Continue" gets the answer at once
  // and never sends it.
  MHD_Result answerBeforeBody(MHD_Connection* c, exchange& ex) {
    if (!carriesBody(ex.req)) return MHD_YES;
    ex.res.closeAfter = true;
    if (awaitsContinue(ex.req)) return answer(c, ex);
    enter(ex.conn, phase::body, limits.untrusted, 0, nullptr);
    return MHD_YES;
  }

  // The headers are in: checked, then answered, or the body awaited.
  MHD_Result begin(MHD_Connection* c, exchange& ex, const char* url,
                   const char* method, const char* version) {
    http::request& req = ex.req;
    req.method = method;
    req.path = url;
    req.version = version;
    size_t headerBytes =
        req.method.size() + req.path.size() + req.version.size() + 4;
    auto headers = valuesOf(c, MHD_HEADER_KIND);
    for (auto& [name, value] : headers) {
      headerBytes += name.size() + value.size() + 4;
      req.headers.emplace(std::move(name), std::move(value));
    }
    for (auto& [name, value] : valuesOf(c, MHD_GET_ARGUMENT_KIND))
      req.params.emplace(std::move(name), std::move(value));

    bool trustedNow = trusted(req);
    bool trustedConn = trustedNow;
    if (ex.conn != nullptr) {
      std::lock_guard lock(m);
      if (trustedNow) ex.conn->trusted = true;
      trustedConn = ex.conn->trusted;
    }
    // Until a connection has shown the token, each answer ends it: no
    // client without one keeps a connection between requests.
    if (!trustedConn) ex.res.closeAfter = true;

    if (headers.size() > limits.headerCount ||
        headerBytes > limits.headerBytes) {
      ex.res.status = MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE;
      ex.res.closeAfter = true;
      return answer(c, ex);
    }
    if (auto problem = framingProblem(req); !problem.empty()) {
      ex.res.status = MHD_HTTP_BAD_REQUEST;
      ex.res.reason = std::move(problem);
      ex.res.closeAfter = true;
      return answer(c, ex);
    }
    {
      currentAnswer mark(ex.res);
      if (routes.beforeBody && routes.beforeBody(req, ex.res))
        return answerBeforeBody(c, ex);
    }
    const http::routeTable::route* route = routes.find(req.method, req.path);
    if (route == nullptr) {
      ex.res.status = MHD_HTTP_NOT_FOUND;
      return answerBeforeBody(c, ex);
    }
    if (route->plain) {
      ex.route = route;
      return answerBeforeBody(c, ex);
    }
    enter(ex.conn, phase::body, limits.request, limits.bodyRate, ex.received);
    ex.pump = std::make_unique<bodyPump>();
    ex.pump->start([&ex, route](const http::contentReader& reader) {
      currentAnswer mark(ex.res);
      route->withBody(ex.req, ex.res, reader);
    });
    return MHD_YES;
  }
};

namespace {

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url,
                     const char* method, const char* version,
                     const char* upload, size_t* uploadSize, void** context) {
  auto& s = *static_cast<frontEnd::state*>(cls);
  auto* ex = static_cast<exchange*>(*context);
  if (ex == nullptr) {
    ex = new exchange;
    *context = ex;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr)
      ex->conn = static_cast<connRecord*>(info->socket_context);
    return s.begin(c, *ex, url, method, version);
  }
  if (*uploadSize > 0) {
    size_t n = *uploadSize;
    *uploadSize = 0;
    *ex->received += n;
    if (ex->pump) ex->pump->push(upload, n);
    return MHD_YES;
  }
  if (ex->answered) return MHD_YES;
  if (ex->pump) {
    ex->pump->end();
    s.enter(ex->conn, phase::handler, milliseconds(0), 0, nullptr);
    ex->pump->join();
  } else if (ex->route != nullptr) {
    s.enter(ex->conn, phase::handler, milliseconds(0), 0, nullptr);
    currentAnswer mark(ex->res);
    ex->route->plain(ex->req, ex->res);
  }
  return s.answer(c, *ex);
}

void onCompleted(void* cls, MHD_Connection*, void** context,
                 MHD_RequestTerminationCode) {
  auto& s = *static_cast<frontEnd::state*>(cls);
  auto* ex = static_cast<exchange*>(*context);
  if (ex == nullptr) return;
  *context = nullptr;
  if (ex->pump) {
    ex->pump->abort();
    ex->pump->join();
  }
  if (ex->answered && s.routes.log) s.routes.log(ex->req, ex->res, *ex->sent);
  s.waitAgain(ex->conn);
  delete ex;
}

void onConnection(void* cls, MHD_Connection* c, void** socketContext,
                  MHD_ConnectionNotificationCode code) {
  auto& s = *static_cast<frontEnd::state*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* conn = new connRecord;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) conn->fd = info->connect_fd;
    conn->since = clock::now();
    conn->allowed = s.limits.untrusted;
    std::lock_guard lock(s.m);
    s.conns.insert(conn);
    *socketContext = conn;
    return;
  }
  auto* conn = static_cast<connRecord*>(*socketContext);
  if (conn == nullptr) return;
  std::lock_guard lock(s.m);
  s.conns.erase(conn);
  delete conn;
  *socketContext = nullptr;
}

}  // namespace

result<listener> listenOn(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return fail(::gai_strerror(rc));
  }
  int err = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // SO_REUSEADDR alone: SO_REUSEPORT would let a second server share the
    // port and take half the requests.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
      err = errno;
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    int boundPort = port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
      if (bound.ss_family == AF_INET)
        boundPort = ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
      else if (bound.ss_family == AF_INET6)
        boundPort = ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    }
    ::freeaddrinfo(found);
    return listener{fd, boundPort};
  }
  ::freeaddrinfo(found);
  return fail(std::strerror(err != 0 ? err : EADDRNOTAVAIL));
}

frontEnd::frontEnd(const http::routeTable& routes,
                   std::function<bool(const http::request&)> trusted,
                   const connectionLimits& limits)
    : state_(std::make_unique<state>(routes, std::move(trusted), limits)) {}

frontEnd::~frontEnd() { stop(); }

result<> frontEnd::start(int sock, const std::string& certPEM,
                         const std::string& keyPEM) {
  state& s = *state_;
  bool tls = !certPEM.empty();
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION |
                   MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC;
  if (tls) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, sock, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT,
       static_cast<intptr_t>(s.limits.idle.count()), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT,
       static_cast<intptr_t>(s.limits.memory), nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT,
       static_cast<intptr_t>(s.limits.perAddress), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(s.limits.connections),
       nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&onConnection),
       &s},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted),
       &s},
  };
  if (tls) {
    options.push_back(
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(certPEM.c_str())});
    options.push_back(
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(keyPEM.c_str())});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  s.reaper = std::thread([&s] { s.reap(); });
  s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &onRequest, &s,
                              MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (s.daemon == nullptr) {
    stop();
    return fail(tls && !hasTLS() ? "this build of libmicrohttpd has no TLS"
                                 : "the HTTP daemon did not start");
  }
  return {};
}

bool frontEnd::hasTLS() {
  return MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES;
}

void frontEnd::stop() {
  state& s = *state_;
  if (s.daemon != nullptr) {
    {
      std::lock_guard lock(s.m);
      s.stopping = true;
      s.stopAt = clock::now();
      s.cv.notify_all();
    }
    MHD_socket listening = MHD_quiesce_daemon(s.daemon);
    if (listening != MHD_INVALID_SOCKET) ::close(listening);
    // Handlers under way finish and answers get their grace; everything
    // else is shut by the reaper at once.
    std::unique_lock lock(s.m);
    for (;;) {
      bool busy = false;
      for (connRecord* conn : s.conns) {
        if (conn->cut) continue;
        busy = busy || conn->at == phase::handler || conn->at == phase::answer;
      }
      if (!busy) break;
      s.cv.wait_for(lock, milliseconds(20));
    }
    lock.unlock();
    MHD_stop_daemon(s.daemon);
    s.daemon = nullptr;
  }
  if (s.reaper.joinable()) {
    {
      std::lock_guard lock(s.m);
      s.reaperQuit = true;
      s.cv.notify_all();
    }
    s.reaper.join();
  }
}

void closeAfterAnswer() {
  // Does nothing on a thread that is not serving a connection.
  if (current != nullptr) current->closeAfter = true;
}

}  // namespace tovalin
