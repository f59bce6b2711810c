// Error values: a message, an optional code and any number of wrapped causes.
//
// Errors are cheap to copy (one shared, immutable node). Wrapping keeps every
// cause inspectable: FindCode searches the chain depth-first, Is compares by
// identity (sentinels), As finds a typed payload.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace brenvix {

// A family of error codes. Each family is one object, defined by the code
// that owns the family; codes are told apart by the family object they name
// and their number, so two families may use the same numbers.
struct CodeDomain {
  std::string_view name;
};

struct ErrorCodeValue {
  const CodeDomain* domain;
  std::int32_t value;
  friend bool operator==(const ErrorCodeValue&, const ErrorCodeValue&) = default;
};

class Error {
 public:
  // A plain error with a message and nothing wrapped.
  explicit Error(std::string message);

  // "fmt"-style construction: Error::New("bad value {}", x).
  template <typename... Args>
  static Error New(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // A bare code: its text is `message` (the code's own message), no cause.
  static Error Code(ErrorCodeValue code, std::string message);

  // "<prefix>: <cause>", keeping `cause` inspectable.
  static Error Wrap(std::string_view prefix, const Error& cause);
  template <typename... Args>
  static Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
  }

  // "<first>: <second>", keeping both causes inspectable.
  static Error Join(const Error& first, const Error& second);

  // Full control: the rendered text, the causes, and an optional code and
  // typed payload carried by this node itself.
  static Error Make(std::string text, std::vector<Error> causes,
                    std::optional<ErrorCodeValue> code = std::nullopt, std::any payload = {});

  // A typed payload with a message; found again through As<T>().
  template <typename T>
  static Error WithPayload(std::string text, T payload, std::vector<Error> causes = {}) {
    return Make(std::move(text), std::move(causes), std::nullopt, std::any(std::move(payload)));
  }

  const std::string& Message() const { return node_->text; }
  const std::vector<Error>& Causes() const { return node_->causes; }
  // The code of this node alone (not its causes).
  const std::optional<ErrorCodeValue>& OwnCode() const { return node_->code; }

  // The first code of `domain` in a depth-first walk (this node first).
  std::optional<std::int32_t> FindCode(const CodeDomain& domain) const;
  // The first code of any domain in a depth-first walk.
  std::optional<ErrorCodeValue> FindAnyCode() const;

  // True if this error or any cause is the very same error as `target`.
  bool Is(const Error& target) const;
  // True if two errors are the same node (sentinel identity).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // The first payload of type T in a depth-first walk, or nullptr.
  template <typename T>
  const T* As() const {
    if (const T* p = std::any_cast<T>(&node_->payload)) return p;
    for (const Error& c : node_->causes) {
      if (const T* p = c.As<T>()) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::optional<ErrorCodeValue> code;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error::New(f, std::forward<Args>(args)...));
}

}  // namespace brenvix

template <>
struct fmt::formatter<brenvix::Error> : fmt::formatter<std::string_view> {
  auto format(const brenvix::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
