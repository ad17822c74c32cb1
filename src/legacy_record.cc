#include "legacy_record.h"

#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace tovalin {
namespace {

constexpr int kFormat = 1;

bool isDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char ch : s) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// Builds the record as the parser reads the text, without nlohmann's
// document tree in between. A syntax error is reported first, then the
// record's own checks in the order of the format, "placed" and "stamps";
// for a key given twice the later value counts, as in the tree.
class legacyReader {
 public:
  using json = nlohmann::json;

  // The parse's verdict, once the whole text was read.
  result<legacyRecord> verdict(bool parsed) {
    if (!parsed) return fail("not valid JSON");
    if (!isObject_) return fail("not a JSON object");
    if (!formatOk_) return fail("unknown format");
    if (!placedSeen_) return fail("no \"placed\" object");
    if (placedError_) return fail(placedError_);
    if (stampsError_) return fail(stampsError_);
    return std::move(record_);
  }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t n) {
    return number(n >= 0, static_cast<std::uint64_t>(n), n);
  }
  bool number_unsigned(json::number_unsigned_t n) {
    std::optional<std::int64_t> asSigned;
    if (n <= std::uint64_t{INT64_MAX}) asSigned = static_cast<std::int64_t>(n);
    return number(true, n, asSigned);
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return scalar();
  }
  bool string(json::string_t& v) {
    if (top() == frame::digests) {
      if (isDigest(v)) {
        list_->push_back(std::move(v));
      } else {
        placedWrong(kNotDigests);
      }
      return true;
    }
    return scalar();
  }
  bool binary(json::binary_t&) { return scalar(); }

  bool start_object(std::size_t) {
    switch (top()) {
      case frame::none:
        isObject_ = true;
        return push(frame::top);
      case frame::top:
        if (key_ == "placed") {
          startPlaced(true);
          return push(frame::services);
        }
        if (key_ == "stamps") {
          startStamps();
          return push(frame::stampServices);
        }
        if (key_ == "format") formatOk_ = false;
        return push(frame::skip);
      case frame::services:
        record_.placed.erase(key_);
        base_ = key_;
        return push(frame::systems);
      case frame::systems:
        files_ = &record_.placed[base_][key_];
        files_->clear();
        return push(frame::files);
      case frame::stampServices:
        record_.stamps.erase(key_);
        base_ = key_;
        return push(frame::stampSystems);
      case frame::stampSystems:
        stamps_ = &record_.stamps[base_][key_];
        stamps_->clear();
        return push(frame::stampFiles);
      default:
        wrongContainer();
        return push(frame::skip);
    }
  }

  bool start_array(std::size_t) {
    switch (top()) {
      case frame::files:
        list_ = &entry(*files_, std::move(key_));
        list_->clear();
        return push(frame::digests);
      case frame::stampFiles:
        rel_ = std::move(key_);
        numbers_.clear();
        stampOk_ = true;
        return push(frame::stamp);
      case frame::none:
        return push(frame::skip);
      case frame::top:
        if (key_ == "placed") startPlaced(false);
        if (key_ == "stamps") stampsNotObject();
        if (key_ == "format") formatOk_ = false;
        return push(frame::skip);
      default:
        wrongContainer();
        return push(frame::skip);
    }
  }

  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }

  bool end_object() {
    frames_.pop_back();
    return true;
  }

  bool end_array() {
    frame ended = top();
    frames_.pop_back();
    if (ended == frame::digests && list_->empty()) placedWrong(kNotDigests);
    if (ended == frame::stamp) {
      if (!stampOk_ || numbers_.size() != 5 ||
          numbers_[2].first >= 1000000000 || !numbers_[1].second) {
        stampsWrong(kNotStamp);
      } else {
        entry(*stamps_, std::move(rel_)) = {
            numbers_[0].first, *numbers_[1].second,
            static_cast<std::int64_t>(numbers_[2].first), numbers_[3].first,
            numbers_[4].first};
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class frame {
    none,  // outside the text's value
    top,
    // Within "placed": its object, a service's, a system's, a digest list.
    services,
    systems,
    files,
    digests,
    // Within "stamps": the same, down to one stamp's numbers.
    stampServices,
    stampSystems,
    stampFiles,
    stamp,
    skip,  // a value the record does not use
  };
  static constexpr const char* kNotDigests =
      "a dotfile's entry is not a list of digests";
  static constexpr const char* kNotStamp = "a dotfile's stamp is not one";
  static constexpr const char* kStampsNotObject = "\"stamps\" is not an object";

  frame top() const { return frames_.empty() ? frame::none : frames_.back(); }

  // The entry of `map` for `key`, made when missing. A record is written in
  // order, so each name usually goes after the last: there it is added
  // without a search, which for 40,000 long names was a fifth of reading.
  template <typename Map>
  static typename Map::mapped_type& entry(Map& map, std::string&& key) {
    if (map.empty() || std::prev(map.end())->first < key)
      return map
          .emplace_hint(map.end(), std::move(key), typename Map::mapped_type{})
          ->second;
    return map[std::move(key)];
  }
  bool push(frame f) {
    frames_.push_back(f);
    return true;
  }

  void startPlaced(bool isObject) {
    placedSeen_ = isObject;
    placedError_ = nullptr;
    record_.placed.clear();
  }
  void startStamps() {
    stampsError_ = nullptr;
    record_.stamps.clear();
  }
  void stampsNotObject() {
    startStamps();
    stampsWrong(kStampsNotObject);
  }
  void placedWrong(const char* why) {
    if (!placedError_) placedError_ = why;
  }
  void stampsWrong(const char* why) {
    if (!stampsError_) stampsError_ = why;
  }

  // A value where a container of the record belongs, or a container where a
  // value does.
  void wrongContainer() {
    switch (top()) {
      case frame::services:
        return placedWrong("a service's entry is not an object");
      case frame::systems:
        return placedWrong("a target system's entry is not an object");
      case frame::files:
      case frame::digests:
        return placedWrong(kNotDigests);
      case frame::stampServices:
        return stampsWrong("a service's stamps are not an object");
      case frame::stampSystems:
        return stampsWrong("a target system's stamps are not an object");
      case frame::stampFiles:
      case frame::stamp:
        stampOk_ = false;
        return stampsWrong(kNotStamp);
      default:
        return;
    }
  }

  bool scalar() {
    switch (top()) {
      case frame::none:
        return true;  // a text that is a lone value: not an object
      case frame::top:
        if (key_ == "placed") startPlaced(false);
        if (key_ == "stamps") stampsNotObject();
        if (key_ == "format") formatOk_ = false;
        return true;
      case frame::skip:
        return true;
      default:
        wrongContainer();
        return true;
    }
  }

  // `asSigned` is the value as a signed number, when it is one.
  bool number(bool nonNegative, std::uint64_t n,
              std::optional<std::int64_t> asSigned) {
    if (top() == frame::top && key_ == "format") {
      formatOk_ = asSigned == kFormat;
      return true;
    }
    if (top() == frame::stamp) {
      // Each but the time's seconds is a count, never below zero.
      if (!nonNegative && numbers_.size() != 1) stampOk_ = false;
      numbers_.push_back({n, asSigned});
      return true;
    }
    return scalar();
  }

  legacyRecord record_;
  std::vector<frame> frames_;
  std::string key_, base_, rel_;
  legacyFiles* files_ = nullptr;
  std::vector<std::string>* list_ = nullptr;
  legacyStamps* stamps_ = nullptr;
  std::vector<std::pair<std::uint64_t, std::optional<std::int64_t>>> numbers_;
  bool stampOk_ = true;
  bool isObject_ = false, formatOk_ = false, placedSeen_ = false;
  const char* placedError_ = nullptr;
  const char* stampsError_ = nullptr;
};

}  // namespace

result<legacyRecord> parseLegacyRecord(std::string_view text) {
  legacyReader r;
  bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &r);
  return r.verdict(parsed);
}

}  // namespace tovalin
