// Starting the workers. Not built yet: a start fails with a clear error.
#include <stdexcept>

#include "control_panel/real_services.hpp"

namespace orvane::control_panel {
namespace {

class NoLauncher final : public WorkerLauncher {
 public:
  std::unique_ptr<WorkerHandle> start(WorkerRole, const std::vector<std::string>&, const std::filesystem::path&,
                                      std::shared_ptr<LogQueue>) override {
    throw std::runtime_error("starting workers is not part of this build yet");
  }
};

}  // namespace

std::shared_ptr<WorkerLauncher> make_worker_launcher() { return std::make_shared<NoLauncher>(); }

}  // namespace orvane::control_panel
