// SHA-256 and base64 for Streamer.bot's authentication, from the platform's crypto library.

#include "modules/streamerbot/transport/crypto.hpp"

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <string>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
// clang-format on
#else
#include <openssl/evp.h>
#endif

namespace sb::crypto {

namespace {

constexpr std::size_t kDigestSize = 32;

// Both libraries take 32-bit lengths; feed them pieces no longer than this. A multiple of 3,
// so that base64 of the pieces joins into base64 of the whole without inner padding.
constexpr std::size_t kChunk = std::size_t{3} << 28;

}  // namespace

#ifdef _WIN32

namespace {

std::string NtFailure(const char* call, NTSTATUS status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(status));
  return std::string(call) + " failed with status " + hex;
}

// Closes the CNG handles on every path out of Sha256.
struct HashHandles {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~HashHandles() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

}  // namespace

Result Sha256(std::string_view bytes) {
  HashHandles h;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&h.alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return Result::Fail(NtFailure("BCryptOpenAlgorithmProvider", status));
  status = BCryptCreateHash(h.alg, &h.hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return Result::Fail(NtFailure("BCryptCreateHash", status));
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kChunk);
    // CNG does not write through the input pointer; its signature just lacks the const.
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    status = BCryptHashData(h.hash, data, static_cast<ULONG>(n), 0);
    if (!BCRYPT_SUCCESS(status)) return Result::Fail(NtFailure("BCryptHashData", status));
    bytes.remove_prefix(n);
  }
  std::string digest(kDigestSize, '\0');
  status = BCryptFinishHash(h.hash, reinterpret_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return Result::Fail(NtFailure("BCryptFinishHash", status));
  return Result::Value(std::move(digest));
}

Result Base64(std::string_view bytes) {
  constexpr DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  std::string out;
  // CryptBinaryToStringA rejects an empty input; its base64 is the empty text.
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kChunk);
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
    DWORD size = 0;  // in: buffer size; out: length with the terminating NUL on the sizing call
    if (!CryptBinaryToStringA(data, static_cast<DWORD>(n), flags, nullptr, &size)) {
      return Result::Fail("CryptBinaryToStringA failed with error " + std::to_string(GetLastError()));
    }
    std::string piece(size, '\0');
    if (!CryptBinaryToStringA(data, static_cast<DWORD>(n), flags, piece.data(), &size)) {
      return Result::Fail("CryptBinaryToStringA failed with error " + std::to_string(GetLastError()));
    }
    piece.resize(size);  // now the length without the NUL
    out += piece;
    bytes.remove_prefix(n);
  }
  return Result::Value(std::move(out));
}

#else

Result Sha256(std::string_view bytes) {
  std::string digest(kDigestSize, '\0');
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(),
                 nullptr) != 1 ||
      length != kDigestSize) {
    return Result::Fail("EVP_Digest with SHA-256 failed");
  }
  return Result::Value(std::move(digest));
}

Result Base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kChunk);
    // EVP_EncodeBlock writes 4 characters per 3 bytes begun, plus a terminating NUL.
    std::string piece((n + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(piece.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
    if (written < 0) return Result::Fail("EVP_EncodeBlock failed");
    piece.resize(static_cast<std::size_t>(written));
    out += piece;
    bytes.remove_prefix(n);
  }
  return Result::Value(std::move(out));
}

#endif

Result AuthenticationResponse(std::string_view password, std::string_view salt, std::string_view challenge) {
  std::string input;
  input.reserve(password.size() + salt.size());
  input.append(password).append(salt);
  Result hash = Sha256(input);
  if (!hash) return hash;
  Result secret = Base64(hash.value());
  if (!secret) return secret;

  input.assign(secret.value()).append(challenge);
  hash = Sha256(input);
  if (!hash) return hash;
  return Base64(hash.value());
}

}  // namespace sb::crypto
