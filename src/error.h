// Errors travel as values: every operation that can fail returns result<T>,
// and only main() turns an error into the line the user reads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tovalin {

struct error {
  std::string message;  // what the user reads after "tovalin: "
  // The error this one wraps, when it was made by wrap(); kept so a caller can
  // look past the prefix without parsing the text.
  std::shared_ptr<const error> cause;
  // Set by the HTTP client when no answer came back (nothing sent, no
  // connection, TLS failed, time ran out): the service never judged the
  // request, so a caller must not read the failure as its verdict.
  bool unanswered = false;
};

template <typename T = void>
using result = std::expected<T, error>;

inline std::unexpected<error> fail(std::string message) {
  return std::unexpected(error{std::move(message), nullptr});
}

// The one way to add context on the way up: "prefix: cause", cause kept.
inline error wrap(std::string_view prefix, const error& cause) {
  return error{std::string(prefix) + ": " + cause.message,
               std::make_shared<const error>(cause)};
}

}  // namespace tovalin
