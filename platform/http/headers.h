// Header fields of a request or an answer: names compare without regard to
// letter case, order and repeated names are kept.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvix::http {

bool EqualFold(std::string_view a, std::string_view b);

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
  void Clear() { fields_.clear(); }

  const std::vector<Field>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace brenvix::http
