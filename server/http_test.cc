/*
 * Pins down the rules handlers lean on: which route wins, how header names compare, and what a
 * response holds after its content is set again. It works on the types directly, with no socket.
 */
#include "http.h"

#include <gtest/gtest.h>

namespace tovalin::http {
namespace {

TEST(RouteTable, TheFirstMatchServesAndHeadTakesGets) {
  routeTable routes;
  std::string served;
  auto mark = [&served](std::string name) {
    // The name is copied because the handler outlives this call; served is shared, so the test
    // sees which handler ran.
    return [&served, name](const request&, response&) { served = name; };
  };
  routes.get("/cli/status", mark("status"));
  routes.get("/cli/*", mark("cli"));
  routes.post("/cli/*", mark("cli post"));
  routes.get("/", mark("home"));
  // "/cli/statusx" misses the exact route and falls to the wildcard, while "/cli" lacks the slash
  // that the wildcard's prefix needs.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"GET", "/cli/status", "status"},
      {"HEAD", "/cli/status", "status"},
      {"GET", "/cli/statusx", "cli"},
      {"GET", "/cli/", "cli"},
      {"POST", "/cli/status", "cli post"},
      {"GET", "/", "home"},
      {"GET", "/cli", ""},
      {"PUT", "/cli/status", ""},
      {"GET", "//", ""},
  };
  for (const auto& [method, path, want] : cases) {
    // Without this, a path that matches nothing would show the previous row's name instead of "".
    served.clear();
    const routeTable::route* r = routes.find(method, path);
    if (r != nullptr) {
      request req;
      response res;
      // Safe to call without a check of withBody, as the routes here come from get and post, which
      // set plain.
      r->plain(req, res);
    }
    EXPECT_EQ(served, want) << method << " " << path;
  }
}

TEST(Request, HeaderNamesIgnoreCaseAndTheFirstValueIsTaken) {
  request req;
  req.headers.emplace("Content-Length", "5");
  req.headers.emplace("content-length", "7");
  EXPECT_TRUE(req.has_header("CONTENT-LENGTH"));
  EXPECT_EQ(req.get_header_value("content-Length"), "5");
  EXPECT_EQ(req.headers.count("Content-length"), 2u);
  EXPECT_EQ(req.get_header_value("Expect"), "");
  EXPECT_TRUE(sameName("Keep-Alive", "keep-alive"));
  EXPECT_FALSE(sameName("Keep-Alive", "keep-alive "));
}

TEST(Response, ContentReplacesItsTypeAndAStreamHasNoBody) {
  response res;
  res.set_header("WWW-Authenticate", "Bearer");
  res.set_content("{}", "application/json");
  res.set_content("<p>", "text/html");
  // Two, not three: the second set_content removed the first Content-Type and appended its own
  // after WWW-Authenticate, hence index 1 below.
  ASSERT_EQ(res.headers.size(), 2u);
  EXPECT_EQ(res.headers[1].second, "text/html");
  EXPECT_FALSE(res.streamed());
  res.set_chunked_content_provider("application/gzip",
                                   [](size_t, dataSink&) { return true; });
  EXPECT_TRUE(res.streamed());
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.headers.back().second, "application/gzip");
}

}  // namespace
}  // namespace tovalin::http
