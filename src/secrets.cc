#include "secrets.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>

namespace tovalin {
namespace {

struct secretKind {
  const char* kind;
  const char* pattern;
};

// Each token must stand alone: a letter, digit or "_" before it or right
// after its documented length makes it part of a longer word, not a token.
constexpr std::array kKinds = {
    secretKind{"private key",
               "-----BEGIN (?:RSA |DSA |EC |OPENSSH |ENCRYPTED |PGP )?"
               "PRIVATE KEY(?: BLOCK)?-----"},
    secretKind{"AWS access key ID",
               "(?:^|[^A-Za-z0-9_])(?:AKIA|ASIA|ABIA|ACCA)[0-9A-Z]{16}"
               "(?:$|[^A-Za-z0-9_])"},
    secretKind{"GitHub token",
               "(?:^|[^A-Za-z0-9_])gh[pousr]_[A-Za-z0-9]{36}(?:$|[^A-Za-z0-9_])"},
    secretKind{"GitHub token",
               "(?:^|[^A-Za-z0-9_])github_pat_[A-Za-z0-9_]{82}"
               "(?:$|[^A-Za-z0-9_])"},
    secretKind{"GitLab token",
               "(?:^|[^A-Za-z0-9_])glpat-[A-Za-z0-9_-]{20,}"},
    secretKind{"Slack token",
               "(?:^|[^A-Za-z0-9_])xox[abposr]-[A-Za-z0-9-]{10,}"},
    secretKind{"Stripe live key",
               "(?:^|[^A-Za-z0-9_])[rs]k_live_[A-Za-z0-9]{24,}"},
    secretKind{"Google API key",
               "(?:^|[^A-Za-z0-9_])AIza[A-Za-z0-9_-]{35}(?:$|[^A-Za-z0-9_-])"},
    secretKind{"npm token",
               "(?:^|[^A-Za-z0-9_])npm_[A-Za-z0-9]{36}(?:$|[^A-Za-z0-9_])"},
};

// All kinds as one pattern, one group each, so that one pass over the text
// finds every one; RE2 runs in time linear in the text, whatever it holds.
const RE2& matcher() {
  static const RE2* re = [] {
    // Multi-line: ^ and $ at every line's ends.
    std::string all = "(?m)";
    for (const auto& k : kKinds) {
      if (&k != &kKinds.front()) all += '|';
      all += '(';
      all += k.pattern;
      all += ')';
    }
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);  // any bytes
    options.set_log_errors(false);
    return new RE2(all, options);
  }();
  return *re;
}

}  // namespace

std::vector<secretLine> findSecrets(std::string_view data,
                                    std::string_view ownToken) {
  struct hit {
    size_t at;
    const char* kind;
  };
  std::vector<hit> hits;
  const RE2& re = matcher();
  std::array<re2::StringPiece, kKinds.size() + 1> groups;
  size_t pos = 0;
  while (pos < data.size() &&
         re.Match(re2::StringPiece(data.data(), data.size()), pos, data.size(),
                  RE2::UNANCHORED, groups.data(), int(groups.size()))) {
    size_t at = size_t(groups[0].data() - data.data());
    // The character before a token may be the line feed that ends the line
    // above.
    if (data[at] == '\n') ++at;
    for (size_t i = 0; i < kKinds.size(); ++i) {
      if (groups[i + 1].data() != nullptr) {
        hits.push_back({at, kKinds[i].kind});
        break;
      }
    }
    // On from the next line: one kind is enough to name a line.
    size_t eol = data.find('\n', at);
    pos = eol == std::string_view::npos ? data.size() : eol + 1;
  }
  if (ownToken.size() >= 8) {
    for (size_t at = data.find(ownToken); at != std::string_view::npos;
         at = data.find(ownToken, at + 1)) {
      hits.push_back({at, "tovalin token"});
    }
  }
  std::sort(hits.begin(), hits.end(),
            [](const hit& a, const hit& b) { return a.at < b.at; });
  std::vector<secretLine> lines;
  size_t line = 1, counted = 0;
  for (const auto& h : hits) {
    line += size_t(std::count(data.begin() + counted, data.begin() + h.at, '\n'));
    counted = h.at;
    if (!lines.empty() && lines.back().line == line) continue;
    lines.push_back({line, h.kind});
  }
  return lines;
}

}  // namespace tovalin
