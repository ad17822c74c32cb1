#include "client.h"

#include <fmt/format.h>

#include "incoming.h"
#include "json.h"
#include "snapshot.h"
#include "token.h"

namespace tovalin {
namespace {

constexpr char kNotLoggedIn[] = "not logged in \u2014 run `tovalin login`";

// The "error" text of a failing answer; empty when the body is not a JSON
// object with a non-empty string there.
std::string errorText(std::string_view body) {
  std::string text;
  const jsonField fields[] = {{"error", &text}};
  if (!decodeObject(body, fields)) return "";
  return text;
}

// `s` as a URL query component: unreserved bytes as they are, a space as
// "+", everything else as %XX.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
        (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.' ||
        ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// An answer whose body did not arrive whole is never read as if it had: a cut
// payload can end on a gzip member boundary and look like a smaller one.
result<> wholeBody(const httpResponse& resp, std::string_view what,
                   std::string_view cutWhat, size_t cap) {
  switch (resp.end) {
    case bodyEnd::whole:
      return {};
    case bodyEnd::overCap:
      return fail(fmt::format("{} larger than {} MiB", what, cap >> 20));
    case bodyEnd::cutShort:
      break;
  }
  return fail(fmt::format("{} cut short after {} bytes", cutWhat,
                          resp.handedOn + resp.body.size()));
}

// What follows a refusal of the token when TOVALIN_TOKEN gave it and so
// passed over a saved one. The file is read only after the refusal, and
// never sent.
std::string envTokenHint(bool fromEnv) {
  if (!fromEnv || loadToken().empty()) return "";
  return " \u2014 the token comes from TOVALIN_TOKEN, which overrides the one "
         "login saved";
}

}  // namespace

result<> decodeAnswer(std::string_view body, statusInfo& into) {
  const jsonField fields[] = {
      {"login", &into.Login},   {"repo", &into.Repo},
      {"branch", &into.Branch}, {"private", &into.Private},
      {"bound", &into.Bound},   {"summary", &into.Summary},
      {"error", &into.Error},
  };
  return decodeObject(body, fields);
}

result<> decodeAnswer(std::string_view body, captureResp& into) {
  const jsonField fields[] = {
      {"count", &into.Count},
      {"dotfiles", &into.Dotfiles},
      {"sha", &into.SHA},
      {"os", &into.OS},
  };
  return decodeObject(body, fields);
}

result<> client::doRequest(std::string_view method, std::string_view path,
                           const std::optional<std::string>& body,
                           answerRecord answer, long* status) const {
  if (status != nullptr) *status = 0;
  if (token.empty()) return fail(kNotLoggedIn);
  auto resp = http.send({
      .method = std::string(method),
      .url = base + std::string(path),
      .authorization = "Bearer " + token,
      .body = body,
      .contentType = body ? "application/json" : "",
      .ifNoneMatch = "",
      .maxBody = kMaxAnswerBytes,
  });
  if (!resp) return std::unexpected(resp.error());
  if (status != nullptr) *status = resp->status;
  if (resp->status == 401)
    return fail(std::string(kUnauthorized) + envTokenHint(tokenFromEnv));
  if (resp->status >= 200 && resp->status <= 299) {
    if (auto whole = wholeBody(*resp, "answer", "answer", kMaxAnswerBytes);
        !whole) {
      return whole;
    }
    if (resp->body.empty()) return {};
    if (auto* s = std::get_if<statusInfo*>(&answer))
      return decodeAnswer(resp->body, **s);
    if (auto* c = std::get_if<captureResp*>(&answer))
      return decodeAnswer(resp->body, **c);
    return {};
  }
  std::string text = errorText(resp->body);
  if (!text.empty()) return fail(text);
  return fail(fmt::format("HTTP {}", resp->status));
}

namespace {

// The payload's answer, checked: a 200 whose body came whole, or a 304 to a
// request that sent `etag`. With `into`, the body of a 200 went there.
result<httpResponse> askPayload(const client& c, std::string_view os,
                                std::string_view etag, incomingBytes* into) {
  if (c.token.empty()) return fail(kNotLoggedIn);
  auto resp = c.http.send({
      .method = "GET",
      .url = c.base + "/cli/payload?os=" + queryEscape(os),
      .authorization = "Bearer " + c.token,
      .body = std::nullopt,
      .contentType = "",
      .ifNoneMatch = std::string(etag),
      .maxBody = kMaxPayloadBytes,
      .okBody = into,
  });
  if (!resp) return std::unexpected(resp.error());
  if (resp->status == 304 && !etag.empty()) return resp;
  if (resp->status == 200) {
    if (auto whole = wholeBody(*resp, "payload", "payload download",
                               kMaxPayloadBytes);
        !whole) {
      return std::unexpected(whole.error());
    }
    return resp;
  }
  std::string text = errorText(resp->body);
  if (text.empty()) text = fmt::format("payload: HTTP {}", resp->status);
  if (resp->status == 401) text += envTokenHint(c.tokenFromEnv);
  return fail(text);
}

client::payloadAnswer answerOf(httpResponse& resp, std::string_view etag) {
  if (resp.status == 304) return {true, {}, std::string(etag)};
  return {false, std::move(resp.body), strongETag(resp.etag)};
}

}  // namespace

result<std::string> client::payload(std::string_view os) const {
  auto answer = payloadIf(os, "");
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->bytes);
}

result<client::payloadAnswer> client::payloadIf(std::string_view os,
                                                std::string_view etag) const {
  auto resp = askPayload(*this, os, etag, nullptr);
  if (!resp) return std::unexpected(resp.error());
  return answerOf(*resp, etag);
}

result<client::payloadAnswer> client::payloadIf(std::string_view os,
                                                std::string_view etag,
                                                incomingBytes& into) const {
  auto resp = askPayload(*this, os, etag, &into);
  if (!resp) {
    into.end(std::unexpected(resp.error()));
    return std::unexpected(resp.error());
  }
  into.end({});
  return answerOf(*resp, etag);
}

result<captureResp> client::capture(
    std::string_view os,
    const std::optional<std::vector<std::string>>& packages, bool merge,
    const std::map<std::string, std::string>& dotfiles,
    const std::map<std::string, std::string>* bases, long* status,
    const std::vector<std::string>* removed) const {
  captureResp resp;
  auto sent = doRequest(
      "POST", "/cli/capture",
      encodeCaptureRequest(os, packages, merge, dotfiles, bases, removed),
      &resp, status);
  if (!sent) return std::unexpected(sent.error());
  return resp;
}

}  // namespace tovalin
