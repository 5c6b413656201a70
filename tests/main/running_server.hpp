// Programs running in the background for the tests: the server executable, and the
// peers that run beside it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/files.hpp"

namespace tavren::test_support {

// A program running in the background, its standard output and error going to files,
// killed when the object goes.
class BackgroundProcess {
 public:
  // Starts `words` (the program's full path first) in `working_dir`, writing to
  // `out_path` and `err_path`. A non-zero `file_size_limit` makes a write past that many
  // bytes end the program (SIGXFSZ, no core dump).
  BackgroundProcess(std::vector<std::string> words, const std::filesystem::path& working_dir,
                    std::filesystem::path out_path, std::filesystem::path err_path,
                    rlim_t file_size_limit = 0)
      : out_path_(std::move(out_path)), err_path_(std::move(err_path)) {
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string dir = working_dir.string();
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0) throw std::runtime_error("cannot open the program's output files");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
      if (file_size_limit != 0) {
        const rlimit size{file_size_limit, file_size_limit};
        const rlimit no_core{0, 0};
        if (::setrlimit(RLIMIT_FSIZE, &size) != 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0) {
          ::_exit(126);
        }
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
  }

  ~BackgroundProcess() { stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Kills the program and reaps it.
  void stop() { terminate(SIGKILL); }

  // Sends `signal` and waits for the program to end (SIGKILL after `bound`); its wait
  // status, or -1 when it had ended already.
  int terminate(int signal, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return status;
  }

  // True while the process has not ended.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      status_ = status;
    }
    return done == 0;
  }

  // The signal that ended the program on its own (seen by running()); 0 if none did.
  int ended_by_signal() const { return status_ && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0; }

  // The program's process id while it runs, else -1.
  pid_t pid() const { return pid_; }

  std::string err() const { return read_file(err_path_); }
  std::string out() const { return read_file(out_path_); }

 private:
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The server executable: stop() kills it outright (SIGKILL), terminate() sends the
// signal given.
class RunningServer : public BackgroundProcess {
 public:
  // Starts the server with `args` in `working_dir`; its output files go to `log_dir`.
  // A non-zero `file_size_limit` makes a write past that many bytes end the server.
  RunningServer(const std::vector<std::string>& args, const std::filesystem::path& working_dir,
                const std::filesystem::path& log_dir, rlim_t file_size_limit = 0)
      : BackgroundProcess(words(args), working_dir, log_dir / "server.out",
                          log_dir / "server.err", file_size_limit) {}

  // Polls until the health check of `address` succeeds, within `bound`.
  bool await_healthy(const std::string& address,
                     std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running()) return false;
      const auto check = run_server_binary({"--health-check", address});
      if (check.status == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  static std::vector<std::string> words(const std::vector<std::string>& args) {
    std::vector<std::string> out{TAVREN_SERVER_BINARY};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
};

}  // namespace tavren::test_support
