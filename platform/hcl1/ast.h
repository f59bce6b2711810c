// The syntax tree of an HCL version-1 document, as the parser builds it and
// the decoder walks it.
#pragma once

#include <memory>
#include <vector>

#include "platform/hcl1/lexer.h"

namespace brenvix::hcl1 {

struct Node;
using NodePtr = std::shared_ptr<const Node>;

// `key1 key2 ... = value` or `key1 key2 ... { ... }`.
struct ObjectItem {
  std::vector<Token> keys;
  NodePtr val;
};

struct Node {
  enum class Kind { kObjectList, kObjectType, kList, kLiteral, kObjectItem };
  Kind kind = Kind::kLiteral;
  Pos pos;
  std::vector<ObjectItem> items;  // kObjectList, kObjectType; one for kObjectItem
  std::vector<NodePtr> elems;     // kList
  Token token;                    // kLiteral
};

}  // namespace brenvix::hcl1
