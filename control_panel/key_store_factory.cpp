// The system key store: the desktop's Secret Service through QtKeychain.
// Where there is none, its requests fail as unavailable and "Save Keys" says
// so; nothing is ever kept in a file instead.
#include "control_panel/real_services.hpp"
#include "platform/desktop/qt_key_store.hpp"

namespace orvane::control_panel {

std::shared_ptr<platform::KeyStore> make_system_key_store() { return std::make_shared<platform::QtKeyStore>(); }

}  // namespace orvane::control_panel
