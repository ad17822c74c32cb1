// What the handlers see of HTTP: a request whose headers are all in, an
// answer with a whole body or one streamed as it is made, and the table
// that sends each request to its handler. The member names follow the
// test servers' library (get_header_value, set_content, ...), so a handler
// reads the same whichever side of a socket it sits on.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalin::http {

// Header names compare without regard to ASCII letter case.
struct caseless {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// True when `a` and `b` are the same name but for ASCII letter case.
bool sameName(std::string_view a, std::string_view b);

struct request {
  std::string method;
  std::string path;     // percent-decoded, without the query
  std::string version;  // "HTTP/1.1"
  std::multimap<std::string, std::string, caseless> headers;
  std::multimap<std::string, std::string> params;  // the query, decoded

  bool has_header(std::string_view name) const;
  // The first value of `name`; "" when it is missing.
  std::string get_header_value(std::string_view name) const;
  std::string get_param_value(std::string_view name) const;
};

// Where a streamed answer goes: write() is false once the client is gone,
// and done() ends the body.
struct dataSink {
  std::function<bool(const char*, size_t)> write;
  std::function<void()> done;
};

// Takes the body in pieces; false stops the reading.
using contentReceiver = std::function<bool(const char*, size_t)>;
// Feeds the whole body to `receive`; false when the body did not come whole
// or `receive` stopped it.
using contentReader = std::function<bool(const contentReceiver& receive)>;

struct response {
  int status = -1;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set: the body is made by this, on a thread of its own, while it is
  // sent. It returns false when it failed; the answer is then cut short.
  std::function<bool(size_t offset, dataSink& sink)> provider;
  bool closeAfter = false;  // the connection ends once this is out
  std::string reason;       // why the front end refused it, for its body

  void set_header(std::string name, std::string value);
  void set_content(std::string content, std::string type);
  void set_chunked_content_provider(
      std::string type, std::function<bool(size_t, dataSink&)> make);
  bool streamed() const { return static_cast<bool>(provider); }
};

using handler = std::function<void(const request&, response&)>;
using bodyHandler =
    std::function<void(const request&, response&, const contentReader&)>;

// Routes in the order they were added; the first that matches serves. A
// pattern that ends in "*" matches every path that begins with the rest.
class routeTable {
 public:
  struct route {
    std::string method;
    std::string pattern;
    handler plain;         // one of the two is set
    bodyHandler withBody;  // the handler reads the body itself
  };

  void get(std::string pattern, handler h);
  void post(std::string pattern, handler h);
  void postWithBody(std::string pattern, bodyHandler h);
  // The route for `method` and `path`, null when none; HEAD takes GET's.
  const route* find(std::string_view method, std::string_view path) const;

  // Sees every request once its headers are in, before any route or body:
  // true when it answered it.
  std::function<bool(const request&, response&)> beforeBody;
  // Fills the body of an answer that has a status but none, the front end's
  // own refusals (400, 404, 431) among them.
  std::function<void(const request&, response&)> onError;
  // One call per answer sent, with the bytes of its body.
  std::function<void(const request&, const response&, size_t bytes)> log;

 private:
  std::vector<route> routes_;
};

}  // namespace tovalin::http
