#include "platform/core/json_reader.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/json_parser.h"
#include "platform/core/json_writer.h"

namespace brenvix::json {
namespace {

// Builds an nlohmann value as nlohmann's own parser would: integers that
// are not negative are unsigned, and a repeated key keeps its last value.
template <typename J>
class NlohmannBuilder final : public ReadEvents {
 public:
  void Null() override { Add(J(nullptr)); }
  void Bool(bool b) override { Add(J(b)); }
  void Int(std::int64_t i) override { Add(J(static_cast<typename J::number_integer_t>(i))); }
  void Uint(std::uint64_t u) override { Add(J(static_cast<typename J::number_unsigned_t>(u))); }
  void Double(double d, std::string_view) override { Add(J(d)); }
  void String(std::string s) override { Add(J(std::move(s))); }
  void Key(std::string k) override { key_ = std::move(k); }
  void BeginObject() override { open_.push_back(Add(J(nlohmann::detail::value_t::object))); }
  void BeginArray() override { open_.push_back(Add(J(nlohmann::detail::value_t::array))); }
  void EndObject() override { open_.pop_back(); }
  void EndArray() override { open_.pop_back(); }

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
  if (auto read = Read(text, opts.max_depth, builder); !read) {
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

// Builds a Value tree iteratively; every container is a frame until closed.
class DocumentBuilder final : public ReadEvents {
 public:
  explicit DocumentBuilder(OpenContainers& open) : open_(open) {}

  void Null() override { Add(Value()); }
  void Bool(bool v) override { Add(Value::Bool(v)); }
  void Int(std::int64_t v) override { Add(Value::Int(v)); }
  // Non-negative integers are kept unsigned only past the signed range.
  void Uint(std::uint64_t v) override {
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
      Add(Value::Int(static_cast<std::int64_t>(v)));
    } else {
      Add(Value::Uint(v));
    }
  }
  void Double(double v, std::string_view literal) override {
    Add(Value::Double(v, std::string(literal)));
  }
  void String(std::string s) override { Add(Value::String(std::move(s))); }
  void Key(std::string k) override { key_ = std::move(k); }
  void BeginObject() override { Open(true); }
  void EndObject() override { Close(); }
  void BeginArray() override { Open(false); }
  void EndArray() override { Close(); }

  Value Take() { return std::move(root_); }

 private:
  void Add(Value v) {
    if (open_.frames.empty()) {
      root_ = std::move(v);
    } else if (open_.frames.back().object) {
      open_.members.push_back(Member{std::move(key_), std::move(v)});
      key_.clear();
    } else {
      open_.items.push_back(std::move(v));
    }
  }

  void Open(bool object) {
    open_.frames.push_back(OpenContainers::Frame{
        object, std::move(key_), object ? open_.members.size() : open_.items.size()});
    key_.clear();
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
    key_ = std::move(f.key_in_parent);
    Add(f.object ? Value::Object(TakeFrom(open_.members, f.start))
                 : Value::Array(TakeFrom(open_.items, f.start)));
  }

  OpenContainers& open_;
  std::string key_;
  Value root_;
};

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

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Int(std::int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.int_ = i;
  v.text_ = std::to_string(i);
  return v;
}

Value Value::Uint(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint;
  v.uint_ = u;
  v.text_ = std::to_string(u);
  return v;
}

Value Value::Double(double d, std::string literal) {
  Value v;
  v.kind_ = Kind::kDouble;
  v.double_ = d;
  v.text_ = std::move(literal);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

std::int64_t Value::AsInt() const {
  if (kind_ == Kind::kInt) return int_;
  if (kind_ == Kind::kUint && uint_ <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(uint_);
  }
  return 0;
}

std::uint64_t Value::AsUint() const {
  if (kind_ == Kind::kUint) return uint_;
  if (kind_ == Kind::kInt && int_ >= 0) return static_cast<std::uint64_t>(int_);
  return 0;
}

double Value::AsDouble() const {
  switch (kind_) {
    case Kind::kInt:
      return static_cast<double>(int_);
    case Kind::kUint:
      return static_cast<double>(uint_);
    case Kind::kDouble:
      return double_;
    default:
      return 0;
  }
}

const std::string& Value::AsString() const {
  static const std::string kEmpty;
  return kind_ == Kind::kString ? text_ : kEmpty;
}

const std::string& Value::NumberText() const {
  static const std::string kEmpty;
  return IsNumber() ? text_ : kEmpty;
}

const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::vector<const Value*> Value::FindAll(std::string_view key) const {
  std::vector<const Value*> out;
  for (const Member& m : members_) {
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
      return a.int_ == b.int_;
    case Value::Kind::kUint:
      return a.uint_ == b.uint_;
    case Value::Kind::kDouble:
      return a.double_ == b.double_;
    case Value::Kind::kString:
      return a.text_ == b.text_;
    case Value::Kind::kArray:
      return a.items_ == b.items_;
    case Value::Kind::kObject:
      return a.members_ == b.members_;
  }
  return false;
}

Result<Value> ParseDocument(std::string_view text, ParseOptions opts) {
  OpenContainers& open = ThreadOpenContainers();
  open.Reset();  // a parse that threw may have left some behind
  DocumentBuilder builder(open);
  auto read = Read(text, opts.max_depth, builder);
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
