#pragma once
// The per-user protected store of the API key and secret: readable only by
// the same user account, never in clear text on disk. Linux: the Secret
// Service (QtKeychain over libsecret); Windows: the credential store.

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane::platform {

class KeyStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No protected store on this desktop (no Secret Service, locked and no way
// to unlock it): nothing can be stored safely.
class KeyStoreUnavailable : public KeyStoreError {
 public:
  using KeyStoreError::KeyStoreError;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The item's text; nothing when the store holds no such item. Throws
  // KeyStoreError (KeyStoreUnavailable without a store) on failure.
  virtual std::optional<std::string> read(const std::string& item) = 0;
  virtual void write(const std::string& item, const std::string& value) = 0;
  // Removing an absent item is no error.
  virtual void remove(const std::string& item) = 0;
};

// For tests: a store in memory that can be made to fail.
class InMemoryKeyStore final : public KeyStore {
 public:
  std::optional<std::string> read(const std::string& item) override {
    std::lock_guard lock(m_);
    check();
    auto it = items_.find(item);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void write(const std::string& item, const std::string& value) override {
    std::lock_guard lock(m_);
    check();
    items_[item] = value;
  }
  void remove(const std::string& item) override {
    std::lock_guard lock(m_);
    check();
    items_.erase(item);
  }
  void set_available(bool on) {
    std::lock_guard lock(m_);
    available_ = on;
  }
  std::map<std::string, std::string> items() const {
    std::lock_guard lock(m_);
    return items_;
  }

 private:
  void check() const {
    if (!available_) throw KeyStoreUnavailable("no protected key store is available");
  }
  mutable std::mutex m_;
  bool available_ = true;
  std::map<std::string, std::string> items_;
};

}  // namespace orvane::platform
