// The server's front end on GNU libmicrohttpd, made for hostile networks:
// every limit below holds before any token is read, so a client without
// one can hold neither much memory nor a connection for long, and a stop
// that no connected client can delay.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "error.h"
#include "http.h"

namespace tovalin {

struct connectionLimits {
  // How long a connection may sit idle, in whole seconds.
  std::chrono::seconds idle{5};
  // A connection that has not yet shown a valid token: from its accept (or
  // the end of its last answer) to the last of its headers, the TLS
  // handshake included.
  std::chrono::milliseconds untrusted{5000};
  // The same for a connection that has shown the token once; its body may
  // then take as long again, plus one second for each `bodyRate` bytes.
  std::chrono::milliseconds request{30000};
  size_t bodyRate = 1024 * 1024;
  // How long an answer may take to write, plus one second for each
  // `answerRate` bytes written.
  std::chrono::milliseconds answer{60000};
  size_t answerRate = 256 * 1024;
  // After a stop, how long an answer under way may go on being written.
  std::chrono::milliseconds stopGrace{2000};
  // Everything a connection holds of the request line, the headers and
  // the buffers: past it the request gets 431.
  size_t memory = 32 * 1024;
  size_t headerCount = 100;
  size_t headerBytes = 16 * 1024;  // request line and headers, 431 past it
  size_t perAddress = 64;          // open connections from one address
  size_t connections = 512;        // open connections in all
};

// A socket bound to `host` (a name or a numeric address) and `port` (0: the
// system picks), listening. Fails with the system's reason.
struct listener {
  int fd = -1;
  int port = 0;
};
result<listener> listenOn(const std::string& host, int port);

// Serves `routes` on a bound socket, each connection on a thread of its own
// (a handler may block: a capture waits for its lock). `trusted` tells a
// request that carries the valid token; until a connection has sent one,
// every answer on it closes it and its deadlines are short.
class frontEnd {
 public:
  frontEnd(const http::routeTable& routes,
           std::function<bool(const http::request&)> trusted,
           const connectionLimits& limits);
  ~frontEnd();
  frontEnd(const frontEnd&) = delete;
  frontEnd& operator=(const frontEnd&) = delete;

  // Starts serving `sock` (which it then owns), over TLS when `certPEM` is
  // not empty. Fails when the daemon cannot start, the TLS pair among the
  // reasons.
  result<> start(int sock, const std::string& certPEM,
                 const std::string& keyPEM);
  // Whether the library was built with TLS.
  static bool hasTLS();
  // Stops accepting; connections waiting for a client end at once, a
  // handler under way finishes, an answer being written gets `stopGrace`.
  void stop();

  struct state;

 private:
  std::unique_ptr<state> state_;
};

// Marks the answer the calling handler is making: the connection closes
// once it is out, and what is left of the request's body is dropped unread.
void closeAfterAnswer();

}  // namespace tovalin
