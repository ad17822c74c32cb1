#include "routes.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth.h"
#include "commit.h"
#include "connection.h"
#include "git.h"
#include "log.h"
#include "pack.h"
#include "repo.h"
#include "request.h"

namespace tovalin {
namespace {

using Request = http::request;
using Response = http::response;
using nlohmann::json;

void sendJSON(Response& res, int status, const json& body) {
  res.status = status;
  // Names from the disk need not be UTF-8; JSON must be.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                  "application/json");
}

void sendError(Response& res, int status, const std::string& message) {
  sendJSON(res, status, json{{"error", message}});
}

bool authorized(const Request& req, const serverState& state) {
  return bearerMatches(req.get_header_value("Authorization"), state.token);
}

void refuse(Response& res) {
  res.set_header("WWW-Authenticate", "Bearer");
  sendError(res, 401, "missing or invalid bearer token");
}

// The work tree is a git work tree with the served branch checked out.
result<> checkBranch(const serverState& state) {
  auto branch = currentBranch(state.repo);
  if (!branch) return std::unexpected(branch.error());
  if (*branch != state.branch) {
    return fail(fmt::format(
        "the work tree is on branch {}, not on the served branch {}", *branch,
        state.branch));
  }
  return {};
}

// The work tree can be served: the served branch, and no merge, rebase,
// cherry-pick or revert half done (its files may hold conflict markers).
result<> checkTree(const serverState& state) {
  if (auto ok = checkBranch(state); !ok) return ok;
  if (auto op = operationInProgress(state.work.gitDir); !op.empty()) {
    return fail(fmt::format(
        "{} is in progress in the work tree; finish or abort it first", op));
  }
  return {};
}

std::string repoName(const serverState& state) {
  return std::filesystem::path(state.repo).filename().string();
}

// The summary of the work tree for status. While a capture holds the tree
// or waits for it, the last one computed serves: status is what `tovalin
// status` and login wait for, and must not stand behind a capture of many
// thousand files for a line that changes only by what that capture adds.
result<std::string> currentSummary(serverState& state) {
  std::shared_lock lock(state.tree, std::try_to_lock);
  if (!lock.owns_lock()) {
    {
      std::lock_guard hold(state.summaryMu);
      if (!state.lastSummary.empty()) return state.lastSummary;
    }
    lock.lock();
  }
  auto summary = repoSummary(state.repo);
  if (summary) {
    std::lock_guard hold(state.summaryMu);
    state.lastSummary = *summary;
  }
  return summary;
}

void status(const Request& req, Response& res, serverState& state) {
  if (!authorized(req, state)) return refuse(res);
  json body{{"login", state.login},   {"repo", repoName(state)},
            {"branch", state.branch}, {"private", true},
            {"bound", true},          {"summary", ""}};
  if (auto ok = checkTree(state); !ok) {
    body["error"] = ok.error().message;
  } else {
    auto summary = currentSummary(state);
    if (summary) {
      body["summary"] = *summary;
    } else {
      body["error"] = summary.error().message;
    }
  }
  sendJSON(res, 200, body);
}

void payload(const Request& req, Response& res, serverState& state) {
  if (!authorized(req, state)) return refuse(res);
  std::string os = req.get_param_value("os");
  if (!isSystem(os)) return sendError(res, 400, unknownSystem(os));
  if (auto ok = checkTree(state); !ok)
    return sendError(res, 500, ok.error().message);
  // The tree may have changed since the start; what it newly holds in
  // vain goes to the log.
  for (const auto& warning : state.layout.fresh(state.repo))
    logLine("warning: " + warning);
  // The tool keeps what it read of a payload with its tag, and asks again
  // with If-None-Match: an unchanged payload is then not sent at all, nor
  // read, when the kept digests still hold.
  std::vector<std::string_view> asked;
  auto [from, to] = req.headers.equal_range("If-None-Match");
  for (auto it = from; it != to; ++it) asked.push_back(it->second);
  if (!asked.empty()) {
    result<std::string> known;
    {
      std::shared_lock lock(state.tree);
      known = state.tags.tag(state.repo, os);
    }
    // A failure is told by the reading of the whole payload below.
    if (known && noneMatchHits(asked, *known)) {
      res.set_header("ETag", *known);
      res.status = 304;
      return;
    }
  }
  // Read whole under the lock, so the archive is one state of the tree and
  // no lock is held while a slow client reads.
  result<std::vector<payloadEntry>> files;
  {
    std::shared_lock lock(state.tree);
    files = payloadFiles(state.repo, os);
  }
  if (!files) return sendError(res, 500, files.error().message);
  // The tag of the bytes about to be served, whatever the kept digests say.
  std::string tag = payloadTag(*files, os);
  res.set_header("ETag", tag);
  if (noneMatchHits(asked, tag)) {
    res.status = 304;
    return;
  }
  auto shared = std::make_shared<std::vector<payloadEntry>>(std::move(*files));
  res.set_chunked_content_provider(
      "application/gzip", [shared, os](size_t, http::dataSink& sink) {
        auto written = writePayload(*shared, [&sink](std::string_view bytes) {
          return sink.write(bytes.data(), bytes.size());
        });
        if (!written) {
          fmt::print(stderr, "payload for {}: {}\n", os,
                     written.error().message);
          return false;
        }
        sink.done();
        return true;
      });
}

// Reads the body through `reader` into `body`, at most kMaxCaptureBody
// bytes: past that it stops, and the connection closes after the answer.
enum class bodyRead { ok, tooLarge, failed };
bodyRead readBody(const Request& req, const http::contentReader& reader,
                  Response& res, std::string& body) {
  // Room for the declared length at once (checked against the cap before
  // the body was read): grown step by step, 43 MB were copied and faulted
  // in again at each step.
  std::string length = req.get_header_value("Content-Length");
  size_t declared = 0;
  if (auto [end, ec] = std::from_chars(length.data(),
                                       length.data() + length.size(), declared);
      ec == std::errc() && end == length.data() + length.size()) {
    body.reserve(std::min(declared, kMaxCaptureBody));
  }
  bool tooLarge = false;
  bool ok = reader([&](const char* data, size_t n) {
    if (body.size() + n > kMaxCaptureBody) {
      tooLarge = true;
      std::string().swap(body);
      closeAfterAnswer();
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (tooLarge || res.status == 413) return bodyRead::tooLarge;
  return ok ? bodyRead::ok : bodyRead::failed;
}

void capture(const Request& req, Response& res,
             const http::contentReader& reader, serverState& state) {
  // Checked again, though the request got here only with the token.
  if (!authorized(req, state)) return refuse(res);
  std::string body;
  switch (readBody(req, reader, res, body)) {
    case bodyRead::tooLarge:
      return sendError(res, 413, "request body is larger than 64 MiB");
    case bodyRead::failed:
      return sendError(res, 400, "could not read the request body");
    case bodyRead::ok:
      break;
  }
  if (auto why = oversizedCapture(body); !why.empty())
    return sendError(res, 413, why);
  auto parsed = parseCaptureRequest(body);
  if (!parsed) return sendError(res, 400, parsed.error().message);
  std::unique_lock lock(state.tree);
  if (auto ok = checkBranch(state); !ok)
    return sendError(res, 500, ok.error().message);
  // Everything is checked before the first write.
  auto plan = planCapture(state.repo, *parsed);
  if (!plan) return sendError(res, 409, plan.error().message);
  if (auto ok = checkBase(*plan, *parsed); !ok)
    return sendError(res, 409, ok.error().message);
  writeChecks checks;
  auto answer =
      applyCapture(state.work, *plan, state.login, &state.removal, &checks);
  if (!checks.trackable)
    return sendError(res, 400, checks.trackable.error().message);
  if (!checks.untouched)
    return sendError(res, 409, checks.untouched.error().message);
  if (!answer) return sendError(res, 500, answer.error().message);
  if (state.backup) state.backup->push();
  sendJSON(res, 200,
           json{{"count", answer->count},
                {"dotfiles", answer->dotfiles},
                {"sha", answer->sha},
                {"os", answer->os}});
}

std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void sendPage(Response& res, std::string_view title, const std::string& body) {
  res.status = 200;
  res.set_content(
      fmt::format(
          "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
          "<title>{0} \u2014 tovalin-server</title></head>\n"
          "<body>\n<h1>{0}</h1>\n{1}"
          "<p><a href=\"/\">home</a> \u00b7 <a href=\"/tokens\">token</a>"
          " \u00b7 <a href=\"/?tab=settings\">settings</a></p>\n"
          "</body></html>\n",
          title, body),
      "text/html; charset=utf-8");
}

void home(const Request& req, Response& res, const serverState& state) {
  if (req.get_param_value("tab") == "settings") {
    return sendPage(
        res, "Settings",
        fmt::format(
            "<p>Repository: <code>{}</code></p>\n"
            "<p>Branch: <code>{}</code></p>\n"
            "<p>Login: <code>{}</code></p>\n"
            "<p>The repository is bound when the server starts: restart it "
            "with <code>--repo DIR</code> and <code>--branch NAME</code> to "
            "serve another.</p>\n",
            escapeHTML(state.repo), escapeHTML(state.branch),
            escapeHTML(state.login)));
  }
  sendPage(
      res, "tovalin-server",
      fmt::format("<p>Serving <code>{}</code> on branch <code>{}</code> to "
                  "<code>tovalin</code>.</p>\n",
                  escapeHTML(state.repo), escapeHTML(state.branch)));
}

void tokens(Response& res, const serverState& state) {
  sendPage(res, "Token",
           fmt::format(
               "<p>This server's bearer token is kept in the file "
               "<code>{}</code> on the machine that runs it; this page never "
               "shows it.</p>\n"
               "<p>Copy it from there and paste it at the prompt of "
               "<code>tovalin login</code>, for example:</p>\n"
               "<pre>cat {} | tovalin --url URL login</pre>\n"
               "<p>To change it, stop the server, remove the file and start "
               "the server "
               "again: it makes a new one.</p>\n",
               escapeHTML(state.tokenFile), escapeHTML(state.tokenFile)));
}

// A request path as one safe word for the log: every byte outside printable
// ASCII, the space and "%" written as %XX, so no request can forge a line.
std::string logPath(std::string_view path) {
  if (path.empty()) return "-";
  std::string out;
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || b == '%') {
      out += fmt::format("%{:02X}", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool carriesBody(const Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

// Answers, before a byte of its body is read, a request whose body nobody
// will use: the token comes first, and only an authorised capture of at
// most 64 MiB is read. The connection then closes, so the unread body is
// never taken for the next request. False: the request goes on.
bool refuseBeforeBody(const Request& req, Response& res,
                      const serverState& state) {
  bool cli = req.path == "/cli" || req.path.starts_with("/cli/");
  bool body = carriesBody(req);
  if (cli && !authorized(req, state)) {
    if (body) closeAfterAnswer();
    refuse(res);
    return true;
  }
  if (!body) return false;
  closeAfterAnswer();
  if (req.method == "POST" && req.path == "/cli/capture") {
    std::string length = req.get_header_value("Content-Length");
    size_t declared = 0;
    auto [end, ec] = std::from_chars(length.data(),
                                     length.data() + length.size(), declared);
    bool tooLarge = !length.empty() && (ec != std::errc() ||
                                        end != length.data() + length.size() ||
                                        declared > kMaxCaptureBody);
    if (!tooLarge) return false;
    sendError(res, 413, "request body is larger than 64 MiB");
  } else if (cli) {
    sendError(res, 404,
              fmt::format("no such endpoint: {} {}", logPath(req.method),
                          logPath(req.path)));
  } else {
    sendError(res, 404, fmt::format("no such page: {}", logPath(req.path)));
  }
  return true;
}

}  // namespace

bool carriesToken(const http::request& req, const serverState& state) {
  return authorized(req, state);
}

void addRoutes(http::routeTable& routes, serverState& state) {
  routes.beforeBody = [&state](const Request& req, Response& res) {
    return refuseBeforeBody(req, res, state);
  };
  routes.get("/cli/whoami", [&state](const Request& req, Response& res) {
    status(req, res, state);
  });
  routes.get("/cli/status", [&state](const Request& req, Response& res) {
    status(req, res, state);
  });
  routes.get("/cli/payload", [&state](const Request& req, Response& res) {
    payload(req, res, state);
  });
  routes.postWithBody("/cli/capture",
                      [&state](const Request& req, Response& res,
                               const http::contentReader& reader) {
                        capture(req, res, reader, state);
                      });
  // Any other /cli/ path: the token first, so nobody learns what exists.
  auto unknown = [&state](const Request& req, Response& res) {
    if (!authorized(req, state)) return refuse(res);
    sendError(
        res, 404,
        fmt::format("no such endpoint: {} {}", req.method, logPath(req.path)));
  };
  routes.get("/cli/*", unknown);
  routes.post("/cli/*", unknown);
  routes.get("/", [&state](const Request& req, Response& res) {
    home(req, res, state);
  });
  routes.get("/tokens",
             [&state](const Request&, Response& res) { tokens(res, state); });

  routes.onError = [](const Request& req, Response& res) {
    if (!res.body.empty()) return;
    switch (res.status) {
      case 404:
        sendError(res, 404, fmt::format("no such page: {}", logPath(req.path)));
        break;
      case 413:
        sendError(res, 413, "request body is larger than 64 MiB");
        break;
      case 400:
        sendError(res, 400, res.reason.empty() ? "bad request" : res.reason);
        break;
      case 431:
        sendError(res, 431, "request headers are too large");
        break;
      default:
        sendError(res, res.status, fmt::format("HTTP {}", res.status));
    }
  };
  routes.log = [](const Request& req, const Response& res, size_t bytes) {
    // The path alone: the query string and the headers, the token among
    // them, never reach the log.
    logLine(fmt::format("{} {} {} {}",
                        req.method.empty() ? "-" : logPath(req.method),
                        logPath(req.path), res.status, bytes));
  };
}

}  // namespace tovalin
