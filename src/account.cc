#include "account.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "http.h"
#include "proc.h"
#include "text.h"
#include "token.h"

namespace tovalin {
namespace {

// Whole strings, NUL bytes included. What the service sends goes through
// escapeControls on its way here, so it cannot steer the terminal.
void write(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// Echo off on the terminal `fd` while it lives: a pasted token must not stay
// on the screen or in the terminal's scrollback.
class echoOff {
 public:
  explicit echoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) {
      fd_ = -1;
      return;
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSANOW, not TCSAFLUSH: a token pasted before the prompt stays.
    if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) fd_ = -1;
  }
  ~echoOff() {
    if (fd_ >= 0) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  echoOff(const echoOff&) = delete;
  echoOff& operator=(const echoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
};

// One line of `fd`, line feed included, or what came before the end of input
// or a read error. Byte by byte, so nothing after the line is taken.
std::string readLine(int fd) {
  std::string line;
  char ch = 0;
  for (;;) {
    ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(ch);
    if (ch == '\n') break;
  }
  return line;
}

// Prompts for the token on standard error and reads it from standard input,
// unseen when that is a terminal.
std::string askToken() {
  std::string line;
  if (::isatty(STDIN_FILENO)) {
    {
      echoOff quiet(STDIN_FILENO);
      write(stderr, "Paste token: ");
      line = readLine(STDIN_FILENO);
    }
    // The line feed the user typed was not echoed either.
    write(stderr, "\n");
  } else {
    write(stderr, "Paste token: ");
    line = readLine(STDIN_FILENO);
  }
  return line;
}

}  // namespace

result<> cmdLogin(client& c) {
  // Before the prompt: a URL that cannot work must not cost a paste.
  const std::string whoami = c.base + "/cli/whoami";
  if (auto usable = checkURL(whoami); !usable) {
    return fail(fmt::format("GET {}: {}", quote(whoami),
                            usable.error().message));
  }
  std::string url = c.base + "/tokens";
  write(
      stderr,
      fmt::format("Opening {} \u2014 sign in, generate a token, and copy it.\n",
                  url));
  // The URL is on the screen; without a browser the user opens it by hand.
  (void)openBrowser(url);
  std::string token(trimSpace(askToken()));
  if (token.empty()) return fail("no token entered");
  c.token = token;
  c.tokenFromEnv = false;
  statusInfo info;
  if (auto asked = c.doRequest("GET", "/cli/whoami", std::nullopt, &info);
      !asked) {
    // Only an answer can reject a token; without one it is merely unchecked.
    if (asked.error().unanswered) {
      return std::unexpected(wrap("could not check the token", asked.error()));
    }
    error rejected = wrap("token rejected", asked.error());
    // Running login again with the same token gets nowhere; the page says
    // where this service's token is.
    if (asked.error().message.starts_with(kUnauthorized)) {
      rejected.message += fmt::format(
          " \u2014 not this service's token: {} says where to find it", url);
    }
    return std::unexpected(rejected);
  }
  if (auto saved = saveToken(token); !saved) return saved;
  if (auto kept = saveURL(c.base); !kept) {
    // A token without its service would go to whichever one a later run
    // names; better none at all.
    ::remove(tokenPath().c_str());
    return kept;
  }
  write(stdout, fmt::format("Logged in as {}. Token saved to {}\n",
                            escapeControls(info.Login),
                            tokenPath()));
  return {};
}

result<> cmdStatus(const client& c) {
  if (c.token.empty()) {
    write(stdout, "Not logged in. Run `tovalin login`.\n");
    return {};
  }
  statusInfo info;
  if (auto asked = c.doRequest("GET", "/cli/status", std::nullopt, &info);
      !asked)
    return asked;
  write(stdout, fmt::format("logged in as {}\n", escapeControls(info.Login)));
  if (!info.Bound) {
    write(stdout, "no repo bound \u2014 run `tovalin setup`\n");
    write(stdout, fmt::format("service: {}\n", c.base));
    return {};
  }
  write(stdout, fmt::format("repo    {}  ({}, branch {})\n",
                            escapeControls(info.Repo),
                            info.Private ? "private" : "public",
                            escapeControls(info.Branch)));
  if (!info.Error.empty()) {
    write(stdout, fmt::format("repo    ! {}\n", escapeControls(info.Error)));
  } else if (!info.Summary.empty()) {
    write(stdout, fmt::format("holds   {}\n", escapeControls(info.Summary)));
  }
  write(stdout, fmt::format("service: {}\n", c.base));
  return {};
}

}  // namespace tovalin
