// The workers: this executable again, with the worker role, spawned by the
// platform layer; a trader's output arrives through its log channel and is
// drained into the log_queue.

#include <atomic>
#include <memory>
#include <thread>

#include "control_panel/log_queue.hpp"
#include "control_panel/real_services.hpp"
#include "platform/log_channel.hpp"
#include "platform/worker_process.hpp"

namespace orvane::control_panel {
namespace {

class SpawnedWorker final : public WorkerHandle {
 public:
  // `output_done`: set once the worker's log channel has been drained to
  // its end; none for a worker without one.
  SpawnedWorker(platform::ChildProcess child, std::shared_ptr<const std::atomic<bool>> output_done = nullptr)
      : child_(std::move(child)), output_done_(std::move(output_done)) {}
  bool alive() override { return child_.alive(); }
  void terminate() override { child_.terminate(); }
  void kill() override { child_.kill(); }
  bool wait_for(std::chrono::milliseconds limit) override { return child_.wait_for(limit); }
  WorkerEnd how_ended() override { return {child_.exit_status(), child_.end_signal()}; }
  bool output_done() override { return !output_done_ || output_done_->load(); }

 private:
  platform::ChildProcess child_;
  std::shared_ptr<const std::atomic<bool>> output_done_;
};

class SpawningLauncher final : public WorkerLauncher {
 public:
  explicit SpawningLauncher(std::filesystem::path executable) : executable_(std::move(executable)) {}

  std::unique_ptr<WorkerHandle> start(WorkerRole role, const std::vector<std::string>& environment,
                                      const std::filesystem::path& working_directory,
                                      std::shared_ptr<LogQueue> log_queue) override {
    platform::SpawnRequest request;
    request.executable = executable_;
    request.environment = environment;
    request.working_directory = working_directory;
    if (role == WorkerRole::recorder) {
      request.args = {"--worker=recorder"};
      return std::make_unique<SpawnedWorker>(platform::ChildProcess::spawn(request));
    }
    request.args = {"--worker=trader", "--log-fd=" + std::to_string(platform::kChannelFdInChild)};
    platform::Pipe channel = platform::make_pipe();
    // The drain runs before the trader exists, so no trader is ever left
    // running without one. It ends by itself when the last write end closes
    // (however the trader ends, or with this scope when the spawn fails); a
    // cut-off last item is dropped.
    auto drained = std::make_shared<std::atomic<bool>>(false);
    std::thread([fd = std::move(channel.read_end), queue = std::move(log_queue), drained]() mutable {
      platform::drain_frames(fd.get(), [&](std::string item) {
        if (queue) queue->put_nowait(std::move(item));
      });
      drained->store(true);
    }).detach();
    request.channel_fd = channel.write_end.get();
    auto child = platform::ChildProcess::spawn(request);
    // Only the trader may hold the write end: the drain ends when it does.
    channel.write_end.reset();
    return std::make_unique<SpawnedWorker>(std::move(child), std::move(drained));
  }

 private:
  std::filesystem::path executable_;
};

}  // namespace

std::shared_ptr<WorkerLauncher> make_worker_launcher(std::filesystem::path executable) {
  return std::make_shared<SpawningLauncher>(std::move(executable));
}

}  // namespace orvane::control_panel
