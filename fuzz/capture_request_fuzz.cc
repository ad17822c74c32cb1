// The capture request as any client might send it: parsing must never crash,
// and whatever it accepts must be safe to apply: a known system, package
// names that stay one line each, and dotfile paths that stay below dotfiles/.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "repo.h"
#include "request.h"
#include "text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto decoded = tovalin::decodeBase64(in)) {
    size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
    check(decoded->size() == in.size() / 4 * 3 - pad);
  }

  auto req = tovalin::parseCaptureRequest(in);
  // Text that is not JSON fails with nlohmann's own words, unless it is
  // refused for its shape first; what is read matches nlohmann's document.
  nlohmann::json doc;
  std::string notJSON;
  try {
    doc = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    notJSON = "capture request is not JSON: " + std::string(e.what());
  }
  if (!req) {
    const std::string& why = req.error().message;
    check(!why.empty());
    if (!notJSON.empty() && !why.starts_with("capture request nests") &&
        !why.starts_with("capture request holds")) {
      check(why == notJSON);
    }
    return 0;
  }
  check(notJSON.empty());
  const auto& sent = doc["dotfiles"];
  check(sent.size() == req->dotfiles.size());
  for (const auto& [path, contents] : req->dotfiles) {
    auto text = tovalin::decodeBase64(sent[path].get<std::string>());
    check(text && *text == contents);
  }
  check(tovalin::isSystem(req->os));
  if (req->packages) {
    for (const auto& name : *req->packages) {
      check(!name.empty());
      check(name.find_first_of("\n\r#") == std::string::npos);
      check(tovalin::trimSpace(name) == name);
    }
  }
  for (const auto& [path, contents] : req->dotfiles) {
    check(tovalin::checkDotfilePath(path).has_value());
    check(!path.empty() && path.front() != '/');
    for (std::string_view rest = path; !rest.empty();) {
      size_t slash = rest.find('/');
      std::string_view element = rest.substr(0, slash);
      check(!element.empty() && element != "." && element != "..");
      rest = slash == std::string_view::npos ? std::string_view()
                                             : rest.substr(slash + 1);
    }
    check(contents.size() <= tovalin::kMaxPayloadFile);
  }
  return 0;
}
