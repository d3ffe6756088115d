// Error: the value that start-up and system operations return instead of throwing.
//
// An empty Error means success. A failed one carries its whole message and, when it wraps a
// lower-level failure, that failure as its cause, so callers can both print one line
// ("step: cause") and still ask what the cause was. Errors are immutable and cheap to copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qor::utils {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() noexcept = default;

  // A failure with this message and no cause.
  explicit Error(std::string message) : node_(std::make_shared<Node>(std::move(message))) {}

  // A failure whose message is `message` (which normally already quotes the cause's text)
  // and which keeps `cause` as its wrapped cause.
  static Error Wrap(std::string message, Error cause) {
    // The node is finished before it becomes shared and const.
    auto node = std::make_shared<Node>(std::move(message));
    node->cause = std::make_shared<const Error>(std::move(cause));
    Error e;
    e.node_ = std::move(node);
    return e;
  }

  bool ok() const noexcept { return node_ == nullptr; }
  // True for a failure, so that `if (auto err = Step()) return err;` reads naturally.
  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The whole message; empty on success.
  std::string_view Message() const noexcept {
    return node_ ? std::string_view(node_->message) : std::string_view();
  }

  // The wrapped cause, or nullptr.
  const Error* Cause() const noexcept {
    return node_ && node_->cause && *node_->cause ? node_->cause.get() : nullptr;
  }

 private:
  struct Node {
    explicit Node(std::string m) : message(std::move(m)) {}
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

}  // namespace qor::utils
