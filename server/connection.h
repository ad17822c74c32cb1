// Each connection served under limits that no client can stretch: a deadline
// for the whole of every request, a pool of workers larger than a handful of
// slow clients, and a stop that no connected client can delay.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "error.h"
#include "platform.h"

namespace httplib {
class Server;
}

namespace tovalin {

struct connectionLimits {
  // How long a connection may wait for the first byte of its next request.
  std::chrono::milliseconds idle{5000};
  // From that first byte, how long the request line, the headers and the
  // body may take, extended by one second for each `bodyRate` bytes read,
  // so a large body on a slow but honest link still gets in.
  std::chrono::milliseconds request{30000};
  size_t bodyRate = 1024 * 1024;
  // How long an answer may take to write, extended by one second for each
  // `answerRate` bytes written.
  std::chrono::milliseconds answer{60000};
  size_t answerRate = 256 * 1024;
  // After a stop, how long an answer under way may go on being written.
  std::chrono::milliseconds stopGrace{2000};
  // Workers, each serving one connection at a time.
  size_t workers = 64;
};

// The server side of the stop: connections waiting for a request give up at
// once, answers being written get `stopGrace` to finish.
class stopLatch {
 public:
  stopLatch() = default;
  stopLatch(const stopLatch&) = delete;
  stopLatch& operator=(const stopLatch&) = delete;

  void stop();
  bool stopped() const { return stopped_; }
  int fd() const { return wake_.readEnd(); }  // readable once stopped
  std::chrono::steady_clock::time_point when() const { return when_; }

 private:
  wakeFd wake_;
  std::atomic<bool> stopped_{false};
  std::chrono::steady_clock::time_point when_{};
};

// An HTTP server, or an HTTPS one when `tlsCert` is not empty, whose
// connections are served under `limits` and end early once `latch` is
// stopped. Check is_valid() for the TLS files.
std::unique_ptr<httplib::Server> guardedServer(const std::string& tlsCert,
                                               const std::string& tlsKey,
                                               const connectionLimits& limits,
                                               const stopLatch& latch);

// Marks the request this thread is answering: its connection is closed once
// the answer is out, and what is left of its body is never read into
// memory (it is drained and dropped for a short while, so the client can
// read the answer instead of meeting a reset).
void closeAfterAnswer();

}  // namespace tovalin
