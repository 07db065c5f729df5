#pragma once
// Request parameters, their exact text, and the HMAC-SHA256 signature over
// that text.
//
// The exchange checks the signature against the parameter text exactly as
// it arrives, so the text is built once, signed, and sent unchanged with
// `signature` appended last.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct evp_mac_ctx_st;  // OpenSSL's EVP_MAC_CTX

namespace orvane::exchange {

// Parameters in the order they are added. Values are texts; numbers enter
// as plain decimal text.
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<std::pair<std::string, std::string>> items) : items_(items) {}

  Params& add(std::string key, std::string value);
  Params& add(std::string key, const char* value) { return add(std::move(key), std::string(value)); }
  Params& add(std::string key, std::int64_t value);
  Params& add(std::string key, int value) { return add(std::move(key), static_cast<std::int64_t>(value)); }

  bool empty() const { return items_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  // "k1=v1&k2=v2", each key and value percent-encoded (RFC 3986 unreserved
  // characters stay as they are).
  std::string encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

std::string url_encode(std::string_view text);
// Decodes %XX and '+' (form encoding); malformed escapes stay as they are.
std::string url_decode(std::string_view text);

// Lower-case hex of HMAC-SHA256(key, data).
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// HMAC-SHA256 under one key, set up once: OpenSSL's one-shot call looks the
// algorithm up again on every use, which costs several times the hashing.
class HmacSha256 {
 public:
  // Throws std::runtime_error when OpenSSL cannot set it up (an empty key
  // included).
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  std::string hex(std::string_view data) const;

 private:
  ::evp_mac_ctx_st* keyed_;  // each signature works on a copy
};

// Overwrites a text's memory before it is released, so a secret does not
// linger in freed heap memory.
void wipe(std::string& text);

// A credential held in memory: never printed, wiped when it goes.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string value) : value_(std::move(value)) {}
  SecretText(const SecretText&) = default;
  SecretText& operator=(const SecretText&) = default;
  // Copies, then wipes the source: a moved short string would leave its
  // characters behind in the source's inline buffer.
  SecretText(SecretText&& other) noexcept : value_(other.value_) { wipe(other.value_); }
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { wipe(value_); }

  bool empty() const { return value_.empty(); }
  // For signing and for the key header only.
  const std::string& reveal() const { return value_; }

 private:
  std::string value_;
};

}  // namespace orvane::exchange
