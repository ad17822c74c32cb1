/*
 * Checks how many of each length-giving header came before looking at a value, and returns the
 * first problem it meets as text.
 */
#include "framing.h"

namespace tovalin {

std::string framingProblem(const http::request& req) {
  size_t lengths = req.headers.count("Content-Length");
  size_t encodings = req.headers.count("Transfer-Encoding");
  if (lengths > 1) return "more than one Content-Length header";
  if (lengths == 1) {
    std::string length = req.get_header_value("Content-Length");
    // The empty value needs its own test, since the digit search finds nothing wrong in "". It
    // does stop at the comma of "5, 5".
    if (length.empty() ||
        length.find_first_not_of("0123456789") != std::string::npos)
      return "Content-Length is not a decimal number";
  }
  if (encodings > 1) return "more than one Transfer-Encoding header";
  if (encodings == 1) {
    std::string encoding = req.get_header_value("Transfer-Encoding");
    if (!http::sameName(encoding, "chunked"))
      return "unknown Transfer-Encoding";
    if (lengths == 1) return "both Content-Length and Transfer-Encoding";
  }
  return "";
}

}  // namespace tovalin
