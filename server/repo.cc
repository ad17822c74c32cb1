#include "repo.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "files.h"
#include "packages.h"
#include "text.h"

namespace tovalin {
namespace {

namespace fs = std::filesystem;

// The regular files below `repo`/dotfiles, as paths relative to it, sorted.
// A missing dotfiles/ holds none.
result<std::vector<std::string>> dotfilePaths(const std::string& repo) {
  std::vector<std::string> paths;
  fs::path root = fs::path(repo) / "dotfiles";
  std::error_code ec;
  auto status = fs::symlink_status(root, ec);
  if (ec || !fs::is_directory(status)) return paths;
  fs::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::regular) {
      paths.push_back(it->path().lexically_relative(root).generic_string());
    }
  }
  if (ec) return fail(fmt::format("read {}: {}", root.string(), ec.message()));
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Reads `rel` below `repo` into `out` under `name`; a missing file adds
// nothing.
result<> addFile(const std::string& repo, const std::string& rel,
                 std::string name, std::vector<payloadEntry>& out) {
  std::string path = repo + "/" + rel;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(sysError("stat", rel, errno));
  }
  if (S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) > kMaxPayloadFile) {
    return fail(fmt::format(
        "{} is larger than the 32 MiB a payload file may hold", rel));
  }
  auto data = readFile(path);
  if (!data) return fail(fmt::format("{}: {}", rel, data.error().message));
  if (data->size() > kMaxPayloadFile) {
    return fail(fmt::format(
        "{} is larger than the 32 MiB a payload file may hold", rel));
  }
  out.push_back(
      payloadEntry{std::move(name), st.st_mode & 0777u, std::move(*data)});
  return {};
}

std::string plural(size_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

}  // namespace

bool isSystem(std::string_view os) {
  return std::find(kSystems.begin(), kSystems.end(), os) != kSystems.end();
}

std::string unknownSystem(std::string_view os) {
  return fmt::format("unknown os {} (must be omarchy, macos or ubuntu)",
                     quote(os));
}

std::string packagesPath(std::string_view os) {
  return fmt::format("packages/{}.txt", os);
}

std::string setupPath(std::string_view os) {
  return fmt::format("setup/{}.sh", os);
}

std::vector<std::string> packageEntries(std::string_view text,
                                        std::string_view os) {
  packageList list = parsePackages(text, os);
  for (const auto& cask : list.casks) list.packages.push_back("cask:" + cask);
  return dedup(list.packages);
}

result<std::vector<payloadEntry>> payloadFiles(const std::string& repo,
                                               std::string_view os) {
  std::vector<payloadEntry> files;
  if (auto added = addFile(repo, packagesPath(os), "packages.txt", files);
      !added) {
    return std::unexpected(added.error());
  }
  if (auto added = addFile(repo, setupPath(os), "setup.sh", files); !added) {
    return std::unexpected(added.error());
  }
  auto dotfiles = dotfilePaths(repo);
  if (!dotfiles) return std::unexpected(dotfiles.error());
  for (const auto& rel : *dotfiles) {
    std::string name = "dotfiles/" + rel;
    if (auto added = addFile(repo, name, name, files); !added) {
      return std::unexpected(added.error());
    }
  }
  return files;
}

result<std::string> repoSummary(const std::string& repo) {
  std::vector<std::string> counts, setups;
  for (std::string_view os : kSystems) {
    std::string path = repo + "/" + packagesPath(os);
    std::string text;
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
      auto data = readFile(path);
      if (!data)
        return fail(
            fmt::format("{}: {}", packagesPath(os), data.error().message));
      text = std::move(*data);
    }
    size_t n = packageEntries(text, os).size();
    counts.push_back(counts.empty()
                         ? fmt::format("{} for {}", plural(n, "package"), os)
                         : fmt::format("{} for {}", n, os));
    if (struct stat st{};
        ::stat((repo + "/" + setupPath(os)).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_size > 0) {
      setups.emplace_back(os);
    }
  }
  auto dotfiles = dotfilePaths(repo);
  if (!dotfiles) return std::unexpected(dotfiles.error());
  std::string line = fmt::format("{}; {}; ", fmt::join(counts, ", "),
                                 plural(dotfiles->size(), "dotfile"));
  line += setups.empty()
              ? "no setup scripts"
              : fmt::format("setup scripts: {}", fmt::join(setups, ", "));
  return line;
}

}  // namespace tovalin
