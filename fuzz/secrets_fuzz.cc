// The secret matcher over arbitrary bytes: it must end, name lines that
// exist in ascending order, each once, and find a token put into a line.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "secrets.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string token = in.ConsumeRandomLengthString(64);
  std::string text = in.ConsumeRemainingBytesAsString();
  size_t lines = size_t(std::count(text.begin(), text.end(), '\n')) + 1;
  auto found = tovalin::findSecrets(text, token);
  for (size_t i = 0; i < found.size(); ++i) {
    check(found[i].line >= 1 && found[i].line <= lines);
    check(!found[i].kind.empty());
    if (i > 0) check(found[i - 1].line < found[i].line);
  }
  // A GitHub token on a line of its own after the text is always found.
  std::string withToken = text + "\nghp_" + std::string(36, 'a') + "\n";
  auto again = tovalin::findSecrets(withToken, token);
  check(!again.empty() && again.back().line == lines + 1);
  return 0;
}
