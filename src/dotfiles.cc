#include "dotfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <utf8proc.h>

#include "files.h"
#include "platform.h"
#include "text.h"

namespace tovalin {
namespace {

error notRegular(const std::string& path) {
  return error{fmt::format("open {}: not a regular file", path), nullptr};
}

// What stands at a destination once its links are followed: `path` is the
// file to replace, and `st` what lstat says of it when `exists`.
struct found {
  std::string path;
  struct stat st {};
  bool exists = false;
};

// Follows the symbolic links at `dest` into `f` by hand rather than with
// realpath(), since a link that leads nowhere yet must still give the file to
// create. Returns 0, or the errno of the failure.
int findFile(const std::string& dest, found& f) {
  f = found{dest};
  for (int hops = 0;; ++hops) {
    if (::lstat(f.path.c_str(), &f.st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(f.st.st_mode)) {
      f.exists = true;
      return 0;
    }
    if (hops == 40) return ELOOP;
    char to[PATH_MAX];
    ssize_t n = ::readlink(f.path.c_str(), to, sizeof to);
    if (n < 0) return errno;
    if (static_cast<size_t>(n) == sizeof to) return ENAMETOOLONG;
    std::string next(to, static_cast<size_t>(n));
    f.path = next.starts_with('/') ? next : parentDir(f.path) + "/" + next;
  }
}

// Removes a temporary file unless it was renamed into place.
class tempFile {
 public:
  explicit tempFile(std::string path) : path_(std::move(path)) {}
  ~tempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;
  const std::string& path() const { return path_; }
  // Renames it over `to`; on success there is nothing left to remove.
  int renameTo(const std::string& to) {
    if (::rename(path_.c_str(), to.c_str()) != 0) return errno;
    path_.clear();
    return 0;
  }

 private:
  std::string path_;
};

// Writes `content` as a new file with `bits` (the mask already applied) and
// renames it to `backup`.
result<> copyBackup(const std::string& backup, std::string_view content,
                    mode_t bits) {
  writtenFile copy = writtenFile::write(parentDir(backup), content, bits);
  if (copy.err() != 0)
    return std::unexpected(sysError(copy.op(), backup, copy.err()));
  if (int err = copy.moveTo(backup); err != 0)
    return std::unexpected(sysError("rename", backup, err));
  return {};
}

// Link failures that say only that this file system, or this file, takes no
// further name: a copy still serves.
bool linkUnsupported(int err) {
  return err == EPERM || err == EXDEV || err == EMLINK || err == EOPNOTSUPP ||
         err == ENOSYS;
}

}  // namespace

std::string foldedPath(std::string_view path) {
  std::string folded(path);
  bool ascii = true;
  for (char& c : folded) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ascii) return folded;
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(path.data()),
      static_cast<utf8proc_ssize_t>(path.size()), &out,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE |
                                     UTF8PROC_CASEFOLD));
  // Not UTF-8: the ASCII letters alone are folded.
  if (n < 0) return folded;
  folded.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return folded;
}

namespace {

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    size_t slash = path.find('/', at);
    parts.push_back(path.substr(at, slash - at));
    if (slash == std::string_view::npos) return parts;
    at = slash + 1;
  }
}

// Whether the directory `dir` lists both `a` and `b` by those very names.
bool listsBoth(const std::string& dir, std::string_view a, std::string_view b) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return false;
  bool seenA = false;
  bool seenB = false;
  while (const struct dirent* e = ::readdir(d.get())) {
    seenA = seenA || a == e->d_name;
    seenB = seenB || b == e->d_name;
  }
  return seenA && seenB;
}

// Whether the existing paths `a` and `b`, which fold to the same text, name
// one file: they do unless, where an element of the two is spelt
// differently, the directory above lists both spellings, each its own file.
// Asked of the file system itself, since it alone knows whether it ignores
// case (and inode numbers through FUSE tell nothing).
bool oneFileTwoSpellings(std::string_view a, std::string_view b) {
  auto as = elements(a);
  auto bs = elements(b);
  if (as.size() != bs.size()) return false;
  std::string dir;  // the elements before the i-th, joined
  for (size_t i = 0; i < as.size(); ++i) {
    if (as[i] != bs[i] &&
        listsBoth(i == 0 ? "." : dir.empty() ? "/" : dir, as[i], bs[i]))
      return false;
    if (i > 0) dir += '/';
    dir += as[i];
  }
  return true;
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

bool oneFileHere(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (foldedPath(a) != foldedPath(b)) return false;
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  return oneFileTwoSpellings(a, b);
}

namespace {

// The bits of a new file for the entry's `mode` (0: none given), before the
// file-creation mask.
mode_t givenBits(unsigned mode) {
  return mode == 0 ? 0644 : static_cast<mode_t>(mode & 0777);
}

// The bits `given` placed over a file that has `fileBits`: the repository's
// never open what the user kept closed; the owner's follow the repository.
mode_t bitsOver(mode_t given, mode_t fileBits) {
  return given & ((fileBits & 0777) | 0700);
}

}  // namespace

dotfilePlacer::dotfilePlacer() : mask_(currentUmask()) {}

result<> dotfilePlacer::announce(const std::string& dest,
                                 const std::vector<std::string>& dirs) {
  // Directories made again (one that went meanwhile) are told of again.
  if (!creating || (announced_ == dest && dirs.empty())) return {};
  if (auto told = creating(dest, dirs); !told) return told;
  announced_ = dest;
  return {};
}

result<> dotfilePlacer::makeDirs(const std::string& dir,
                                 const std::string& dest) {
  if (dirs_.contains(dir)) return {};
  if (creating) {
    // What is missing is told of before it is made, so that even a run
    // that is killed then leaves word of every directory it made.
    std::vector<std::string> missing;
    struct stat st {};
    for (std::string at = dir; at != "/" && at != ".";
         at = parentDir(at)) {
      if (::stat(at.c_str(), &st) == 0 || errno != ENOENT) break;
      missing.insert(missing.begin(), at);
    }
    if (!missing.empty()) {
      if (auto told = announce(dest, missing); !told) return told;
    }
  }
  bool made = false;
  if (auto done = tovalin::makeDirs(dir, 0755, &made); !done) return done;
  dirs_.insert(dir);
  if (made) made_.insert(dir);
  return {};
}

writtenFile writtenFile::write(const std::string& dir, std::string_view data,
                               unsigned bits, bool exact, bool unnamed) {
  writtenFile f;
  auto failed = [&](const char* op, int err) {
    f.op_ = op;
    f.err_ = err;
    return std::move(f);
  };
  if (unnamed) {
    f.fd_ = openUnnamedFile(dir, bits);
    if (f.fd_ < 0 && errno != EOPNOTSUPP) return failed("open", errno);
  }
  uniqueFd named;
  if (f.fd_ < 0) {
    if (int err = makeTempFile(dir, bits, named, f.path_); err != 0) {
      f.path_.clear();
      return failed("open", err);
    }
  }
  const int fd = f.fd_ >= 0 ? f.fd_ : named.get();
  // The mask narrows what open() creates; bits worked out from a file that
  // was there are set whole.
  if (exact && ::fchmod(fd, bits) != 0) return failed("chmod", errno);
  if (int err = writeFully(fd, data); err != 0) return failed("write", err);
  // After the write, so that the modification time is the file's last.
  if (::fstat(fd, &f.st_) != 0) return failed("stat", errno);
  if (named) {
    if (int err = named.close(); err != 0) return failed("close", err);
  }
  return f;
}

int writtenFile::moveTo(const std::string& to, bool over) {
  if (fd_ >= 0) {
    if (int err = linkUnnamedFile(fd_, to); err != 0) return err;
    ::close(std::exchange(fd_, -1));
    return 0;
  }
  if (over) {
    if (::rename(path_.c_str(), to.c_str()) != 0) return errno;
  } else if (int err = renameNoReplace(path_, to); err != 0) {
    return err;
  }
  path_.clear();
  return 0;
}

void writtenFile::drop() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

newFileWriter::newFileWriter(unsigned threads)
    : unnamed_(unnamedFilesLinkable()) {
  try {
    for (unsigned i = 0; i < threads; ++i)
      threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer threads, or none: take() makes what no worker began.
  }
}

newFileWriter::~newFileWriter() { (void)stop(); }

size_t newFileWriter::add(std::string dest, std::string_view data,
                          unsigned bits) {
  auto j = std::make_unique<job>();
  j->dest = std::move(dest);
  j->data = data;
  j->bits = bits;
  std::lock_guard lock(m_);
  jobs_.push_back(std::move(j));
  return jobs_.size() - 1;
}

void newFileWriter::start() { wake_.notify_all(); }

createdFile newFileWriter::make(const job& j) const {
  createdFile made;
  writtenFile f =
      writtenFile::write(parentDir(j.dest), j.data, j.bits, false, unnamed_);
  if (f.err() != 0) {
    made.err = f.err();
    made.op = f.op();
    return made;
  }
  made.written = true;
  made.st = f.st();
  if (int err = f.moveTo(j.dest, false); err != 0) {
    made.err = err;
    made.op = "rename";
  }
  return made;
}

createdFile newFileWriter::take(size_t ticket) {
  job* j;
  bool begun;
  {
    std::lock_guard lock(m_);
    j = jobs_[ticket].get();
    taken_ = ticket + 1;
    // Taken in order, so the next one no worker began is this one.
    begun = ticket < next_;
    if (!begun) next_ = ticket + 1;
  }
  if (!begun) return make(*j);
  j->done.wait(false, std::memory_order_acquire);
  return j->file;
}

std::vector<std::pair<size_t, createdFile>> newFileWriter::stop() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::vector<std::pair<size_t, createdFile>> untaken;
  for (size_t i = taken_; i < jobs_.size(); ++i)
    untaken.emplace_back(i, i < next_ ? jobs_[i]->file : createdFile{});
  taken_ = jobs_.size();
  return untaken;
}

void newFileWriter::work() {
  for (;;) {
    job* j;
    {
      std::unique_lock lock(m_);
      wake_.wait(lock, [this] { return stop_ || next_ < jobs_.size(); });
      if (stop_) return;
      j = jobs_[next_++].get();
    }
    j->file = make(*j);
    j->done.store(true, std::memory_order_release);
    j->done.notify_one();
  }
}

result<> dotfilePlacer::replace(const std::string& dest,
                                const std::string& path, std::string_view data,
                                unsigned bits, struct stat* after) {
  std::string dir = parentDir(path);
  const bool exact = (bits & ~mask_) != bits;
  writtenFile file = writtenFile::write(dir, data, bits, exact);
  if ((file.err() == ENOENT || file.err() == ENOTDIR) &&
      file.op() == std::string_view("open") && dir == parentDir(dest)) {
    // A directory we knew of may have gone since, or become something else:
    // look at them all again.
    dirs_.clear();
    made_.clear();
    if (auto made = makeDirs(dir, dest); !made) return made;
    file = writtenFile::write(dir, data, bits, exact);
  }
  return commit(dest, path, std::move(file), after);
}

result<> dotfilePlacer::commit(const std::string& dest, const std::string& path,
                               writtenFile file, struct stat* after) {
  if (file.err() != 0)
    return std::unexpected(sysError(file.op(), dest, file.err()));
  if (int renamed = file.moveTo(path); renamed != 0)
    return std::unexpected(sysError("rename", dest, renamed));
  placed_.insert({file.st().st_dev, file.st().st_ino});
  placedNames_.emplace(foldedPath(dest), dest);
  if (after != nullptr) *after = file.st();
  return {};
}

bool dotfilePlacer::placedUnderAnotherSpelling(const std::string& dest) const {
  if (placedNames_.empty()) return false;
  auto it = placedNames_.find(foldedPath(dest));
  return it != placedNames_.end() && it->second != dest &&
         oneFileTwoSpellings(it->second, dest);
}

bool dotfilePlacer::claimNew(const std::string& dest, unsigned mode,
                             unsigned& bits) {
  // One name under two spellings is one file where letters' case does not
  // count: made at once, the later entry could lose to the earlier one.
  if (!made_.contains(parentDir(dest)) || fresh_.contains(dest)) return false;
  std::string folded = foldedPath(dest);
  if (placedNames_.contains(folded) || !claimed_.insert(std::move(folded)).second)
    return false;
  fresh_.insert(dest);
  bits = givenBits(mode) & ~mask_;
  return true;
}

result<> dotfilePlacer::tookNew(const std::string& dest, std::string_view data,
                                unsigned mode, const createdFile& file,
                                struct stat* after) {
  // Made ahead, while its directory may have gone or changed, or something
  // may have come to stand at `dest`: the whole placement, looking first,
  // says what to do then.
  if (file.err == 0) {
    outcome_ = outcome::created;
    placed_.insert({file.st.st_dev, file.st.st_ino});
    placedNames_.emplace(foldedPath(dest), dest);
    if (after != nullptr) *after = file.st;
    return {};
  }
  return place(dest, data, mode, backupChoice::make, after);
}

bool dotfilePlacer::wouldKeep(unsigned mode, const struct stat& st) {
  const mode_t fileBits = st.st_mode & 07777;
  return fileBits == bitsOver(givenBits(mode), fileBits);
}

result<> dotfilePlacer::place(const std::string& dest, std::string_view data,
                              unsigned mode, backupChoice backup,
                              struct stat* after) {
  const mode_t given = givenBits(mode);
  std::string dir = parentDir(dest);
  if (auto made = makeDirs(dir, dest); !made) return made;
  // A directory this run created holds only what the run put there: a name
  // not placed yet is free, with nothing to look for (a call less per file
  // in a new tree).
  outcome_ = outcome::created;
  if (made_.contains(dir) && fresh_.insert(dest).second) {
    if (auto told = announce(dest); !told) return told;
    return replace(dest, dest, data, given & ~mask_, after);
  }
  found at;
  int err = findFile(dest, at);
  if (err == ENOTDIR) {
    // A directory we knew of has become something else.
    dirs_.clear();
    made_.clear();
    if (auto made = makeDirs(parentDir(dest), dest); !made) return made;
    err = findFile(dest, at);
  }
  if (err != 0) return std::unexpected(sysError("open", dest, err));
  if (!at.exists) {
    if (auto told = announce(dest); !told) return told;
    return replace(dest, at.path, data, given & ~mask_, after);
  }
  if (S_ISDIR(at.st.st_mode)) return std::unexpected(sysError("open", dest, EISDIR));
  if (!S_ISREG(at.st.st_mode)) return std::unexpected(notRegular(dest));

  // Read whole before anything changes: what cannot be read cannot be kept.
  uniqueFd in(::open(at.path.c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!in) return std::unexpected(sysError("open", dest, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0)
    return std::unexpected(sysError("stat", dest, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular(dest));
  auto old = readAll(in.get(), dest, static_cast<size_t>(st.st_size));
  if (!old) return std::unexpected(old.error());
  const bool same = *old == data;
  const mode_t fileBits = st.st_mode & 07777;
  const mode_t bits = bitsOver(given, fileBits);

  std::string backupPath = dest + std::string(kBackupSuffix);
  bool keep = backup == backupChoice::make &&
              !placed_.contains({st.st_dev, st.st_ino}) &&
              !placedUnderAnotherSpelling(dest);
  bool shared = false;  // the backup is this very file
  mode_t backupBits = fileBits & 0777 & ~mask_;
  // A file that holds `data` already and has no other name cannot be the
  // backup too: nothing is kept, so the backup is not looked at (a call
  // less for each file of a home that needs nothing).
  if (keep && !(same && st.st_nlink == 1)) {
    struct stat b {};
    if (::stat(backupPath.c_str(), &b) == 0) {
      if (S_ISDIR(b.st_mode))
        return std::unexpected(sysError("open", backupPath, EISDIR));
      if (!S_ISREG(b.st_mode)) return std::unexpected(notRegular(backupPath));
      if (b.st_dev == st.st_dev && b.st_ino == st.st_ino) {
        // A run that ended between the two renames: the backup already
        // holds this file, and only the destination is left to replace.
        shared = true;
        keep = false;
      } else {
        backupBits &= b.st_mode;
      }
    } else if (errno != ENOENT) {
      return std::unexpected(sysError("open", backupPath, errno));
    }
  }

  // A file that holds `data` already needs nothing kept: a backup equal to
  // it protects nothing, and one already there may be the only copy of
  // what came before an earlier apply of this content.
  if (same) keep = false;
  if (same && !shared) {
    outcome_ = fileBits == bits ? outcome::unchanged : outcome::rewritten;
    if (fileBits != bits && ::fchmod(in.get(), bits) != 0)
      return std::unexpected(sysError("chmod", dest, errno));
    // What was read equals `data`; a change since would show in the stamp
    // taken before the read.
    if (after != nullptr) *after = st;
    return {};
  }

  outcome_ = keep ? outcome::backedUp : outcome::rewritten;
  bool linked = false;
  if (keep) {
    // The file itself becomes the backup, by a second name renamed over the
    // old backup: no data is copied and no block freed. Not when other names
    // share the file: they keep the user's content as it is, and a backup
    // must not change with them.
    std::string tmpPath;
    int linkErr = st.st_nlink > 1
                      ? EMLINK
                      : linkTemp(at.path, parentDir(backupPath), tmpPath);
    if (linkErr == 0) {
      tempFile tmp(tmpPath);
      if (int renamed = tmp.renameTo(backupPath); renamed != 0)
        return std::unexpected(sysError("rename", backupPath, renamed));
      linked = true;
    } else if (!linkUnsupported(linkErr)) {
      return std::unexpected(sysError("link", backupPath, linkErr));
    } else if (auto copied = copyBackup(backupPath, *old, backupBits);
               !copied) {
      return copied;
    }
  }
  if (keep && keeping) {
    if (auto kept = keeping(dest, *old, fileBits); !kept) return kept;
  }
  if (auto put = replace(dest, at.path, data, bits, after); !put) return put;
  // Narrowed only now that the old file is the backup and nothing else.
  if (linked && fileBits != backupBits && ::fchmod(in.get(), backupBits) != 0)
    return std::unexpected(sysError("chmod", backupPath, errno));
  return {};
}

result<> placeFile(const std::string& dest, std::string_view data,
                   unsigned mode) {
  dotfilePlacer placer;
  return placer.place(dest, data, mode);
}

}  // namespace tovalin
