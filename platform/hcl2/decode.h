// Strict decoding of a body into tagged records: each record type declares
// its labels, attributes and nested blocks with member pointers, and the
// decoder refuses anything it does not declare.
//
//   const Schema<Rule>& RuleSchema() {
//     static const Schema<Rule> s = Schema<Rule>()
//         .Label("name", &Rule::Name)
//         .Attr("priority", &Rule::Priority, kRequired)
//         .Blocks("mapping", &Rule::Mappings, MappingSchema());
//     return s;
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/hcl2/ast.h"
#include "platform/hcl2/diagnostics.h"
#include "platform/hcl2/hcl2.h"
#include "platform/hcl2/value.h"

namespace brenvix::hcl2 {

inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;

// Conversions of an attribute's value to a field type, with HCL's rules
// (numbers and bools become text, text that reads as a number or bool
// becomes one). On failure a diagnostic is added and false returned.
bool ConvertValue(const Value& v, const Range& r, std::string& out, Diagnostics& diags);
bool ConvertValue(const Value& v, const Range& r, std::int64_t& out, Diagnostics& diags);
bool ConvertValue(const Value& v, const Range& r, bool& out, Diagnostics& diags);
bool ConvertValue(const Value& v, const Range& r, std::vector<std::string>& out,
                  Diagnostics& diags);

// The type-erased schema that the decoder walks.
struct BodySchema {
  struct AttributeSchema {
    std::string name;
    bool required = false;
    std::function<void(const Expr&, void* record, Diagnostics&)> set;
  };
  struct BlockSchema {
    std::string type;
    bool repeated = false;
    // Decodes one block (labels and body) into the parent record.
    std::function<void(const Block&, void* parent, Diagnostics&)> add;
  };
  std::vector<std::string> label_names;
  std::vector<AttributeSchema> attrs;
  std::vector<BlockSchema> blocks;
};

// Decodes `body` into `record` per `schema`; every problem is added to diags.
void DecodeBody(const Body& body, const BodySchema& schema, void* record, Diagnostics& diags);
// Checks a block's labels against the schema's label names; false on a mismatch.
bool CheckLabels(const Block& block, const BodySchema& schema, Diagnostics& diags);

template <typename T>
class Schema {
 public:
  Schema& Label(std::string name, std::string T::*field) {
    schema_.label_names.push_back(std::move(name));
    label_fields_.push_back(field);
    return *this;
  }

  template <typename F>
  Schema& Attr(std::string name, F T::*field, bool required = kOptional) {
    schema_.attrs.push_back(BodySchema::AttributeSchema{
        std::move(name), required, [field](const Expr& e, void* rec, Diagnostics& diags) {
          Diagnostics local;
          Value v = Evaluate(e, local);
          if (local.HasErrors()) {
            for (const Diagnostic& d : local.list()) diags.Add(d);
            return;
          }
          F converted{};
          if (ConvertValue(v, e.range, converted, diags)) {
            static_cast<T*>(rec)->*field = std::move(converted);
          }
        }});
    return *this;
  }

  // At most one block of `type`.
  template <typename U>
  Schema& Block(std::string type, std::optional<U> T::*field, const Schema<U>& inner) {
    schema_.blocks.push_back(BodySchema::BlockSchema{
        std::move(type), false,
        [field, &inner](const hcl2::Block& b, void* parent, Diagnostics& diags) {
          U value{};
          if (inner.DecodeBlock(b, value, diags))
            static_cast<T*>(parent)->*field = std::move(value);
        }});
    return *this;
  }

  // Zero or more blocks of `type`, in file order.
  template <typename U>
  Schema& Blocks(std::string type, std::vector<U> T::*field, const Schema<U>& inner) {
    schema_.blocks.push_back(BodySchema::BlockSchema{
        std::move(type), true,
        [field, &inner](const hcl2::Block& b, void* parent, Diagnostics& diags) {
          U value{};
          if (inner.DecodeBlock(b, value, diags)) {
            (static_cast<T*>(parent)->*field).push_back(std::move(value));
          }
        }});
    return *this;
  }

  void DecodeBody(const Body& body, T& out, Diagnostics& diags) const {
    hcl2::DecodeBody(body, schema_, &out, diags);
  }

  // Labels into the label fields, then the body; false when the labels do
  // not fit (the body is then not decoded).
  bool DecodeBlock(const hcl2::Block& b, T& out, Diagnostics& diags) const {
    if (!CheckLabels(b, schema_, diags)) return false;
    for (std::size_t i = 0; i < label_fields_.size(); ++i) out.*label_fields_[i] = b.labels[i];
    hcl2::DecodeBody(*b.body, schema_, &out, diags);
    return true;
  }

 private:
  BodySchema schema_;
  std::vector<std::string T::*> label_fields_;
};

}  // namespace brenvix::hcl2
