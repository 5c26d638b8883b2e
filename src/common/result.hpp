#pragma once
// Failures as values: one result type for every module.

#include <optional>
#include <string>
#include <utility>

namespace common {

// The error half that every result shares.
class ResultError {
 public:
  bool ok() const { return !m_error.has_value(); }
  explicit operator bool() const { return ok(); }
  // The description; empty on success.
  const std::string& error() const {
    static const std::string none;
    return m_error ? *m_error : none;
  }

 protected:
  std::optional<std::string> m_error;
};

// The outcome of an operation: its value (none for `Result<void>`), or an error with its
// description.
template <class T>
class [[nodiscard]] Result : public ResultError {
 public:
  Result() = default;
  static Result Value(T value) {
    Result r;
    r.m_value = std::move(value);
    return r;
  }
  static Result Fail(std::string description) {
    Result r;
    r.m_error = std::move(description);
    return r;
  }
  // The value; a zero value on failure.
  const T& value() const { return m_value; }
  T& value() { return m_value; }

 private:
  T m_value{};
};

template <>
class [[nodiscard]] Result<void> : public ResultError {
 public:
  Result() = default;
  static Result Fail(std::string description) {
    Result r;
    r.m_error = std::move(description);
    return r;
  }
};

// The outcome of an operation that yields nothing.
using Status = Result<void>;

}  // namespace common
