#pragma once
// The desktop's protected store on QtKeychain: the Secret Service (through
// libsecret) on Linux. Never a plain-text fallback, never a settings file.
//
// Every request waits for its answer in a local event loop, bounded by a
// time-out of our own: a store that does not answer must not hang the
// window. While the desktop shows its own prompt for the store (the
// keyring's unlock, or the password of a new keyring), the user is typing:
// as long as the service says so (its default collection locked or
// missing), the wait goes on, up to a generous limit. A request that timed
// out stays with the store (QtKeychain runs one request at a time and its
// callbacks point into the request); until it ends, further requests fail
// at once as unavailable instead of queueing behind it.
//
// A locked item is read behind the desktop's unlock prompt: one prompt per
// request. When the prompt is dismissed, the read fails as unavailable
// (the store stayed locked) rather than answering "no such item", and a
// removal fails rather than leaving the item in place unsaid: a removal is
// confirmed by the store's own search after it.
//
// Call from a thread that runs a Qt event loop (the UI thread); a
// QCoreApplication must exist.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/key_store.hpp"

namespace orvane::platform {

class QtKeyStore final : public KeyStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};
  // How long the user may take over the desktop's prompt.
  static constexpr std::chrono::milliseconds kDefaultPromptLimit{300000};

  // `service`: the name the items are filed under in the store. A request
  // waits `timeout`, and while the desktop prompts for the store up to
  // `prompt_limit` in all.
  explicit QtKeyStore(std::string service = "orvane", std::chrono::milliseconds timeout = kDefaultTimeout,
                      std::chrono::milliseconds prompt_limit = kDefaultPromptLimit);
  ~QtKeyStore() override;

  std::optional<std::string> read(const std::string& item) override;
  void write(const std::string& item, const std::string& value) override;
  void remove(const std::string& item) override;

 private:
  // read(), failing with `what`.
  std::optional<std::string> read_as(const std::string& item, const std::string& what);

  std::string service_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds prompt_limit_;
  // Requests that timed out and have not ended yet; shared with those
  // requests, which may end after the store.
  std::shared_ptr<int> stalled_;
};

}  // namespace orvane::platform
