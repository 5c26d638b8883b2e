#pragma once
// SHA-256 and base64 from the platform's crypto library (OpenSSL's libcrypto on Linux and
// macOS, CNG and CryptoAPI on Windows), and the Streamer.bot authentication recipe built on
// them. Nothing here keeps state; every function may be called on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace sb::crypto {

// The outcome of a crypto call: the resulting bytes, or an error with its description.
using Result = common::Result<std::string>;

// The SHA-256 digest of `bytes` as 32 raw bytes. Fails only when the platform's library does.
Result Sha256(std::string_view bytes);

// `bytes` in standard base64 (RFC 4648 Section 4 alphabet, "=" padding, no line breaks).
// Fails only when the platform's library does.
Result Base64(std::string_view bytes);

// The value of Streamer.bot's Authenticate request: base64(SHA-256(secret + `challenge`)) where
// secret = base64(SHA-256(`password` + `salt`)); the texts are joined as received and hashed as
// their bytes. The result holds `password`-derived material: never log it.
Result AuthenticationResponse(std::string_view password, std::string_view salt, std::string_view challenge);

}  // namespace sb::crypto
