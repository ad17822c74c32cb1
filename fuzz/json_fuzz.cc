// Answers of the service decoded into statusInfo and captureResp: the decoder
// must agree with a plain JSON parse on what is a valid document, never crash
// on what is not, and decode its own records back to the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const tovalin::statusInfo& a, const tovalin::statusInfo& b) {
  return a.Login == b.Login && a.Repo == b.Repo && a.Branch == b.Branch &&
         a.Private == b.Private && a.Bound == b.Bound &&
         a.Summary == b.Summary && a.Error == b.Error;
}

bool same(const tovalin::captureResp& a, const tovalin::captureResp& b) {
  return a.Count == b.Count && a.Dotfiles == b.Dotfiles && a.SHA == b.SHA &&
         a.OS == b.OS;
}

nlohmann::json encoded(const tovalin::statusInfo& s) {
  return {{"login", s.Login},     {"repo", s.Repo},   {"branch", s.Branch},
          {"private", s.Private}, {"bound", s.Bound}, {"summary", s.Summary},
          {"error", s.Error}};
}

nlohmann::json encoded(const tovalin::captureResp& c) {
  return {{"count", c.Count}, {"dotfiles", c.Dotfiles}, {"sha", c.SHA},
          {"os", c.OS}};
}

template <typename T>
void roundTrip(std::string_view text, bool valid) {
  T got;
  auto decoded = tovalin::decodeAnswer(text, got);
  // Whatever decodes was a valid JSON document.
  if (decoded) check(valid);
  if (!valid) check(!decoded);
  if (!decoded) return;
  T again;
  check(tovalin::decodeAnswer(encoded(got).dump(), again).has_value());
  check(same(got, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = nlohmann::json::accept(text);
  roundTrip<tovalin::statusInfo>(text, valid);
  roundTrip<tovalin::captureResp>(text, valid);
  return 0;
}
