#include "service/tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "lib/fs.hpp"
#include "lib/text.hpp"
#include "service/decode.hpp"
#include "service/name_checks.hpp"

extern char** environ;

namespace tavren {

namespace {

using Clock = std::chrono::steady_clock;

// -1 where the kernel has no pidfd; the wait then polls instead.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

int milliseconds_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// What a reader thread hands back when joined.
struct ReaderOutcome {
  std::string bytes;
  std::string error;  // text of a read error; empty when none
  bool abnormal = false;
};

// Reads one pipe into memory on its own thread, at most `cap` bytes. A write to the
// shared cancel descriptor makes it take what is already buffered and stop, so that a
// descendant holding the pipe open cannot keep it (or the join) waiting.
class PipeReader {
 public:
  PipeReader(int fd, int cancel_fd, std::size_t cap) : fd_(fd), cancel_fd_(cancel_fd), cap_(cap) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
  }

  // Throws std::system_error when no thread can be started.
  void start() { thread_ = std::thread([this] { run(); }); }
  bool started() const { return thread_.joinable(); }

  // True when the thread finished before `deadline`.
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_until(lock, deadline, [this] { return done_; });
  }

  ReaderOutcome join() {
    thread_.join();
    return std::move(outcome_);
  }

 private:
  void run() {
    try {
      read_all();
    } catch (...) {
      outcome_.abnormal = true;
    }
    std::lock_guard lock(mutex_);
    done_ = true;
    done_cv_.notify_all();
  }

  void read_all() {
    char buffer[65536];
    std::string& bytes = outcome_.bytes;
    while (bytes.size() < cap_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        outcome_.error = errno_text();
        return;
      }
      // Pending data wins over cancellation: what the program wrote is kept.
      if (fds[0].revents != 0) {
        const std::size_t want = std::min(sizeof buffer, cap_ - bytes.size());
        const ssize_t n = ::read(fd_, buffer, want);
        if (n > 0) {
          bytes.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0) return;
        if (errno == EINTR || errno == EAGAIN) continue;
        outcome_.error = errno_text();
        return;
      }
      if (fds[1].revents != 0) return;
    }
  }

  int fd_;
  int cancel_fd_;
  std::size_t cap_;
  ReaderOutcome outcome_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

enum class WaitState { exited, timed_out, failed };

// Waits for `pid` to exit without reaping it, so that its process id (and with it the
// process group id) stays reserved until we kill the group and reap.
WaitState wait_for_exit(pid_t pid, int pidfd, Clock::time_point deadline, std::string& error) {
  for (;;) {
    if (Clock::now() >= deadline) return WaitState::timed_out;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      const int r = ::poll(&p, 1, milliseconds_until(deadline));
      if (r > 0) return WaitState::exited;
      if (r < 0 && errno != EINTR) {
        error = errno_text();
        return WaitState::failed;
      }
      continue;
    }
    // Kernels without pidfd: poll the child's state.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      error = errno_text();
      return WaitState::failed;
    }
    if (info.si_pid == pid) return WaitState::exited;
    ::usleep(static_cast<useconds_t>(std::min(20, milliseconds_until(deadline)) * 1000));
  }
}

// Reaps `pid`: its wait status, or the error text.
Result<int> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return fail(errno_text());
  }
}

// Where execvp would look for `program`, in its order.
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string_view list = path != nullptr && *path != '\0' ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t colon = list.find(':', begin);
    std::string dir(list.substr(begin, colon == std::string_view::npos ? colon : colon - begin));
    candidates.push_back((dir.empty() ? "." : dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    begin = colon + 1;
  }
  return candidates;
}

// Everything the forked child needs, prepared before the fork: after it only
// async-signal-safe calls are made.
struct ExecPlan {
  pid_t parent = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int error_fd = -1;  // close-on-exec; gets errno when no exec succeeds
  int go_fd = -1;     // one byte once the watchdog stands; end of file: give up
  std::vector<char*> argv;
  std::vector<const char*> candidates;
};

void close_all_but(int keep) {
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

[[noreturn]] void exec_tool_child(const ExecPlan& plan) {
  // Own process group, so that a time-out kills the program's helpers too.
  ::setpgid(0, 0);
  // Killed when the server goes, however it goes. The signal follows the thread that
  // forked, which waits here until the program has ended. A parent that died before
  // the setting took effect is seen in getppid.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) ::_exit(127);
  // Nothing of the program runs before its watchdog is in the group.
  char go = 0;
  ssize_t got;
  do {
    got = ::read(plan.go_fd, &go, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(127);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 ||
      ::dup2(plan.stderr_fd, 2) < 0) {
    const int error = errno;
    (void)!::write(plan.error_fd, &error, sizeof error);
    ::_exit(127);
  }
  // Descriptors opened elsewhere in the process without close-on-exec stay here.
  close_all_but(plan.error_fd);
  // Signal mask and dispositions as a fresh program expects (the server may ignore
  // SIGPIPE); the parent blocked everything around the fork.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  int error = ENOENT;
  bool denied = false;
  for (const char* candidate : plan.candidates) {
    ::execve(candidate, plan.argv.data(), environ);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR) {
      break;
    }
  }
  if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  (void)!::write(plan.error_fd, &error, sizeof error);
  ::_exit(127);
}

// Kills the program's whole process group when the server dies: it waits for the end
// of a pipe whose write end only the server holds. A parent-death signal reaches the
// program alone, not helpers it started (soffice runs its work in a grandchild). It
// joins the program's group, so that killing the group ends it too.
[[noreturn]] void watchdog_child(int alive_fd, pid_t group) {
  close_all_but(alive_fd);
  ::setpgid(0, group);
  char byte;
  while (::read(alive_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::killpg(group, SIGKILL);
  ::_exit(0);
}

// Forks with every signal blocked, so that no handler of the server runs in the child.
template <typename Child>
pid_t fork_blocked(Child&& child) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) child();
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return pid;
}

// Both pipe readers with their cancel descriptor; cancels and joins whatever still
// runs when it goes, so that no path leaves a thread behind.
struct Readers {
  UniqueFd cancel;
  UniqueFd out_read;
  UniqueFd err_read;
  std::unique_ptr<PipeReader> out;
  std::unique_ptr<PipeReader> err;

  void cancel_all() {
    const std::uint64_t one = 1;
    if (cancel.valid()) (void)!::write(cancel.get(), &one, sizeof one);
  }
  void wait_until(Clock::time_point deadline) {
    if (out && out->started()) out->wait_until(deadline);
    if (err && err->started()) err->wait_until(deadline);
  }
  ~Readers() {
    cancel_all();
    out.reset();
    err.reset();
  }
};

// Standard error as the document's error keeps: trimmed and at most
// kToolErrorLimitBytes, or the signal that killed a program that said nothing.
std::string tool_error_text(std::string_view stderr_bytes, int status) {
  const std::string text = utf8_lossy(stderr_bytes);
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty() && WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* abbreviation = ::sigabbrev_np(signal);
    const std::string signal_name = abbreviation != nullptr ? std::string("SIG") + abbreviation
                                                            : std::to_string(signal);
    return "进程被信号 " + signal_name + " 终止";
  }
  if (trimmed.size() <= kToolErrorLimitBytes) return std::string(trimmed);
  std::string cut(utf8_prefix(trimmed, trimmed.size(), kToolErrorLimitBytes - kToolErrorCutMark.size()));
  return cut.append(kToolErrorCutMark);
}

Result<void> make_pipe(UniqueFd& read_end, UniqueFd& write_end, bool polled = true) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text());
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (!polled) return {};
  // Readers poll, so a spurious wake-up must not block them.
  const int flags = ::fcntl(fds[0], F_GETFL);
  if (flags < 0 || ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno_text());
  return {};
}

}  // namespace

Result<std::string> run_tool(std::string_view program, const std::vector<std::string>& args,
                             const ToolOptions& options) {
  const std::string name(program);
  const auto cannot_run = [&](const std::string& why) {
    return fail("无法运行 " + name + ": " + why);
  };

  Readers readers;
  UniqueFd out_write;
  UniqueFd err_write;
  if (auto made = make_pipe(readers.out_read, out_write); !made) return cannot_run(made.error().message);
  if (auto made = make_pipe(readers.err_read, err_write); !made) return cannot_run(made.error().message);
  readers.cancel.reset(::eventfd(0, EFD_CLOEXEC));
  if (!readers.cancel.valid()) return cannot_run(errno_text());

  // The threads start before the program, so that failing to start one never leaves a
  // program running.
  const std::size_t cap = kToolOutputLimitBytes + 1;
  readers.out = std::make_unique<PipeReader>(readers.out_read.get(), readers.cancel.get(), cap);
  readers.err = std::make_unique<PipeReader>(readers.err_read.get(), readers.cancel.get(), cap);
  try {
    readers.out->start();
    readers.err->start();
  } catch (const std::system_error& error) {
    return cannot_run(io_error_text(error.code()));
  }

  UniqueFd error_read;
  UniqueFd error_write;
  if (auto made = make_pipe(error_read, error_write, false); !made) return cannot_run(made.error().message);
  UniqueFd alive_read;
  UniqueFd alive_write;
  if (auto made = make_pipe(alive_read, alive_write, false); !made) return cannot_run(made.error().message);
  UniqueFd go_read;
  UniqueFd go_write;
  if (auto made = make_pipe(go_read, go_write, false); !made) return cannot_run(made.error().message);

  const std::vector<std::string> candidates = program_candidates(name);
  ExecPlan plan;
  plan.parent = ::getpid();
  plan.stdout_fd = out_write.get();
  plan.stderr_fd = err_write.get();
  plan.error_fd = error_write.get();
  plan.go_fd = go_read.get();
  plan.argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& arg : args) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  for (const auto& candidate : candidates) plan.candidates.push_back(candidate.c_str());

  const pid_t pid = fork_blocked([&] { exec_tool_child(plan); });
  if (pid < 0) return cannot_run(errno_text());
  // Only the child may hold the write ends, or the readers never see end of file.
  out_write.reset();
  err_write.reset();
  error_write.reset();
  go_read.reset();
  (void)::setpgid(pid, pid);  // also here, so that the watchdog finds the group

  const pid_t watchdog = fork_blocked([&] { watchdog_child(alive_read.get(), pid); });
  if (watchdog < 0) {
    const std::string why = errno_text();
    go_write.reset();  // the child gives up before exec
    (void)reap(pid);
    return cannot_run(why);
  }
  alive_read.reset();
  (void)::setpgid(watchdog, pid);
  const char go = 1;
  (void)!::write(go_write.get(), &go, 1);
  go_write.reset();

  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(error_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    ::kill(watchdog, SIGKILL);
    (void)reap(watchdog);
    (void)reap(pid);
    return cannot_run(io_error_text(std::error_code(exec_error, std::system_category())));
  }

  const auto deadline = Clock::now() + options.time_limit;
  UniqueFd pidfd(open_pidfd(pid));
  std::string wait_error;
  const WaitState state = wait_for_exit(pid, pidfd.get(), deadline, wait_error);
  // The group goes in every case: after a normal exit it holds only leftovers that
  // would keep the pipes open. The leader is not reaped yet, so the id is still ours.
  ::killpg(pid, SIGKILL);
  if (state != WaitState::exited) ::kill(pid, SIGKILL);
  ::kill(watchdog, SIGKILL);
  (void)reap(watchdog);
  const Result<int> reaped = reap(pid);

  readers.wait_until(Clock::now() + options.reader_grace);
  readers.cancel_all();
  ReaderOutcome out = readers.out->join();
  ReaderOutcome err = readers.err->join();

  if (state == WaitState::timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.time_limit);
    return fail(name + " 解析超过 " + std::to_string(seconds.count()) + " 秒，已终止");
  }
  if (state == WaitState::failed) return fail("等待 " + name + " 失败: " + wait_error);
  if (!reaped) return fail("等待 " + name + " 失败: " + reaped.error().message);
  const int status = reaped.value();

  if (out.abnormal) return fail("读取 " + name + " 输出的线程异常结束");
  if (!out.error.empty()) return fail("读取 " + name + " 输出失败: " + out.error);
  if (err.abnormal) return fail("读取 " + name + " 错误输出的线程异常结束");
  if (!err.error.empty()) return fail("读取 " + name + " 错误输出失败: " + err.error);

  if (out.bytes.size() > kToolOutputLimitBytes) {
    return fail(name + " 提取文本超过 " + std::to_string(kToolOutputLimitMiB) + " MiB 上限");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(name + " 解析失败: " + tool_error_text(err.bytes, status));
  }
  return std::move(out.bytes);
}

Result<std::string> run_tool_text(std::string_view program, const std::vector<std::string>& args,
                                  const ToolOptions& options) {
  TAVREN_TRY_ASSIGN(std::string output, run_tool(program, args, options));
  const std::string text = utf8_lossy(output);
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return fail(std::string(program) + " 未提取到文本");
  return std::string(trimmed);
}

namespace {

// In the child: writes all of `data`.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void run_isolated_child(const std::function<Result<std::string>()>& work, int fd,
                                     pid_t parent) {
  // Like a tool, the reader does not outlive the server (see exec_tool_child).
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
  // A fork without exec keeps every descriptor, and a concurrent child holding the
  // write end of another's pipe would keep that reader from its end of file.
  if (fd > 3) ::close_range(3, static_cast<unsigned>(fd) - 1, 0);
  ::close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
  // A crash here is expected now and then; a core of the whole server is of no use.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  int code = 1;
  try {
    const Result<std::string> result = work();
    // One status byte, then the text or the message.
    const char status = result ? '0' : '1';
    const std::string& text = result ? result.value() : result.error().message;
    if (write_all(fd, &status, 1) && write_all(fd, text.data(), text.size())) code = 0;
  } catch (...) {
  }
  ::_exit(code);
}

}  // namespace

Result<std::string> run_isolated(const std::function<Result<std::string>()>& work,
                                 const IsolatedOptions& options) {
  UniqueFd read_end;
  UniqueFd write_end;
  TAVREN_TRY(make_pipe(read_end, write_end));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(errno_text());
  if (pid == 0) run_isolated_child(work, write_end.get(), parent);
  write_end.reset();

  const auto deadline = Clock::now() + options.time_limit;
  UniqueFd pidfd(open_pidfd(pid));
  // The status byte, the text, and one byte past the limit to tell an overlong text.
  const std::size_t cap = options.output_limit + 2;
  std::string bytes;
  std::string read_error;
  bool end_of_file = false;
  bool timed_out = false;
  char buffer[65536];
  while (bytes.size() < cap) {
    pollfd p{read_end.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, milliseconds_until(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      read_error = errno_text();
      break;
    }
    if (r == 0) {
      if (Clock::now() < deadline) continue;
      timed_out = true;
      break;
    }
    const ssize_t n = ::read(read_end.get(), buffer, std::min(sizeof buffer, cap - bytes.size()));
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      end_of_file = true;
      break;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    read_error = errno_text();
    break;
  }
  if (!end_of_file) ::kill(pid, SIGKILL);
  std::string wait_error;
  const WaitState state = wait_for_exit(pid, pidfd.get(), deadline, wait_error);
  if (state != WaitState::exited) ::kill(pid, SIGKILL);
  const Result<int> reaped = reap(pid);

  if (timed_out || state == WaitState::timed_out) return fail(options.failure_message);
  if (!read_error.empty()) return fail(read_error);
  if (state == WaitState::failed) return fail(wait_error);
  if (!reaped) return fail(reaped.error().message);
  if (bytes.size() > options.output_limit + 1) return fail(options.overflow_message);
  const int status = reaped.value();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bytes.empty() ||
      (bytes[0] != '0' && bytes[0] != '1')) {
    return fail(options.failure_message);
  }
  std::string text = bytes.substr(1);
  if (bytes[0] == '1') return fail(std::move(text));
  return text;
}

}  // namespace tavren
