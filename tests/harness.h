// Fixtures for whole-program tests: the built binary run as a subprocess with
// a controlled environment, and throw-away directories.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tovalin::testing {

struct runResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the tovalin binary with `args`, exactly the environment `env` (nothing
// inherited), `input` on standard input, in `cwd` when not empty.
runResult runTool(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env,
                  const std::string& input = "", const std::string& cwd = "");

// Runs any program the same way; `argv[0]` is a path.
runResult runProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env,
                     const std::string& input = "", const std::string& cwd = "");

// A fresh directory under the system's temporary directory, removed with
// everything in it when the fixture goes.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets the environment variable `name` to `value` (unsets it for nullptr) for
// the fixture's lifetime, then puts the old state back.
class scopedEnv {
 public:
  scopedEnv(std::string name, const char* value);
  ~scopedEnv();
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Writes `content` to `path` with `mode`, creating missing parents.
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);

// Writes a shell script `name` into `dir` (mode 0755); `body` follows the #! line.
void writeScript(const std::string& dir, const std::string& name, const std::string& body);

// The contents of `path`, or "<missing>" when it cannot be read.
std::string slurp(const std::string& path);

// `s` without the line feeds and spaces at its end: a token file's line, a
// command's one-line answer.
std::string trimmed(std::string s);

// The permission bits of `path` (links followed), or -1.
int modeOf(const std::string& path);

// The step line for `message`, as the tool writes it.
std::string stepLine(const std::string& message);

}  // namespace tovalin::testing
