// The service client against a real HTTP server on 127.0.0.1: what each call
// sends, how it reads each kind of answer, redirects, caps and the deadline.
#include "client.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "tarball.h"
#include "testserver.h"

namespace tovalin::testing {
namespace {

using namespace std::chrono_literals;

// All three calls must fail with exactly this text when the token is empty; see
// SendsNothingWithoutAToken.
constexpr char kNotLoggedIn[] = "not logged in \u2014 run `tovalin login`";

// Each call builds its own httpClient() with the default settings. The deadline test puts its
// client together by hand because it needs a shorter time limit.
client clientFor(const std::string& base, const std::string& token = "tok") {
  return client{base, token, httpClient()};
}

// Byte `i` of a long answer: a pattern that a shifted or cut copy cannot match.
char patternByte(size_t i) {
  // i * 7 alone would repeat every 251 bytes, so a copy shifted by 251 would still match. The term
  // i / 4093 moves the pattern on by one every 4093 bytes: byte 4093 is 38, where i * 7 alone
  // would give 37.
  return static_cast<char>((i * 7 + i / 4093) % 251);
}

// Serves `size` pattern bytes without holding them all in memory.
testServer::handler patternAnswer(size_t size) {
  // size is captured by value because the handler runs long after patternAnswer has returned.
  return [size](const httplib::Request&, httplib::Response& res) {
    // With a size given, the server announces that length and calls the provider again with a
    // growing offset until all bytes are written.
    res.set_content_provider(
        size, "application/octet-stream",
        [size](size_t offset, size_t length, httplib::DataSink& sink) {
          // A chunk is the smallest of what the server asks for, what is left, and 1 MiB, so a 64
          // MiB answer takes at least 64 calls.
          std::string chunk(
              std::min<size_t>(length,
                               std::min<size_t>(size - offset, 1 << 20)),
              '\0');
          // The pattern is taken from the position in the whole answer, not in the chunk, so the
          // chunks join without a seam wherever the server cuts them.
          for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = patternByte(offset + i);
          return sink.write(chunk.data(), chunk.size());
        });
  };
}

// Only whether `r` failed, and how.
template <typename T>
result<> outcome(const result<T>& r) {
  // Dropping the value gives payload and capture the same type as a doRequest without a record, so
  // one variable can hold the outcome of either call.
  if (r) return {};
  return std::unexpected(r.error());
}

// An empty or shortened copy also passes, since only the bytes present are compared; the caller
// has to check the size as well.
bool isPattern(const std::string& data) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != patternByte(i)) return false;
  }
  return true;
}

// Holds a handler until the test is done with the answer. It must outlive
// the server whose handler waits on it, and be opened before that server
// stops, or the server would wait for its handler for ever.
class gate {
 public:
  // The gate never closes again, so a wait that starts after open returns at once.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    // The condition is tested before sleeping and after each wakeup, so neither an early open nor
    // a spurious wakeup causes trouble.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  // Guards open_, which the test thread sets and the server's handler threads read.
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// googletest builds a new fixture for each test, so server_ starts without handlers or recorded
// requests. Tests that need a clean record for each row create a testServer of their own inside
// the loop.
class Client : public ::testing::Test {
 protected:
  testServer server_;
};

TEST_F(Client, EachCallSendsItsRequest) {
  server_.on("/base/cli/status", answer(200, R"({"login":"ann"})"));
  server_.on("/base/cli/payload", answer(200, "archive", "application/gzip"));
  server_.on("/base/cli/capture", answer(200, R"({"count":2})"));
  // The token goes as held: a leading blank, a tab.
  client c = clientFor(server_.url() + "/base", " t\tok");

  statusInfo info;
  // The requests are compared by position with the table below, so the four calls must stay in the
  // order of its rows.
  ASSERT_TRUE(c.doRequest("GET", "/cli/status", std::nullopt, &info));
  ASSERT_TRUE(c.payload("omarchy"));
  ASSERT_TRUE(c.payload("a b/\u00fc~"));
  auto sent = c.capture("macos", std::vector<std::string>{"git", "cask:kitty"},
                        true, {{"dot-zshrc", "export A=1\n"}});
  ASSERT_TRUE(sent) << sent.error().message;

  struct want {
    std::string method, path, query, contentType, body;
  };
  // The capture body is compared as text, so the order of its keys counts: dotfiles, merge, os,
  // packages. File content travels as base64: the 11 bytes of "export A=1\n" become the 16
  // characters "ZXhwb3J0IEE9MQo=".
  const want wants[] = {
      {"GET", "/base/cli/status", "", "<none>", ""},
      {"GET", "/base/cli/payload", "os=omarchy", "<none>", ""},
      {"GET", "/base/cli/payload", "os=a+b%2F%C3%BC~", "<none>", ""},
      {"POST", "/base/cli/capture", "", "application/json",
       R"({"dotfiles":{"dot-zshrc":"ZXhwb3J0IEE9MQo="},"merge":true,"os":"macos",)"
       R"("packages":["git","cask:kitty"]})"},
  };
  auto got = server_.requests();
  // This has to stop the test when the counts differ, because the loop indexes wants by the
  // position in got.
  ASSERT_EQ(got.size(), std::size(wants));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, wants[i].method) << i;
    EXPECT_EQ(got[i].path, wants[i].path) << i;
    EXPECT_EQ(got[i].query, wants[i].query) << i;
    // Two blanks: one belongs to "Bearer ", the other is the token's own first character.
    EXPECT_EQ(got[i].header("Authorization"), "Bearer  t\tok") << i;
    EXPECT_EQ(got[i].header("Content-Type"), wants[i].contentType) << i;
    EXPECT_EQ(got[i].body, wants[i].body) << i;
    EXPECT_EQ(got[i].header("Accept-Encoding"), "gzip") << i;
    EXPECT_EQ(got[i].header("Cookie"), "<none>") << i;
    EXPECT_EQ(got[i].header("Expect"), "<none>") << i;
  }
}

// An empty token stops each call before anything goes out, which the request count of 0 at the end
// proves. It is an ordinary error result with the login hint, the same for all three calls.
TEST_F(Client, SendsNothingWithoutAToken) {
  client c = clientFor(server_.url(), "");
  auto asked = c.doRequest("GET", "/cli/status");
  auto payload = c.payload("ubuntu");
  auto captured = c.capture("ubuntu", std::nullopt, false, {});
  for (const auto* err :
       {&asked.error(), &payload.error(), &captured.error()}) {
    EXPECT_EQ(err->message, kNotLoggedIn);
  }
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(Client, DoRequestReadsEachKindOfAnswer) {
  struct row {
    int status;
    std::string body;
    std::string contentType;
    std::string message;  // "" when the call succeeds
    // Compared only in rows that succeed; rows with a message leave it empty.
    std::string login;    // what the record holds then
  };
  // Any 2xx succeeds, and an empty body or "null" then leaves the record untouched. Keys match in
  // any case ("Login", "ERROR") and unknown ones are ignored. A 401 has a fixed text that hides
  // the service's own. Other failures show the service's error only if the whole body is valid
  // JSON and error is a non-empty string; {"error":5} or trailing text falls back to "HTTP 500".
  const row cases[] = {
      {200, R"({"login":"ann","other":1})", "application/json", "", "ann"},
      {200, "", "application/json", "", "kept"},
      {201, "", "text/plain", "", "kept"},
      {204, "", "text/plain", "", "kept"},
      {299, R"({"Login":"bob"})", "application/json", "", "bob"},
      {200, "null", "application/json", "", "kept"},
      {500, "null", "application/json", "HTTP 500", ""},
      {200, "<html>", "text/html",
       "[json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while "
       "parsing value - invalid literal; last read: '<'",
       ""},
      {401, R"({"error":"token revoked"})", "application/json",
       "unauthorized (run `tovalin login`)", ""},
      {401, "", "text/plain", "unauthorized (run `tovalin login`)", ""},
      {403, R"({"error":"no access — ask the owner"})", "application/json",
       "no access \u2014 ask the owner", ""},
      {500, R"({"Error":"boom"})", "application/json", "boom", ""},
      {500, R"({"ERROR":"loud"})", "application/json", "loud", ""},
      {500, R"({})", "application/json", "HTTP 500", ""},
      {500, R"({"error":""})", "application/json", "HTTP 500", ""},
      {500, R"({"error":5})", "application/json", "HTTP 500", ""},
      {500, R"({"error":"x"} trailing)", "application/json", "HTTP 500", ""},
      {502, "<html><body>Bad gateway</body></html>", "text/html", "HTTP 502",
       ""},
      {503, "", "text/plain", "HTTP 503", ""},
      {300, R"({"error":"choose"})", "application/json", "choose", ""},
  };
  for (const auto& c : cases) {
    server_.on("/cli/status", answer(c.status, c.body, c.contentType));
    statusInfo info;
    // Filled in beforehand so that a record left alone ("kept") can be told from one that was
    // cleared.
    info.Login = "kept";
    auto asked = clientFor(server_.url())
                     .doRequest("GET", "/cli/status", std::nullopt, &info);
    if (c.message.empty()) {
      ASSERT_TRUE(asked) << c.status << " " << c.body << ": "
                         << asked.error().message;
      EXPECT_EQ(info.Login, c.login) << c.status << " " << c.body;
    } else {
      ASSERT_FALSE(asked) << c.status << " " << c.body;
      EXPECT_EQ(asked.error().message, c.message) << c.status << " " << c.body;
    }
  }
  // No handler at all: the test server's bare 404.
  auto missing = clientFor(server_.url()).doRequest("GET", "/cli/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "HTTP 404");
}

TEST_F(Client, PayloadTakesOnly200) {
  struct row {
    int status;
    std::string body;
    std::string contentType;
    std::string message;  // "" when the call returns the body
  };
  // The first body is built with an explicit length of 4, because a plain literal would end at its
  // zero byte. Unlike doRequest, payload treats other 2xx codes as failures, even 206 with data,
  // and a 401 shows the service's own text when there is one. Without a usable error text the
  // message is "payload: HTTP" and the status.
  const row cases[] = {
      {200, std::string("\x1f\x8b\0\xff", 4), "application/gzip", ""},
      {200, "", "application/gzip", ""},
      {204, "", "text/plain", "payload: HTTP 204"},
      {206, "part", "application/gzip", "payload: HTTP 206"},
      {201, R"({"error":"not yet"})", "application/json", "not yet"},
      {401, "", "text/plain", "payload: HTTP 401"},
      {401, R"({"error":"token revoked"})", "application/json",
       "token revoked"},
      {404, "<html>no</html>", "text/html", "payload: HTTP 404"},
      {500, R"({"Error":""})", "application/json", "payload: HTTP 500"},
  };
  for (const auto& c : cases) {
    server_.on("/cli/payload", answer(c.status, c.body, c.contentType));
    auto got = clientFor(server_.url()).payload("ubuntu");
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.status << ": " << got.error().message;
      // An empty 200 is a success with an empty string; payload does not judge whether the body is
      // an archive.
      EXPECT_EQ(*got, c.body) << c.status;
    } else {
      ASSERT_FALSE(got) << c.status;
      EXPECT_EQ(got.error().message, c.message) << c.status;
    }
  }
}

TEST_F(Client, CaptureReturnsTheServiceAnswer) {
  struct row {
    int status;
    std::string body;
    std::string message;  // "" on success
    // Initialised in the order Count, Dotfiles, SHA, OS; {} stands for an answer whose fields keep
    // their defaults.
    captureResp want;
  };
  // A success without a body gives a default record and no error. A count sent as the string "12"
  // is refused, not converted. For failures the rule is that of doRequest: a 401 has its fixed
  // text although the service sent "os unknown", while a 422 passes that text on.
  const row cases[] = {
      {200,
       R"({"count":12,"dotfiles":2,"sha":"abc123","os":"omarchy","extra":true})",
       "",
       {12, 2, "abc123", "omarchy"}},
      {201, "", "", {}},
      {204, "", "", {}},
      {200,
       R"({"count":"12"})",
       "json: \"count\" is a string, not a 64-bit integer",
       {}},
      {422, R"({"error":"os unknown"})", "os unknown", {}},
      {401,
       R"({"error":"os unknown"})",
       "unauthorized (run `tovalin login`)",
       {}},
  };
  for (const auto& c : cases) {
    server_.on("/cli/capture", answer(c.status, c.body));
    auto got =
        clientFor(server_.url())
            .capture("omarchy", std::vector<std::string>{"a"}, false, {});
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().message;
      EXPECT_EQ(got->Count, c.want.Count) << c.body;
      EXPECT_EQ(got->Dotfiles, c.want.Dotfiles) << c.body;
      EXPECT_EQ(got->SHA, c.want.SHA) << c.body;
      EXPECT_EQ(got->OS, c.want.OS) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().message, c.message) << c.body;
    }
  }
}

TEST_F(Client, FollowsNineRedirectsButNotTen) {
  // /cli/status -> /hop/1 -> ... : request n is answered by a redirect until
  // the chain ends in an answer.
  for (int redirects : {9, 10}) {
    // A new server for each chain, so that requests() counts this chain only.
    testServer s;
    // With 9 redirects, /cli/status and /hop/1 to /hop/8 redirect and /hop/9 answers, which makes
    // ten requests. With 10, /hop/9 redirects as well, and the client stops instead of sending an
    // eleventh.
    s.on("/cli/status", redirect(302, "/hop/1"));
    for (int i = 1; i < redirects; ++i)
      s.on("/hop/" + std::to_string(i),
           redirect(307, "/hop/" + std::to_string(i + 1)));
    s.on("/hop/" + std::to_string(redirects),
         answer(200, R"({"login":"ann"})"));
    statusInfo info;
    auto asked =
        clientFor(s.url()).doRequest("GET", "/cli/status", std::nullopt, &info);
    auto got = s.requests();
    if (redirects == 9) {
      ASSERT_TRUE(asked) << asked.error().message;
      EXPECT_EQ(info.Login, "ann");
    } else {
      ASSERT_FALSE(asked);
      // The message names the address first asked for, not the hop where the chain stopped.
      EXPECT_EQ(
          asked.error().message,
          "GET \"" + s.url() +
              "/cli/status\": stopped after 10 requests: too many redirects");
    }
    // Both chains end after ten requests: the first has its answer by then, the second has reached
    // the limit.
    ASSERT_EQ(got.size(), 10u) << redirects;
    for (const auto& r : got)
      EXPECT_EQ(r.header("Authorization"), "Bearer tok") << r.path;
  }
}

TEST_F(Client, RedirectsKeepOrChangeTheMethod) {
  // What capture sends when there are no packages and no dotfiles: packages is null, and the
  // dotfiles key is left out.
  const std::string body = R"({"merge":false,"os":"ubuntu","packages":null})";
  struct row {
    int status;
    std::string method, contentType, body;  // of the request after the redirect
  };
  // After 301, 302 and 303 the POST turns into a GET without body or Content-Type; 307 and 308
  // repeat it unchanged.
  const row cases[] = {
      {301, "GET", "<none>", ""},
      {302, "GET", "<none>", ""},
      {303, "GET", "<none>", ""},
      {307, "POST", "application/json", body},
      {308, "POST", "application/json", body},
  };
  for (const auto& c : cases) {
    testServer s;
    // The target is a full URL on the same server, so scheme, host and port stay the same and the
    // body may be sent again. TokenAndBodyStayWithTheBaseSchemeAndPort covers targets elsewhere.
    s.on("/cli/capture", redirect(c.status, s.url() + "/moved"));
    s.on("/moved", answer(201, ""));
    auto got = clientFor(s.url()).capture("ubuntu", std::nullopt, false, {});
    ASSERT_TRUE(got) << c.status << ": " << got.error().message;
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 2u) << c.status;
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(reqs[1].path, "/moved") << c.status;
    EXPECT_EQ(reqs[1].method, c.method) << c.status;
    EXPECT_EQ(reqs[1].header("Content-Type"), c.contentType) << c.status;
    EXPECT_EQ(reqs[1].body, c.body) << c.status;
  }
}

TEST_F(Client, RedirectsWithoutALocationOrToOtherSchemesStop) {
  // With nowhere to go, the 302 is read like any other answer, and since it is not a 2xx it fails
  // as "HTTP 302".
  server_.on("/cli/status", redirect(302, ""));
  server_.on("/cli/payload", redirect(301, "ftp://127.0.0.1/payload"));
  auto asked = clientFor(server_.url()).doRequest("GET", "/cli/status");
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message, "HTTP 302");
  auto payload = clientFor(server_.url()).payload("macos");
  ASSERT_FALSE(payload);
  // The error names the redirect's target and not the address first asked for, because it is the
  // target's scheme that is refused.
  EXPECT_EQ(payload.error().message,
            "GET \"ftp://127.0.0.1/payload\": unsupported URL scheme \"ftp\"");
  // One request for each of the two calls: neither redirect led to another.
  EXPECT_EQ(server_.requests().size(), 2u);
}

// libcurl resolves "localhost" and every name below it to the loopback
// address itself, so one server on 127.0.0.1 answers for three hosts:
// "localhost", its subdomain "api.localhost" and the other host "127.0.0.1".
TEST_F(Client, AuthorizationGoesOnlyToTheBaseHostAndItsSubdomains) {
  struct row {
    std::string base;               // host of the base URL
    std::vector<std::string> hops;  // hosts redirected to, one after the other
    // One entry more than hops, because the first request to the base host counts too.
    std::vector<bool> carries;      // whether each request carried the header
  };
  // Host names compare without regard to case (LocalHost). A parent does not count as a subdomain,
  // so going from api.localhost to localhost drops the header. Once dropped it stays dropped: in
  // the third row the last request goes back to localhost and still carries nothing.
  const row cases[] = {
      {"localhost", {"api.localhost", "localhost"}, {true, true, true}},
      {"localhost", {"LocalHost"}, {true, true}},
      {"localhost", {"127.0.0.1", "localhost"}, {true, false, false}},
      {"api.localhost", {"localhost"}, {true, false}},
      {"127.0.0.1", {"localhost", "api.localhost"}, {true, false, false}},
  };
  for (const auto& c : cases) {
    // One server, and so one port, stands behind all the host names; only the host differs between
    // hops.
    testServer s;
    s.on("/cli/status", redirect(302, s.url(c.hops[0]) + "/hop/0"));
    // Hop i is served at /hop/i and points to the next host at /hop/i+1; the last one answers. For
    // the first row the chain is localhost/cli/status, api.localhost/hop/0, localhost/hop/1.
    for (size_t i = 0; i < c.hops.size(); ++i) {
      std::string next = "/hop/" + std::to_string(i + 1);
      s.on("/hop/" + std::to_string(i),
           i + 1 < c.hops.size() ? redirect(307, s.url(c.hops[i + 1]) + next)
                                 : answer(200, "{}"));
    }
    auto asked = clientFor(s.url(c.base)).doRequest("GET", "/cli/status");
    ASSERT_TRUE(asked) << c.base << ": " << asked.error().message;
    auto got = s.requests();
    ASSERT_EQ(got.size(), c.carries.size()) << c.base;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].header("Authorization") != "<none>", c.carries[i])
          << c.base << ", request " << i << " to " << got[i].header("Host");
    }
  }
}

TEST_F(Client, BaseMustBeAnHttpURL) {
  // The port of the running server is used so that a base wrongly accepted would reach it and show
  // up in the final count.
  const std::string p = std::to_string(server_.port());
  const std::pair<std::string, std::string> cases[] = {
      {"", "GET \"/cli/status\": --url needs http:// or https://"},
      {"127.0.0.1:" + p,
       "GET \"127.0.0.1:" + p + "/cli/status\": --url needs http:// or https://"},
      {"localhost", "GET \"localhost/cli/status\": --url needs http:// or https://"},
      {"http:/127.0.0.1", "GET \"http:/127.0.0.1/cli/status\": --url needs http:// or https://"},
      {"//127.0.0.1", "GET \"//127.0.0.1/cli/status\": --url needs http:// or https://"},
      {"ftp://127.0.0.1:" + p,
       "GET \"ftp://127.0.0.1:" + p +
           "/cli/status\": unsupported URL scheme \"ftp\""},
      {"file:///etc",
       "GET \"file:///etc/cli/status\": unsupported URL scheme \"file\""},
      {"http://127.0.0.1:99999",
       "GET \"http://127.0.0.1:99999/cli/status\": Port number was not a "
       "decimal number between 0 and 65535"},
      {"http://127.0.0.1:" + p + "/a b",
       "GET \"http://127.0.0.1:" + p + "/a b/cli/status\": Bad path"},
  };
  for (const auto& [base, message] : cases) {
    auto asked = clientFor(base).doRequest("GET", "/cli/status");
    ASSERT_FALSE(asked) << base;
    EXPECT_EQ(asked.error().message, message);
  }
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(Client, TokenWithAControlCharacterIsNeverSent) {
  server_.on("/cli/status", answer(200, "{}"));
  // The range is tested at its edges: \x1f is the last control character before the blank, and
  // \x7f lies above the printable ones. The string with the zero byte needs its explicit length. A
  // newline is the clearest case, as it would start a header line of its own. A tab is allowed;
  // EachCallSendsItsRequest sends one.
  const std::string tokens[] = {"a\nX-Evil: 1", "a\rb", std::string("a\0b", 3),
                                "a\x1f", "a\x7f"};
  for (const std::string& token : tokens) {
    auto asked =
        clientFor(server_.url(), token).doRequest("GET", "/cli/status");
    ASSERT_FALSE(asked) << token;
    EXPECT_EQ(asked.error().message,
              "GET \"" + server_.url() +
                  "/cli/status\": the Authorization header holds a "
                  "control character");
  }
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(Client, AnswersOverTheirCapAreRefusedAfterDecoding) {
  // 8 << 20 is 8388608 bytes, the 8 MiB of the message.
  constexpr size_t kJSON = 8 << 20;
  constexpr size_t kPayload = 64 << 20;
  // A JSON answer of exactly the cap decodes; one byte more is refused.
  std::string fits = R"({"login":"x")" + std::string(kJSON - 13, ' ') + "}";
  // The opening takes 10 characters and the end 2, so kJSON - 11 letters make kJSON + 1 in all. In
  // fits the fixed parts take 13, which gives kJSON exactly. The two ASSERTs below guard this
  // arithmetic.
  std::string over = R"({"login":")" + std::string(kJSON - 11, 'a') + "\"}";
  ASSERT_EQ(fits.size(), kJSON);
  ASSERT_EQ(over.size(), kJSON + 1);
  struct row {
    std::string body;
    bool gzipped;  // sent with Content-Encoding: gzip
    std::string message;
  };
  // Each body goes out plain and compressed. The compressed form of over is far below the cap on
  // the wire, so its refusal shows that decoded bytes are counted.
  const row cases[] = {
      {fits, false, ""},
      {fits, true, ""},
      {over, false, "answer larger than 8 MiB"},
      {over, true, "answer larger than 8 MiB"},
  };
  for (const auto& c : cases) {
    // The handler holds c and the outer strings by reference, so it must not run after its own
    // pass. The next pass replaces it, and after the loop nothing asks for /cli/status.
    server_.on("/cli/status",
               [&](const httplib::Request&, httplib::Response& res) {
                 // A type that the server does not compress by itself.
                 res.set_content(c.gzipped ? gz(c.body, Z_BEST_COMPRESSION) : c.body,
                                 "application/octet-stream");
                 if (c.gzipped) res.set_header("Content-Encoding", "gzip");
               });
    statusInfo info;
    auto asked = clientFor(server_.url())
                     .doRequest("GET", "/cli/status", std::nullopt, &info);
    if (c.message.empty()) {
      ASSERT_TRUE(asked) << asked.error().message;
      // The login is read although millions of blanks follow it, so the answer was parsed up to
      // its closing brace.
      EXPECT_EQ(info.Login, "x");
    } else {
      ASSERT_FALSE(asked);
      EXPECT_EQ(asked.error().message, c.message);
    }
  }

  // The payload's cap is 64 MiB, counted after decoding: 64 MiB of zeros
  // travel as about 64 KiB.
  server_.on("/cli/payload", patternAnswer(kPayload));
  auto raw = clientFor(server_.url()).payload("ubuntu");
  ASSERT_TRUE(raw) << raw.error().message;
  // Size and pattern are both needed: isPattern alone would accept a copy that lost its end.
  EXPECT_EQ(raw->size(), kPayload);
  EXPECT_TRUE(isPattern(*raw));
  // One byte more is refused, also when it travels compressed.
  std::string zeros = gz(std::string(kPayload + 1, '\0'), Z_BEST_COMPRESSION);
  // Makes sure the body is small on the wire, so that the refusal below can only come from the
  // decoded length.
  ASSERT_LT(zeros.size(), 1u << 20);
  server_.on("/cli/payload",
             [&](const httplib::Request&, httplib::Response& res) {
               res.set_content(zeros, "application/octet-stream");
               res.set_header("Content-Encoding", "gzip");
             });
  auto decoded = clientFor(server_.url()).payload("ubuntu");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message, "payload larger than 64 MiB");
}

// Announces `whole.size()` bytes, sends the first `sent` and closes.
testServer::handler cutAnswer(std::string whole, size_t sent) {
  // Both values are copied into the handler and again into the provider, which run after cutAnswer
  // has returned.
  return [whole, sent](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        whole.size(), "application/octet-stream",
        [whole, sent](size_t offset, size_t, httplib::DataSink& sink) {
          // The first call writes everything up to sent; returning false then makes the server
          // give up the answer short of the announced length. With sent at 0 nothing is written
          // and only the headers arrive.
          if (offset < sent) sink.write(whole.data() + offset, sent - offset);
          return false;
        });
  };
}

TEST_F(Client, BodiesCutShortFail) {
  // Two gzip members: a server that closes after the first has sent what
  // looks like a whole, smaller payload.
  std::string first = makePayload({{.name = "packages.txt", .data = "git\n"}});
  // The rest of the archive as a gzip member of its own: another tar entry and the end mark.
  std::string second = gz(tarEntry("dotfiles/dot-zshrc", "x") + kTarEnd);
  std::string payload = first + second;
  struct row {
    std::string path;  // "/cli/payload" or "/cli/status"
    std::string whole;
    size_t sent;
    std::string message;
  };
  // The cuts fall exactly between the two members, 7 bytes into the second, and before any byte.
  // In the status row 14 bytes are {"login":"ann", half of the 28 announced. The message gives the
  // number of bytes received, and it must win over any complaint about broken JSON.
  const row cases[] = {
      {"/cli/payload", payload, first.size(),
       fmt::format("payload download cut short after {} bytes", first.size())},
      {"/cli/payload", payload, first.size() + 7,
       fmt::format("payload download cut short after {} bytes",
                   first.size() + 7)},
      {"/cli/payload", payload, 0, "payload download cut short after 0 bytes"},
      {"/cli/status", R"({"login":"ann","bound":true})", 14,
       "answer cut short after 14 bytes"},
  };
  for (const auto& c : cases) {
    testServer s;
    s.on(c.path, cutAnswer(c.whole, c.sent));
    client cl = clientFor(s.url());
    // payload returns a string and doRequest nothing, so the first goes through outcome to give
    // both branches one type.
    auto got = c.path == "/cli/payload"
                   ? outcome(cl.payload("ubuntu"))
                   : cl.doRequest("GET", "/cli/status", std::nullopt);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST_F(Client, DeadlineFailsACutBodyAndAWaitForHeaders) {
  // Declared before the server, and so destroyed after it, as gate requires.
  gate hold;
  testServer s;
  // Locals are destroyed in reverse order, so openFirst opens the gate before s stops. Doing this
  // in a destructor also covers the early return of a failed ASSERT; without it the server would
  // wait for its blocked handlers.
  struct opener {
    gate& g;
    ~opener() { g.open(); }
  } openFirst{hold};
  s.on("/cli/payload", [&](const httplib::Request&, httplib::Response& res) {
    // A chunked answer announces no length. Seven bytes arrive, then the provider blocks, so the
    // client has headers and part of a body when its time runs out.
    res.set_chunked_content_provider("application/gzip",
                                     [&](size_t, httplib::DataSink& sink) {
                                       sink.write("partial", 7);
                                       hold.wait();
                                       return false;
                                     });
  });
  // Here the handler itself blocks, so not even the status line is sent before the deadline.
  s.on("/cli/status",
       [&](const httplib::Request&, httplib::Response&) { hold.wait(); });
  // 300 ms keeps the test short; the limit covers waiting for headers as well as reading the body.
  client c{s.url(), "tok", httpClient(300ms)};
  auto payload = c.payload("ubuntu");
  ASSERT_FALSE(payload);
  // Running out of time within the body is reported like a connection that closed early, with the
  // bytes received so far.
  EXPECT_EQ(payload.error().message, "payload download cut short after 7 bytes");
  auto asked = c.doRequest("GET", "/cli/status");
  ASSERT_FALSE(asked);
  // Only the start is compared, because libcurl goes on with the elapsed time, which varies from
  // run to run.
  EXPECT_TRUE(asked.error().message.starts_with(
      "GET \"" + s.url() + "/cli/status\": Operation timed out after "))
      << asked.error().message;
}

// Two servers on 127.0.0.1 are two ports of one host; a third speaks TLS.
TEST_F(Client, TokenAndBodyStayWithTheBaseSchemeAndPort) {
  testServer other;
  testServer tls(true);
  // Names the CA file that the TLS server's certificate is checked against; it has to be set
  // before the clients below connect.
  scopedEnv ca("SSL_CERT_FILE", testServer::caFile().c_str());
  other.on("/elsewhere", answer(200, "{}"));
  tls.on("/elsewhere", answer(200, "{}"));
  const std::string capture = R"({"merge":false,"os":"ubuntu","packages":null})";
  struct row {
    std::string name;
    testServer* base;
    int status;
    testServer* to;  // where the redirect points
    std::string method;
    std::string message;  // "" when the call succeeds
    bool carries;         // whether the redirected request carried the token
  };
  const row cases[] = {
      {"GET to another port", &server_, 302, &other, "GET", "", false},
      {"GET from http to https", &server_, 302, &tls, "GET", "", false},
      {"GET from https to http", &tls, 307, &server_, "GET", "", false},
      {"POST with 307 to another port", &server_, 307, &other, "POST",
       "redirected to \"" + other.url() + "/elsewhere\", away from the "
       "service's scheme, host and port; the request body is not sent there",
       false},
      {"POST with 303 to another port", &server_, 303, &other, "POST",
       "redirected to \"" + other.url() + "/elsewhere\", away from the "
       "service's scheme, host and port; the request body is not sent there",
       false},
      {"POST with 308 from https to http", &tls, 308, &server_, "POST",
       "redirected to \"" + server_.url() + "/elsewhere\", away from the "
       "service's scheme, host and port; the request body is not sent there",
       false},
  };
  // server_ is also the target in the rows that start from the TLS server.
  server_.on("/elsewhere", answer(200, "{}"));
  for (const auto& c : cases) {
    // The targets serve several rows and keep their requests, so each row looks at the growth of
    // the count, not the total.
    size_t before = c.to->requests().size();
    // Both paths redirect in each row; the method decides which of them is asked for.
    c.base->on("/cli/status", redirect(c.status, c.to->url() + "/elsewhere"));
    c.base->on("/cli/capture", redirect(c.status, c.to->url() + "/elsewhere"));
    client cl = clientFor(c.base->url());
    auto got = c.method == "GET"
                   ? cl.doRequest("GET", "/cli/status")
                   : outcome(cl.capture("ubuntu", std::nullopt, false, {}));
    auto reqs = c.to->requests();
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      ASSERT_EQ(reqs.size(), before + 1) << c.name;
      EXPECT_EQ(reqs.back().header("Authorization") != "<none>", c.carries)
          << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      std::string path = c.method == "GET" ? "/cli/status" : "/cli/capture";
      // The prefix carries the method and address of the original call; the target appears only in
      // the text after it.
      EXPECT_EQ(got.error().message,
                c.method + " \"" + c.base->url() + path + "\": " + c.message)
          << c.name;
      // The call has to fail before the target is contacted: an unchanged count shows that neither
      // body nor token got there.
      EXPECT_EQ(reqs.size(), before) << c.name;
    }
  }
}

}  // namespace
}  // namespace tovalin::testing
