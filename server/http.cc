/*
 * Holds the lookups on a request, the setters of a response and the route table's search. Header
 * names go through one caseless ordering, which the request's multimap and sameName share. Routes
 * are tried in the order they were added, so an exact path must be added before a wildcard that
 * covers it.
 */
#include "http.h"

#include <algorithm>

namespace tovalin::http {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

bool caseless::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](char x, char y) { return lower(x) < lower(y); });
}

bool sameName(std::string_view a, std::string_view b) {
  // Equal means neither sorts before the other; the size test first settles names of different
  // length cheaply.
  return a.size() == b.size() && !caseless{}(a, b) && !caseless{}(b, a);
}

bool request::has_header(std::string_view name) const {
  return headers.find(name) != headers.end();
}

std::string request::get_header_value(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string request::get_param_value(std::string_view name) const {
  // Unlike the headers, params has no transparent comparator, so the lookup needs a real string,
  // and case counts.
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

void response::set_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

void response::set_content(std::string content, std::string type) {
  body = std::move(content);
  // Dropping the provider turns an answer set up for streaming back into one with a whole body.
  provider = nullptr;
  std::erase_if(
      headers, [](const auto& h) { return sameName(h.first, "Content-Type"); });
  set_header("Content-Type", std::move(type));
}

void response::set_chunked_content_provider(
    std::string type, std::function<bool(size_t, dataSink&)> make) {
  // This must come before the provider is stored, because set_content clears it.
  set_content("", std::move(type));
  provider = std::move(make);
}

void routeTable::get(std::string pattern, handler h) {
  routes_.push_back({"GET", std::move(pattern), std::move(h), nullptr});
}

void routeTable::post(std::string pattern, handler h) {
  routes_.push_back({"POST", std::move(pattern), std::move(h), nullptr});
}

void routeTable::postWithBody(std::string pattern, bodyHandler h) {
  routes_.push_back({"POST", std::move(pattern), nullptr, std::move(h)});
}

const routeTable::route* routeTable::find(std::string_view method,
                                          std::string_view path) const {
  if (method == "HEAD") method = "GET";
  for (const auto& r : routes_) {
    if (r.method != method) continue;
    std::string_view p = r.pattern;
    bool match = p.ends_with('*') ? path.starts_with(p.substr(0, p.size() - 1))
                                  : path == p;
    // The pointer leads into routes_, so adding a route later may leave it dangling.
    if (match) return &r;
  }
  return nullptr;
}

}  // namespace tovalin::http
