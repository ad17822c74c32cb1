#include "serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "auth.h"
#include "commit.h"
#include "connection.h"
#include "files.h"
#include "git.h"
#include "routes.h"
#include "startup.h"
#include "text.h"

namespace tovalin {
namespace {

// The absolute path of the work tree at `dir`, which must be the top of it:
// paths in the repository are taken relative to that top.
result<std::string> workTreeTop(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr)
    return std::unexpected(sysError("repository", dir, errno));
  std::string path = real;
  std::free(real);
  auto top = git(path, {"rev-parse", "--show-toplevel"});
  if (!top)
    return fail(fmt::format("{} is not a git work tree: {}", path,
                            top.error().message));
  std::string topPath(trimSpace(*top));
  if (topPath != path) {
    return fail(
        fmt::format("{} lies inside the work tree {}; serve that with --repo",
                    path, topPath));
  }
  return path;
}

std::string hostForURL(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

result<> runServer(const serverOptions& opts) {
  // Signals go to one thread that stops the server. Blocked before any
  // other thread starts (the mirror's, the handlers'), which inherit the
  // mask and so never see them: a stop signal that reached one of those
  // would end the process at once, a capture half done. A signal that
  // comes before the stopper waits, pending, until it does.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that goes away mid-answer must end that answer, not the
  // server.
  ::signal(SIGPIPE, SIG_IGN);
  auto state = std::make_unique<serverState>();
  auto top = workTreeTop(opts.repo);
  if (!top) return std::unexpected(top.error());
  state->repo = *top;
  state->branch = opts.branch;
  if (state->branch.empty()) {
    auto branch = currentBranch(state->repo);
    if (!branch) {
      return fail(branch.error().message +
                  "; check out a branch or name one with --branch");
    }
    state->branch = *branch;
  } else if (auto known = checkBranch(state->repo, state->branch); !known) {
    return std::unexpected(known.error());
  }
  if (!opts.push.empty()) {
    if (auto usable = checkRemote(state->repo, opts.push); !usable)
      return std::unexpected(usable.error());
    state->backup =
        std::make_unique<mirror>(state->repo, state->branch, opts.push);
  }
  auto work = openWorkTree(state->repo, state->branch);
  if (!work) return std::unexpected(work.error());
  state->work = std::move(*work);
  if (!state->work.finished.empty()) {
    fmt::print(stderr,
               "tovalin-server: wrote the capture {} into the work tree; a "
               "killed run had left it committed but unwritten\n",
               state->work.finished);
  }
  state->login = opts.login.empty() ? defaultLogin() : opts.login;
  state->tokenFile =
      opts.tokenFile.empty() ? defaultTokenFile() : opts.tokenFile;
  if (state->tokenFile.empty()) {
    return fail(
        "no place for the token file: set HOME or XDG_STATE_HOME, or use "
        "--token-file");
  }
  auto token = loadOrCreateToken(state->tokenFile);
  if (!token) return std::unexpected(token.error());
  state->token = token->value;
  if (!token->note.empty())
    fmt::print(stderr, "tovalin-server: {}\n", token->note);

  connectionLimits limits;
  stopLatch latch;
  bool tls = !opts.tlsCert.empty();
  auto server = guardedServer(opts.tlsCert, opts.tlsKey, limits, latch);
  if (!server->is_valid()) {
    return fail(
        fmt::format("cannot load the TLS certificate {} with the key {}",
                    opts.tlsCert, opts.tlsKey));
  }
  // SO_REUSEADDR alone: httplib's default SO_REUSEPORT would let a second
  // server share the port and take half the requests. The last socket the
  // hook sees is the one that got bound.
  int listenSock = -1;
  server->set_socket_options([&listenSock](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenSock = sock;
  });
  addRoutes(*server, *state);

  errno = 0;
  int port = opts.port;
  if (port == 0) {
    port = server->bind_to_any_port(opts.listen);
  } else if (!server->bind_to_port(opts.listen, port)) {
    port = -1;
  }
  if (port < 0) {
    int err = errno;
    return fail(fmt::format(
        "cannot listen on {}:{}{}", hostForURL(opts.listen), opts.port,
        err != 0 ? std::string(": ") + std::strerror(err) : ""));
  }
  // The packaged httplib listens with a backlog of 5: a burst of clients
  // (twenty captures at once) overflows it, and the kernel answers some of
  // them with a reset. Listening again on the bound socket raises it.
  if (listenSock >= 0 && ::listen(listenSock, SOMAXCONN) != 0) {
    return fail(fmt::format("cannot listen on {}:{}: {}",
                            hostForURL(opts.listen), port,
                            std::strerror(errno)));
  }

  std::atomic<bool> listenEnded{false};
  std::thread stopper([&server, &stopSignals, &listenEnded, &latch] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // Connections waiting on a client end now; answers being written get a
    // moment, and a capture under way is finished.
    latch.stop();
    // httplib's stop() does nothing until the accept loop has begun; a
    // signal that comes sooner waits for it (or for the listen to fail).
    while (!listenEnded && !server->is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server->stop();
  });

  if (auto warning = exposureWarning(opts.listen, tls); !warning.empty())
    fmt::print(stderr, "tovalin-server: {}\n", warning);
  // Before the start lines: whoever waits for them finds these written.
  for (const auto& warning : state->layout.fresh(state->repo))
    fmt::print(stderr, "tovalin-server: warning: {}\n", warning);
  fmt::print("tovalin-server: listening on {}://{}:{}\n",
             tls ? "https" : "http", hostForURL(opts.listen), port);
  fmt::print("tovalin-server: token in {}{}\n", state->tokenFile,
             token->created ? " (made now)" : "");
  fmt::print("tovalin-server: serving {} on branch {}\n", state->repo,
             state->branch);
  std::fflush(stdout);

  bool served = server->listen_after_bind();
  listenEnded = true;
  // A listen that ended on its own leaves the stopper waiting: wake it.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  if (!served) return fail("the server stopped accepting connections");
  fmt::print("tovalin-server: stopped\n");
  return {};
}

}  // namespace tovalin
