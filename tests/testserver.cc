#include "testserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>


#include "harness.h"
#include "lookup.h"

namespace tovalin::testing {
namespace {

// The test authority and the server's certificate, made once per test
// process with the openssl program and removed when the process ends.
struct authority {
  tempDir dir;
  std::string caFile, caDir, certFile, keyFile;

  authority() {
    caFile = dir / "ca.pem";
    caDir = dir / "ca";
    certFile = dir / "server.pem";
    keyFile = dir / "server.key";
    // Clients check the host they asked for against subjectAltName, so both the name and the
    // address are listed.
    writeFile(dir / "server.ext",
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
              "basicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\n");
    // The order matters: the authority's key and certificate and the server's request must exist
    // before the last step signs.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir / "ca.key",
         "-out", caFile, "-days", "2", "-subj", "/CN=tovalin test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", keyFile, "-out", dir / "server.csr", "-subj",
         "/CN=localhost"},
        {"x509", "-req", "-in", dir / "server.csr", "-CA", caFile, "-CAkey",
         dir / "ca.key", "-CAcreateserial", "-out", certFile, "-days", "2",
         "-extfile", dir / "server.ext"},
    };
    for (const auto& args : steps) openssl(args);
    writeFile(caDir + "/ca.pem", slurp(caFile));
    // OpenSSL finds certificates in a directory by names made from a hash of the subject. rehash
    // creates those names, so the copy must be in place first.
    openssl({"rehash", caDir});
  }

  // Only PATH is handed on to the program. A failure throws out of the constructor, so no
  // half-made authority is kept.
  void openssl(const std::vector<std::string>& args) {
    const char* path = std::getenv("PATH");
    auto program = findProgram("openssl");
    if (!program) throw std::runtime_error("openssl is not on the PATH");
    std::vector<std::string> argv{*program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runProgram(argv, {{"PATH", path != nullptr ? path : ""}});
    if (r.status != 0)
      throw std::runtime_error("openssl " + args[0] + ": " + r.err);
  }
};

// Built by the first call, which C++ makes safe across threads. Tests that use neither TLS nor the
// authority's paths never run openssl; if building throws, the next call tries again.
const authority& theAuthority() {
  static authority a;
  return a;
}

}  // namespace

std::string recordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "<none>" : it->second;
}

testServer::testServer(bool tls) {
  if (tls) {
    const authority& a = theAuthority();
    server_ = std::make_unique<httplib::SSLServer>(a.certFile.c_str(),
                                                   a.keyFile.c_str());
    scheme_ = "https";
  } else {
    server_ = std::make_unique<httplib::Server>();
    scheme_ = "http";
  }
  if (!server_->is_valid()) throw std::runtime_error("test server: bad setup");
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    recordedRequest r{req.method, req.target,  req.target,
                      "",         req.headers, req.body};
    // Splits at the first "?": "/a?b=1?c" gives path "/a" and query "b=1?c". Without one, the path
    // stays the whole target.
    if (auto q = r.target.find('?'); q != std::string::npos) {
      r.path = r.target.substr(0, q);
      r.query = r.target.substr(q + 1);
    }
    // The handler is copied under the lock and called after its release. A slow handler therefore
    // holds up no other request, and a handler may itself call on() or requests(), which would
    // deadlock on a mutex still held.
    handler h;
    {
      std::lock_guard lock(mu_);
      // Recorded before any answer is made, so a client that has its reply can rely on finding the
      // request here, 404s included.
      requests_.push_back(r);
      if (auto it = handlers_.find(r.path); it != handlers_.end())
        h = it->second;
    }
    if (!h) {
      res.status = 404;
      return;
    }
    h(req, res);
  };
  const std::string any = ".*";
  server_->Get(any, dispatch);
  server_->Post(any, dispatch);
  server_->Put(any, dispatch);
  server_->Patch(any, dispatch);
  server_->Delete(any, dispatch);
  server_->Options(any, dispatch);
  // Binding happens before the thread starts, so the port is known and a failure can be thrown to
  // the test.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ < 0) throw std::runtime_error("test server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing to a server that is not running yet, and the
  // destructor would then wait for ever.
  while (!server_->is_running()) std::this_thread::yield();
}

// Stopping makes the listening call return, and the join must follow before the members go, since
// dispatch uses them through `this`.
testServer::~testServer() {
  server_->stop();
  thread_.join();
}

// Replaces an earlier handler for the same path. It may be called while the server runs; a request
// already past the lookup keeps its old copy.
void testServer::on(const std::string& path, handler h) {
  std::lock_guard lock(mu_);
  handlers_[path] = std::move(h);
}

std::string testServer::url(const std::string& host) const {
  return scheme_ + "://" + host + ":" + std::to_string(port_);
}

std::vector<recordedRequest> testServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string testServer::caFile() { return theAuthority().caFile; }

std::string testServer::caDir() { return theAuthority().caDir; }

testServer::handler answer(int status, std::string body,
                           std::string contentType) {
  // Captures by value, because the handler outlives this call's arguments.
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, contentType);
  };
}

testServer::handler redirect(int status, std::string location) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", location);
  };
}

refusedPort::refusedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("refusedPort: no port to hold");
  }
  port_ = ntohs(addr.sin_port);
}

refusedPort::~refusedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string refusedPort::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace tovalin::testing
