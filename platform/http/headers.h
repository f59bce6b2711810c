// Header fields of a request or an answer: names compare without regard to
// letter case, order and repeated names are kept.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvix::http {

bool EqualFold(std::string_view a, std::string_view b);

// The heap bytes a string holds (none while it fits inside the string).
std::size_t TextRoom(const std::string& s);

// "content-type" -> "Content-Type"; names holding anything but letters,
// digits and '-' are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of `name` with one field.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // Empties the list; the room of a long one is given back, so that a
  // connection reusing it keeps no more than a common request needs.
  void Clear();
  static constexpr std::size_t kKeptFields = 32;

  const std::vector<Field>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  // The heap room the list holds, its strings' included.
  std::size_t RetainedBytes() const;

 private:
  std::vector<Field> fields_;
};

}  // namespace brenvix::http
