// SHA-256 and base64 against published vectors, and the Streamer.bot authentication recipe.

#include "modules/streamerbot/transport/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;
using sb::crypto::AuthenticationResponse;
using sb::crypto::Base64;
using sb::crypto::Sha256;

std::string Hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

struct Vector {
  std::string_view input;
  std::string_view expected;
};

TEST(CryptoTest, Sha256MatchesPublishedDigests) {
  const Vector vectors[] = {
      // FIPS 180-2 Appendix B examples
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Binary input: every byte counts, NUL included
      {"\0"sv, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {"a\0b"sv, "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(Hex(std::string(v.input)));
    const auto digest = Sha256(v.input);
    ASSERT_TRUE(digest.ok()) << digest.error();
    EXPECT_EQ(digest.value().size(), 32U);
    EXPECT_EQ(Hex(digest.value()), v.expected);
  }
}

TEST(CryptoTest, Base64MatchesRfc4648Vectors) {
  const Vector vectors[] = {
      // RFC 4648 Section 10
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Binary input: NUL bytes kept, the last two letters of the standard alphabet used
      {"\0\0\0\xfb\xff\xbf\0"sv, "AAAA+/+/AA=="},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(Hex(std::string(v.input)));
    const auto text = Base64(v.input);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text.value(), v.expected);
  }
}

TEST(CryptoTest, SecretIsBase64OfPasswordAndSaltDigest) {
  const auto digest = Sha256("hunter2c2FsdHNhbHRzYWx0");
  ASSERT_TRUE(digest.ok()) << digest.error();
  const auto secret = Base64(digest.value());
  ASSERT_TRUE(secret.ok()) << secret.error();
  EXPECT_EQ(secret.value(), "0elqg0MqatJdMg8Lr6VB6DjeeWq+vRXxMJ21fJdqtz0=");
}

TEST(CryptoTest, AuthenticationResponseFollowsStreamerBotRecipe) {
  struct Case {
    std::string_view password;
    std::string_view expected;
  };
  const Case cases[] = {
      // The example of Streamer.bot's authentication documentation
      {"hunter2", "kaa1Es5ZDmas7ye6xMbqkMX6x966ulb4R+JwqBj0Hfo="},
      // Non-ASCII passwords are hashed as their UTF-8 bytes
      {"p\xc3\xa4ssw\xc3\xb6rd\xf0\x9f\x94\x91", "uxJSUcBtlwddkKZeJdmkF0zUfvgsmFXU+JJkmwBaUd0="},
      {"", "d0GruvVujJCBsPWVKRy/LZAUE5AiJU+GDsu91W1zFpI="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const auto response = AuthenticationResponse(c.password, "c2FsdHNhbHRzYWx0", "Y2hhbGxlbmdlY2hhbA==");
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response.value(), c.expected);
  }
}

}  // namespace
