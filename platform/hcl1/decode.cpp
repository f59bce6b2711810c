#include "platform/hcl1/decode.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "platform/core/text.h"
#include "platform/hcl1/numbers.h"

namespace brenvix::hcl1 {
namespace {

// The name of the field being decoded, as errors give it: "root", then
// ".key" for each key below it and "[i]" for each element. Each level keeps
// its own part; the text is put together only for an error, so that a deep
// document costs no copy of the names above at every level.
struct Name {
  const Name* parent = nullptr;
  std::string_view key;              // "root" at the top
  std::optional<std::size_t> index;  // "[index]" instead of ".key"

  std::string Text() const {
    std::vector<const Name*> parts;
    for (const Name* n = this; n != nullptr; n = n->parent) parts.push_back(n);
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      const Name& n = **it;
      if (n.index) {
        out += fmt::format("[{}]", *n.index);
      } else {
        if (n.parent != nullptr) out += '.';
        out += n.key;
      }
    }
    return out;
  }
};

Error DecodeError(Pos pos, const Name& name, std::string_view what) {
  return PosError(pos, fmt::format("{}: {}", name.Text(), what));
}

// The text of a string token.
Result<std::string> StringText(const Token& t) {
  if (t.json_value) return *t.json_value;
  return Unquote(t.text);
}

Result<std::string> KeyText(const Token& t) {
  if (t.type == TokenType::kString) return StringText(t);
  return std::string(t.text);
}

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The literal's own value, as a fresh value of the type its token names.
Result<Value> LiteralValue(const Node& n, const Name& name) {
  const Token& t = n.token;
  switch (t.type) {
    case TokenType::kBool:
      return Value(t.text == "true");
    case TokenType::kFloat: {
      auto f = ParseFloat(t.text);
      if (!f) return Fail(DecodeError(n.pos, name, fmt::format("invalid float {:?}", t.text)));
      return Value(*f);
    }
    case TokenType::kNumber: {
      auto i = ParseInt(t.text);
      if (!i) return Fail(DecodeError(n.pos, name, fmt::format("invalid integer {:?}", t.text)));
      return Value(*i);
    }
    case TokenType::kString: {
      auto s = StringText(t);
      if (!s) return Fail(DecodeError(n.pos, name, s.error().Message()));
      return Value(std::move(*s));
    }
    case TokenType::kHeredoc:
      return Value(HeredocText(t.text));
    default:
      return Fail(DecodeError(n.pos, name, "cannot decode literal"));
  }
}

bool IsPlain(const Value& v) {
  return !std::holds_alternative<List>(v.get()) && !std::holds_alternative<MapList>(v.get()) &&
         !std::holds_alternative<Map>(v.get());
}

// An item of an object as the decoder reads it. A labelled block loses its
// first key at each level: the keys left are seen in place, not copied.
struct Item {
  std::span<const Token> keys;
  const Node* val;
};

// What the decoder reads: a node of the tree, or the items of every block
// of one name with the key read dropped (a kObjectList without a node), or
// one of them (a kObjectItem).
struct Source {
  Node::Kind kind = Node::Kind::kLiteral;
  Pos pos;
  const Node* node = nullptr;   // when read from the tree
  std::span<const Item> items;  // the object kinds
};

// A node of the tree as a source; `items` holds the items of an object.
Source Of(const Node& n, std::vector<Item>* items) {
  Source s{n.kind, n.pos, &n, {}};
  items->reserve(n.items.size());
  for (const ObjectItem& item : n.items) items->push_back({item.keys, item.val.get()});
  s.items = *items;
  return s;
}

bool IsObject(Node::Kind k) {
  return k == Node::Kind::kObjectList || k == Node::Kind::kObjectType ||
         k == Node::Kind::kObjectItem;
}

class Decoder {
 public:
  explicit Decoder(std::vector<Replaced>* replaced) : replaced_(replaced) {}

  Status DecodeRoot(const Node& root, Map* m) {
    std::vector<Item> items;
    return DecodeMap(Of(root, &items), Name{nullptr, "root", std::nullopt}, m);
  }

 private:
  // A value where none was before. Objects become a map inside a list (and
  // at the root), else a one-map block list.
  Status DecodeFresh(const Source& src, bool in_list, const Name& name, Value* out) {
    switch (src.kind) {
      case Node::Kind::kObjectList:
      case Node::Kind::kObjectType:
        if (in_list) {
          Map m;
          if (auto s = DecodeMap(src, name, &m); !s) return s;
          *out = std::move(m);
        } else {
          MapList ml;
          if (auto s = AppendMaps(src, name, &ml); !s) return s;
          *out = std::move(ml);
        }
        return {};
      case Node::Kind::kList: {
        List l;
        if (auto s = AppendValues(src, name, &l); !s) return s;
        *out = std::move(l);
        return {};
      }
      case Node::Kind::kLiteral: {
        auto v = LiteralValue(*src.node, name);
        if (!v) return Fail(v.error());
        *out = std::move(*v);
        return {};
      }
      case Node::Kind::kObjectItem:
        break;
    }
    return Fail(DecodeError(src.pos, name, "cannot decode into interface"));
  }

  // A repeated key: the new value is read as the type already there.
  Status DecodeInto(const Source& src, const Name& name, Value* v) {
    const bool literal = src.kind == Node::Kind::kLiteral;
    const Token* token = literal ? &src.node->token : nullptr;
    const TokenType tt = literal ? token->type : TokenType::kEof;
    auto unknown = [&] { return Fail(DecodeError(src.pos, name, "unknown type")); };
    return std::visit(
        [&](auto& cur) -> Status {
          using T = std::decay_t<decltype(cur)>;
          if constexpr (std::is_same_v<T, bool>) {
            if (!literal ||
                (tt != TokenType::kBool && tt != TokenType::kNumber && tt != TokenType::kString)) {
              return unknown();
            }
            // The token as written, quotes dropped and case ignored.
            std::string t;
            for (char c : token->text) {
              if (c == '"') continue;
              t.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
            }
            if (t == "1" || t == "true") {
              cur = true;
            } else if (t == "0" || t == "false") {
              cur = false;
            } else {
              return Fail(DecodeError(src.pos, name,
                                      fmt::format("Unknown value for boolean: {}", token->text)));
            }
            return {};
          } else if constexpr (std::is_same_v<T, double>) {
            if (!literal || (tt != TokenType::kFloat && tt != TokenType::kNumber)) return unknown();
            auto f = ParseFloat(token->text);
            if (!f) return Fail(DecodeError(src.pos, name, "invalid float"));
            cur = *f;
            return {};
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            std::optional<std::int64_t> i;
            if (literal && tt == TokenType::kNumber) {
              i = ParseInt(token->text);
            } else if (literal && tt == TokenType::kString) {
              auto s = StringText(*token);
              if (!s) return Fail(s.error());
              i = ParseInt(*s);
            } else {
              return unknown();
            }
            if (!i) return Fail(DecodeError(src.pos, name, "invalid integer"));
            cur = *i;
            return {};
          } else if constexpr (std::is_same_v<T, std::string>) {
            if (!literal) return Fail(DecodeError(src.pos, name, "unknown type for string"));
            if (tt == TokenType::kString) {
              auto s = StringText(*token);
              if (!s) return Fail(s.error());
              cur = std::move(*s);
            } else if (tt == TokenType::kHeredoc) {
              cur = HeredocText(token->text);
            } else {
              cur = std::string(token->text);
            }
            return {};
          } else if constexpr (std::is_same_v<T, List>) {
            return AppendValues(src, name, &cur);
          } else if constexpr (std::is_same_v<T, MapList>) {
            return AppendMaps(src, name, &cur);
          } else {
            return DecodeMap(src, name, &cur);
          }
        },
        v->get());
  }

  // Calls `each(element, its name)` for the sources a list takes from `src`:
  // each item of an object list, an object whole, or each element of a list.
  template <typename Each>
  Status ForEachElement(const Source& src, const Name& name, Each each) {
    switch (src.kind) {
      case Node::Kind::kObjectList:
        for (std::size_t i = 0; i < src.items.size(); ++i) {
          const Item& item = src.items[i];
          const Source elem{Node::Kind::kObjectItem,
                            item.keys.empty() ? src.pos : item.keys.front().pos, nullptr,
                            src.items.subspan(i, 1)};
          if (auto s = each(elem, Name{&name, {}, i}); !s) return s;
        }
        return {};
      case Node::Kind::kObjectType:
        return each(src, Name{&name, {}, 0});
      case Node::Kind::kList:
        for (std::size_t i = 0; i < src.node->elems.size(); ++i) {
          std::vector<Item> items;
          if (auto s = each(Of(*src.node->elems[i], &items), Name{&name, {}, i}); !s) return s;
        }
        return {};
      default:
        return Fail(DecodeError(src.pos, name, "unknown slice type"));
    }
  }

  Status AppendValues(const Source& src, const Name& name, List* l) {
    return ForEachElement(src, name, [&](const Source& elem, const Name& elem_name) -> Status {
      Value v;
      if (auto s = DecodeFresh(elem, true, elem_name, &v); !s) return s;
      l->push_back(std::move(v));
      return {};
    });
  }

  Status AppendMaps(const Source& src, const Name& name, MapList* ml) {
    return ForEachElement(src, name, [&](const Source& elem, const Name& elem_name) -> Status {
      Map m;
      if (auto s = DecodeMap(elem, elem_name, &m); !s) return s;
      ml->maps.push_back(std::move(m));
      return {};
    });
  }

  // The items of an object by their first key, in lower case: where a
  // labelled block finds the other blocks of its name. Fails on the first
  // key, in order, whose text cannot be read.
  using ByKey = std::map<std::string, std::vector<std::size_t>>;
  static Status Group(std::span<const Item> items, ByKey* by_key) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].keys.empty()) continue;
      auto k = KeyText(items[i].keys.front());
      if (!k) return Fail(k.error());
      (*by_key)[LowerAscii(std::move(*k))].push_back(i);
    }
    return {};
  }

  Status DecodeMap(const Source& src, const Name& name, Map* m) {
    if (!IsObject(src.kind)) return Fail(DecodeError(src.pos, name, "not an object type for map"));
    std::set<std::string> done;
    // Where each key of this object was first written, for the report of
    // replaced values.
    std::map<std::string, Pos> first_at;
    std::optional<ByKey> by_key;  // built for the first labelled block
    for (const Item& item : src.items) {
      if (item.val == nullptr) continue;
      if (item.keys.empty()) return Fail(DecodeError(src.pos, name, "map must have string keys"));
      auto key = KeyText(item.keys.front());
      if (!key) return Fail(key.error());
      if (done.contains(*key)) continue;

      const Name field{&name, *key, std::nullopt};
      std::vector<Item> items;
      Source val;
      if (item.keys.size() > 1) {
        // A labelled block: every item whose first key matches (in any
        // case) contributes one map, that key dropped.
        if (!by_key) {
          by_key.emplace();
          if (auto s = Group(src.items, &*by_key); !s) return s;
        }
        for (std::size_t i : by_key->at(LowerAscii(*key))) {
          items.push_back({src.items[i].keys.subspan(1), src.items[i].val});
        }
        val = Source{Node::Kind::kObjectList, item.keys.front().pos, nullptr, items};
        done.insert(*key);
      } else {
        val = Of(*item.val, &items);
      }
      const Pos at = item.keys.front().pos;
      path_.push_back(*key);
      auto it = m->find(*key);
      if (it != m->end()) {
        // Texts, numbers and booleans take the later value; lists and
        // blocks append it.
        const bool replaces = IsPlain(it->second);
        if (auto s = DecodeInto(val, field, &it->second); !s) return s;
        if (replaces && replaced_ != nullptr) {
          auto first = first_at.find(*key);
          replaced_->push_back({path_, first != first_at.end() ? first->second : at, at});
        }
      } else {
        Value v;
        if (auto s = DecodeFresh(val, false, field, &v); !s) return s;
        m->emplace(*key, std::move(v));
        first_at.emplace(*key, at);
      }
      path_.pop_back();
    }
    return {};
  }

  std::vector<Replaced>* replaced_;
  // The keys of the objects being decoded, from the top.
  std::vector<std::string> path_;
};

}  // namespace

Result<std::string> Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    return Failf("invalid syntax");
  }
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    if (s.size() > 1 && s[0] == '$' && s[1] == '{') {
      // Interpolations pass through as written.
      out += "${";
      s.remove_prefix(2);
      int braces = 1;
      while (!s.empty() && braces > 0) {
        const char c = s.front();
        out.push_back(c);
        s.remove_prefix(1);
        if (c == '{') ++braces;
        if (c == '}') --braces;
      }
      if (braces != 0) return Failf("invalid syntax");
      continue;
    }
    const char c = s.front();
    if (c == '\n' || c == '"') return Failf("invalid syntax");
    if (c != '\\') {
      out.push_back(c);
      s.remove_prefix(1);
      continue;
    }
    if (s.size() < 2) return Failf("invalid syntax");
    const char e = s[1];
    s.remove_prefix(2);
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        if (s.size() < n) return Failf("invalid syntax");
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const int h = text::HexDigitValue(s[i]);
          if (h < 0) return Failf("invalid syntax");
          v = v * 16 + static_cast<std::uint32_t>(h);
        }
        s.remove_prefix(n);
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          text::AppendUtf8(out, v);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        if (s.size() < 2) return Failf("invalid syntax");
        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
        for (int i = 0; i < 2; ++i) {
          if (s[i] < '0' || s[i] > '7') return Failf("invalid syntax");
          v = v * 8 + static_cast<std::uint32_t>(s[i] - '0');
        }
        s.remove_prefix(2);
        if (v > 255) return Failf("invalid syntax");
        out.push_back(static_cast<char>(v));
        break;
      }
      default:
        return Failf("invalid syntax");
    }
  }
  return out;
}

std::string HeredocText(std::string_view token) {
  const std::size_t idx = token.find('\n');
  if (idx == std::string_view::npos || token.size() < 3) return {};
  const bool unindent = token[2] == '-';
  if (!unindent) {
    const std::size_t end = token.size() - idx + 1;
    if (end < idx + 1 || end > token.size()) return {};
    return std::string(token.substr(idx + 1, end - (idx + 1)));
  }
  const std::size_t end = token.size() - idx + 2;
  if (end < idx + 1 || end > token.size()) return {};
  const std::string_view body = token.substr(idx + 1, end - (idx + 1));
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    const std::size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(body.substr(pos));
      break;
    }
    lines.push_back(body.substr(pos, nl - pos));
    pos = nl + 1;
  }
  const std::string_view prefix = lines.back();
  bool indented = true;
  for (std::string_view l : lines) {
    if (!l.starts_with(prefix)) {
      indented = false;
      break;
    }
  }
  if (!indented) {
    // Not every line reaches the closing line's indentation: the text as it
    // stands, without the closing line's indentation.
    std::size_t n = body.size();
    while (n > 0 && (body[n - 1] == ' ' || body[n - 1] == '\t')) --n;
    return std::string(body.substr(0, n));
  }
  std::string out;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    out += lines[i].substr(prefix.size());
    out += '\n';
  }
  return out;
}

Result<Map> Decode(const Node& root, std::vector<Replaced>* replaced) {
  Map m;
  if (auto s = Decoder(replaced).DecodeRoot(root, &m); !s) return Fail(s.error());
  return m;
}

}  // namespace brenvix::hcl1
