#pragma once
// The one error value of the program: ok, or a category with a message.
// Cheap to copy; safe to pass between threads by value.

#include <string>
#include <string_view>
#include <utility>

class Status {
 public:
  enum class Code { kOk, kError, kInvalidArgument, kNotFound, kCorruption, kIOError, kTimeout, kCancelled };

  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string msg) { return Status(Code::kError, std::move(msg)); }
  static Status InvalidArgument(std::string msg) { return Status(Code::kInvalidArgument, std::move(msg)); }
  static Status NotFound(std::string msg) { return Status(Code::kNotFound, std::move(msg)); }
  static Status Corruption(std::string msg) { return Status(Code::kCorruption, std::move(msg)); }
  static Status IOError(std::string msg) { return Status(Code::kIOError, std::move(msg)); }
  static Status Timeout(std::string msg) { return Status(Code::kTimeout, std::move(msg)); }
  static Status Cancelled(std::string msg) { return Status(Code::kCancelled, std::move(msg)); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // The message alone, as the program's log lines and GUI texts show it.
  const std::string& message() const { return msg_; }
  const std::string& ToString() const { return msg_; }

  friend bool operator==(const Status& a, const Status& b) { return a.code_ == b.code_ && a.msg_ == b.msg_; }

 private:
  Status(Code c, std::string m) : code_(c), msg_(std::move(m)) {}
  Code code_ = Code::kOk;
  std::string msg_;
};
