// Bytes that one thread receives while another reads them: the payload, read
// as it downloads, so that inflating it overlaps the transfer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "error.h"

namespace tovalin {

class incomingBytes {
 public:
  // Room for `cap` bytes, taken up front so that what was handed to the
  // reader never moves; untouched, it is address space only.
  explicit incomingBytes(std::size_t cap);
  incomingBytes(const incomingBytes&) = delete;
  incomingBytes& operator=(const incomingBytes&) = delete;

  // The receiving side. Adds `bytes` after those already there; false, and
  // nothing added, when they pass the room.
  bool append(std::string_view bytes);
  // What the sender calls the bytes (an answer's ETag, as sent), given
  // before the first of them.
  void setTag(std::string tag);
  // How many bytes the sender said would come (an answer's Content-Length),
  // given before the first of them; 0 when it did not say.
  void setAnnounced(std::size_t n);
  // No more bytes come; `outcome` is what the receiving came to. Only the
  // first call counts.
  void end(result<> outcome);

  // The reading side. The bytes so far, once there are more than `have` or
  // no more will come.
  std::string_view beyond(std::size_t have);
  // The tag, once there are bytes; "" when none was given.
  std::string tag();
  // The announced size, once there are bytes; 0 when none was given.
  std::size_t announced();
  // Waits for the end and gives its outcome.
  result<> outcome();
  // All the bytes; whole only once outcome() succeeded.
  std::string_view all();

 private:
  std::mutex mu_;
  std::condition_variable grown_;
  std::unique_ptr<char[]> room_;
  std::size_t cap_ = 0;
  std::size_t size_ = 0;
  bool ended_ = false;
  result<> outcome_;
  std::string tag_;
  std::size_t announced_ = 0;
};

}  // namespace tovalin
