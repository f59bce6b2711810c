/*
 * Reads a JSON document into the syntax nodes that the decoder takes, in two passes. The first is
 * a recursive descent over the text with one shared cursor; its first failure ends the whole
 * parse, so the depth count is given back only on success. The second rewrites nested objects as
 * labelled items, building new nodes where it changes something. The outermost object becomes an
 * item list, so its members are the top level of the document.
 */
#include "platform/hcl1/json.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/core/text.h"

namespace brenvix::hcl1 {
namespace {

// Objects and lists count together: 500 open at once are accepted and the next is refused. The
// flattening pass recurses over the same tree, so this limits its stack as well.
constexpr int kMaxDepth = 500;

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}

  Result<NodePtr> Run() {
    SkipSpace();
    auto root = Object();
    if (!root) return root;
    SkipSpace();
    if (at_ < s_.size()) return Fail(Err("unexpected text after the JSON object"));
    // The document's top level is the object's member list.
    auto list = std::make_shared<Node>(**root);
    list->kind = Node::Kind::kObjectList;
    return NodePtr(std::move(list));
  }

 private:
  Error Err(std::string_view what) { return PosError(PosAt(at_), what); }

  // Counted on from the offset asked for last: the offsets only grow as the
  // reading goes on, so the document is counted through once, not from its
  // start for every token. An earlier offset is counted again from the start.
  Pos PosAt(std::size_t offset) {
    if (offset < counted_) {
      counted_ = 0;
      counted_pos_ = Pos{};
    }
    for (; counted_ < offset && counted_ < s_.size(); ++counted_) {
      if (s_[counted_] == '\n') {
        ++counted_pos_.line;
        counted_pos_.column = 1;
      } else if ((static_cast<unsigned char>(s_[counted_]) & 0xC0) != 0x80) {
        // UTF-8 continuation bytes, 10xxxxxx, add no column: a character of two bytes moves the
        // column by one.
        ++counted_pos_.column;
      }
    }
    return counted_pos_;
  }

  void SkipSpace() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
      ++at_;
    }
  }

  // White space stays skipped even when the character is not there, so an error raised next points
  // at what was found instead.
  bool Eat(char c) {
    SkipSpace();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  Result<NodePtr> Object() {
    if (++depth_ > kMaxDepth) return Fail(Err("nesting too deep"));
    // Both callers have skipped the white space, so this is the place of the brace itself.
    const Pos pos = PosAt(at_);
    if (!Eat('{')) return Fail(Err("expected '{'"));
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::kObjectType;
    n->pos = pos;
    // The empty object is settled here, which lets the loop demand a key after each comma: "{"a":
    // 1,}" fails in String.
    if (!Eat('}')) {
      for (;;) {
        SkipSpace();
        auto key = String();
        if (!key) return Fail(key.error());
        if (!Eat(':')) return Fail(Err("expected ':' after an object key"));
        auto val = Val(false);
        if (!val) return Fail(val.error());
        ObjectItem item;
        // A member starts with one key; more are joined on in FlattenList. Repeated members stay
        // separate items, leaving it to the decoder to replace or append.
        item.keys.push_back(std::move(*key));
        item.val = std::move(*val);
        n->items.push_back(std::move(item));
        if (Eat(',')) continue;
        if (Eat('}')) break;
        return Fail(Err("expected ',' or '}' in an object"));
      }
    }
    --depth_;
    return NodePtr(std::move(n));
  }

  Result<NodePtr> List() {
    if (++depth_ > kMaxDepth) return Fail(Err("nesting too deep"));
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::kList;
    n->pos = PosAt(at_);
    // Val has already seen the bracket, so the result needs no check.
    Eat('[');
    if (!Eat(']')) {
      for (;;) {
        auto val = Val(true);
        if (!val) return Fail(val.error());
        n->elems.push_back(std::move(*val));
        if (Eat(',')) continue;
        if (Eat(']')) break;
        return Fail(Err("expected ',' or ']' in a list"));
      }
    }
    --depth_;
    return NodePtr(std::move(n));
  }

  static NodePtr Literal(Token t) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::kLiteral;
    n->pos = t.pos;
    n->token = std::move(t);
    return n;
  }

  // in_list is true for the direct elements of a list, where another list or a null is refused. An
  // object in the list passes false again for its members, so "[{"b": [1]}]" is accepted.
  Result<NodePtr> Val(bool in_list) {
    SkipSpace();
    if (at_ >= s_.size()) return Fail(Err("unexpected end of the JSON document"));
    const char c = s_[at_];
    if (c == '{') return Object();
    if (c == '[') {
      if (in_list) return Fail(Err("a list inside a list is not supported"));
      return List();
    }
    if (c == '"') {
      auto t = String();
      if (!t) return Fail(t.error());
      return Literal(std::move(*t));
    }
    Token t;
    t.pos = PosAt(at_);
    // Only the start is compared: in "truex" the word is taken, and the "x" then fails where a
    // comma or a closing bracket is due.
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(at_, word.size()) == word) {
        t.text = s_.substr(at_, word.size());
        at_ += word.size();
        if (word == "null") {
          if (in_list) return Fail(PosError(t.pos, "null in a list"));
          t.type = TokenType::kString;
          t.json_value = std::make_shared<const std::string>();
        } else {
          t.type = TokenType::kBool;
        }
        return Literal(std::move(t));
      }
    }
    return Number();
  }

  // Checks the grammar and keeps the number as text, without converting it. ".5" and "-" fail at
  // the first digit count, "1." and "1e+" at the later ones.
  Result<NodePtr> Number() {
    Token t;
    t.pos = PosAt(at_);
    const std::size_t start = at_;
    auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      return at_ - from;
    };
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    const std::size_t int_start = at_;
    const std::size_t n = digits();
    if (n == 0) return Fail(Err("invalid JSON value"));
    // A lone zero passes, as in "0" and "-0.5". Looking from int_start, past the sign, refuses
    // "-012" as well as "012".
    if (n > 1 && s_[int_start] == '0') return Fail(PosError(t.pos, "numbers cannot start with 0"));
    bool is_float = false;
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      is_float = true;
      if (digits() == 0) return Fail(Err("invalid JSON number"));
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      is_float = true;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (digits() == 0) return Fail(Err("invalid JSON number"));
    }
    t.type = is_float ? TokenType::kFloat : TokenType::kNumber;
    t.text = s_.substr(start, at_ - start);
    return Literal(std::move(t));
  }

  // The length is checked once, so the loop needs no bound. After a bad digit the cursor has moved
  // on, and the caller must fail or rewind.
  std::optional<char32_t> Hex4() {
    if (at_ + 4 > s_.size()) return std::nullopt;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = text::HexDigitValue(s_[at_++]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  }

  // Decodes while it scans: value collects the text with its escapes resolved, while the token's
  // text keeps the source with its quotes. The opening quote is tested here because object keys
  // arrive unchecked.
  Result<Token> String() {
    Token t;
    t.pos = PosAt(at_);
    if (at_ >= s_.size() || s_[at_] != '"') return Fail(Err("expected a string"));
    const std::size_t start = at_++;
    std::string value;
    for (;;) {
      if (at_ >= s_.size()) return Fail(Err("string not terminated"));
      const char c = s_[at_++];
      if (c == '"') break;
      // Without the cast, bytes of non-ASCII text would be negative where char is signed, and
      // would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Fail(Err("control character in a string"));
      if (c != '\\') {
        value.push_back(c);
        continue;
      }
      if (at_ >= s_.size()) return Fail(Err("string not terminated"));
      const char e = s_[at_++];
      switch (e) {
        case '"':
          value.push_back('"');
          break;
        case '\\':
          value.push_back('\\');
          break;
        case '/':
          value.push_back('/');
          break;
        case 'b':
          value.push_back('\b');
          break;
        case 'f':
          value.push_back('\f');
          break;
        case 'n':
          value.push_back('\n');
          break;
        case 'r':
          value.push_back('\r');
          break;
        case 't':
          value.push_back('\t');
          break;
        case 'u': {
          auto r = Hex4();
          if (!r) return Fail(Err("illegal char escape"));
          char32_t cp = *r;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(at_, 2) == "\\u") {
            const std::size_t save = at_;
            at_ += 2;
            auto lo = Hex4();
            if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            } else {
              at_ = save;
            }
          }
          // A surrogate without its partner has no valid UTF-8 form, so it becomes the replacement
          // character U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          text::AppendUtf8(value, cp);
          break;
        }
        default:
          return Fail(Err("illegal char escape"));
      }
    }
    t.type = TokenType::kString;
    t.text = s_.substr(start, at_ - start);
    t.json_value = std::make_shared<const std::string>(std::move(value));
    return t;
  }

  std::string_view s_;
  std::size_t at_ = 0;
  int depth_ = 0;
  // Where PosAt counted to, and the position there.
  std::size_t counted_ = 0;
  Pos counted_pos_;
};

// Also true for an empty list, which the caller has to rule out itself.
bool AllObjects(const std::vector<NodePtr>& elems) {
  return std::all_of(elems.begin(), elems.end(),
                     [](const NodePtr& e) { return e->kind == Node::Kind::kObjectType; });
}

// Rewrites an item list the way the reference reads JSON: a member whose
// object holds only objects becomes one labelled item per inner member, and
// a member whose list holds only objects becomes one item per object.
void FlattenList(std::vector<ObjectItem>* items);

// Leaves the given node as it was: objects and lists are copied before the change, literals are
// shared.
NodePtr FlattenNode(const NodePtr& n) {
  if (n->kind == Node::Kind::kObjectType || n->kind == Node::Kind::kObjectList) {
    auto copy = std::make_shared<Node>(*n);
    FlattenList(&copy->items);
    return copy;
  }
  if (n->kind == Node::Kind::kList) {
    auto copy = std::make_shared<Node>(*n);
    for (NodePtr& e : copy->elems) e = FlattenNode(e);
    return copy;
  }
  return n;
}

// Walks with a stack of its own, frontier, holding indexes into met; items that cannot be opened
// further go to out. In "{"a": {"b": {"x": 1}}}" the item "a" opens into "b", whose object holds a
// number, so one item remains, with the keys "a" and "b" and the value "{"x": 1}".
void FlattenList(std::vector<ObjectItem>* list) {
  // Each item met on the way down: the keys it adds to those of the item it
  // came from, so that no item's keys are copied at each level below it.
  struct Met {
    std::size_t parent;
    // Points into the items of the input list or of nodes that met keeps alive, so the input may
    // be replaced only after the keys are copied out.
    const std::vector<Token>* keys;  // null for an object of a list
    NodePtr val;
  };
  constexpr std::size_t kTop = static_cast<std::size_t>(-1);
  std::vector<Met> met;
  std::vector<std::size_t> frontier;
  for (const ObjectItem& item : *list) {
    frontier.push_back(met.size());
    met.push_back({kTop, &item.keys, item.val});
  }
  std::vector<std::size_t> out;
  while (!frontier.empty()) {
    const std::size_t at = frontier.back();
    frontier.pop_back();
    // Held by value, because the push_back calls below can move the elements of met while the node
    // is being walked.
    const NodePtr v = met[at].val;
    // An empty object stays an item of its own; opened, it would yield nothing and its key would
    // be lost. The same goes for the empty list below.
    if (v->kind == Node::Kind::kObjectType && !v->items.empty() &&
        std::all_of(v->items.begin(), v->items.end(), [](const ObjectItem& sub) {
          return sub.val->kind == Node::Kind::kObjectType;
        })) {
      for (const ObjectItem& sub : v->items) {
        frontier.push_back(met.size());
        met.push_back({at, &sub.keys, sub.val});
      }
      continue;
    }
    if (v->kind == Node::Kind::kList && !v->elems.empty() && AllObjects(v->elems)) {
      for (const NodePtr& e : v->elems) {
        frontier.push_back(met.size());
        met.push_back({at, nullptr, e});
      }
      continue;
    }
    out.push_back(at);
  }
  // The stack hands out the last item first at each level, so out is in reverse document order.
  // Order matters to the decoder, where the later of two equal keys wins or is appended.
  std::reverse(out.begin(), out.end());
  std::vector<ObjectItem> items;
  std::vector<const std::vector<Token>*> chain;
  for (std::size_t at : out) {
    chain.clear();
    // Climbs from the item to the top, which collects the innermost keys first; the loop after it
    // walks the chain backwards to put the outer keys in front.
    for (std::size_t i = at; i != kTop; i = met[i].parent) {
      if (met[i].keys != nullptr) chain.push_back(met[i].keys);
    }
    ObjectItem item;
    for (auto k = chain.rbegin(); k != chain.rend(); ++k) {
      item.keys.insert(item.keys.end(), (*k)->begin(), (*k)->end());
    }
    // Then the values of the rewritten items, at every depth.
    item.val = FlattenNode(met[at].val);
    items.push_back(std::move(item));
  }
  *list = std::move(items);
}

}  // namespace

// Empty text, or white space alone, is not JSON and goes to the HCL parser.
bool LooksLikeJson(std::string_view text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    return c == '{';
  }
  return false;
}

Result<NodePtr> ParseJsonDocument(std::string_view text) {
  auto root = JsonParser(text).Run();
  if (!root) return root;
  return FlattenNode(*root);
}

}  // namespace brenvix::hcl1
