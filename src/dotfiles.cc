#include "dotfiles.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "files.h"
#include "text.h"

namespace tovalin {
namespace {

constexpr int kNotRegular = -1;  // not an errno: a FIFO, socket or device

class ownedFd {
 public:
  ownedFd() = default;
  explicit ownedFd(int n) : n_(n) {}
  ~ownedFd() {
    if (n_ >= 0) ::close(n_);
  }
  ownedFd(ownedFd&& o) noexcept : n_(std::exchange(o.n_, -1)) {}
  ownedFd& operator=(ownedFd&& o) noexcept {
    if (this != &o) {
      if (n_ >= 0) ::close(n_);
      n_ = std::exchange(o.n_, -1);
    }
    return *this;
  }
  int get() const { return n_; }
  // Closes now and reports what close() says: on some file systems that is
  // where a failed write shows.
  int close() { return ::close(std::exchange(n_, -1)) == 0 ? 0 : errno; }

 private:
  int n_ = -1;
};

struct openedFile {
  ownedFd fd;
  struct stat st {};
  bool existed = false;  // something was at the path before the open
  int err = 0;           // errno of the failure, or kNotRegular
};

error openError(const std::string& path, int err) {
  if (err == kNotRegular) {
    return error{fmt::format("open {}: not a regular file", path), nullptr};
  }
  return sysError("open", path, err);
}

// Opens the regular file at `path` (links followed) with `flags`, or creates
// it with `bits` (narrowed by `mask`) when `flags` hold O_CREAT. A file that
// is not there is created exclusively first, which opens nothing that is
// there, so it is known to be our own new, empty regular file without a look.
// Otherwise what is there is looked at before the open: a directory fails
// with EISDIR and a FIFO, socket or device is refused unopened, so nothing on
// the user's disk can make us wait or swallow our bytes. O_NONBLOCK covers a
// swap between the look and the open.
openedFile openRegular(const std::string& path, int flags, mode_t bits = 0,
                       mode_t mask = 0) {
  constexpr int kAlways = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  openedFile f;
  if ((flags & O_CREAT) != 0) {
    int n = ::open(path.c_str(), flags | O_EXCL | kAlways, bits);
    if (n >= 0) {
      f.fd = ownedFd(n);
      f.st.st_mode = S_IFREG | (bits & ~mask & 07777);
      return f;
    }
    if (errno != EEXIST) {
      f.err = errno;
      return f;
    }
  }
  // Something is there; a dangling link (which O_EXCL does not follow) is
  // opened, and so created, through.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    f.existed = true;
    if (S_ISDIR(st.st_mode)) {
      f.err = EISDIR;
      return f;
    }
    if (!S_ISREG(st.st_mode)) {
      f.err = kNotRegular;
      return f;
    }
  }
  int n = ::open(path.c_str(), flags | kAlways, bits);
  if (n < 0) {
    f.err = errno;
    return f;
  }
  f.fd = ownedFd(n);
  if (::fstat(n, &f.st) != 0) {
    f.err = errno;
  } else if (!S_ISREG(f.st.st_mode)) {
    f.err = S_ISDIR(f.st.st_mode) ? EISDIR : kNotRegular;
  }
  if (f.err != 0) f.fd = ownedFd();
  return f;
}

// Writes `data` over the file from its first byte and cuts off what is left
// of the old content. Same end state as emptying the file first, without the
// cost: on ext4 mounted with discard an O_TRUNC open of a file with content
// takes about ten times as long.
result<> writeOver(const openedFile& f, std::string_view data,
                   const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(f.fd.get(), data.data() + done, data.size() - done,
                         static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write", path, errno));
    }
    if (n == 0) return std::unexpected(sysError("write", path, EIO));
    done += static_cast<size_t>(n);
  }
  if (static_cast<size_t>(f.st.st_size) > data.size() &&
      ::ftruncate(f.fd.get(), static_cast<off_t>(data.size())) != 0) {
    return std::unexpected(sysError("truncate", path, errno));
  }
  return {};
}

// Copies `content`, read from a file with the permission bits `fileBits`,
// to the backup `path`. The backup must not let anyone read what the file
// did not: a new one is created with `fileBits`, an existing one is narrowed
// to them before the content goes in.
result<> writeBackup(const std::string& path, std::string_view content,
                     mode_t fileBits, mode_t mask) {
  openedFile b = openRegular(path, O_WRONLY | O_CREAT, fileBits, mask);
  if (b.err != 0) return std::unexpected(openError(path, b.err));
  mode_t have = b.st.st_mode & 07777;
  mode_t want = have & fileBits;
  if (want != have && ::fchmod(b.fd.get(), want) != 0) {
    return std::unexpected(sysError("chmod", path, errno));
  }
  if (auto wrote = writeOver(b, content, path); !wrote) return wrote;
  if (int err = b.fd.close(); err != 0)
    return std::unexpected(sysError("close", path, err));
  return {};
}

}  // namespace

result<std::string> dotDest(std::string_view home, std::string_view rel) {
  std::string_view path = rel;
  if (path.starts_with("./")) path.remove_prefix(2);
  size_t slash = path.find('/');
  std::string_view first = path.substr(0, slash);
  std::string_view rest =
      slash == std::string_view::npos ? "" : path.substr(slash);
  std::string joined(home);
  joined += '/';
  if (first.starts_with("dot-")) {
    joined += '.';
    first.remove_prefix(4);
  }
  joined += first;
  joined += rest;
  std::string dest = cleanPath(joined);
  if (!isWithin(home, dest)) {
    return fail(fmt::format("dotfile {} would land outside the home directory",
                            quote(rel)));
  }
  return dest;
}

dotfilePlacer::dotfilePlacer() : mask_(currentUmask()) {}

result<> dotfilePlacer::makeDirs(const std::string& dir) {
  if (dirs_.contains(dir)) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(sysError("mkdir", dir, ENOTDIR));
  } else {
    if (errno != ENOENT) return std::unexpected(sysError("mkdir", dir, errno));
    std::string parent = parentDir(dir);
    if (parent != dir) {
      if (auto made = makeDirs(parent); !made) return made;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
      int err = errno;
      if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 ||
          !S_ISDIR(st.st_mode))
        return std::unexpected(sysError("mkdir", dir, err));
    }
  }
  dirs_.insert(dir);
  return {};
}

result<> dotfilePlacer::place(const std::string& dest, std::string_view data,
                              unsigned mode) {
  mode_t bits = mode == 0 ? 0644 : static_cast<mode_t>(mode & 0777);
  std::string parent = parentDir(dest);
  if (auto made = makeDirs(parent); !made) return made;

  openedFile file = openRegular(dest, O_RDWR | O_CREAT, bits, mask_);
  if (file.err == ENOENT || file.err == ENOTDIR) {
    // A directory we knew of may have gone since: look at them all again.
    dirs_.clear();
    if (auto made = makeDirs(parent); !made) return made;
    file = openRegular(dest, O_RDWR | O_CREAT, bits, mask_);
  }
  bool readable = true;
  bool writable = true;
  if (file.err == EACCES && file.existed) {
    // A file we may only read is still backed up before the write is refused;
    // one we may only write goes without a backup, as nothing could be read.
    file = openRegular(dest, O_RDONLY);
    writable = false;
    if (file.err == EACCES) {
      file = openRegular(dest, O_WRONLY);
      readable = false;
      writable = true;
    }
  }
  if (file.err != 0) return std::unexpected(openError(dest, file.err));

  std::optional<std::string> old;
  if (file.existed && readable) {
    auto got =
        readAll(file.fd.get(), dest, static_cast<size_t>(file.st.st_size));
    if (got) old = std::move(*got);
  }
  bool same = old && *old == data;
  if (old) {
    std::string backup = dest + std::string(kBackupSuffix);
    struct stat st {};
    // A second placement of unchanged content must not replace the only copy
    // of what the user had before the first.
    bool keep = same && ::stat(backup.c_str(), &st) == 0;
    if (!keep) {
      auto saved = writeBackup(backup, *old, file.st.st_mode & 0777, mask_);
      if (!saved) return saved;
    }
  }
  if (!same) {
    if (!writable) {
      file = openRegular(dest, O_WRONLY);
      if (file.err != 0) return std::unexpected(openError(dest, file.err));
    }
    if (auto wrote = writeOver(file, data, dest); !wrote) return wrote;
  }
  // A write never adds permission bits, so bits that were already right
  // before it still are.
  if ((file.st.st_mode & 07777) != bits && ::fchmod(file.fd.get(), bits) != 0)
    return std::unexpected(sysError("chmod", dest, errno));
  if (int err = file.fd.close(); err != 0)
    return std::unexpected(sysError("close", dest, err));
  return {};
}

result<> placeFile(const std::string& dest, std::string_view data,
                   unsigned mode) {
  dotfilePlacer placer;
  return placer.place(dest, data, mode);
}

}  // namespace tovalin
