/*
 * Checks that request parameters turn into the exact text the exchange expects and that signing
 * this text gives the documented digest. Params keeps the order in which values were added, encode
 * joins them percent-encoded, and the HMAC is taken over that result, so a change in order or
 * escaping changes the signature. The holder for secret text is tested on its own.
 */
#include "exchange/signing.hpp"

#include <gtest/gtest.h>

namespace orvane::exchange {
namespace {

TEST(Signing, TheExchangesDocumentedExample) {
  Params p;
  p.add("symbol", "BTCUSDT")
      .add("side", "BUY")
      .add("type", "LIMIT")
      .add("quantity", "1")
      .add("price", "9000")
      .add("timeInForce", "GTC")
      .add("recvWindow", 5000)
      .add("timestamp", std::int64_t{1591702613943});
  const std::string text = p.encode();
  EXPECT_EQ(text,
            "symbol=BTCUSDT&side=BUY&type=LIMIT&quantity=1&price=9000&timeInForce=GTC&recvWindow=5000&"
            "timestamp=1591702613943");
  const char* secret = "2b55e1572659d7a124a4d21b1e638941d57e0a0a95c9d2969da6608b1a6bf6a3";
  const char* expected = "3c661234138461fcc7a7d8746c6558c9842d4e10870d2ecbedf7777cad694af9";
  EXPECT_EQ(hmac_sha256_hex(secret, text), expected);
  // The keyed signer the client keeps gives the same, again and again.
  const HmacSha256 signer(secret);
  // Asked twice, because a signer kept between requests must return to its keyed state after each
  // digest.
  EXPECT_EQ(signer.hex(text), expected);
  EXPECT_EQ(signer.hex(text), expected);
  EXPECT_THROW(HmacSha256(""), std::runtime_error);
}

TEST(Signing, ParameterTextIsPercentEncodedAndReadsBack) {
  struct Case {
    const char* value;
    const char* encoded;
  };
  const Case cases[] = {
      {"BTCUSDT", "BTCUSDT"},
      {"x-BROKER:a/b_c.d-e", "x-BROKER%3Aa%2Fb_c.d-e"},
      {"[\"SOLUSDT\",\"BNBUSDT\"]", "%5B%22SOLUSDT%22%2C%22BNBUSDT%22%5D"},
      {"a b&c=d", "a%20b%26c%3Dd"},
      {"~", "~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_encode(c.value), c.encoded) << c.value;
    EXPECT_EQ(url_decode(c.encoded), c.value) << c.value;
  }
  // Decoding accepts more than the encoder writes: a plus sign becomes a space, though the encoder
  // uses %20, and a cut-off escape such as %2 stays as it is.
  EXPECT_EQ(url_decode("a+b%2"), "a b%2");
}

TEST(SecretText, WipesWhatItHeldWhenMovedFrom) {
  SecretText a("short-secret");
  // Reading the source after the move is the point here: both move construction and move
  // assignment must leave it empty, so that one holder has the text.
  SecretText b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.reveal(), "short-secret");
  SecretText c;
  c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.reveal(), "short-secret");
}

}  // namespace
}  // namespace orvane::exchange
