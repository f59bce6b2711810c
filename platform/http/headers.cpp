/*
 * Stores the fields in one vector in the order they were added and finds names by scanning it with
 * EqualFold. Repeated names therefore survive until Set or Del removes them. TextRoom and
 * RetainedBytes measure heap use, and Clear bounds what a reused list keeps.
 */
#include "platform/http/headers.h"

#include <algorithm>

namespace brenvix::http {
namespace {

// Folds ASCII letters only, whatever the locale; other bytes pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::size_t TextRoom(const std::string& s) {
  // An empty string's capacity is the room inside the object itself; only a larger one means a
  // heap block, which also holds the terminating NUL.
  static const std::size_t kInline = std::string().capacity();
  return s.capacity() > kInline ? s.capacity() + 1 : 0;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::string(name);
  }
  std::string out(name);
  // True at the start and after each '-', so "x-request-ID" becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

// The view points into the stored field, so it must not be used after the list changes. A field
// with an empty value looks like a missing one here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    Add(std::string(name), std::move(value));
    return;
  }
  // The first match keeps its place but takes the caller's spelling; later matches are erased.
  it->first.assign(name);
  it->second = std::move(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

void Headers::Add(std::string name, std::string value) {
  // Room for the usual few fields at once rather than growing by one.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Clear() {
  fields_.clear();
  // clear() keeps the vector's capacity, so a long list is swapped with an empty one to free it.
  if (fields_.capacity() > kKeptFields) std::vector<Field>().swap(fields_);
}

std::size_t Headers::RetainedBytes() const {
  std::size_t n = fields_.capacity() * sizeof(Field);
  for (const Field& f : fields_) n += TextRoom(f.first) + TextRoom(f.second);
  return n;
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

}  // namespace brenvix::http
