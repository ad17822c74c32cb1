#include "capture.h"

namespace tovalin {

result<> cmdCapture(const client&, const std::vector<std::string>&) {
  return fail("capture: not built yet");
}

}  // namespace tovalin
