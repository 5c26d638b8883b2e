#pragma once
// SHA-256 and base64 from the platform's crypto library (OpenSSL's libcrypto on Linux and
// macOS, CNG and CryptoAPI on Windows), and the Streamer.bot authentication recipe built on
// them. Nothing here keeps state; every function may be called on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace common::crypto {

// The outcome of a crypto call: the resulting bytes, or an error with its description.
class [[nodiscard]] Result {
 public:
  static Result Value(std::string bytes) {
    Result r;
    r.m_value = std::move(bytes);
    return r;
  }
  static Result Fail(std::string description) {
    Result r;
    r.m_error = std::move(description);
    return r;
  }
  bool ok() const { return !m_error.has_value(); }
  explicit operator bool() const { return ok(); }
  // The bytes; empty on failure.
  const std::string& value() const { return m_value; }
  // The description; empty on success.
  const std::string& error() const {
    static const std::string none;
    return m_error ? *m_error : none;
  }

 private:
  std::string m_value;
  std::optional<std::string> m_error;
};

// The SHA-256 digest of `bytes` as 32 raw bytes. Fails only when the platform's library does.
Result Sha256(std::string_view bytes);

// `bytes` in standard base64 (RFC 4648 Section 4 alphabet, "=" padding, no line breaks).
// Fails only when the platform's library does.
Result Base64(std::string_view bytes);

// The value of Streamer.bot's Authenticate request: base64(SHA-256(secret + `challenge`)) where
// secret = base64(SHA-256(`password` + `salt`)); the texts are joined as received and hashed as
// their bytes. The result holds `password`-derived material: never log it.
Result AuthenticationResponse(std::string_view password, std::string_view salt,
                              std::string_view challenge);

}  // namespace common::crypto
