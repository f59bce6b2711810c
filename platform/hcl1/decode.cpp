#include "platform/hcl1/decode.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <vector>

#include "platform/core/text.h"
#include "platform/hcl1/numbers.h"

namespace brenvix::hcl1 {
namespace {

Error DecodeError(const Node& node, std::string_view name, std::string_view what) {
  return PosError(node.pos, fmt::format("{}: {}", name, what));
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

// The literal's own value, as a fresh value of the type its token names.
Result<Value> LiteralValue(const Node& n, std::string_view name) {
  const Token& t = n.token;
  switch (t.type) {
    case TokenType::kBool:
      return Value(t.text == "true");
    case TokenType::kFloat: {
      auto f = ParseFloat(t.text);
      if (!f) return Fail(DecodeError(n, name, fmt::format("invalid float {:?}", t.text)));
      return Value(*f);
    }
    case TokenType::kNumber: {
      auto i = ParseInt(t.text);
      if (!i) return Fail(DecodeError(n, name, fmt::format("invalid integer {:?}", t.text)));
      return Value(*i);
    }
    case TokenType::kString: {
      auto s = StringText(t);
      if (!s) return Fail(DecodeError(n, name, s.error().Message()));
      return Value(std::move(*s));
    }
    case TokenType::kHeredoc:
      return Value(HeredocText(t.text));
    default:
      return Fail(DecodeError(n, name, "cannot decode literal"));
  }
}

bool IsPlain(const Value& v) {
  return !std::holds_alternative<List>(v.get()) && !std::holds_alternative<MapList>(v.get()) &&
         !std::holds_alternative<Map>(v.get());
}

class Decoder {
 public:
  explicit Decoder(std::vector<Replaced>* replaced) : replaced_(replaced) {}

  // A value where none was before. Objects become a map inside a list (and
  // at the root), else a one-map block list.
  Status DecodeFresh(const Node& node, bool in_list, std::string_view name, Value* out) {
    switch (node.kind) {
      case Node::Kind::kObjectList:
      case Node::Kind::kObjectType:
        if (in_list) {
          Map m;
          if (auto s = DecodeMap(node, name, &m); !s) return s;
          *out = std::move(m);
        } else {
          MapList ml;
          if (auto s = AppendMaps(node, name, &ml); !s) return s;
          *out = std::move(ml);
        }
        return {};
      case Node::Kind::kList: {
        List l;
        if (auto s = AppendValues(node, name, &l); !s) return s;
        *out = std::move(l);
        return {};
      }
      case Node::Kind::kLiteral: {
        auto v = LiteralValue(node, name);
        if (!v) return Fail(v.error());
        *out = std::move(*v);
        return {};
      }
      case Node::Kind::kObjectItem:
        break;
    }
    return Fail(DecodeError(node, name, "cannot decode into interface"));
  }

  // A repeated key: the new node is read as the type already there.
  Status DecodeInto(const Node& node, std::string_view name, Value* v) {
    const bool literal = node.kind == Node::Kind::kLiteral;
    const TokenType tt = literal ? node.token.type : TokenType::kEof;
    auto unknown = [&] { return Fail(DecodeError(node, name, "unknown type")); };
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
            for (char c : node.token.text) {
              if (c == '"') continue;
              t.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
            }
            if (t == "1" || t == "true") {
              cur = true;
            } else if (t == "0" || t == "false") {
              cur = false;
            } else {
              return Fail(DecodeError(
                  node, name, fmt::format("Unknown value for boolean: {}", node.token.text)));
            }
            return {};
          } else if constexpr (std::is_same_v<T, double>) {
            if (!literal || (tt != TokenType::kFloat && tt != TokenType::kNumber)) return unknown();
            auto f = ParseFloat(node.token.text);
            if (!f) return Fail(DecodeError(node, name, "invalid float"));
            cur = *f;
            return {};
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            std::optional<std::int64_t> i;
            if (literal && tt == TokenType::kNumber) {
              i = ParseInt(node.token.text);
            } else if (literal && tt == TokenType::kString) {
              auto s = StringText(node.token);
              if (!s) return Fail(s.error());
              i = ParseInt(*s);
            } else {
              return unknown();
            }
            if (!i) return Fail(DecodeError(node, name, "invalid integer"));
            cur = *i;
            return {};
          } else if constexpr (std::is_same_v<T, std::string>) {
            if (!literal) return Fail(DecodeError(node, name, "unknown type for string"));
            if (tt == TokenType::kString) {
              auto s = StringText(node.token);
              if (!s) return Fail(s.error());
              cur = std::move(*s);
            } else if (tt == TokenType::kHeredoc) {
              cur = HeredocText(node.token.text);
            } else {
              cur = std::string(node.token.text);
            }
            return {};
          } else if constexpr (std::is_same_v<T, List>) {
            return AppendValues(node, name, &cur);
          } else if constexpr (std::is_same_v<T, MapList>) {
            return AppendMaps(node, name, &cur);
          } else {
            return DecodeMap(node, name, &cur);
          }
        },
        v->get());
  }

 private:
  // The nodes a list takes from `node`: the items of an object list, an
  // object whole, or the elements of a list.
  static std::optional<std::vector<NodePtr>> SliceItems(const Node& node) {
    std::vector<NodePtr> out;
    switch (node.kind) {
      case Node::Kind::kObjectList:
        for (const ObjectItem& item : node.items) {
          auto n = std::make_shared<Node>();
          n->kind = Node::Kind::kObjectItem;
          n->pos = item.keys.empty() ? node.pos : item.keys.front().pos;
          n->items.push_back(item);
          out.push_back(std::move(n));
        }
        return out;
      case Node::Kind::kObjectType:
        out.push_back(std::shared_ptr<const Node>(std::shared_ptr<const Node>{}, &node));
        return out;
      case Node::Kind::kList:
        return node.elems;
      default:
        return std::nullopt;
    }
  }

  Status AppendValues(const Node& node, std::string_view name, List* l) {
    auto items = SliceItems(node);
    if (!items) return Fail(DecodeError(node, name, "unknown slice type"));
    for (std::size_t i = 0; i < items->size(); ++i) {
      Value v;
      if (auto s = DecodeFresh(*(*items)[i], true, fmt::format("{}[{}]", name, i), &v); !s) {
        return s;
      }
      l->push_back(std::move(v));
    }
    return {};
  }

  Status AppendMaps(const Node& node, std::string_view name, MapList* ml) {
    auto items = SliceItems(node);
    if (!items) return Fail(DecodeError(node, name, "unknown slice type"));
    for (std::size_t i = 0; i < items->size(); ++i) {
      Map m;
      if (auto s = DecodeMap(*(*items)[i], fmt::format("{}[{}]", name, i), &m); !s) return s;
      ml->maps.push_back(std::move(m));
    }
    return {};
  }

  Status DecodeMap(const Node& node, std::string_view name, Map* m) {
    if (node.kind != Node::Kind::kObjectList && node.kind != Node::Kind::kObjectType &&
        node.kind != Node::Kind::kObjectItem) {
      return Fail(DecodeError(node, name, "not an object type for map"));
    }
    const std::vector<ObjectItem>& items = node.items;
    std::set<std::string> done;
    // Where each key of this object was first written, for the report of
    // replaced values.
    std::map<std::string, Pos> first_at;
    for (const ObjectItem& item : items) {
      if (!item.val) continue;
      if (item.keys.empty()) return Fail(DecodeError(node, name, "map must have string keys"));
      auto key = KeyText(item.keys.front());
      if (!key) return Fail(key.error());
      if (done.contains(*key)) continue;

      const std::string field = fmt::format("{}.{}", name, *key);
      NodePtr val = item.val;
      if (item.keys.size() > 1) {
        // A labelled block: every item whose first key matches (in any
        // case) contributes one map, labels stripped.
        auto filtered = std::make_shared<Node>();
        filtered->kind = Node::Kind::kObjectList;
        filtered->pos = item.keys.front().pos;
        for (const ObjectItem& other : items) {
          if (other.keys.empty()) continue;
          auto k = KeyText(other.keys.front());
          if (!k) return Fail(k.error());
          if (*k != *key && !text::EqualFoldAscii(*k, *key)) continue;
          ObjectItem stripped;
          stripped.keys.assign(other.keys.begin() + 1, other.keys.end());
          stripped.val = other.val;
          filtered->items.push_back(std::move(stripped));
        }
        val = std::move(filtered);
        done.insert(*key);
      }
      const Pos at = item.keys.front().pos;
      path_.push_back(*key);
      auto it = m->find(*key);
      if (it != m->end()) {
        // Texts, numbers and booleans take the later value; lists and
        // blocks append it.
        const bool replaces = IsPlain(it->second);
        if (auto s = DecodeInto(*val, field, &it->second); !s) return s;
        if (replaces && replaced_ != nullptr) {
          auto first = first_at.find(*key);
          replaced_->push_back({path_, first != first_at.end() ? first->second : at, at});
        }
      } else {
        Value v;
        if (auto s = DecodeFresh(*val, false, field, &v); !s) return s;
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
  Decoder d(replaced);
  Map m;
  Value v = Map{};
  if (auto s = d.DecodeInto(root, "root", &v); !s) return Fail(s.error());
  return std::get<Map>(std::move(v.get()));
}

}  // namespace brenvix::hcl1
