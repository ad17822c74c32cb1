// One HTTP exchange with the service over libcurl: our own redirect loop, so
// the bearer token goes only where the user's base URL points, one deadline
// over the whole chain, and answers capped in size.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "error.h"

typedef void CURL;

namespace tovalin {

class incomingBytes;

struct httpRequest {
  std::string method;                // "GET", "POST"
  std::string url;                   // absolute http or https URL
  std::string authorization;         // "Authorization" value; empty sends none
  std::optional<std::string> body;   // none: the request has no body at all
  std::string contentType;           // "Content-Type" value, sent with a body
  std::string ifNoneMatch;           // "If-None-Match" value; empty sends none
  size_t maxBody = 8 * 1024 * 1024;  // answer bytes kept, after decoding
  // When given, the body of an answer of status 200 goes here as it
  // arrives, within maxBody, instead of into the response. Its end is the
  // caller's to mark.
  incomingBytes* okBody = nullptr;
};

// How the body of an answer ended.
enum class bodyEnd {
  whole,     // as the answer said it would
  overCap,   // more than maxBody bytes came; the rest was not read
  cutShort,  // the connection closed or failed, or the deadline passed
};

struct httpResponse {
  long status = 0;
  std::string body;  // at most maxBody bytes; what came before a cut
  bodyEnd end = bodyEnd::whole;
  std::string etag;  // the final answer's "ETag" value, as sent; "" if none
  size_t handedOn = 0;  // body bytes that went to okBody instead
};

// Fails as send() would, before sending anything, when `url` is no http or
// https URL: "--url needs http:// or https://", the URL parser's complaint,
// or "unsupported URL scheme %q".
result<> checkURL(const std::string& url);

class httpClient {
 public:
  // A client whose limit per request, redirects and body included, is 60 s.
  httpClient();
  explicit httpClient(std::chrono::milliseconds limit);
  ~httpClient();
  httpClient(httpClient&&) noexcept;
  httpClient& operator=(httpClient&&) noexcept;

  // Sends `req` and reads the final answer. Redirects (301, 302, 303, 307,
  // 308 with a Location) are followed up to 10 requests in all; the
  // Authorization header goes only to the first URL's host or its subdomains,
  // with the first URL's scheme and port, and once dropped it stays dropped.
  // A request with a body is followed only to the first URL's scheme, host
  // and port; a redirect anywhere else fails before anything is sent there. Proxies come from HTTPS_PROXY/https_proxy, http_proxy/HTTP_PROXY
  // and NO_PROXY/no_proxy; SSL_CERT_FILE and SSL_CERT_DIR name the trusted
  // authorities when set; TLS is 1.2 or later. Once the answer's headers are
  // in, a failure while reading the body (the deadline, a cut connection, the
  // size cap) ends the body there and is not an error by itself: the answer
  // says how its body ended, for the caller to judge. Fails with "METHOD "url": cause" when the
  // URL is not http(s), a header value holds a control character (nothing is
  // sent then), the exchange fails, or the redirects run out.
  result<httpResponse> send(const httpRequest& req) const;

 private:
  std::chrono::milliseconds limit_;
  // The connection cache of the run; sending does not change what the client
  // is, so a const client can still send.
  mutable std::unique_ptr<CURL, void (*)(CURL*)> handle_;
};

}  // namespace tovalin
