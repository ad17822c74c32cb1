// A real HTTP or HTTPS server on 127.0.0.1 inside the test process, standing
// in for the service: tests give it an answer per path and read back every
// request it received.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovalin::testing {

struct recordedRequest {
  std::string method;
  std::string target;  // as sent: "/path?query", or an absolute URL to a proxy
  std::string path;    // the target before "?"
  std::string query;   // the target after "?", undecoded; "" without one
  httplib::Headers headers;  // names matched without regard to case
  std::string body;

  // The value of header `name`, or "<none>" when the request lacks it.
  std::string header(const std::string& name) const;
};

class testServer {
 public:
  using handler =
      std::function<void(const httplib::Request&, httplib::Response&)>;

  // Listens on 127.0.0.1 at a port the system picks; over TLS with a
  // certificate for "localhost" and 127.0.0.1, signed by caFile(), when `tls`.
  explicit testServer(bool tls = false);
  // Stops the server and waits for its threads.
  ~testServer();
  testServer(const testServer&) = delete;
  testServer& operator=(const testServer&) = delete;

  // Answers requests of any method whose path is `path` (for a proxy, the
  // absolute URL it is asked for). Other paths get 404 and an empty body.
  void on(const std::string& path, handler h);

  // "http://host:port" or "https://host:port".
  std::string url(const std::string& host = "127.0.0.1") const;
  int port() const { return port_; }

  // Every request received so far, in order of arrival.
  std::vector<recordedRequest> requests() const;

  // A PEM file holding the test authority: hand it over as SSL_CERT_FILE.
  static std::string caFile();
  // A directory holding that authority in OpenSSL's hashed form, for
  // SSL_CERT_DIR.
  static std::string caDir();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  std::string scheme_;
  mutable std::mutex mu_;
  std::map<std::string, handler> handlers_;
  std::vector<recordedRequest> requests_;
};

// An address on 127.0.0.1 where nothing answers: a port held bound, never
// listened on, so a connection there is refused, and no other server of the
// same run can be handed the port while the test uses it (as it could be
// once a stopped server's port is free again).
class refusedPort {
 public:
  refusedPort();
  ~refusedPort();
  refusedPort(const refusedPort&) = delete;
  refusedPort& operator=(const refusedPort&) = delete;
  std::string url() const;  // "http://127.0.0.1:PORT"

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Handlers for the common answers.
testServer::handler answer(int status, std::string body,
                           std::string contentType = "application/json");
testServer::handler redirect(int status, std::string location);


}  // namespace tovalin::testing
