#include "http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <utility>

#include "incoming.h"
#include "platform.h"
#include "text.h"

namespace tovalin {
namespace {

using clock = std::chrono::steady_clock;
using urlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using headerList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

constexpr int kMaxRequests = 10;
constexpr long kUploadChunk = 1L << 20;

struct curlString {
  char* p = nullptr;
  ~curlString() { curl_free(p); }
  std::string str() const { return p != nullptr ? p : ""; }
};

std::string lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// A parsed request URL: the handle libcurl sends from, so what we checked is
// exactly what goes out.
struct target {
  urlHandle url{nullptr, curl_url_cleanup};
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's own when the URL names none
};

// Where a request goes, as far as trust is concerned.
struct origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const origin&) const = default;
};

origin originOf(const target& t) { return {t.scheme, t.host, t.port}; }

// True when `text` starts with a URL scheme and "://". Without one libcurl
// reads "localhost:8765" as the scheme "localhost", and its complaint about
// slashes tells the user nothing.
bool hasScheme(std::string_view text) {
  size_t i = 0;
  while (i < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[i])) ||
          (i > 0 && (text[i] == '+' || text[i] == '-' || text[i] == '.')))) {
    ++i;
  }
  return i > 0 && text.substr(i).starts_with("://");
}

result<target> parseTarget(const std::string& text) {
  if (!hasScheme(text)) return fail("--url needs http:// or https://");
  target t;
  t.url.reset(curl_url());
  if (!t.url) return fail("out of memory");
  // Any scheme parses here, so that the one test below names the problem.
  CURLUcode rc = curl_url_set(t.url.get(), CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  curlString scheme, host, port;
  curl_url_get(t.url.get(), CURLUPART_SCHEME, &scheme.p, 0);
  curl_url_get(t.url.get(), CURLUPART_HOST, &host.p, 0);
  curl_url_get(t.url.get(), CURLUPART_PORT, &port.p, CURLU_DEFAULT_PORT);
  t.scheme = lower(scheme.str());
  t.host = lower(host.str());
  t.port = port.str();
  if (t.scheme != "http" && t.scheme != "https") {
    return fail(fmt::format("unsupported URL scheme {}", quote(t.scheme)));
  }
  return t;
}

// True when `host` is `base` itself or one of its subdomains.
bool withinHost(std::string_view host, std::string_view base) {
  if (host == base) return true;
  return host.size() > base.size() && host.ends_with(base) &&
         host[host.size() - base.size() - 1] == '.';
}

// libcurl would send a line feed as it is and let it start a header of its
// own; a tab is the one control character a header value may hold.
bool holdsControl(std::string_view value) {
  for (unsigned char ch : value) {
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return true;
  }
  return false;
}

// The first of `names` set to something in the environment, or "".
std::string envFirst(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// What one request of the chain received.
struct exchange {
  std::string body;
  incomingBytes* okBody = nullptr;
  size_t handedOn = 0;
  size_t maxBody = 0;
  size_t announced = 0;      // the Content-Length of the last header block
  long status = 0;           // of the last status line seen
  bool headersDone = false;  // the final (non-1xx) header block has ended
  bool overCap = false;      // more than maxBody bytes came
  std::string etag;          // of the last header block
};

size_t onHeader(char* data, size_t, size_t n, void* user) {
  auto* x = static_cast<exchange*>(user);
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    x->headersDone = false;
    x->status = 0;
    x->announced = 0;
    x->etag.clear();
    size_t space = line.find(' ');
    for (size_t i = space + 1;
         space != std::string_view::npos && i < line.size(); ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      x->status = x->status * 10 + (line[i] - '0');
    }
  } else if (line == "\r\n" || line == "\n") {
    if (x->status >= 200) x->headersDone = true;
  } else if (constexpr std::string_view kLength = "content-length:";
             line.size() > kLength.size() &&
             lower(std::string(line.substr(0, kLength.size()))) == kLength) {
    size_t value = 0;
    for (char ch : trimSpace(line.substr(kLength.size()))) {
      if (ch < '0' || ch > '9') {
        value = 0;
        break;
      }
      // Past the cap the exact number no longer matters.
      value =
          std::min(value * 10 + static_cast<size_t>(ch - '0'), x->maxBody + 1);
    }
    x->announced = value;
  } else if (constexpr std::string_view kTag = "etag:";
             line.size() > kTag.size() &&
             lower(std::string(line.substr(0, kTag.size()))) == kTag) {
    x->etag = trimSpace(line.substr(kTag.size()));
  }
  return n;
}

size_t onBody(char* data, size_t, size_t n, void* user) {
  auto* x = static_cast<exchange*>(user);
  if (x->okBody != nullptr && x->status == 200) {
    // The headers are all in by the first byte; the reader may need the
    // tag before the last.
    if (x->handedOn == 0) {
      x->okBody->setTag(x->etag);
      x->okBody->setAnnounced(x->announced);
    }
    size_t room = x->maxBody - x->handedOn;
    size_t take = std::min(n, room);
    if (!x->okBody->append(std::string_view(data, take))) return 0;
    x->handedOn += take;
    if (take == n) return n;
    x->overCap = true;
    return 0;
  }
  // A payload grown by doubling would be copied over and over, and its
  // memory faulted in twice; the announced length is only a hint (gzip
  // answers decode to more), so it never reserves past the cap.
  if (x->body.empty() && x->announced > n) {
    size_t size = std::min(x->announced, x->maxBody);
    x->body.reserve(size);
    adviseHugePages(x->body.data(), size);
  }
  size_t room = x->maxBody - x->body.size();
  if (n <= room) {
    x->body.append(data, n);
    return n;
  }
  // Past the cap: keep what fits and stop reading; the rest is never read.
  x->body.append(data, room);
  x->overCap = true;
  return 0;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// What a failed exchange that got no answer tells the user: libcurl's words,
// and for the failures a wrong base URL causes, what to check next.
std::string transportCause(CURLcode rc, const char* errorText,
                           const target& hop) {
  std::string cause = *errorText != '\0' ? errorText : curl_easy_strerror(rc);
  curlString host, port;
  curl_url_get(hop.url.get(), CURLUPART_HOST, &host.p, 0);
  std::string where = host.str();
  if (curl_url_get(hop.url.get(), CURLUPART_PORT, &port.p, 0) == CURLUE_OK) {
    where += ":" + port.str();
  }
  if (rc == CURLE_COULDNT_CONNECT) {
    // libcurl's own text carries the milliseconds it waited.
    return fmt::format(
        "{} (is the service running at {}://{}? set it with --url or "
        "TOVALIN_URL)",
        curl_easy_strerror(rc), hop.scheme, where);
  }
  if (rc == CURLE_SSL_CONNECT_ERROR &&
      cause.find("wrong version number") != std::string::npos) {
    return fmt::format(
        "{} (the service at {} may speak plain HTTP: try http://{})", cause,
        where, where);
  }
  return cause;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

httpClient::httpClient() : httpClient(std::chrono::seconds(60)) {}

httpClient::httpClient(std::chrono::milliseconds limit)
    : limit_(limit), handle_(nullptr, curl_easy_cleanup) {}

httpClient::~httpClient() = default;
httpClient::httpClient(httpClient&&) noexcept = default;
httpClient& httpClient::operator=(httpClient&&) noexcept = default;

result<> checkURL(const std::string& url) {
  auto parsed = parseTarget(url);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

result<httpResponse> httpClient::send(const httpRequest& req) const {
  std::string method = req.method;  // a redirect may turn it into a GET
  auto failure = [&](const std::string& url, std::string_view cause) {
    return fail(fmt::format("{} {}: {}", method, quote(url), cause));
  };
  auto unanswered = [&](const std::string& url, std::string_view cause) {
    auto failed = failure(url, cause);
    failed.error().unanswered = true;
    return failed;
  };
  auto first = parseTarget(req.url);
  if (!first) return unanswered(req.url, first.error().message);
  for (const std::string* value :
       {&req.authorization, &req.contentType, &req.ifNoneMatch}) {
    if (holdsControl(*value)) {
      const char* name = value == &req.authorization ? "Authorization"
                         : value == &req.contentType ? "Content-Type"
                                                     : "If-None-Match";
      return failure(
          req.url,
          fmt::format("the {} header holds a control character", name));
    }
  }
  globalInit();
  if (!handle_) handle_.reset(curl_easy_init());
  if (!handle_) return failure(req.url, "cannot start the HTTP client");
  CURL* h = handle_.get();

  const clock::time_point deadline = clock::now() + limit_;
  const origin base = originOf(*first);
  target hop = std::move(*first);
  std::string url = req.url;
  // No copy: a capture body may be large.
  const std::string* body = req.body ? &*req.body : nullptr;
  bool sendAuth = !req.authorization.empty();

  for (int requests = 1;; ++requests) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - clock::now());
    if (left.count() <= 0) return failure(url, "timed out");

    headerList headers(nullptr, curl_slist_free_all);
    auto add = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown != nullptr) {
        (void)headers.release();
        headers.reset(grown);
      }
    };
    if (sendAuth) add("Authorization: " + req.authorization);
    if (body != nullptr && !req.contentType.empty()) {
      add("Content-Type: " + req.contentType);
    }
    if (!req.ifNoneMatch.empty()) add("If-None-Match: " + req.ifNoneMatch);
    add("Expect:");  // no 100-continue round trip for a large capture

    std::string proxy = hop.scheme == "https"
                            ? envFirst({"HTTPS_PROXY", "https_proxy"})
                            : envFirst({"http_proxy", "HTTP_PROXY"});
    std::string noProxy = envFirst({"NO_PROXY", "no_proxy"});
    std::string caFile = envFirst({"SSL_CERT_FILE"});
    std::string caDir = envFirst({"SSL_CERT_DIR"});

    exchange x;
    x.maxBody = req.maxBody;
    x.okBody = req.okBody;
    char errorText[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_CURLU, hop.url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tovalin");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Set even when empty: libcurl then leaves the environment alone, which
    // it would read differently (it ignores HTTP_PROXY, honours ALL_PROXY).
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    if (!caDir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, caDir.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    if (body != nullptr) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      // A capture's body goes out in fewer, larger writes: 4 MB took 64
      // sends of curl's default 64 KiB.
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadChunk);
      if (method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    std::optional<std::string> next;
    if (location != nullptr) next = location;
    // The handle must not point at this round's locals once it is over; a
    // reset keeps its open connections.
    curl_easy_reset(h);
    if (rc != CURLE_OK && !x.headersDone) {
      return unanswered(url, transportCause(rc, errorText, hop));
    }
    if (!isRedirect(status) || !next) {
      bodyEnd end = rc == CURLE_OK ? bodyEnd::whole
                    : x.overCap    ? bodyEnd::overCap
                                   : bodyEnd::cutShort;
      return httpResponse{status, std::move(x.body), end, std::move(x.etag),
                          x.handedOn};
    }
    if (requests == kMaxRequests) {
      // Named after the call the user made, not the last hop.
      return fail(
          fmt::format("{} {}: stopped after {} requests: too many redirects",
                      req.method, quote(req.url), requests));
    }

    auto moved = parseTarget(*next);
    if (!moved) return failure(*next, moved.error().message);
    // A capture holds the user's dotfiles: it goes nowhere but where the
    // user pointed the tool, not even to another port of the same host.
    if (req.body && originOf(*moved) != base) {
      return failure(
          url, fmt::format("redirected to {}, away from the service's scheme, "
                           "host and port; the request body is not sent there",
                           quote(*next)));
    }
    if (!withinHost(moved->host, base.host) || moved->scheme != base.scheme ||
        moved->port != base.port) {
      sendAuth = false;
    }
    // The usual browser rules: 303 turns into a GET, and so does a POST
    // answered with 301 or 302; 307 and 308 repeat the request as it was.
    bool toGet = (status == 303 && method != "HEAD") ||
                 ((status == 301 || status == 302) && method == "POST");
    if (toGet) {
      method = "GET";
      body = nullptr;
    }
    hop = std::move(*moved);
    url = std::move(*next);
  }
}

}  // namespace tovalin
