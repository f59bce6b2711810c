/*
 * Builds immutable error nodes and searches the tree their causes form. Code, Wrap and Join go
 * through Make, which puts text, causes, code and payload into one shared node. The searches look
 * at the node itself first, then recurse into its causes in stored order.
 */
#include "platform/core/error.h"

namespace brenvix {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, std::nullopt, {}})) {}

Error Error::Code(ErrorCodeValue code, std::string message) {
  return Make(std::move(message), {}, code);
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Message().size());
  text.append(prefix).append(": ").append(cause.Message());
  return Make(std::move(text), {cause});
}

// The order counts: a search returns a code under first before one under second.
Error Error::Join(const Error& first, const Error& second) {
  std::string text;
  text.reserve(first.Message().size() + 2 + second.Message().size());
  text.append(first.Message()).append(": ").append(second.Message());
  return Make(std::move(text), {first, second});
}

Error Error::Make(std::string text, std::vector<Error> causes, std::optional<ErrorCodeValue> code,
                  std::any payload) {
  return Error(std::make_shared<const Node>(
      Node{std::move(text), std::move(causes), code, std::move(payload)}));
}

std::optional<std::int32_t> Error::FindCode(const CodeDomain& domain) const {
  // Domains match by address, not by name; a code of another domain does not end the search.
  if (node_->code && node_->code->domain == &domain) return node_->code->value;
  for (const Error& c : node_->causes) {
    if (auto v = c.FindCode(domain)) return v;
  }
  return std::nullopt;
}

std::optional<ErrorCodeValue> Error::FindAnyCode() const {
  if (node_->code) return node_->code;
  for (const Error& c : node_->causes) {
    if (auto v = c.FindAnyCode()) return v;
  }
  return std::nullopt;
}

bool Error::Is(const Error& target) const {
  // Copies share a node, so they match; equal text in separate nodes does not.
  if (node_ == target.node_) return true;
  for (const Error& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

}  // namespace brenvix
