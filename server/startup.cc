/*
 * Checks the branch through git and the listen address by parsing its text, with no name lookup;
 * exposureWarning rests on isLoopback, and the caller does the printing.
 */
#include "startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "git.h"

namespace tovalin {

result<> checkBranch(const std::string& repo, const std::string& branch) {
  if (auto current = currentBranch(repo); current && *current == branch) {
    return {};
  }
  // The full ref path keeps a tag from matching and an option-like name from being read as one:
  // "-x" becomes refs/heads/-x.
  if (git(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch})) {
    return {};
  }
  return fail(
      fmt::format("--branch: {} has no branch named {}", repo, branch));
}

bool isLoopback(std::string_view address) {
  const std::string text(address);
  if (text == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;  // a host name: it may well reach beyond this machine
}

std::string exposureWarning(std::string_view address, bool tls) {
  if (tls || isLoopback(address)) return "";
  return fmt::format(
      "warning: listening on {} without TLS: the token and every capture "
      "cross the network in clear text; serve HTTPS with --tls-cert and "
      "--tls-key, or listen on 127.0.0.1",
      address);
}

}  // namespace tovalin
