// The system key store. Not built yet: no store, so nothing is ever stored
// in clear.
#include "control_panel/real_services.hpp"

namespace orvane::control_panel {
namespace {

class NoKeyStore final : public platform::KeyStore {
 public:
  std::optional<std::string> read(const std::string&) override { return std::nullopt; }
  void write(const std::string&, const std::string&) override { unavailable(); }
  void remove(const std::string&) override {}

 private:
  [[noreturn]] static void unavailable() { throw platform::KeyStoreUnavailable("no protected key store is available"); }
};

}  // namespace

std::shared_ptr<platform::KeyStore> make_system_key_store() { return std::make_shared<NoKeyStore>(); }

}  // namespace orvane::control_panel
