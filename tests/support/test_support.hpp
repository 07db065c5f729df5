#pragma once
// Small fixtures shared by the tests: a private temporary folder, an
// environment variable set for one test, and sinks that capture or drop output.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "infrastructure/output.hpp"

namespace orvane::test {

// A fresh folder under the system's temporary folder, removed at the end.
// With `enter`, it is also the working directory for its lifetime.
class TempDir {
 public:
  explicit TempDir(bool enter = false) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    if (enter) {
      old_cwd_ = std::filesystem::current_path();
      std::filesystem::current_path(path_);
    }
  }
  ~TempDir() {
    if (old_cwd_) std::filesystem::current_path(*old_cwd_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
  std::optional<std::filesystem::path> old_cwd_;
};

// Sets (or unsets, with nullopt) one environment variable and restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Drops every write (benchmarks that must not print).
class NullSink final : public OutputSink {
 public:
  void write(std::string_view) override {}
  void flush() override {}
};

// Records every write; installs itself as standard output (and optionally
// standard error) for its lifetime.
class CaptureSink final : public OutputSink {
 public:
  explicit CaptureSink(bool also_err = false) : prev_out_(&out()), prev_err_(&err()) {
    set_out(*this);
    if (also_err) set_err(*this);
  }
  ~CaptureSink() override {
    set_out(*prev_out_);
    set_err(*prev_err_);
  }
  void write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(text);
  }
  void flush() override {}

  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }
  // The printed lines, without their line ends.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

 private:
  OutputSink* prev_out_;
  OutputSink* prev_err_;
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
};

// A VELMORA_SHM_SUFFIX value of this test process: the workers it starts
// then use blocks of their own, never the blocks of a system running for real
// on the machine, nor those of another test.
inline std::string shm_suffix(const std::string& tag) { return tag + std::to_string(::getpid()); }

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace orvane::test
