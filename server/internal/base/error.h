// Errors as values.
//
// An Error is a cheap, immutable handle to an error node. A default-made Error is "no error".
// Nodes may wrap a cause, so a caller can ask whether some sentinel appears anywhere in the chain
// (is) or pull a typed node out of it (as). Identity, not text, decides is(): two errors with the
// same message are different errors unless they are the same node.
//
// An Error must be looked at: a call that returns one and whose result is dropped does not
// compile cleanly. Where dropping it really is the right thing, the call site says why.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

class Error;

// The node behind an Error. Typed errors derive from it and override message().
class ErrorNode {
 public:
  ErrorNode() = default;
  explicit ErrorNode(std::string text) : text_(std::move(text)) {}
  virtual ~ErrorNode() = default;
  // The full text of the error, each cause's text included after its wrapper's.
  virtual std::string message() const { return text_; }
  // The wrapped cause; a nil Error when there is none.
  virtual Error unwrap() const;

 private:
  std::string text_;
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given text and no cause.
  static Error make(std::string text);
  // A new error with the given full text that wraps cause (cause may be nil).
  static Error wrap(std::string text, Error cause);
  // An Error over a typed node.
  static Error of(std::shared_ptr<const ErrorNode> node) {
    Error e;
    e.node_ = std::move(node);
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool nil() const { return node_ == nullptr; }
  // The error's text; "<nil>" for no error.
  std::string text() const { return node_ ? node_->message() : std::string("<nil>"); }
  Error cause() const;
  const ErrorNode* node() const { return node_.get(); }
  // Identity: the same node.
  bool same(const Error& o) const { return node_ == o.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A wrapped error: full text plus a cause.
class WrapNode : public ErrorNode {
 public:
  WrapNode(std::string text, Error cause) : ErrorNode(std::move(text)), cause_(std::move(cause)) {}
  Error unwrap() const override { return cause_; }

 private:
  Error cause_;
};

inline Error ErrorNode::unwrap() const { return Error(); }
inline Error Error::make(std::string text) { return of(std::make_shared<ErrorNode>(std::move(text))); }
inline Error Error::wrap(std::string text, Error cause) {
  return of(std::make_shared<WrapNode>(std::move(text), std::move(cause)));
}
inline Error Error::cause() const { return node_ ? node_->unwrap() : Error(); }

// True when target is err or any error that err wraps (by identity). A nil target matches only a
// nil err.
bool is(const Error& err, const Error& target);

// The first node in err's chain of type T, or nullptr.
template <class T>
const T* as(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (auto p = dynamic_cast<const T*>(e.node())) return p;
  }
  return nullptr;
}

// The text of a caught exception ("unknown exception" for one that is no std::exception), for
// tasks that log what they caught instead of letting it escape their thread.
std::string exception_text(const std::exception_ptr& e);

// A sentinel: an error compared by identity. Define once, as a namespace-scope const.
inline Error sentinel(std::string text) { return Error::make(std::move(text)); }

namespace detail {
template <class T>
constexpr bool is_error_v = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <class... A>
Error first_error(const A&... args) {
  Error found;
  [[maybe_unused]] auto pick = [&](const auto& a) {
    if constexpr (is_error_v<decltype(a)>) {
      if (!found && a) found = a;
    }
  };
  (pick(args), ...);
  return found;
}
}  // namespace detail

// errorf formats a new error; the first non-nil Error among the arguments becomes its wrapped
// cause, so is/as see through the new one to it. Errors print as their text. base::quote gives a
// text in double quotes with escapes.
template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
  Error cause = detail::first_error(args...);
  std::string text = fmt::format(f, std::forward<A>(args)...);
  if (cause) return Error::wrap(std::move(text), std::move(cause));
  return Error::make(std::move(text));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    std::string t = e.text();
    return fmt::formatter<std::string_view>::format(std::string_view(t), ctx);
  }
};
