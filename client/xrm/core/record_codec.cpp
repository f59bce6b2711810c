/*
 * Reads and writes records through their field tables, knowing a record only as an untyped address
 * plus offsets. Reading binds each JSON key to a table entry and passes the value to that entry's
 * read function. Writing goes in stages, from map to JSON value to text, each stage calling the
 * one before and handing its error up.
 */
#include "client/xrm/core/record_codec.h"

namespace xrm {
namespace {

// Case-insensitive equality of a declared key (ASCII) with an input key, as
// Unicode simple folding has it: besides ASCII letters, only the Kelvin sign
// (U+212A) folds to 'k' and the long s (U+017F) to 's'.
bool EqualFold(std::string_view declared, std::string_view input) {
  std::size_t i = 0;
  for (char dc : declared) {
    if (i >= input.size()) return false;
    const unsigned char c = static_cast<unsigned char>(input[i]);
    const char d = static_cast<char>(dc >= 'A' && dc <= 'Z' ? dc - 'A' + 'a' : dc);
    if (c < 0x80) {
      const char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (l != d) return false;
      ++i;
    } else if (input.substr(i, 3) == "\xE2\x84\xAA" && d == 'k') {
      // One declared letter uses up three input bytes here, so keys of different byte lengths can
      // still match.
      i += 3;
    } else if (input.substr(i, 2) == "\xC5\xBF" && d == 's') {
      i += 2;
    } else {
      return false;
    }
  }
  // Input left over means that the declared key is only a prefix of it.
  return i == input.size();
}

}  // namespace

// The exact pass covers the whole table before folding is tried. With fields "Id" and "ID" in that
// order, the key "ID" binds to the second, though the first would match it by folding.
int FindField(const RecordInfo& info, std::string_view key) {
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    if (info.fields[i].key == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    if (EqualFold(info.fields[i].key, key)) return static_cast<int>(i);
  }
  return -1;
}

// Only the keys count, so a member whose value is null is held too. An empty `keys` gives true.
bool HoldsKeys(const JsonValue& object, std::span<const std::string_view> keys) {
  for (std::string_view k : keys) {
    bool found = false;
    for (const brenvix::json::Member& m : object.Members()) {
      if (m.key == k || EqualFold(k, m.key)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

Status ReadRecord(void* record, const RecordInfo& info, const JsonValue& v) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return std::unexpected(TypeError(v, info.name));
  for (const brenvix::json::Member& m : v.Members()) {
    const int i = FindField(info, m.key);
    if (i < 0) continue;
    const FieldInfo& f = info.fields[static_cast<std::size_t>(i)];
    // Fields are written in input order, so a failure leaves the earlier ones already changed.
    auto st = f.read(static_cast<char*>(record) + f.offset, m.value);
    if (!st) {
      const brenvix::Error& e = st.error();
      // Only a type mismatch without causes is reworded with the record, key and expected type;
      // other errors pass through as they are.
      if (e.Causes().empty()) {
        if (const TypeMismatch* tm = e.As<TypeMismatch>()) {
          return brenvix::Failf("{}.{}: expected {}, found {}", info.name, f.key, f.type, tm->what);
        }
      }
      return st;
    }
  }
  return {};
}

Result<RecordMap> RecordToMap(const void* record, const RecordInfo& info) {
  RecordMap out;
  if (info.parent != nullptr) {
    auto parent = info.parent(record);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!parent->IsObject())
      return brenvix::Failf("{}: its parent record is not an object", info.name);
    for (const brenvix::json::Member& m : parent->Members()) {
      out.insert_or_assign(m.key, NormalizeAny(m.value));
    }
  }
  // These go in after the parent's members, so where both have a key this record's value replaces
  // the parent's.
  for (const FieldInfo& f : info.fields) {
    if (f.write) f.put(static_cast<const char*>(record) + f.offset, out, f.key);
  }
  return out;
}

Result<JsonValue> RecordToValue(const void* record, const RecordInfo& info) {
  auto m = RecordToMap(record, info);
  if (!m) return std::unexpected(std::move(m.error()));
  return RecordMapToValue(std::move(*m));
}

Result<std::string> MarshalRecord(const void* record, const RecordInfo& info) {
  auto v = RecordToValue(record, info);
  if (!v) return std::unexpected(std::move(v.error()));
  return EncodeJson(*v);
}

}  // namespace xrm
