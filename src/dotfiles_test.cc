/*
 * Exercises path mapping, single placements, the placer's memory across a run and the threaded
 * writer against a real file system. A typical test builds a throwaway home, puts there what a
 * user might have had, places new content, then reads back text, permission bits and inode numbers
 * or directory listings. Inode numbers tell a renamed file from a copied one, and listings show
 * that no temporary file stays behind. Error messages are compared in full, so their wording and
 * the path they name are part of what is held fixed. The file-creation mask belongs to the whole
 * process, so tests whose expected bits depend on it set it through a scoped guard.
 */
#include "dotfiles.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "harness.h"

namespace tovalin {
namespace {

using testing::modeOf;
using testing::slurp;
using testing::tempDir;
using testing::writeFile;

// Sets the file-creation mask for one test and puts the old one back.
struct scopedUmask {
  mode_t old;
  // umask() can only be read by setting it, so one call both installs the new mask and yields the
  // old one to keep.
  explicit scopedUmask(mode_t m) : old(::umask(m)) {}
  // Runs on the early return of a failed ASSERT too; a mask left behind would change the bits of
  // files made by later tests in the same process.
  ~scopedUmask() { ::umask(old); }
};

// lstat looks at the name itself, where stat would follow the link and report its target. A path
// that does not exist gives false.
bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A symbolic link to a regular file gives false here, as does an absent path, so a backup that
// passes is a file of its own.
bool isRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(DotDest, MapsRepositoryPathsUnderHome) {
  // Only the first element is rewritten, after one "./" is dropped. In "././dot-gitconfig" a "."
  // is still first, so "dot-gitconfig" keeps its name. "dot-" turns into ".", which cleaning
  // removes, leaving the home itself; "dot-.." turns into "...", an ordinary name; "dot-x/../y"
  // turns into ".x/../y" and cleans to "y".
  const std::pair<const char*, const char*> cases[] = {
      {"dot-bashrc", "/home/user/.bashrc"},
      {"dot-config/nvim/init.lua", "/home/user/.config/nvim/init.lua"},
      {"dot-config/dot-vim", "/home/user/.config/dot-vim"},
      {"./dot-gitconfig", "/home/user/.gitconfig"},
      {"././dot-gitconfig", "/home/user/dot-gitconfig"},
      {".zshrc", "/home/user/.zshrc"},
      {"bin/backup-tool", "/home/user/bin/backup-tool"},
      {"dotbashrc", "/home/user/dotbashrc"},
      {"Dot-bashrc", "/home/user/Dot-bashrc"},
      {"dot-config//a/./b", "/home/user/.config/a/b"},
      {"dot-", "/home/user"},
      {"dot-..", "/home/user/..."},
      {"dot-x/../y", "/home/user/y"},
  };
  for (const auto& [rel, want] : cases) {
    // A trailing slash, a doubled slash and a final "." in the home must all clean away to the
    // same result.
    for (const char* home : {"/home/user", "/home/user/", "/home//user/."}) {
      auto got = dotDest(home, rel);
      ASSERT_TRUE(got) << home << " " << rel << ": " << got.error().message;
      EXPECT_EQ(*got, want) << home << " " << rel;
    }
  }
  // With the root as home the join must not produce a second slash.
  EXPECT_EQ(dotDest("/", "dot-bashrc").value(), "/.bashrc");
}

TEST(DotDest, RefusesPathsThatLeaveHome) {
  // "dot-." turns into "..", so "dot-./notes" would land beside the home. In "a/../../x" the first
  // ".." uses up "a" and the second climbs out.
  for (const char* rel : {"dot-.", "dot-./notes", "dot-./../x", "a/../../x"}) {
    for (const char* home : {"/home/user", "/home/user/"}) {
      auto got = dotDest(home, rel);
      ASSERT_FALSE(got) << home << " " << rel << " -> " << *got;
      EXPECT_EQ(got.error().message,
                "dotfile \"" + std::string(rel) +
                    "\" would land outside the home directory");
    }
  }
  // The name is quoted, so a control character in it shows as an escape.
  EXPECT_EQ(dotDest("/h", "dot-./\n").error().message,
            "dotfile \"dot-./\\n\" would land outside the home directory");
  // The first element here turns into two dots and a newline, which is an ordinary file name and
  // not the parent directory, so it is accepted.
  EXPECT_EQ(dotDest("/h", "dot-.\n").value(), "/h/..\n");
}

// A new file gets the entry's bits under the umask; one that was there gets
// them narrowed to its old bits, with the owner's three following the entry.
TEST(PlaceFile, NeverOpensAFileWiderThanTheUserAllows) {
  struct row {
    const char* name;
    std::optional<int> existing;  // bits of a file already there
    unsigned mode;
    mode_t umask;
    int want;
  };
  // For an existing file the result is mode & (old | 0700), with 0 read as 0644 and the mask left
  // out. 0755 over 0644 gives 0755 & 0744 = 0744; 0644 over 0400 gives 0644 & 0700 = 0600; 0644
  // over 0604 stays 0604 even under 077. A new file gets mode & ~umask: 0755 under 077 gives 0700.
  const row rows[] = {
      {"no bits means 0644", std::nullopt, 0, 022, 0644},
      {"0755 under umask 077", std::nullopt, 0755, 077, 0700},
      {"0666 under umask 022", std::nullopt, 0666, 022, 0644},
      {"0640 with no umask", std::nullopt, 0640, 0, 0640},
      {"0600 over 0644", 0644, 0600, 022, 0600},
      {"0755 over 0600 under umask 077", 0600, 0755, 077, 0700},
      {"0 over 0600", 0600, 0, 022, 0600},
      {"0644 over a private 0600", 0600, 0644, 0, 0600},
      {"0755 over 0644", 0644, 0755, 022, 0744},
      {"0666 over 0644 with no umask", 0644, 0666, 0, 0644},
      {"0644 over a read-only 0444", 0444, 0644, 022, 0644},
      {"0644 over 0400", 0400, 0644, 022, 0600},
      {"0644 over 0604 under umask 077", 0604, 0644, 077, 0604},
  };
  for (const auto& r : rows) {
    tempDir home;
    std::string dest = home / ".conf";
    if (r.existing)
      writeFile(dest, "old\n", static_cast<unsigned>(*r.existing));
    // Set after the old file is in place, so that the mask bears on the placement alone.
    scopedUmask mask(r.umask);
    auto placed = placeFile(dest, "new\n", r.mode);
    ASSERT_TRUE(placed) << r.name << ": " << placed.error().message;
    EXPECT_EQ(slurp(dest), "new\n") << r.name;
    EXPECT_EQ(modeOf(dest), r.want) << r.name;
    // slurp gives "<missing>" for a file that is not there, so a new destination must end up
    // without a backup.
    EXPECT_EQ(slurp(dest + ".tovalin.bak"), r.existing ? "old\n" : "<missing>")
        << r.name;
  }
}

TEST(PlaceFile, CreatesMissingParentsUnderTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    tempDir home;
    // Tighter than the 0755 given to new directories, so widening it by mistake would show.
    ASSERT_EQ(::mkdir((home / ".ssh").c_str(), 0700), 0);
    scopedUmask scoped(mask);
    ASSERT_TRUE(placeFile(home / ".ssh/keys/work/config", "Host *\n", 0600));
    ASSERT_TRUE(placeFile(home / ".config/nvim/init.lua", "-- nvim\n", 0644));
    EXPECT_EQ(slurp(home / ".ssh/keys/work/config"), "Host *\n");
    EXPECT_EQ(modeOf(home / ".ssh"), 0700)
        << "an existing directory keeps its bits";
    for (const char* dir :
         {".ssh/keys", ".ssh/keys/work", ".config", ".config/nvim"}) {
      // Each directory made on the way gets 0755 & ~mask: 0755 under 022, 0700 under 077.
      EXPECT_EQ(modeOf(home / dir), static_cast<int>(0755 & ~mask))
          << dir << " umask " << mask;
    }
  }
}

TEST(PlaceFile, BacksUpOnlyWhatDiffersFromTheNewContent) {
  // The steps on .bashrc build on each other: each placement starts from the content, bits and
  // backup that the one before it left.
  tempDir home;
  std::string dest = home / ".bashrc";
  std::string backup = dest + ".tovalin.bak";

  ASSERT_TRUE(placeFile(dest, "first\n", 0644));
  EXPECT_EQ(slurp(backup), "<missing>") << "nothing was there to keep";

  // Longer than what replaces it, so a write in place without truncation would leave a tail of the
  // old text.
  writeFile(dest, "what the user had, and it is longer\n");
  ASSERT_TRUE(placeFile(dest, "short\n", 0644));
  EXPECT_EQ(slurp(dest), "short\n");
  EXPECT_EQ(slurp(backup), "what the user had, and it is longer\n");

  // The same repository again: the backup still holds the user's own file.
  ASSERT_TRUE(placeFile(dest, "short\n", 0600));
  EXPECT_EQ(slurp(backup), "what the user had, and it is longer\n");
  EXPECT_EQ(modeOf(dest), 0600)
      << "bits are set even when the content is unchanged";

  // A changed repository file replaces the backup with what it overwrites.
  ASSERT_TRUE(placeFile(dest, "changed\n", 0644));
  EXPECT_EQ(slurp(dest), "changed\n");
  // Only one generation is kept: the user's longer text is now gone from the backup. That is why a
  // caller who knows the destination holds its own earlier content can ask for backupChoice::skip.
  EXPECT_EQ(slurp(backup), "short\n");

  // Identical content and bits with no backup yet: nothing to do, nothing
  // done, and a backup equal to the file would protect nothing.
  std::string same = home / ".vimrc";
  writeFile(same, "set nu\n");
  struct stat before {};
  ASSERT_EQ(::stat(same.c_str(), &before), 0);
  ASSERT_TRUE(placeFile(same, "set nu\n", 0644));
  EXPECT_EQ(slurp(same), "set nu\n");
  EXPECT_FALSE(isRegular(same + ".tovalin.bak"));
  struct stat after {};
  ASSERT_EQ(::stat(same.c_str(), &after), 0);
  // An unchanged inode rules out a replacement by rename and an unchanged mtime rules out a write.
  // The ctime also moves when only the bits are set, so it catches a needless chmod.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "not even a chmod";
}

TEST(PlaceFile, BackupIsNeverMoreOpenThanTheFileItCopies) {
  struct row {
    const char* name;
    int destMode;
    std::optional<int> backupMode;  // of a backup already there
    mode_t umask;
    int want;
  };
  // The wanted bits are those shared by the replaced file and any backup already there, less the
  // mask. 0640 with an 0755 backup gives 0640, 0644 with an 0600 backup gives 0600, and 04755
  // loses its set-user-id bit because the file's 0755 lacks it.
  const row rows[] = {
      {"new backup of a private file", 0600, std::nullopt, 022, 0600},
      {"new backup under the umask", 0644, std::nullopt, 077, 0600},
      {"new backup of an executable", 0755, std::nullopt, 022, 0755},
      {"private backup stays private", 0644, 0600, 022, 0600},
      {"open backup narrowed", 0600, 0644, 022, 0600},
      {"narrowed bit by bit", 0640, 0755, 022, 0640},
      {"set-user-id bit dropped", 0755, 04755, 022, 0755},
  };
  for (const auto& r : rows) {
    tempDir home;
    std::string dest = home / ".netrc";
    writeFile(dest, "machine example.test password secret\n",
              static_cast<unsigned>(r.destMode));
    if (r.backupMode) {
      // Longer than the new backup, so any of the older text left at its end would fail the
      // comparison below.
      writeFile(dest + ".tovalin.bak",
                "an older and much longer backup than the new one\n",
                static_cast<unsigned>(*r.backupMode));
    }
    scopedUmask mask(r.umask);
    auto placed =
        placeFile(dest, "machine example.test password other\n", 0600);
    ASSERT_TRUE(placed) << r.name << ": " << placed.error().message;
    EXPECT_EQ(slurp(dest + ".tovalin.bak"),
              "machine example.test password secret\n")
        << r.name;
    EXPECT_EQ(modeOf(dest + ".tovalin.bak"), r.want) << r.name;
  }
}

TEST(PlaceFile, LeavesTheFileAloneWhenItsBackupCannotBeWritten) {
  tempDir home;
  std::string dest = home / ".profile";
  writeFile(dest, "mine\n", 0640);
  // A directory cannot be replaced by renaming a file over it, so the backup has to fail. The
  // destination keeps its content and bits because the backup comes before the replacement.
  ASSERT_EQ(::mkdir((dest + ".tovalin.bak").c_str(), 0755), 0);
  auto placed = placeFile(dest, "theirs\n", 0644);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message,
            "open " + dest + ".tovalin.bak: Is a directory");
  EXPECT_EQ(slurp(dest), "mine\n");
  EXPECT_EQ(modeOf(dest), 0640);

  std::string fifoDest = home / ".inputrc";
  writeFile(fifoDest, "mine\n", 0644);
  // Opening a FIFO in the ordinary way waits for the other end, so a placement that did so would
  // hang here instead of failing.
  ASSERT_EQ(::mkfifo((fifoDest + ".tovalin.bak").c_str(), 0644), 0);
  placed = placeFile(fifoDest, "theirs\n", 0644);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message,
            "open " + fifoDest + ".tovalin.bak: not a regular file");
  EXPECT_EQ(slurp(fifoDest), "mine\n");
}

TEST(PlaceFile, WritesThroughASymlinkAndBacksUpBesideIt) {
  tempDir home, dotfiles;
  std::string target = dotfiles / "gitconfig";
  writeFile(target, "[user]\n\tname = old\n", 0644);
  std::string link = home / ".gitconfig";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  ASSERT_TRUE(placeFile(link, "[user]\n\tname = new\n", 0600));
  // A rename over the link's own name would have turned it into a regular file; the rename has to
  // go to the path it leads to.
  EXPECT_TRUE(isLink(link));
  EXPECT_EQ(slurp(target), "[user]\n\tname = new\n");
  EXPECT_EQ(modeOf(target), 0600);
  // The backup must hold the old text itself. A second link to the target would show the new
  // content after the replacement.
  EXPECT_TRUE(isRegular(link + ".tovalin.bak"));
  EXPECT_EQ(slurp(link + ".tovalin.bak"), "[user]\n\tname = old\n");
  EXPECT_EQ(modeOf(link + ".tovalin.bak"), 0644);
  EXPECT_EQ(slurp(target + ".tovalin.bak"), "<missing>");

  // A link to nothing yet: the file it names is created.
  std::string dangling = home / ".tmux.conf";
  // stat reports nothing at this name while lstat finds the link, so creating a file has to
  // resolve the link first. With nothing replaced, no backup appears.
  ASSERT_EQ(::symlink((dotfiles / "tmux.conf").c_str(), dangling.c_str()), 0);
  ASSERT_TRUE(placeFile(dangling, "set -g mouse on\n", 0));
  EXPECT_TRUE(isLink(dangling));
  EXPECT_EQ(slurp(dotfiles / "tmux.conf"), "set -g mouse on\n");
  EXPECT_EQ(slurp(dangling + ".tovalin.bak"), "<missing>");
}

TEST(PlaceFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  tempDir home;
  ASSERT_EQ(::mkdir((home / ".config").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((home / ".fifo").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = home / ".sock";
  // sun_path is a short fixed array. The strict comparison leaves room for the terminating NUL,
  // which the copy below includes.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  // Binding is what creates the socket's node in the file system.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::pair<std::string, std::string> cases[] = {
      {home / ".config", "Is a directory"},
      {home.path(), "Is a directory"},
      {home / ".fifo", "not a regular file"},
      {home / ".sock", "not a regular file"},
  };
  for (const auto& [dest, cause] : cases) {
    auto placed = placeFile(dest, "data\n", 0644);
    ASSERT_FALSE(placed) << dest;
    // The message names the destination as the caller gave it, with one cause for a directory and
    // another for the other special files.
    EXPECT_EQ(placed.error().message, "open " + dest + ": " + cause);
    EXPECT_EQ(slurp(dest + ".tovalin.bak"), "<missing>") << dest;
  }
  ::close(sock);
  EXPECT_EQ(modeOf(home / ".fifo"), 0644);
}

TEST(PlaceFile, FailsWhenAParentIsAFile) {
  tempDir home;
  writeFile(home / ".config", "a file, not a directory\n");
  // The directory named is the one being made for the file. For ".config/nvim" that is ".config",
  // which is a file; for ".config/nvim/init.lua" it is ".config/nvim", whose creation fails
  // because its parent is a file.
  const std::pair<std::string, std::string> cases[] = {
      {home / ".config/nvim",
       "mkdir " + (home / ".config") + ": Not a directory"},
      {home / ".config/nvim/init.lua",
       "mkdir " + (home / ".config/nvim") + ": Not a directory"},
  };
  for (const auto& [dest, want] : cases) {
    auto placed = placeFile(dest, "x", 0644);
    ASSERT_FALSE(placed) << dest;
    EXPECT_EQ(placed.error().message, want);
  }
  EXPECT_EQ(slurp(home / ".config"), "a file, not a directory\n");
}

TEST(DotfilePlacer, MakesAgainADirectoryThatWentMeanwhile) {
  tempDir home;
  dotfilePlacer placer;
  ASSERT_TRUE(placer.place(home / ".config/nvim/init.lua", "a", 0644));
  // By now the placer knows this directory, so what it remembers is out of date once the tree is
  // removed below.
  ASSERT_TRUE(placer.place(home / ".config/nvim/lazy.lua", "b", 0600));
  std::filesystem::remove_all(home / ".config");
  ASSERT_TRUE(placer.place(home / ".config/nvim/init.lua", "c", 0644));
  EXPECT_EQ(slurp(home / ".config/nvim/init.lua"), "c");
  // Only the file asked for comes back; others placed earlier in the lost directory are not made
  // again.
  EXPECT_EQ(slurp(home / ".config/nvim/lazy.lua"), "<missing>");

  // One that became a file is reported as a fresh look reports it.
  std::filesystem::remove_all(home / ".config/nvim");
  writeFile(home / ".config/nvim", "a file\n");
  auto placed = placer.place(home / ".config/nvim/init.lua", "d", 0644);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message,
            "mkdir " + (home / ".config/nvim") + ": Not a directory");
}

// Follows links and gives 0 when nothing is there, so two absent files compare equal and an absent
// one differs from any real file.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The names in `dir` that are temporary files of ours.
std::vector<std::string> tempNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // Backups end in ".bak" and so are not counted as temporary files.
    if (name.starts_with(".tovalin-") && name.ends_with(".tmp"))
      names.push_back(name);
  }
  return names;
}

// Every name in `dir`, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // a list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WrittenFile, TakesAFreeNameOrNoneAndLeavesNothingWhenDropped) {
  scopedUmask mask(022);
  // Asking for an unnamed file is only a request, met where the file system can do it, so the
  // checks hold for a file with a temporary name too.
  for (bool unnamed : {false, true}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    tempDir dir;
    writeFile(dir / "taken", "the user's\n", 0600);
    {
      // Goes out of scope without a moveTo, so its destructor has to remove whatever was written
      // before the listing below.
      auto dropped =
          writtenFile::write(dir.path(), "never placed", 0644, false, unnamed);
      ASSERT_EQ(dropped.err(), 0);
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"taken"});

    auto f = writtenFile::write(dir.path(), "new\n", 0666, false, unnamed);
    ASSERT_EQ(f.err(), 0);
    // A refused name leaves the written file usable: the same object is given another name two
    // lines on.
    EXPECT_EQ(f.moveTo(dir / "taken", false), EEXIST);
    EXPECT_EQ(slurp(dir / "taken"), "the user's\n");
    ASSERT_EQ(f.moveTo(dir / "free", false), 0);
    EXPECT_EQ(slurp(dir / "free"), "new\n");
    // 0666 & ~022 = 0644, since the bits were not asked to be exact.
    EXPECT_EQ(modeOf(dir / "free"), 0644);
    // Giving the file its name keeps the inode, so what was recorded at writing time still
    // describes the named file.
    EXPECT_EQ(f.st().st_ino, inodeOf(dir / "free"));
    EXPECT_EQ(f.st().st_size, 4);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"free", "taken"}));
  }
}

TEST(NewFileWriter, MakesEachFileWholeUnderAFreeNameAndStopsWhereTold) {
  scopedUmask mask(022);
  // With no thread to be had, take() does the making.
  for (unsigned threads : {4u, 0u}) {
    SCOPED_TRACE(threads);
    tempDir dir;
    for (const char* sub : {"a", "b", "c"})
      std::filesystem::create_directory(dir / sub);
    // Index 7 maps to this name, as 7 % 3 = 1 picks "b". It is the one name of the sixty already
    // in use.
    writeFile(dir / "b/f07", "the user's\n", 0600);
    // Filled completely before the first add() and declared outside the writer's scope: the writer
    // keeps views into these strings, and a growing vector would move them.
    std::vector<std::string> data;
    for (int i = 0; i < 60; ++i) data.push_back(fmt::format("file {}\n", i));
    auto nameOf = [&](int i) {
      return dir / fmt::format("{}/f{:02}", "abc"[i % 3], i);
    };
    std::vector<std::pair<size_t, createdFile>> untaken;
    {
      newFileWriter writer(threads);
      // Tickets count up from 0 in the order of adding, which lets the rest of the test use the
      // index as the ticket.
      for (int i = 0; i < 60; ++i)
        ASSERT_EQ(writer.add(nameOf(i), data[i], i % 4 == 0 ? 0600 : 0644),
                  static_cast<size_t>(i));
      writer.start();
      for (int i = 0; i < 25; ++i) {
        auto f = writer.take(i);
        if (i == 7) {
          // Taken meanwhile: left as it is, and nothing made.
          EXPECT_EQ(f.err, EEXIST);
          // The content was written whole and only the naming failed, so `written` is true
          // although `err` is set.
          EXPECT_TRUE(f.written);
          continue;
        }
        ASSERT_EQ(f.err, 0) << i;
        EXPECT_EQ(f.st.st_ino, inodeOf(nameOf(i)));
        EXPECT_EQ(slurp(nameOf(i)), data[i]);
        EXPECT_EQ(modeOf(nameOf(i)), i % 4 == 0 ? 0600 : 0644);
      }
      // Tickets 0 to 24 have been taken, leaving 35 of the 60. Each outcome is handed over once,
      // so a second stop() returns nothing.
      untaken = writer.stop();
      EXPECT_EQ(writer.stop().size(), 0u);
    }
    EXPECT_EQ(slurp(dir / "b/f07"), "the user's\n");
    // Every ticket not taken is handed back, in order, made or not;
    // nothing is made after stop().
    std::set<std::string> made;
    ASSERT_EQ(untaken.size(), 35u);
    for (size_t n = 0; n < untaken.size(); ++n) {
      const auto& [ticket, f] = untaken[n];
      EXPECT_EQ(ticket, 25 + n);
      EXPECT_EQ(f.err, 0);
      std::string name = nameOf(static_cast<int>(ticket));
      // `err` is 0 for a file that was never begun as well, so `written` is what tells the two
      // apart.
      if (f.written) {
        EXPECT_EQ(f.st.st_ino, inodeOf(name));
        made.insert(name);
      }
    }
    // Without workers a file is made only inside take(), so nothing beyond the taken tickets can
    // exist.
    if (threads == 0) {
      EXPECT_TRUE(made.empty());
    }
    // How far the workers ran ahead depends on timing, so no count is expected; the names on disk
    // must match the outcomes exactly, which also catches a file made but not reported.
    for (int i = 25; i < 60; ++i) {
      EXPECT_EQ(std::filesystem::exists(nameOf(i)), made.contains(nameOf(i)))
          << i;
    }
    for (const char* sub : {"a", "b", "c"})
      EXPECT_EQ(tempNames(dir / sub), std::vector<std::string>{}) << sub;
  }
}

TEST(DotfilePlacer, ClaimsOnlyFreshNamesInDirectoriesItMade) {
  scopedUmask mask(027);
  tempDir home;
  writeFile(home / ".profile", "mine\n", 0644);
  dotfilePlacer placer;
  // Makes .config and .config/app, and it is their being new to this run that lets names inside
  // them be claimed below.
  ASSERT_TRUE(placer.place(home / ".config/app/a.conf", "a", 0644));
  unsigned bits = 0;
  // The home was there before the run, so a name in it may belong to the user and cannot be
  // claimed without looking.
  EXPECT_FALSE(placer.claimNew(home / ".profile", 0644, bits));
  EXPECT_FALSE(placer.claimNew(home / ".config/app/a.conf", 0644, bits));
  // Folds to the same name as a.conf, which is enough for a refusal even on a file system that
  // tells the two apart.
  EXPECT_FALSE(placer.claimNew(home / ".config/app/A.conf", 0644, bits));
  ASSERT_TRUE(placer.claimNew(home / ".config/app/b.conf", 0755, bits));
  // The bits come back with the mask already applied: 0755 & ~027 = 0750.
  EXPECT_EQ(bits, 0750u);
  EXPECT_FALSE(placer.claimNew(home / ".config/app/b.conf", 0755, bits));
  // Another spelling of a claimed name, or of one held, waits for its turn.
  EXPECT_FALSE(placer.claimNew(home / ".config/app/B.conf", 0755, bits));
  placer.holdName(home / ".config/app/Held.conf");
  EXPECT_FALSE(placer.claimNew(home / ".config/app/held.conf", 0644, bits));

  // Something that came to stand at a claimed name meanwhile is backed up
  // as any user's file is, never overwritten.
  for (std::string name : {"c.conf", "e.conf"}) {
    std::string dest = home / (".config/app/" + name);
    ASSERT_TRUE(placer.claimNew(dest, 0644, bits));
    writeFile(dest, "made meanwhile\n", 0600);
    // With no threads the file is made inside take() on this thread, so the file written above is
    // certain to be there first.
    newFileWriter writer(0);
    writer.add(dest, "repo\n", bits);
    auto made = writer.take(0);
    EXPECT_EQ(made.err, EEXIST);
    // Given EEXIST, tookNew() runs the whole placement, which finds the other file and backs it up
    // before replacing it.
    ASSERT_TRUE(placer.tookNew(dest, "repo\n", 0644, made));
    EXPECT_EQ(slurp(dest), "repo\n");
    EXPECT_EQ(slurp(dest + ".tovalin.bak"), "made meanwhile\n");
  }

  // One whose making failed is placed the whole way instead.
  ASSERT_TRUE(placer.claimNew(home / ".config/app/d.conf", 0644, bits));
  newFileWriter writer(0);
  // A path in a directory that does not exist forces ENOENT; tookNew() is then told of the claimed
  // destination, where the placement can succeed.
  writer.add(home / "no such dir/d.conf", "x", bits);
  auto failed = writer.take(0);
  ASSERT_EQ(failed.err, ENOENT);
  struct stat after {};
  ASSERT_TRUE(placer.tookNew(home / ".config/app/d.conf", "repo d\n", 0644,
                             failed, &after));
  EXPECT_EQ(slurp(home / ".config/app/d.conf"), "repo d\n");
  // `after` has to be filled on this fallback path too, and to describe the file that really ended
  // up at the destination.
  EXPECT_EQ(after.st_ino, inodeOf(home / ".config/app/d.conf"));
  // b.conf is absent because a claim creates nothing by itself, and so is Held.conf, which was
  // only held.
  EXPECT_EQ(
      namesIn(home / ".config/app"),
      (std::vector<std::string>{"a.conf", "c.conf", "c.conf.tovalin.bak",
                                "d.conf", "e.conf", "e.conf.tovalin.bak"}));
}

TEST(PlaceFile, RefusesAFileTheUserCannotRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  tempDir home;
  std::string dest = home / ".history";
  // Write-only for its owner: new content could be put there, but the old could not be read for
  // comparison or backup, so the placement must stop.
  writeFile(dest, "mine\n", 0200);
  auto placed = placeFile(dest, "theirs\n", 0644);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message, "open " + dest + ": Permission denied");
  ::chmod(dest.c_str(), 0600);
  EXPECT_EQ(slurp(dest), "mine\n");
  EXPECT_EQ(modeOf(dest), 0600);
  EXPECT_EQ(slurp(dest + ".tovalin.bak"), "<missing>");
  EXPECT_EQ(tempNames(home.path()), std::vector<std::string>{});
}

// The replaced file itself becomes the backup: nothing is copied, and the
// destination is a new file, so the two never share what is written later.
TEST(PlaceFile, TheReplacedFileBecomesTheBackup) {
  tempDir home;
  std::string dest = home / ".bashrc";
  writeFile(dest, "mine\n", 0644);
  ino_t before = inodeOf(dest);
  ASSERT_TRUE(placeFile(dest, "theirs\n", 0644));
  // The old inode now lives under the backup name, which shows that it was kept by linking or
  // renaming and not by copying.
  EXPECT_EQ(inodeOf(dest + ".tovalin.bak"), before);
  EXPECT_NE(inodeOf(dest), before);
  EXPECT_EQ(slurp(dest + ".tovalin.bak"), "mine\n");

  // Over identical content too, the backup is not the file left in place.
  std::string same = home / ".vimrc";
  writeFile(same, "set nu\n", 0644);
  ASSERT_TRUE(placeFile(same, "set nu\n", 0644));
  // Matching content gets no backup, so inodeOf gives 0 for the second name; a link left to the
  // unchanged file would make the two equal.
  EXPECT_NE(inodeOf(same), inodeOf(same + ".tovalin.bak"));
  EXPECT_EQ(tempNames(home.path()), std::vector<std::string>{});
}

// A destination with other names: those keep the user's content, and the
// backup is a copy of its own, so editing them later leaves it as it is.
TEST(PlaceFile, BacksUpAHardLinkedFileByCopy) {
  tempDir home;
  std::string other = home / "dots/bashrc";
  std::string dest = home / ".bashrc";
  writeFile(other, "mine\n", 0640);
  // The file now has two names. Were its inode to become the backup, a later edit through the
  // other name would change the backup as well.
  ASSERT_EQ(::link(other.c_str(), dest.c_str()), 0);
  ASSERT_TRUE(placeFile(dest, "theirs\n", 0644));
  EXPECT_EQ(slurp(dest), "theirs\n");
  // Replacing by rename changes one directory entry only, so the other name still leads to the old
  // inode.
  EXPECT_EQ(slurp(other), "mine\n");
  EXPECT_EQ(slurp(dest + ".tovalin.bak"), "mine\n");
  EXPECT_EQ(modeOf(dest + ".tovalin.bak"), 0640);
  EXPECT_NE(inodeOf(dest + ".tovalin.bak"), inodeOf(other));
}

// A run that ended between its two renames left the file with a second name
// at the backup path; the next run replaces the file and keeps that backup.
TEST(PlaceFile, FinishesWhereAStoppedRunLeftTheBackupLinked) {
  tempDir home;
  std::string dest = home / ".profile";
  writeFile(dest, "mine\n", 0644);
  ASSERT_EQ(::link(dest.c_str(), (dest + ".tovalin.bak").c_str()), 0);
  // The first pass replaces differing content. In the second the destination already holds the
  // data, yet it must still be parted from the backup, or a later edit in place would change both.
  for (const char* data : {"theirs\n", "mine\n"}) {
    ASSERT_TRUE(placeFile(dest, data, 0644)) << data;
    EXPECT_EQ(slurp(dest), data);
    EXPECT_EQ(slurp(dest + ".tovalin.bak"), "mine\n");
    EXPECT_NE(inodeOf(dest), inodeOf(dest + ".tovalin.bak"));
    // Put the stopped state back for the same content.
    ::unlink(dest.c_str());
    // Works from the backup because it still holds "mine", which restores one inode under both
    // names for the next pass.
    ASSERT_EQ(::link((dest + ".tovalin.bak").c_str(), dest.c_str()), 0);
  }
  EXPECT_EQ(tempNames(home.path()), std::vector<std::string>{});
}

TEST(DotfilePlacer, SkipsTheBackupWhenTold) {
  tempDir home;
  std::string dest = home / ".gitconfig";
  writeFile(dest, "placed last time\n", 0644);
  writeFile(dest + ".tovalin.bak", "the user's own\n", 0600);
  dotfilePlacer placer;
  // With the default choice, "placed last time" would have taken the place of the user's own text
  // in the backup.
  ASSERT_TRUE(placer.place(dest, "new\n", 0644, backupChoice::skip));
  EXPECT_EQ(slurp(dest), "new\n");
  EXPECT_EQ(slurp(dest + ".tovalin.bak"), "the user's own\n");
  EXPECT_EQ(modeOf(dest + ".tovalin.bak"), 0600);
}

TEST(PlaceFile, LeavesNoTemporaryFileWhenItFails) {
  tempDir home;
  std::string dest = home / ".inputrc";
  writeFile(dest, "mine\n", 0644);
  ASSERT_EQ(::mkdir((dest + ".tovalin.bak").c_str(), 0755), 0);
  // A directory without write permission refuses the new file at its first step. Root is not bound
  // by these bits, hence the check of the user id below.
  ASSERT_EQ(::mkdir((home / "ro").c_str(), 0555), 0);
  ASSERT_FALSE(placeFile(dest, "theirs\n", 0644));
  if (::geteuid() != 0) {
    auto placed = placeFile(home / "ro/file", "x", 0644);
    ASSERT_FALSE(placed);
    // The destination is named, not the temporary file whose creation was refused.
    EXPECT_EQ(placed.error().message,
              "open " + (home / "ro/file") + ": Permission denied");
  }
  // Covers the failure at the backup step, where new content may already have been written beside
  // the destination.
  EXPECT_EQ(tempNames(home.path()), std::vector<std::string>{});
  EXPECT_EQ(slurp(dest), "mine\n");
}

}  // namespace
}  // namespace tovalin
