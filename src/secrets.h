// Secrets that must not go into a repository: private keys and the token
// formats whose fixed prefixes their issuers document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovalin {

// One line of a file that holds a secret.
struct secretLine {
  size_t line = 0;   // from 1
  std::string kind;  // what it looks like: "GitHub token", "private key"...
  bool operator==(const secretLine&) const = default;
};

// The lines of `data` that hold a secret, in order, each once (its first
// kind): a PEM or OpenSSH private key, an AWS access key ID, a GitHub,
// GitLab, Slack, npm or Google API token, a Stripe live key, or `ownToken`
// (the tool's own, ignored when shorter than 8 bytes). Only fixed prefixes
// and lengths decide; nothing is guessed from how random a text looks.
std::vector<secretLine> findSecrets(std::string_view data,
                                    std::string_view ownToken);

}  // namespace tovalin
