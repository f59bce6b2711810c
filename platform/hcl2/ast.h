// The syntax tree of an HCL native-syntax file: a body of attributes and
// blocks, with source ranges for diagnostics.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/hcl2/value.h"

namespace brenvix::hcl2 {

struct Pos {
  int line = 1;    // from 1
  int column = 1;  // from 1, in characters
  std::size_t byte = 0;
};

struct Range {
  std::string filename;
  Pos start;
  Pos end;
  // "file:line,col-col" or "file:line,col-line,col".
  std::string String() const;
};

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

struct TemplatePart {
  bool is_literal = true;
  std::string literal;
  ExprPtr expr;  // an interpolation when !is_literal
};

struct Expr {
  enum class Kind {
    kLiteral,       // literal
    kTemplate,      // parts
    kTuple,         // items
    kObject,        // keys[i] = items[i]
    kVariable,      // name (root of a traversal)
    kFunctionCall,  // name(items...)
    kNegate,        // -items[0]
    kNot,           // !items[0]
  };
  Kind kind = Kind::kLiteral;
  Range range;
  Value literal;
  std::vector<TemplatePart> parts;
  std::vector<ExprPtr> items;
  std::vector<ExprPtr> keys;
  std::string name;
};

struct Body;

struct Attribute {
  std::string name;
  ExprPtr expr;
  Range name_range;
  Range range;  // name through value
};

struct Block {
  std::string type;
  std::vector<std::string> labels;
  std::vector<Range> label_ranges;
  Range type_range;
  Range def_range;  // type through the last label
  std::shared_ptr<const Body> body;
};

struct Body {
  std::vector<Attribute> attributes;  // in file order, names unique
  std::vector<Block> blocks;          // in file order
  Range end_range;                    // the closing brace, or the end of the file
};

struct File {
  std::string filename;
  Body body;
};

}  // namespace brenvix::hcl2
