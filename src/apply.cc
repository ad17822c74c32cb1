#include "apply.h"

namespace tovalin {

result<> cmdApply(const client&, const std::vector<std::string>&) {
  return fail("apply: not built yet");
}

}  // namespace tovalin
