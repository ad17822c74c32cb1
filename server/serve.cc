#include "serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "auth.h"
#include "commit.h"
#include "connection.h"
#include "files.h"
#include "git.h"
#include "http.h"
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
  // Signals go to this thread, which stops the server. Blocked before any
  // other thread starts (the mirror's, the daemon's), which inherit the
  // mask and so never see them: a stop signal that reached one of those
  // would end the process at once, a capture half done. A signal that
  // comes before the wait for it stays pending until then.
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

  bool tls = !opts.tlsCert.empty();
  std::string certPEM, keyPEM;
  if (tls) {
    auto cert = readFile(opts.tlsCert);
    auto key = readFile(opts.tlsKey);
    if (!cert || !key) {
      return fail(
          fmt::format("cannot load the TLS certificate {} with the key {}",
                      opts.tlsCert, opts.tlsKey));
    }
    certPEM = std::move(*cert);
    keyPEM = std::move(*key);
  }
  http::routeTable routes;
  addRoutes(routes, *state);
  auto bound = listenOn(opts.listen, opts.port);
  if (!bound) {
    return fail(fmt::format("cannot listen on {}:{}: {}",
                            hostForURL(opts.listen), opts.port,
                            bound.error().message));
  }
  frontEnd server(
      routes,
      [&state](const http::request& req) { return carriesToken(req, *state); },
      connectionLimits{});
  if (auto started = server.start(bound->fd, certPEM, keyPEM); !started) {
    if (tls && frontEnd::hasTLS()) {
      return fail(
          fmt::format("cannot load the TLS certificate {} with the key {}",
                      opts.tlsCert, opts.tlsKey));
    }
    return std::unexpected(started.error());
  }
  int port = bound->port;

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

  // Serving goes on in the daemon's threads; this one waits for a stop.
  int sig = 0;
  sigwait(&stopSignals, &sig);
  // Connections waiting on a client end now; answers being written get a
  // moment, and a capture under way is finished.
  server.stop();
  fmt::print("tovalin-server: stopped\n");
  return {};
}

}  // namespace tovalin
