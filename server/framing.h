// How a request's body is delimited, checked before a byte of it is read: a
// request that two parties could read as different messages (one Content-
// Length for the server, another for a proxy in front of it) is refused.
#pragma once

#include <string>

#include "http.h"

namespace tovalin {

// Why the framing headers of `req` are unsafe, "" when they are sound: more
// than one Content-Length, one that is not a decimal number, a
// Transfer-Encoding other than a single "chunked", or both headers at once.
std::string framingProblem(const http::request& req);

}  // namespace tovalin
