#pragma once
// Failures as values.

#include <optional>
#include <string>
#include <utility>

namespace common {

// The outcome of an operation that yields nothing: success, or an error with its description.
class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Fail(std::string description) {
    Status s;
    s.m_error = std::move(description);
    return s;
  }
  bool ok() const { return !m_error.has_value(); }
  explicit operator bool() const { return ok(); }
  // The description; empty on success.
  const std::string& error() const {
    static const std::string none;
    return m_error ? *m_error : none;
  }

 private:
  std::optional<std::string> m_error;
};

}  // namespace common
