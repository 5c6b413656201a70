#include "service/model_dir_watch.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "service/embedding.hpp"

namespace tavren {
namespace fs = std::filesystem;

namespace {

// Entries appearing, going or being renamed, attribute changes (search permission on a
// directory), and the watched directory itself going away.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// The directory as an absolute path whose steps are plain names, or empty: "." and ".."
// after a symbolic link do not mean what they say, so such a path is not watched.
fs::path watchable_path(const fs::path& dir) {
  std::error_code error;
  fs::path absolute = fs::absolute(dir, error);
  if (error) return {};
  for (const fs::path& part : absolute.relative_path()) {
    if (part == "." || part == "..") return {};
  }
  return absolute;
}

// The names that matter directly in the model directory (a graph file, or the
// subdirectory holding one, and the JSON files), and those in each such subdirectory.
struct ModelNames {
  std::vector<std::string> top;
  std::map<std::string, std::vector<std::string>> below;
};

const ModelNames& model_names() {
  static const ModelNames names = [] {
    ModelNames out;
    for (std::string_view candidate : MODEL_GRAPH_CANDIDATES) {
      const auto slash = candidate.find('/');
      const std::string first(candidate.substr(0, slash));
      if (std::find(out.top.begin(), out.top.end(), first) == out.top.end()) {
        out.top.push_back(first);
      }
      if (slash != std::string_view::npos) {
        out.below[first].emplace_back(candidate.substr(slash + 1));
      }
    }
    for (std::string_view name : MODEL_JSON_FILES) out.top.emplace_back(name);
    return out;
  }();
  return names;
}

bool is_link_entry(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

ModelDirWatch::ModelDirWatch(fs::path dir)
    : dir_(std::move(dir)), watch_dir_(watchable_path(dir_)) {
  if (!watch_dir_.empty()) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) mode_.store(kDirect);
}

ModelDirWatch::~ModelDirWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool ModelDirWatch::pending() const {
  int bytes = 0;
  // An error reads as pending: the slow path then tests the directory itself.
  return ::ioctl(fd_, FIONREAD, &bytes) != 0 || bytes > 0;
}

std::optional<bool> ModelDirWatch::known() {
  // Pending reports first, the mode second: whoever takes reports off the queue has
  // marked the mode unknown before, so a caller that finds the queue empty because of
  // that also finds the mark.
  if (pending()) return std::nullopt;
  const int mode = mode_.load(std::memory_order_seq_cst);
  if (mode == kCached) return result_.load(std::memory_order_acquire);
  if (mode == kDirect) return model_dir_complete(dir_);
  return std::nullopt;
}

bool ModelDirWatch::complete() {
  if (fd_ < 0) return model_dir_complete(dir_);
  if (auto answer = known()) return *answer;
  std::lock_guard lock(mutex_);
  if (auto answer = known()) return *answer;
  return refresh();
}

bool ModelDirWatch::refresh() {
  const int before = mode_.exchange(kUnknown, std::memory_order_seq_cst);
  const bool relevant = drain_relevant();
  if (!relevant && before == kCached) {
    // Only changes that cannot touch the answer: the last one still holds.
    mode_.store(kCached, std::memory_order_seq_cst);
    return result_.load(std::memory_order_acquire);
  }
  // Watches first, then the test: a change after the test is reported, one before it is
  // seen by it.
  watch_path();
  const bool cache = path_watched_ && cacheable();
  const bool value = model_dir_complete(dir_);
  result_.store(value, std::memory_order_release);
  mode_.store(cache ? kCached : kDirect, std::memory_order_seq_cst);
  return value;
}

bool ModelDirWatch::drain_relevant() {
  bool relevant = false;
  alignas(inotify_event) std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name = buffer.data() + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        relevant = true;
        continue;
      }
      auto it = watched_.find(event.wd);
      // Reports of watches given up earlier.
      if (it == watched_.end()) continue;
      if (event.len == 0 || (event.mask & (IN_IGNORED | IN_UNMOUNT)) != 0) {
        relevant = true;  // the directory itself changed or went
        continue;
      }
      const std::string_view entry(name, ::strnlen(name, event.len));
      if (std::find(it->second.begin(), it->second.end(), entry) != it->second.end()) {
        relevant = true;
      }
    }
  }
  return relevant;
}

void ModelDirWatch::watch_path() {
  std::map<int, std::vector<std::string>> now;
  // Whether the answer may be kept after watching `directory`: yes when it is watched, or
  // when it is missing or no directory at all (its parent, watched, reports the name
  // changing); no when it is a symbolic link or cannot be watched.
  enum class Step { watched, absent, unwatchable };
  auto add = [&](const fs::path& directory, std::vector<std::string> names) {
    const int wd = ::inotify_add_watch(fd_, directory.c_str(), kMask);
    if (wd >= 0) {
      auto& kept = now[wd];
      kept.insert(kept.end(), names.begin(), names.end());
      return Step::watched;
    }
    const int error = errno;
    struct stat info {};
    if (error == ENOENT) return Step::absent;
    if (error == ENOTDIR && ::lstat(directory.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) &&
        !S_ISDIR(info.st_mode)) {
      return Step::absent;
    }
    return Step::unwatchable;
  };
  // Each parent for the name of the next step down, then the directory and its
  // subdirectories for the model files.
  Step step = Step::watched;
  fs::path walked = watch_dir_.root_path();
  for (const fs::path& part : watch_dir_.relative_path()) {
    if (part.empty()) continue;
    step = add(walked, {part.string()});
    if (step != Step::watched) break;
    walked /= part;
  }
  if (step == Step::watched) step = add(watch_dir_, model_names().top);
  if (step == Step::watched) {
    for (const auto& [subdirectory, names] : model_names().below) {
      if (add(watch_dir_ / subdirectory, names) == Step::unwatchable) step = Step::unwatchable;
    }
  }
  for (const auto& [wd, names] : watched_) {
    if (now.find(wd) == now.end()) ::inotify_rm_watch(fd_, wd);
  }
  watched_ = std::move(now);
  path_watched_ = step != Step::unwatchable;
}

bool ModelDirWatch::cacheable() const {
  for (const auto& [subdirectory, names] : model_names().below) {
    if (is_link_entry(watch_dir_ / subdirectory)) return false;
    for (const std::string& name : names) {
      if (is_link_entry(watch_dir_ / subdirectory / name)) return false;
    }
  }
  for (const std::string& name : model_names().top) {
    if (is_link_entry(watch_dir_ / name)) return false;
  }
  return true;
}

}  // namespace tavren
