// Which tracked dotfiles differ on this machine from the repository's copy.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client.h"
#include "error.h"
#include "payload.h"
#include "record.h"
#include "secrets.h"
#include "snapshot.h"
#include "store.h"

namespace tovalin {

// Repository path below "dotfiles/" -> the whole contents of the local copy.
using changedDotfiles = std::map<std::string, std::string>;

// Which side changed a tracked dotfile whose local copy differs from the
// repository's, judged by what the last apply left there (its record).
enum class changedSide {
  unknown,     // no record of it
  here,        // the repository still holds what was applied
  repository,  // this machine still holds what was applied
  both,        // neither does
};

struct changedDotfile {
  changedSide side = changedSide::unknown;
  std::string dest;        // where it is on this machine
  std::string local;       // the local copy's contents
  std::string repository;  // the repository's, when asked to keep them
  digest repositoryDigest{};  // the SHA-256 of the repository's, always
  // What findSecrets() found in `local`, where the comparison was asked to
  // look as it read the copy.
  std::optional<std::vector<secretLine>> secrets = std::nullopt;
};

// Repository path below "dotfiles/" -> how it differs.
using dotfileChanges = std::map<std::string, changedDotfile>;

// A local copy read whole and found holding what the last apply left
// (`content`), with a stamp that can be trusted: kept in the record, it
// spares the next comparison the read.
struct learnedStamp {
  std::string rel;
  digest content;
  fileStamp stamp;
};
using learnedStamps = std::vector<learnedStamp>;

// The payload of `os`, downloaded on a thread of its own from construction
// on, to be read as it arrives while this thread does other work; downloaded
// whole in the constructor when no thread is to be had. With an `etag`, it
// is asked for only if it changed from that one. The download is waited for
// on destruction.
class payloadDownload {
 public:
  payloadDownload(const client& c, std::string_view os,
                  std::string_view etag = "");
  ~payloadDownload();
  payloadDownload(const payloadDownload&) = delete;
  payloadDownload& operator=(const payloadDownload&) = delete;
  incomingBytes& bytes() { return bytes_; }
  // How the service answered, as client::payloadIf says, its body in
  // bytes() and not in the answer. Known once the first byte is in, or the
  // download is over: a 304 (`unchanged`) or a failure has no byte.
  result<client::payloadAnswer> answer();

 private:
  incomingBytes bytes_;
  // Set by the download; read only once it is over.
  std::optional<result<client::payloadAnswer>> answer_;
  std::thread fetcher_;
};

// Reads the payload's `bytes` as they arrive and compares each tracked
// dotfile with its local copy as captureDotfiles does, judging each difference
// by `record` (what apply last left for this service and system; may be null),
// of which only the payload's dotfiles are read. A copy whose stamp shows it as
// that apply left it is not read. Keeps the repository's contents of the
// differing ones when `keepRepository`. The tool's own token file, saved
// service and state directory are never read, whatever the repository
// names: such a dotfile is tracked, unchanged, and named in a step line.
// Prints the same step line and fails as captureDotfiles does once it has
// the payload; a failed download is the error, whatever its bytes held.
// `learned`, when given, gets a stamp of each copy that was
// read and found holding what the last apply left, where the record lacks
// it and it can be trusted by the end (stampTrusted()). `packageList`, when
// given, gets the payload's "packages.txt" (empty when it has none).
// `snapshot`, when given, gets the payload's snapshot blob (snapshot.h) once
// the payload was read whole.
result<dotfileChanges> compareDotfiles(incomingBytes& bytes,
                                       recordReader* record,
                                       bool keepRepository,
                                       learnedStamps* learned = nullptr,
                                       std::string* packageList = nullptr,
                                       std::string* snapshot = nullptr);

// The same comparison, with the same results, step lines and stamps, for
// the payload that `snapshot` describes, when the service said it has not
// changed: each local copy is judged by the repository's size and digest,
// and `repository` of a change stays empty. With `secretsToken`, each
// changed copy is also looked through for secrets (findSecrets() with that
// token), by the thread that read it.
result<dotfileChanges> compareSnapshot(
    const payloadSnapshot& snapshot, recordReader* record,
    learnedStamps* learned = nullptr, std::string* packageList = nullptr,
    std::optional<std::string_view> secretsToken = std::nullopt);

// Downloads the payload of `os`, reads it and compares its dotfiles with the
// home directory: the tracked dotfiles whose local copy (where apply places
// them) exists, can be read and differs byte for byte. A copy that cannot be
// read, and a path that would leave the home directory, count as unchanged.
// Prints the step line "dotfiles: N changed of M tracked" when any dotfile is
// tracked. Fails, printing nothing, when the download or the payload
// fails or HOME is unset or empty ("$HOME is not defined").
result<changedDotfiles> captureDotfiles(const client& c, std::string_view os);

// The same comparison for payload files already read (names still with
// "dotfiles/"; every other name is ignored), with the same step line.
changedDotfiles diffDotfiles(std::vector<payloadFile> files, std::string_view home);

}  // namespace tovalin
