/*
 * Turns the command line into serverOptions, or into a message naming the first thing wrong with
 * it. Options that take a value go through one table that pairs each name with the string it
 * fills. What depends on the finished values, such as the port's range and the TLS pair, is
 * checked after the last argument. The usage text and the fallback for the login name stand on
 * their own.
 */
#include "options.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "text.h"

namespace tovalin {

result<serverOptions> parseServerArgs(const std::vector<std::string>& args) {
  serverOptions opts;
  // The port is gathered as text, so that the table can treat it like the other values, and
  // becomes a number after the loop. When an option is repeated, the last value wins.
  std::string portText = std::to_string(kDefaultPort);
  struct valued {
    const char* name;
    std::string* value;
  };
  // The pointers lead into opts and portText, so both must stay in place while the loop runs.
  const valued withValue[] = {
      {"--repo", &opts.repo},
      {"--branch", &opts.branch},
      {"--listen", &opts.listen},
      {"--port", &portText},
      {"--token-file", &opts.tokenFile},
      {"--login", &opts.login},
      {"--tls-cert", &opts.tlsCert},
      {"--tls-key", &opts.tlsKey},
      {"--push", &opts.push},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help and version return at once: arguments after them are not looked at and the checks below
    // are skipped, but an error before them is still reported.
    if (arg == "-h" || arg == "--help") {
      opts.help = true;
      return opts;
    }
    if (arg == "--version") {
      opts.version = true;
      return opts;
    }
    // Only whole words match, so "--port=80" is an unknown option. The same lookup serves for the
    // argument that follows: "--repo --port 80" fails with "--repo needs a value", while a value
    // that merely starts with a dash is taken as it is.
    auto find = [&](std::string_view word) -> const valued* {
      for (const auto& v : withValue) {
        if (word == v.name) return &v;
      }
      return nullptr;
    };
    const valued* match = find(arg);
    if (match == nullptr) {
      std::string message = fmt::format("unknown option {}", quote(arg));
      // A bare word is most often the work tree, given as git would take it.
      if (!arg.starts_with("-"))
        message += fmt::format(" \u2014 a work tree is given with --repo: "
                               "tovalin-server --repo {}",
                               arg);
      return fail(message);
    }
    // An option where the value should be: the value was left out.
    if (i + 1 == args.size() || find(args[i + 1]) != nullptr ||
        args[i + 1] == "-h" || args[i + 1] == "--help" ||
        args[i + 1] == "--version")
      return fail(fmt::format("{} needs a value", arg));
    *match->value = args[++i];
  }
  const char* end = portText.data() + portText.size();
  // from_chars stops at the first character that does not fit, so "80x" leaves ptr short of end
  // and is refused. A number too large for the type sets ec, and "-1" parses but falls to the
  // range test.
  auto parsed = std::from_chars(portText.data(), end, opts.port);
  if (portText.empty() || parsed.ec != std::errc() || parsed.ptr != end ||
      opts.port < 0 || opts.port > 65535) {
    return fail("--port must be a number from 0 to 65535");
  }
  // Equal emptiness means both were given or neither.
  if (opts.tlsCert.empty() != opts.tlsKey.empty()) {
    return fail("--tls-cert and --tls-key go together");
  }
  if (opts.repo.empty()) return fail("--repo must name a directory");
  return opts;
}

// The default port is filled in from the constant the parser uses, so the two cannot drift apart.
// A literal brace added to this text must be doubled for fmt.
std::string serverUsage() {
  return fmt::format(
      "tovalin-server \u2014 serves a configuration repository kept in a git "
      "work tree\n"
      "\n"
      "  tovalin-server [options]\n"
      "\n"
      "  --repo DIR          the git work tree to serve (default: the current "
      "directory)\n"
      "  --branch NAME       the branch to serve and commit to (default: the "
      "one checked out)\n"
      "  --listen ADDR       the address to listen on (default: 127.0.0.1)\n"
      "  --port N            the port (default: {}; 0 picks a free one)\n"
      "  --token-file PATH   where the bearer token is kept (default:\n"
      "                      $XDG_STATE_HOME/tovalin-server/token or\n"
      "                      ~/.local/state/tovalin-server/token); made on "
      "first start\n"
      "  --login NAME        the login reported to the tool (default: $USER)\n"
      "  --tls-cert FILE     serve HTTPS with this certificate chain (PEM)...\n"
      "  --tls-key FILE      ...and this private key (PEM)\n"
      "  --push REMOTE       push the branch to this git remote after each "
      "capture\n"
      "  --version           print the version\n"
      "  -h, --help          this text\n",
      kDefaultPort);
}

// Takes $USER, then the password database's name for the real user id, then a fixed name, so the
// result is never missing. A $USER that is set but empty counts as unset.
std::string defaultLogin() {
  const char* user = std::getenv("USER");
  if (user != nullptr && *user != '\0') return user;
  // getpwuid may return storage that its next call overwrites; the name is copied into the
  // returned string before that can matter here.
  if (const passwd* pw = ::getpwuid(::getuid());
      pw != nullptr && pw->pw_name != nullptr) {
    return pw->pw_name;
  }
  return "tovalin";
}

}  // namespace tovalin
