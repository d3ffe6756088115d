// Error: the value that start-up and system operations return instead of throwing, and the one
// place that turns the kernel's errno into text.
//
// An empty Error means success. A failed one carries its whole message and, when it wraps a
// lower-level failure, that failure as its cause, so callers can both print one line
// ("step: cause") and still ask what the cause was. Errors are immutable and cheap to copy: a copy
// shares the message, so handing out a fixed Error allocates nothing. Making a failed one
// allocates; code that must not (the serving loop's own calls, once memory may have run out)
// answers with a bool and handles the failure where it happens instead (CONTRIBUTING.md,
// "Failures").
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

  bool Ok() const noexcept { return node_ == nullptr; }
  // True for a failure, so that `if (auto err = Step()) return err;` reads naturally.
  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The whole message; empty on success.
  std::string_view Message() const noexcept {
    return node_ ? std::string_view(node_->message) : std::string_view();
  }

  // Whether this is `other` itself or a copy of it (not merely one with the same text).
  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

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

// A system's description of a failure as it reads after "STEP: " inside a message: its first
// letter in lower case, unless the second is a capital too ("No such file or directory" reads
// "no such file or directory", "RPC struct is bad" stays as it is). Every reason the daemon
// prints takes this one form, the form of the texts operators match and the listen errors'
// ("failed to listen: listen tcp 127.0.0.1:80: bind: address already in use"): a reason is the
// end of a sentence that started with the step, not a sentence of its own.
std::string Reason(std::string_view description);

// The kernel's reason for the errno value `error_number`, as Reason() writes it. Thread-safe.
std::string ErrnoText(int error_number);

// The failure of the system call (or step) `step` with errno value `error_number`:
// "STEP: REASON", REASON as ErrnoText() writes it.
Error SystemError(std::string_view step, int error_number);

}  // namespace qor::utils
