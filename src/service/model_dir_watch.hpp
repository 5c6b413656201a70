// model_dir_complete for a directory that is asked about on every info request. The test
// costs an open and five path lookups, which dominate a small request; the answer only
// changes when a name on the way to a model file changes, and the kernel reports each
// such change to an inotify watch before the call that made it returns. So the last
// answer is reused while no report is pending, and recomputed when one is: every answer
// equals what the test would give at the moment of the call.
//
// Only real directories and files are watched. When the path or a model file goes
// through a symbolic link (whose target may change without a report here), the test
// simply runs each time, as it does when inotify is unavailable. A file system mounted
// over the directory or one of its parents while the server runs is not noticed.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavren {

class ModelDirWatch {
 public:
  explicit ModelDirWatch(std::filesystem::path dir);
  ~ModelDirWatch();
  ModelDirWatch(const ModelDirWatch&) = delete;
  ModelDirWatch& operator=(const ModelDirWatch&) = delete;

  // model_dir_complete(dir) as of now. From any thread.
  bool complete();

 private:
  enum Mode : int { kUnknown, kCached, kDirect };

  bool pending() const;
  // The answer when it needs no refresh.
  std::optional<bool> known();
  // Under mutex_.
  bool refresh();
  bool drain_relevant();
  void watch_path();
  bool cacheable() const;

  const std::filesystem::path dir_;
  const std::filesystem::path watch_dir_;  // absolute; empty when not watched
  int fd_ = -1;
  std::atomic<int> mode_{kUnknown};
  std::atomic<bool> result_{false};
  std::mutex mutex_;
  // Watch descriptor → the names that matter in that directory.
  std::map<int, std::vector<std::string>> watched_;
  // Every step down to the directory is watched, or reported by a watched parent.
  bool path_watched_ = false;
};

}  // namespace tavren
