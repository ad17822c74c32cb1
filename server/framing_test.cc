/*
 * Feeds a table of header sets to framingProblem and compares the exact message, where "" means
 * the set is accepted. Each row builds its own request, so no header carries over to the next.
 */
#include "framing.h"

#include <gtest/gtest.h>

namespace tovalin {
namespace {

TEST(Framing, RefusesEveryHeaderSetTwoReadersCouldTakeApart) {
  using headers = std::vector<std::pair<std::string, std::string>>;
  // Names in mixed case show that the count ignores case: "Content-Length" and "content-length"
  // are two of one header, refused even when both say 5. "gzip, chunked" is one header whose whole
  // value must equal "chunked", so it fails too.
  const std::pair<headers, std::string> cases[] = {
      {{}, ""},
      {{{"Content-Length", "12"}}, ""},
      {{{"content-length", "0"}}, ""},
      {{{"Transfer-Encoding", "chunked"}}, ""},
      {{{"transfer-encoding", "Chunked"}}, ""},
      {{{"Content-Length", "5"}, {"Content-Length", "40"}},
       "more than one Content-Length header"},
      {{{"Content-Length", "5"}, {"content-length", "5"}},
       "more than one Content-Length header"},
      {{{"Content-Length", "5, 5"}}, "Content-Length is not a decimal number"},
      {{{"Content-Length", "+5"}}, "Content-Length is not a decimal number"},
      {{{"Content-Length", ""}}, "Content-Length is not a decimal number"},
      {{{"Transfer-Encoding", "xchunked"}}, "unknown Transfer-Encoding"},
      {{{"Transfer-Encoding", "gzip, chunked"}}, "unknown Transfer-Encoding"},
      {{{"Transfer-Encoding", "identity"}}, "unknown Transfer-Encoding"},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       "more than one Transfer-Encoding header"},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}},
       "both Content-Length and Transfer-Encoding"},
  };
  for (const auto& [fields, want] : cases) {
    http::request req;
    std::string shown;
    for (const auto& [name, value] : fields) {
      // The multimap keeps both fields of a repeated name; a plain map would drop the second and
      // hide the duplicate.
      req.headers.emplace(name, value);
      shown += name + ": " + value + "; ";
    }
    EXPECT_EQ(framingProblem(req), want) << shown;
  }
}

}  // namespace
}  // namespace tovalin
