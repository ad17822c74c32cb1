#include "cli.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "client.h"
#include "commands.h"
#include "console.h"
#include "text.h"
#include "token.h"

namespace tovalin {
namespace {

// A usage line whose description starts after `width` characters.
std::string usageLine(std::string_view left, int width, std::string_view desc) {
  // The inner braces take `width`, so "  tovalin login" (15 characters) gets 20 spaces to reach
  // column 35. A longer left part is not cut; its description follows with no gap.
  return fmt::format("{:<{}}{}\n", left, width, desc);
}

// What names a service in a base URL: its scheme, host and port (the
// scheme's own when none is written), as curl parses them.
struct serviceName {
  std::string scheme, host, port;
  bool explicitPort = false;
  bool operator==(const serviceName& o) const {
    return scheme == o.scheme && host == o.host && port == o.port;
  }
};

// Gives nullopt for a URL that curl cannot parse, including one without a scheme, since no flag
// asks curl to guess it.
std::optional<serviceName> serviceOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(),
                                                       curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* got = nullptr;
    if (curl_url_get(u.get(), which, &got, flags) != CURLUE_OK) return std::nullopt;
    std::string text = got;
    curl_free(got);
    for (char& ch : text) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return text;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  // With this flag an https URL without a port yields 443. The flagless query below fails for such
  // a URL, which is how a written port is told from an implied one.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return serviceName{*scheme, *host, *port, part(CURLUPART_PORT, 0).has_value()};
}

// The refusal for a token saved for `saved` when the run is aimed at `base`,
// or nullopt when both name the same service.
std::optional<std::string> foreignService(const std::string& base,
                                          const std::string& saved) {
  auto aimed = serviceOf(base);
  auto own = serviceOf(saved);
  // A URL that fails to parse on either side ends in a refusal, even if both strings are
  // identical.
  if (aimed && own && *aimed == *own) return std::nullopt;
  std::string host = base;
  if (aimed) host = aimed->host + (aimed->explicitPort ? ":" + aimed->port : "");
  return fmt::format("not logged in to {} \u2014 run `tovalin --url {} login`",
                     host, base);
}

void write(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// The words that may stand first on the command line.
std::vector<std::string_view> commandWords() {
  std::vector<std::string_view> words = {"help", "--help", "--url", "--token",
                                         "--version"};
  for (const auto& spec : commandTable()) {
    words.push_back(spec.name);
    words.insert(words.end(), spec.aliases.begin(), spec.aliases.end());
  }
  return words;
}

std::string unknownCommand(std::string_view word) {
  return fmt::format("unknown command {} (try `tovalin help`)", quote(word)) +
         suggestion(word, commandWords());
}

}  // namespace

std::string usageText() {
  std::string_view host = kDefaultBaseURL.substr(std::string_view("https://").size());
  std::string text = fmt::format("tovalin \u2014 terminal companion for {}\n\n", host);
  text += usageLine("  tovalin login", 35, "authenticate (opens the token page, then paste)");
  text += "  tovalin logout / status / version\n";
  text += usageLine("  tovalin apply [flags]", 35, "set this machine up from the bound repo");
  text += usageLine("      --os omarchy|macos|ubuntu", 35, "override OS detection");
  text += usageLine("      --dry-run", 35, "print what would happen, change nothing");
  text += usageLine("      --prune", 35, "also list installed packages not in the repo");
  text += "      --skip-packages / --skip-dotfiles / --skip-setup\n";
  text += usageLine("  tovalin capture [flags]", 35, "snapshot this machine back to the repo:");
  text += usageLine("", 35, "installed packages + any tracked dotfile");
  text += usageLine("", 35, "whose content changed since the last apply");
  text += usageLine("      --merge, -m", 35, "union packages into the existing list");
  text += usageLine("      --replace-packages", 35, "send the whole inventory as the list");
  text += "      --skip-packages / --skip-dotfiles\n";
  text += usageLine("      --dry-run, -n", 35, "print what would be sent, send nothing");
  text += usageLine("      --force", 35, "send this machine's side of a conflict,");
  text += usageLine("", 35, "or with no apply on record");
  text += usageLine("      --allow-secret PATH", 35, "send PATH though it holds a secret");
  text += usageLine("  tovalin add [flags] PATH...", 35, "start tracking files of the home:");
  text += usageLine("", 35, "send them to the repo as new dotfiles");
  text += "      --os / --dry-run, -n / --allow-secret PATH\n";
  text += usageLine("  tovalin diff [--os NAME]", 35, "show how this machine's dotfiles differ");
  text += usageLine("      --skip-packages", 35, "leave out what would change in the package list");
  text += usageLine("  tovalin restore [flags]", 35, "undo the last apply from the backup history");
  text += usageLine("      --run ID", 35, "undo that earlier run instead");
  text += usageLine("      --list", 35, "list the runs and what each changed");
  text += usageLine("      --dry-run, -n", 35, "print what would be restored, change nothing");
  text += usageLine("      --force", 35, "restore files changed since, keeping them first");
  text += usageLine("  tovalin setup", 35, "open the web page to bind / change the repo");
  text += usageLine("  tovalin help COMMAND", 35, "that command's flags and an example");
  text += "\n";
  text += usageLine("  --url URL", 16,
                    fmt::format("Tovalin base URL (default $TOVALIN_URL, then the one login "
                                "used, then {})",
                                kDefaultBaseURL));
  text += usageLine("  --token TOK", 16,
                    "bearer token (default $TOVALIN_TOKEN or ~/.config/tovalin/token)");
  return text;
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  std::string_view trimmed = trimSpace(value);
  if (trimmed.empty()) return fallback;
  return std::string(trimmed);
}

result<> run(const std::vector<std::string>& args) {
  // VANTREL_URL counts only when TOVALIN_URL is unset or blank.
  std::string base = envOr("TOVALIN_URL", envOr("VANTREL_URL", ""));
  bool urlGiven = !base.empty();  // an empty --url value still counts
  const char* envToken = std::getenv("TOVALIN_TOKEN");
  std::string token = envToken != nullptr ? envToken : "";
  bool tokenGiven = false;

  size_t i = 0;
  // Stops at the first word that is no global option, so a --url after the command name reaches
  // the handler instead. A repeated option keeps its last value.
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "help" && i + 1 < args.size()) {
      const commandSpec* spec = findCommand(args[i + 1]);
      if (spec == nullptr) return fail(unknownCommand(args[i + 1]));
      write(stdout, commandHelp(*spec));
      return {};
    }
    if (word == "-h" || word == "help" || word == "--help") {
      write(stdout, usageText());
      return {};
    }
    if (word == "--version") {
      // Runs at once with a default client, before HOME or any saved file is looked at. The lookup
      // is not checked, so the table must keep a "version" entry.
      client none;
      return findCommand("version")->handler(none, {});
    }
    if (word == "--url" || word == "--token") {
      // The next word is taken as the value whatever it looks like: `--url --token` sets the base
      // to "--token".
      if (i + 1 == args.size()) return fail(word + " needs a value");
      (word == "--url" ? base : token) = args[++i];
      if (word == "--url") urlGiven = true;
      if (word == "--token") tokenGiven = true;
      continue;
    }
    break;
  }

  std::string command = i < args.size() ? args[i] : "status";
  const commandSpec* spec = findCommand(command);
  if (spec == nullptr) return fail(unknownCommand(command));
  std::vector<std::string> rest;
  // Without the guard, a command line holding no command word would start the range one past the
  // end.
  if (i < args.size()) rest.assign(args.begin() + static_cast<long>(i) + 1, args.end());
  // Help comes before anything that could fail or ask.
  if (asksForHelp(*spec, rest)) {
    write(stdout, commandHelp(*spec));
    return {};
  }

  // A relative HOME would put the token and the dotfiles under whatever
  // directory the command happens to run in.
  const char* home = std::getenv("HOME");
  // An unset or empty HOME passes here, and version runs whatever HOME holds.
  if (spec->name != "version" && home != nullptr && *home != '\0' &&
      *home != '/') {
    return fail(fmt::format("$HOME must be an absolute path, not {}", quote(home)));
  }

  // The service that login last used comes before the built-in one, so a
  // self-hosted service needs --url only once.
  std::string saved = loadSavedURL();
  if (!urlGiven) base = saved.empty() ? std::string(kDefaultBaseURL) : saved;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Held back until the client is built, because a command whose asksService is false still runs,
  // just without the token.
  std::optional<std::string> refusal;
  if (token.empty()) {
    // Reached also after `--token ""`, which overrides TOVALIN_TOKEN and so falls back to the
    // saved token.
    token = loadToken();
    // The saved token is a password of the saved service alone.
    if (!token.empty() && !saved.empty()) {
      while (!saved.empty() && saved.back() == '/') saved.pop_back();
      refusal = foreignService(base, saved);
      // The client's requests fail on an empty token before sending anything, so the saved one
      // cannot reach another service.
      if (refusal) token.clear();
    }
  }
  client c{base, token};
  // Decides whether a 401 answer may add the hint about TOVALIN_TOKEN. It is false once --token
  // was given, even if the variable is set too.
  c.tokenFromEnv = !tokenGiven && envToken != nullptr && *envToken != '\0';
  if (refusal && spec->asksService) return fail(*refusal);
  return spec->handler(c, rest);
}

}  // namespace tovalin
