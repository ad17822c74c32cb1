#include "account.h"

namespace tovalin {

result<> cmdLogin(client&) { return fail("login: not built yet"); }

result<> cmdStatus(const client&) { return fail("status: not built yet"); }

}  // namespace tovalin
