// The one connection of a run to the service: its base URL, the user's
// bearer token, and the three calls that every command makes through it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "http.h"

namespace tovalin {

// The answer of /cli/whoami and /cli/status.
struct statusInfo {
  std::string Login;   // account that owns the token
  std::string Repo;    // the bound config repo
  std::string Branch;  // its branch in use
  bool Private = false;
  bool Bound = false;   // false: no repo bound, the repo fields mean nothing
  std::string Summary;  // one line on what the repo holds
  std::string Error;    // a problem with the repo; shown instead of Summary
};

// The answer of /cli/capture.
struct captureResp {
  int64_t Count = 0;     // packages in the commit
  int64_t Dotfiles = 0;  // dotfiles in the commit
  std::string SHA;       // the commit the service made
  std::string OS;        // the target system committed
};

// Decodes an answer body into `into` (see decodeObject in json.h: keys
// matched exactly, else without regard to case; unknown members ignored).
result<> decodeAnswer(std::string_view body, statusInfo& into);
result<> decodeAnswer(std::string_view body, captureResp& into);

// Where doRequest puts a 2xx answer; monostate when nobody reads it.
using answerRecord = std::variant<std::monostate, statusInfo*, captureResp*>;

// Answers above these sizes are refused, unread beyond them.
inline constexpr size_t kMaxAnswerBytes = 8 << 20;
inline constexpr size_t kMaxPayloadBytes = 64 << 20;

// The refusal of a token, the start of doRequest's error on a 401.
inline constexpr std::string_view kUnauthorized =
    "unauthorized (run `tovalin login`)";

struct client {
  std::string base;   // the service's base URL, no trailing slash
  std::string token;  // the bearer token; empty when not logged in
  httpClient http{};  // 60 s per request, redirects and body included
  // TOVALIN_TOKEN gave the token: a refusal then says so when login saved
  // one, which it passed over without a word.
  bool tokenFromEnv = false;

  // Sends `method` to base + `path` with the token, and `body` as
  // application/json when given. A 2xx answer that is not empty is decoded
  // into `answer`. Fails with "not logged in — run `tovalin login`" without a
  // token (nothing sent), "unauthorized (run `tovalin login`)" on 401, the
  // service's "error" text or "HTTP N" on any other status outside 2xx, the
  // transport's error, or the decoder's. A 2xx answer that did not arrive
  // whole fails with "answer cut short after N bytes" or "answer larger than
  // 8 MiB".
  // `status`, when given, gets the answer's HTTP status, 0 when none came.
  result<> doRequest(std::string_view method, std::string_view path,
                     const std::optional<std::string>& body = std::nullopt,
                     answerRecord answer = {}, long* status = nullptr) const;

  // The payload archive of the target system `os`, as raw bytes (at most
  // 64 MiB). Only status 200 succeeds, with whatever body it has, and only
  // when that body arrived whole: else "payload download cut short after N
  // bytes" or "payload larger than 64 MiB". Other statuses fail with the
  // service's "error" text or "payload: HTTP N".
  result<std::string> payload(std::string_view os) const;
  // The same, sent with "If-None-Match: `etag`" when `etag` is not empty: a
  // 304 then succeeds as `unchanged`, with no bytes. A 200 comes with the
  // answer's ETag when it is a strong one (strongETag), else "". A 304 to a
  // request without a tag fails as any other status does.
  struct payloadAnswer {
    bool unchanged = false;
    std::string bytes;
    std::string etag;
  };
  result<payloadAnswer> payloadIf(std::string_view os,
                                  std::string_view etag) const;
  // The same, the body of a 200 answer going into `into` as it arrives
  // instead of into `bytes`; the end of `into` is marked on every path, with
  // this call's outcome.
  result<payloadAnswer> payloadIf(std::string_view os, std::string_view etag,
                                  incomingBytes& into) const;

  // Posts this machine's `packages` (null when absent) and changed `dotfiles`
  // (path below "dotfiles/" to contents; none sent when empty) for `os`, with
  // `merge` asking the service to unite the lists. `bases`, when given,
  // maps each dotfile to the digest of the repository's copy this machine
  // compared with (empty for a new file), for the service to refuse a
  // capture the repository has moved past. `removed`, when given, names
  // packages for the service to take out of the list. Returns the service's
  // answer, all zero when its body was empty; fails as doRequest does, with the
  // answer's status in `status` when given.
  result<captureResp> capture(
      std::string_view os,
      const std::optional<std::vector<std::string>>& packages, bool merge,
      const std::map<std::string, std::string>& dotfiles,
      const std::map<std::string, std::string>* bases = nullptr,
      long* status = nullptr,
      const std::vector<std::string>* removed = nullptr) const;
};

}  // namespace tovalin
