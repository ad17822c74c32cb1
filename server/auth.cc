/*
 * Gets the server's bearer token from its file, or makes one there, and compares request headers
 * against it. loadOrCreateToken looks at the path first: whatever is there goes through
 * readExisting, which checks the file, tightens its mode and passes the text to checkLength. When
 * nothing is there, newToken's digits are written to a file that this call must itself create, and
 * losing that race leads back to readExisting. bearerMatches keeps no state and works only on the
 * two strings it is given.
 */
#include "auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "files.h"
#include "platform.h"
#include "state.h"
#include "text.h"

namespace tovalin {
namespace {

// Serves both as the number of random bytes drawn, which become 64 hex digits, and as the fewest
// characters accepted from a file, so changing it moves both.
constexpr size_t kTokenBytes = 32;
constexpr std::string_view kScheme = "bearer ";

// Folds only `a`, so `b` must already be lower case: "Bearer " matches kScheme, but with the
// arguments swapped it would not.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x =
        a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Counts after trimming, so a line feed at the end neither helps a 31-character token pass nor
// ends up in the value.
result<std::string> checkLength(const std::string& path,
                                std::string_view data) {
  std::string token(trimSpace(data));
  if (token.size() < kTokenBytes) {
    return fail(fmt::format(
        "token file {} holds fewer than {} characters; remove it to get a "
        "new token",
        path, kTokenBytes));
  }
  return token;
}

result<std::string> readToken(const std::string& path) {
  auto data = readFile(path);
  if (!data) return std::unexpected(data.error());
  return checkLength(path, *data);
}

// Reads the token file that is there, first making it its owner's alone:
// anyone else who can read it can sign in, and anyone who can write it
// can choose the token.
result<serverToken> readExisting(const std::string& path) {
  // stat follows links, so a dangling symlink that lstat found fails here and takes the readToken
  // path.
  struct stat st {};
  // Anything but a regular file gets readFile's own refusal, unopened.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    auto token = readToken(path);
    if (!token) return std::unexpected(token.error());
    return serverToken{*token, false, ""};
  }
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the path since the stat.
  fdCloser fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) return std::unexpected(sysError("open", path, errno));
  // Asked again of the descriptor, because the path may name another file by now; the checks and
  // the fchmod below then concern the very file that is read.
  if (::fstat(fd.fd, &st) != 0)
    return std::unexpected(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return fail(fmt::format("token file {} is not a regular file", path));
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format(
        "token file {} belongs to user id {}, not to the server's user {}; "
        "remove it to get a new token",
        path, st.st_uid, ::geteuid()));
  }
  std::string note;
  // The mask keeps the set-id and sticky bits, so 04600 is reset just as 0644 is.
  unsigned mode = st.st_mode & 07777u;
  if (mode != 0600) {
    if (::fchmod(fd.fd, 0600) != 0)
      return std::unexpected(sysError("chmod", path, errno));
    note = fmt::format("token file {} had mode {:04o}; changed it to 0600",
                       path, mode);
  }
  auto data = readAll(fd.fd, path, static_cast<size_t>(st.st_size));
  if (!data) return std::unexpected(data.error());
  auto token = checkLength(path, *data);
  if (!token) return std::unexpected(token.error());
  return serverToken{*token, false, note};
}

}  // namespace

std::string defaultTokenFile() {
  std::string dir = stateHomeFor("tovalin-server");
  return dir.empty() ? "" : dir + "/token";
}

result<std::string> newToken() {
  unsigned char raw[kTokenBytes];
  if (auto filled = fillRandom(raw, sizeof raw); !filled)
    return std::unexpected(filled.error());
  std::string hex;
  // Two digits for each byte, zero-padded: 0x0a gives "0a", which keeps the length at 64.
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

result<serverToken> loadOrCreateToken(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return readExisting(path);
  if (errno != ENOENT) return std::unexpected(sysError("stat", path, errno));
  if (auto made = makeParentDirs(path, 0700); !made)
    return std::unexpected(made.error());
  auto token = newToken();
  if (!token) return std::unexpected(token.error());
  // O_EXCL: a file that appeared meanwhile is read, never overwritten.
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EEXIST)
      return std::unexpected(sysError("create", path, errno));
    return readExisting(path);
  }
  fdCloser guard{fd};
  std::string text = *token + "\n";
  size_t done = 0;
  // A write may take only part of the 65 bytes, so the loop resumes at `done`; an error other than
  // EINTR leaves `done` short for the test below.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < text.size() || ::fsync(fd) != 0) {
    // A half-written token file would be read back as a short token.
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(sysError("write", path, err));
  }
  return serverToken{*token, true, ""};
}

bool bearerMatches(std::string_view header, std::string_view token) {
  bool schemeOk = header.size() >= kScheme.size() &&
                  equalFold(header.substr(0, kScheme.size()), kScheme);
  std::string_view sent =
      schemeOk ? header.substr(kScheme.size()) : std::string_view();
  // Every byte of the token is looked at, whatever was sent, so the time
  // taken tells nothing about how long a matching prefix was.
  unsigned char diff = sent.size() == token.size() ? 0 : 1;
  // The length mismatch already in `diff` matters here: with token "abc" and "abcd" sent, every
  // compared byte agrees and only that 1 refuses it.
  for (size_t i = 0; i < token.size(); ++i) {
    unsigned char s = i < sent.size() ? static_cast<unsigned char>(sent[i]) : 0;
    diff |=
        static_cast<unsigned char>(s ^ static_cast<unsigned char>(token[i]));
  }
  // Without the last test, an empty token would match a bare "Bearer ".
  return schemeOk && diff == 0 && !token.empty();
}

}  // namespace tovalin
