// What in the served work tree no payload will ever carry as its owner
// meant it: told at start and in the log, since the tool cannot see what
// the server leaves out.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tovalin {

// One warning per name, in byte order of the name: a package list or setup
// script of a system the server does not know ("packages/debian.txt"), a
// top-level directory it ignores ("dotfile/"), and a file at the top of
// dotfiles/ without "dot-" ("dotfiles/inputrc" lands as ~/inputrc).
// Hidden names (".git", ".github") are the repository's own and pass.
// What cannot be read is passed over: serving reports it.
std::vector<std::string> layoutWarnings(const std::string& repo);

// The warnings of layoutWarnings not given before, for a log that tells
// each once while the server runs. Safe to call from several threads.
class layoutWatch {
 public:
  std::vector<std::string> fresh(const std::string& repo);

 private:
  std::mutex mu_;
  std::set<std::string> told_;
};

}  // namespace tovalin
