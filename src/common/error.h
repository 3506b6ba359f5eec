#pragma once
// Errors are values. An Error carries the whole message chain as text
// ("read config file: open /x: permission denied"), the kind of its root
// cause so callers can ask "was it not found?" after any amount of wrapping,
// and, for a few fixed errors, an identity that survives wrapping too.

#include <expected>
#include <string>
#include <string_view>

namespace pelmor {

enum class ErrorKind {
  Other,
  NotFound,     // ENOENT
  Permission,   // EACCES, EPERM
  NotEmpty,     // ENOTEMPTY
  Exists,       // EEXIST
  NotDir,       // ENOTDIR
  IsDir,        // EISDIR
  NoSpace,      // ENOSPC
  Loop,         // ELOOP
  Timeout,      // a deadline passed
  Closed,       // the peer or the server closed
  TooLarge,     // more bytes than a configured limit admits
  InvalidName,  // a name or value the rules refuse
  IntoItself,   // a folder asked to move below itself
};

// A fixed error compared by identity (like a sentinel): declare one per
// error as a namespace-scope constant and compare with Error::Is.
struct ErrorIdentity {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  // The fixed error with this identity; Is(id) holds for it and its wrappings.
  static Error Fixed(const ErrorIdentity& id) {
    Error e(id.text);
    e.identity_ = &id;
    return e;
  }

  // "<op> <path>: <system text>" with the kind taken from errno.
  static Error FromErrno(std::string_view op, std::string_view path, int err);
  // "rename <old> <new>: <system text>".
  static Error FromErrno2(std::string_view op, std::string_view a, std::string_view b, int err);
  // The system's text for errno with its first letter in lower case.
  static std::string ErrnoText(int err);
  static ErrorKind KindOf(int err);

  // prefix + ": " + message; kind and identity are kept.
  Error Wrap(std::string_view prefix) const {
    Error e = *this;
    e.message_ = std::string(prefix) + ": " + message_;
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool Is(const ErrorIdentity& id) const { return identity_ == &id; }
  bool IsNotFound() const { return kind_ == ErrorKind::NotFound; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  const ErrorIdentity* identity_ = nullptr;
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that return nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

}  // namespace pelmor
