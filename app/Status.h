#pragma once
// The one error value of the program: ok, or a category with a message.
// Cheap to copy; safe to pass between threads by value. A Status returned and left unread is
// a build error; a deliberate drop says so with IgnoreError() and a comment giving the reason.
// Code decides by the category, never by the message text.

#include <string>
#include <string_view>
#include <utility>

namespace zentrova {

class [[nodiscard]] Status {
 public:
  enum class Code { kOk, kError, kInvalidArgument, kNotFound, kCorruption, kIOError, kTimeout, kCancelled,
                    kAlreadyExists, kOutOfRange, kAborted };

  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string msg) { return Status(Code::kError, std::move(msg)); }
  static Status InvalidArgument(std::string msg) { return Status(Code::kInvalidArgument, std::move(msg)); }
  static Status NotFound(std::string msg) { return Status(Code::kNotFound, std::move(msg)); }
  static Status Corruption(std::string msg) { return Status(Code::kCorruption, std::move(msg)); }
  static Status IOError(std::string msg) { return Status(Code::kIOError, std::move(msg)); }
  static Status Timeout(std::string msg) { return Status(Code::kTimeout, std::move(msg)); }
  static Status Cancelled(std::string msg) { return Status(Code::kCancelled, std::move(msg)); }
  static Status AlreadyExists(std::string msg) { return Status(Code::kAlreadyExists, std::move(msg)); }
  // The input is shorter (or the value further out) than the operation can work with.
  static Status OutOfRange(std::string msg) { return Status(Code::kOutOfRange, std::move(msg)); }
  // The operation gave up and may be tried again another way.
  static Status Aborted(std::string msg) { return Status(Code::kAborted, std::move(msg)); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // The message alone, as the program's log lines and GUI texts show it.
  const std::string& message() const { return msg_; }
  const std::string& ToString() const { return msg_; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsAlreadyExists() const { return code_ == Code::kAlreadyExists; }
  bool IsOutOfRange() const { return code_ == Code::kOutOfRange; }
  bool IsAborted() const { return code_ == Code::kAborted; }

  // The same error (category and mark) told in other words.
  Status WithMessage(std::string msg) const {
    Status s = *this;
    s.msg_ = std::move(msg);
    return s;
  }

  // A deliberate drop; the call site says why the error does not matter there.
  void IgnoreError() const {}

  // The same error, marked as already written to the log as "ОШИБКА!!! " + message() where it
  // arose: a caller that would log it under that text leaves it out, so that no line is written
  // twice. The mark travels with copies and takes no part in ==.
  Status Logged() const {
    Status s = *this;
    s.logged_ = true;
    return s;
  }
  bool logged() const { return logged_; }

  friend bool operator==(const Status& a, const Status& b) { return a.code_ == b.code_ && a.msg_ == b.msg_; }

 private:
  Status(Code c, std::string m) : code_(c), msg_(std::move(m)) {}
  Code code_ = Code::kOk;
  std::string msg_;
  bool logged_ = false;
};

}  // namespace zentrova
