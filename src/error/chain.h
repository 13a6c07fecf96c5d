// Error values and their cause chains.
//
// Every module has its own small error type deriving from ErrorBase. An error's
// message() is built from its own fields only; the underlying error, if any, is
// returned by cause(). error_report() turns an error and its chain into the
// multi-line text that the log and the load's error lists show.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace plank {

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // One line (a few kinds span several) made from this error's own fields.
  virtual std::string message() const = 0;
  // The next error of the chain, or nullptr.
  virtual const ErrorBase* cause() const { return nullptr; }
};

using ErrorPtr = std::unique_ptr<ErrorBase>;

// "message", then "\nCaused by:\n  -> cause" with one "\n  -> " line for every
// further cause. No trailing newline.
std::string error_report(const ErrorBase& error);

// An operating-system error, shown as strerror's text and the errno value.
class OsError final : public ErrorBase {
 public:
  explicit OsError(int code) : code_(code) {}
  std::string message() const override;
  int code() const { return code_; }

 private:
  int code_;
};

// A failure that only exists as text: a library's message (the YAML reader's,
// the regex compiler's) or a fixed wording. Optionally caused by another error.
class MessageError final : public ErrorBase {
 public:
  explicit MessageError(std::string text, ErrorPtr source = nullptr)
      : text_(std::move(text)), source_(std::move(source)) {}
  std::string message() const override { return text_; }
  const ErrorBase* cause() const override { return source_.get(); }

 private:
  std::string text_;
  ErrorPtr source_;
};

template <typename E, typename... Args>
ErrorPtr make_error(Args&&... args) {
  return std::make_unique<E>(std::forward<Args>(args)...);
}

}  // namespace plank
