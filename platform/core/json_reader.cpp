#include "platform/core/json_reader.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/json_parser_loop.h"
#include "platform/core/json_writer.h"
#include "platform/core/no_destructor.h"

namespace brenvix::json {
namespace {

// Builds an nlohmann value as nlohmann's own parser would: integers that
// are not negative are unsigned, and a repeated key keeps its last value.
template <typename J>
class NlohmannBuilder {
 public:
  void Null() { Add(J(nullptr)); }
  void Bool(bool b) { Add(J(b)); }
  void Int(std::int64_t i) { Add(J(static_cast<typename J::number_integer_t>(i))); }
  void Uint(std::uint64_t u) { Add(J(static_cast<typename J::number_unsigned_t>(u))); }
  void Double(double d, std::string_view) { Add(J(d)); }
  void String(std::string_view s) { Add(J(std::string(s))); }
  void Key(std::string_view k) { key_.assign(k); }
  void BeginObject() { open_.push_back(Add(J(nlohmann::detail::value_t::object))); }
  void BeginArray() { open_.push_back(Add(J(nlohmann::detail::value_t::array))); }
  void EndObject() { open_.pop_back(); }
  void EndArray() { open_.pop_back(); }

  J Take() { return std::move(root_); }

 private:
  // Where the value went. Only the innermost open containers are held, and
  // none of them grows while a child is open, so the pointers stay valid.
  J* Add(J v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& parent = *open_.back();
    if (parent.is_object()) {
      J& slot = parent[key_];
      slot = std::move(v);
      return &slot;
    }
    parent.push_back(std::move(v));
    return &parent.back();
  }

  J root_;
  std::vector<J*> open_;
  std::string key_;
};

template <typename J>
Result<J> ParseNlohmann(std::string_view text, const ParseOptions& opts) {
  NlohmannBuilder<J> builder;
  if (auto read = internal::ReadWith(text, opts.max_depth, builder); !read) {
    return std::unexpected(std::move(read).error());
  }
  return builder.Take();
}

// The members and items of the open containers, innermost last, in buffers
// a thread keeps from one parse to the next: a container that closes moves
// exactly its own into storage of their size, so each costs one allocation
// however many members it has (instead of one per doubling of a vector).
struct OpenContainers {
  struct Frame {
    bool object;
    std::string key_in_parent;
    std::size_t start;  // its first member or item in the buffer
  };
  std::vector<Frame> frames;
  std::vector<Member> members;
  std::vector<Value> items;

  // Empties the buffers for the next parse; ones that a large document grew
  // are let go, so that a thread keeps only what ordinary documents need.
  void Reset() {
    constexpr std::size_t kKeep = 256;
    auto reset = [](auto& v) {
      v.clear();
      if (v.capacity() > kKeep) std::remove_reference_t<decltype(v)>().swap(v);
    };
    reset(frames);
    reset(members);
    reset(items);
  }
};

OpenContainers& ThreadOpenContainers() {
  thread_local OpenContainers open;
  return open;
}

}  // namespace

namespace internal {

// Builds a Value tree iteratively; every container is a frame until closed.
// Each value is made where it stays until its container closes (a member or
// item of the buffers, or the root), from the reader's view of its text:
// one copy of each string and key.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(OpenContainers& open) : open_(open) {}

  void Null() { Slot(); }
  void Bool(bool b) {
    Value& v = Slot();
    v.bool_ = b;
    v.kind_ = Value::Kind::kBool;
  }
  void Int(std::int64_t i) {
    char buf[24];
    const char* end = std::to_chars(buf, buf + sizeof buf, i).ptr;
    Value& v = Slot();
    SetText(v, std::string_view(buf, static_cast<std::size_t>(end - buf)), Value::Kind::kInt);
    v.num_.i = i;
  }
  // The integer 0 written "-0", so that NumberText gives it as written.
  void NegativeZero() {
    Value& v = Slot();
    SetText(v, "-0", Value::Kind::kInt);
    v.num_.i = 0;
  }
  // Non-negative integers are kept unsigned only past the signed range.
  void Uint(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
      Int(static_cast<std::int64_t>(u));
      return;
    }
    char buf[24];
    const char* end = std::to_chars(buf, buf + sizeof buf, u).ptr;
    Value& v = Slot();
    SetText(v, std::string_view(buf, static_cast<std::size_t>(end - buf)), Value::Kind::kUint);
    v.num_.u = u;
  }
  void Double(double d, std::string_view literal) {
    Value& v = Slot();
    SetText(v, literal, Value::Kind::kDouble);
    v.num_.d = d;
  }
  void String(std::string_view s) { SetText(Slot(), s, Value::Kind::kString); }
  void Key(std::string_view k) { key_ = k; }
  void BeginObject() { Open(true); }
  void EndObject() { Close(); }
  void BeginArray() { Open(false); }
  void EndArray() { Close(); }

  Value Take() { return std::move(root_); }

 private:
  // `v` (null) becomes a value of `kind` with `text`; the kind is set once
  // the text is made, so that a failed allocation leaves a valid null.
  static void SetText(Value& v, std::string_view text, Value::Kind kind) {
    new (&v.body_.text) std::string(text);
    v.kind_ = kind;
  }

  bool InObject() const { return !open_.frames.empty() && open_.frames.back().object; }

  // A new null value where the next one goes: the root, the next item, or
  // the next member under the key read last (or `key`, when given).
  Value& Slot(std::string* key = nullptr) {
    if (open_.frames.empty()) return root_;
    if (open_.frames.back().object) {
      Member& m = open_.members.emplace_back();
      if (key != nullptr) {
        m.key = std::move(*key);
      } else {
        m.key.assign(key_);
      }
      return m.value;
    }
    return open_.items.emplace_back();
  }

  void Open(bool object) {
    open_.frames.push_back(
        OpenContainers::Frame{object, InObject() ? std::string(key_) : std::string(),
                              object ? open_.members.size() : open_.items.size()});
  }

  // Moves the buffer's tail from `start` into a vector of its own size.
  template <typename T>
  static std::vector<T> TakeFrom(std::vector<T>& buffer, std::size_t start) {
    std::vector<T> own(std::make_move_iterator(buffer.begin() + static_cast<std::ptrdiff_t>(start)),
                       std::make_move_iterator(buffer.end()));
    buffer.erase(buffer.begin() + static_cast<std::ptrdiff_t>(start), buffer.end());
    return own;
  }

  void Close() {
    OpenContainers::Frame f = std::move(open_.frames.back());
    open_.frames.pop_back();
    // Taken out of the buffer before its slot is made there, which may
    // move the buffer.
    if (f.object) {
      std::vector<Member> members = TakeFrom(open_.members, f.start);
      Value& v = Slot(&f.key_in_parent);
      new (&v.body_.members) std::vector<Member>(std::move(members));
      v.kind_ = Value::Kind::kObject;
    } else {
      std::vector<Value> items = TakeFrom(open_.items, f.start);
      Value& v = Slot(&f.key_in_parent);
      new (&v.body_.items) std::vector<Value>(std::move(items));
      v.kind_ = Value::Kind::kArray;
    }
  }

  OpenContainers& open_;
  std::string_view key_;
  Value root_;
};

}  // namespace internal

namespace {

void EncodeTo(Writer& w, const Value& v, bool sort_keys) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      w.Null();
      return;
    case Value::Kind::kBool:
      w.Bool(v.AsBool());
      return;
    case Value::Kind::kInt:
      w.Int(v.AsInt());
      return;
    case Value::Kind::kUint:
      w.Uint(v.AsUint());
      return;
    case Value::Kind::kDouble:
      if (v.NumberText().empty()) {
        w.Double(v.AsDouble());
      } else {
        w.Raw(v.NumberText());
      }
      return;
    case Value::Kind::kString:
      w.String(v.AsString());
      return;
    case Value::Kind::kArray:
      w.BeginArray();
      for (const Value& e : v.Items()) EncodeTo(w, e, sort_keys);
      w.EndArray();
      return;
    case Value::Kind::kObject: {
      std::vector<const Member*> ms;
      ms.reserve(v.Members().size());
      for (const Member& m : v.Members()) ms.push_back(&m);
      if (sort_keys) {
        std::stable_sort(ms.begin(), ms.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
      }
      w.BeginObject();
      for (const Member* m : ms) {
        w.Key(m->key);
        EncodeTo(w, m->value, sort_keys);
      }
      w.EndObject();
      return;
    }
  }
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text, ParseOptions opts) {
  return ParseNlohmann<nlohmann::json>(text, opts);
}

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, ParseOptions opts) {
  return ParseNlohmann<nlohmann::ordered_json>(text, opts);
}

Value::Value(const Value& other) : kind_(other.kind_), bool_(other.bool_), num_(other.num_) {
  CopyBody(other);
}

Value::Value(Value&& other) noexcept : kind_(other.kind_), bool_(other.bool_), num_(other.num_) {
  MoveBody(other);
}

Value& Value::operator=(const Value& other) {
  // Through a copy, which stays whole when `other` lies inside this value.
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // `other` may lie inside this value: taken out before this one goes.
  Value taken(std::move(other));
  DestroyBody();
  kind_ = taken.kind_;
  bool_ = taken.bool_;
  num_ = taken.num_;
  MoveBody(taken);
  return *this;
}

Value::~Value() { DestroyBody(); }

void Value::CopyBody(const Value& other) {
  switch (kind_) {
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kDouble:
    case Kind::kString:
      new (&body_.text) std::string(other.body_.text);
      return;
    case Kind::kArray:
      new (&body_.items) std::vector<Value>(other.body_.items);
      return;
    case Kind::kObject:
      new (&body_.members) std::vector<Member>(other.body_.members);
      return;
    case Kind::kNull:
    case Kind::kBool:
      return;
  }
}

void Value::MoveBody(Value& other) noexcept {
  switch (kind_) {
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kDouble:
    case Kind::kString:
      new (&body_.text) std::string(std::move(other.body_.text));
      return;
    case Kind::kArray:
      new (&body_.items) std::vector<Value>(std::move(other.body_.items));
      return;
    case Kind::kObject:
      new (&body_.members) std::vector<Member>(std::move(other.body_.members));
      return;
    case Kind::kNull:
    case Kind::kBool:
      return;
  }
}

void Value::DestroyBody() noexcept {
  switch (kind_) {
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kDouble:
    case Kind::kString:
      body_.text.~basic_string();
      break;
    case Kind::kArray:
      body_.items.~vector();
      break;
    case Kind::kObject:
      body_.members.~vector();
      break;
    case Kind::kNull:
    case Kind::kBool:
      break;
  }
  kind_ = Kind::kNull;
}

const std::vector<Value>& Value::NoItems() {
  static const NoDestructor<std::vector<Value>> kNone;
  return *kNone;
}

const std::vector<Member>& Value::NoMembers() {
  static const NoDestructor<std::vector<Member>> kNone;
  return *kNone;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Int(std::int64_t i) {
  char buf[24];
  char* end = std::to_chars(buf, buf + sizeof buf, i).ptr;
  Value v;
  v.kind_ = Kind::kInt;
  v.num_.i = i;
  new (&v.body_.text) std::string(buf, end);
  return v;
}

Value Value::Uint(std::uint64_t u) {
  char buf[24];
  char* end = std::to_chars(buf, buf + sizeof buf, u).ptr;
  Value v;
  v.kind_ = Kind::kUint;
  v.num_.u = u;
  new (&v.body_.text) std::string(buf, end);
  return v;
}

Value Value::Double(double d, std::string literal) {
  Value v;
  v.kind_ = Kind::kDouble;
  v.num_.d = d;
  new (&v.body_.text) std::string(std::move(literal));
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  new (&v.body_.text) std::string(std::move(s));
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  new (&v.body_.items) std::vector<Value>(std::move(items));
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  new (&v.body_.members) std::vector<Member>(std::move(members));
  return v;
}

std::int64_t Value::AsInt() const {
  if (kind_ == Kind::kInt) return num_.i;
  if (kind_ == Kind::kUint && num_.u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(num_.u);
  }
  return 0;
}

std::uint64_t Value::AsUint() const {
  if (kind_ == Kind::kUint) return num_.u;
  if (kind_ == Kind::kInt && num_.i >= 0) return static_cast<std::uint64_t>(num_.i);
  return 0;
}

double Value::AsDouble() const {
  switch (kind_) {
    case Kind::kInt:
      // "-0" reads as the double -0.
      if (num_.i == 0 && !body_.text.empty() && body_.text[0] == '-') return -0.0;
      return static_cast<double>(num_.i);
    case Kind::kUint:
      return static_cast<double>(num_.u);
    case Kind::kDouble:
      return num_.d;
    default:
      return 0;
  }
}

const std::string& Value::AsString() const {
  static const NoDestructor<std::string> kEmpty;
  return kind_ == Kind::kString ? body_.text : *kEmpty;
}

const std::string& Value::NumberText() const {
  static const NoDestructor<std::string> kEmpty;
  return IsNumber() ? body_.text : *kEmpty;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  const std::vector<Member>& members = body_.members;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::vector<const Value*> Value::FindAll(std::string_view key) const {
  std::vector<const Value*> out;
  for (const Member& m : Members()) {
    if (m.key == key) out.push_back(&m.value);
  }
  return out;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.bool_ == b.bool_;
    case Value::Kind::kInt:
      return a.num_.i == b.num_.i;
    case Value::Kind::kUint:
      return a.num_.u == b.num_.u;
    case Value::Kind::kDouble:
      return a.num_.d == b.num_.d;
    case Value::Kind::kString:
      return a.body_.text == b.body_.text;
    case Value::Kind::kArray:
      return a.body_.items == b.body_.items;
    case Value::Kind::kObject:
      return a.body_.members == b.body_.members;
  }
  return false;
}

Result<Value> ParseDocument(std::string_view text, ParseOptions opts) {
  OpenContainers& open = ThreadOpenContainers();
  open.Reset();  // a parse that threw may have left some behind
  internal::DocumentBuilder builder(open);
  auto read = internal::ReadWith(text, opts.max_depth, builder);
  // What a failed parse leaves open goes now, not at the next parse.
  open.Reset();
  if (!read) return std::unexpected(std::move(read).error());
  return builder.Take();
}

std::string Encode(const Value& v, bool sort_keys) {
  Writer w;
  EncodeTo(w, v, sort_keys);
  return std::move(w).str();
}

nlohmann::json ToNlohmann(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return v.AsBool();
    case Value::Kind::kInt:
      return v.AsInt();
    case Value::Kind::kUint:
      return v.AsUint();
    case Value::Kind::kDouble:
      return v.AsDouble();
    case Value::Kind::kString:
      return v.AsString();
    case Value::Kind::kArray: {
      nlohmann::json a = nlohmann::json::array();
      for (const Value& e : v.Items()) a.push_back(ToNlohmann(e));
      return a;
    }
    case Value::Kind::kObject: {
      nlohmann::json o = nlohmann::json::object();
      for (const Member& m : v.Members()) o[m.key] = ToNlohmann(m.value);
      return o;
    }
  }
  return nullptr;
}

}  // namespace brenvix::json
