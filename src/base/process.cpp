#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace tarvix::base {

namespace {

using Clock = std::chrono::steady_clock;

// The lower-case names ExitStatus::Text gives signals: 9 -> "killed", 15 -> "terminated".
std::string SignalName(int sig) {
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return fmt::format("signal {}", sig);
}

ExitStatus DecodeStatus(int st) {
  ExitStatus s;
  if (WIFSIGNALED(st)) {
    s.signaled = true;
    s.signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  } else {
    s.code = WEXITSTATUS(st);
  }
  return s;
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Opens p as a close-on-exec pipe; false (errno set) when that fails.
bool OpenPipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read_end.Reset(fds[0]);
  p.write_end.Reset(fds[1]);
  return true;
}

// The same as a connected socket pair, for a standard input that its writer can feed with
// send(MSG_NOSIGNAL): a pipe's reader that is gone would raise SIGPIPE in the agent.
bool OpenSocketPair(Pipe& p) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  p.read_end.Reset(fds[0]);
  p.write_end.Reset(fds[1]);
  return true;
}

int PollMs(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// Everything the child needs between fork and exec, prepared beforehand: after fork only
// async-signal-safe calls are allowed, since another thread may have held a lock at the fork.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  pid_t parent;  // the agent's pid, to notice that it died before the death signal was set
  bool new_group;
  int null_fd;    // /dev/null, for any standard descriptor that is not piped
  int in_fd;      // read end of the stdin pipe, or -1
  int out_fd;     // write end of the stdout pipe, or -1
  int err_fd;     // write end of the stderr pipe, or -1
  int report_fd;  // write end of the close-on-exec pipe that carries an exec failure's errno
  int max_fd;     // the descriptor limit, for closing one by one when close_range is missing
};

[[noreturn]] void ChildFail(const ChildPlan& p, int err) {
  ssize_t ignored = ::write(p.report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child with every signal blocked; never returns.
[[noreturn]] void ExecChild(const ChildPlan& p) {
  if (p.new_group && ::setpgid(0, 0) != 0) ChildFail(p, errno);
  // The kernel kills the child when the thread that forked it ends, the agent's death included.
  // Had the agent already died before this, nobody would deliver that signal: give up.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(p, errno);
  if (::getppid() != p.parent) ::_exit(127);

  // Handlers of the agent must not run here, and the usual signals must act as they normally do:
  // the agent ignores some of them for its own handling.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;  // reserved by the C library
    bool usual = sig == SIGPIPE || sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT ||
                 sig == SIGCHLD;
    bool handled =
        (old.sa_flags & SA_SIGINFO) != 0 || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (usual || handled) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(sig, &dfl, nullptr);
    }
  }

  // Lift every source above 2 first, so that none is overwritten before it is used (a parent
  // with closed standard descriptors hands out 0..2 for its pipes). dup2 to 0..2 then clears
  // close-on-exec on the copies.
  auto lift = [&](int fd) {
    if (fd < 0) return fd;
    int up = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (up < 0) ChildFail(p, errno);
    return up;
  };
  int in = lift(p.in_fd >= 0 ? p.in_fd : p.null_fd);
  int out = lift(p.out_fd >= 0 ? p.out_fd : p.null_fd);
  int err = lift(p.err_fd >= 0 ? p.err_fd : p.null_fd);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ChildFail(p, errno);

  // Sockets of the HTTP server and client are not close-on-exec; none may reach the program.
  // Marking them keeps the report pipe open until the exec succeeds.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.max_fd; ++fd) {
      if (fd != p.report_fd) ::close(fd);
    }
  }

  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(p.path, p.argv, p.envp);
  ChildFail(p, errno);
}

// Blocks every signal in the calling thread for its lifetime, so that the forked child starts
// with all of them held until it has reset the dispositions.
struct SignalsHeld {
  sigset_t old;
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

Error NotStarted(Error cause) {
  return Error(std::make_shared<SpawnError>(SpawnFault::kNoStart, std::move(cause)));
}

Error NoPipeError(int errnum) {
  return Error(std::make_shared<SpawnError>(SpawnFault::kNoPipe, Error::Sys("pipe", errnum)));
}

}  // namespace

std::string ExitStatus::Text() const {
  if (!signaled) return fmt::format("exit status {}", code);
  std::string s = "signal: " + SignalName(signal);
  if (core_dumped) s += " (core dumped)";
  return s;
}

bool NoPipe(const Error& err) {
  const auto* e = err.Find<SpawnError>();
  return e != nullptr && e->Kind() == SpawnFault::kNoPipe;
}

Result<Child> Child::Spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) return Fail(NotStarted(Error::Plain("fork/exec: no program given")));
  const std::string& path = opts.argv[0];

  Pipe out;
  Pipe err;
  Pipe in;
  if (opts.pipe_stdout && !OpenPipe(out)) return Fail(NoPipeError(errno));
  if (opts.pipe_stderr && !OpenPipe(err)) return Fail(NoPipeError(errno));
  if (opts.pipe_stdin && !OpenSocketPair(in)) return Fail(NoPipeError(errno));
  Pipe report;
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd || !OpenPipe(report)) return Fail(NotStarted(Error::Sys("fork/exec " + path, errno)));

  std::vector<char*> args;
  args.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The agent's environment, each name in opts.env replaced by its entry there.
  std::vector<char*> env;
  if (!opts.env.empty()) {
    auto overridden = [&opts](std::string_view entry) {
      const std::string_view name = entry.substr(0, entry.find('='));
      return std::ranges::any_of(opts.env, [name](const std::string& e) {
        return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
      });
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!overridden(*e)) env.push_back(*e);
    }
    for (const auto& e : opts.env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }

  rlimit files{};
  int max_fd = 1 << 20;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur < static_cast<rlim_t>(max_fd)) {
    max_fd = static_cast<int>(files.rlim_cur);
  }
  const ChildPlan plan{.path = path.c_str(),
                       .argv = args.data(),
                       .envp = env.empty() ? environ : env.data(),
                       .parent = ::getpid(),
                       .new_group = opts.new_group,
                       .null_fd = null_fd.Get(),
                       .in_fd = in.read_end.Get(),
                       .out_fd = out.write_end.Get(),
                       .err_fd = err.write_end.Get(),
                       .report_fd = report.write_end.Get(),
                       .max_fd = max_fd};

  pid_t pid;
  int fork_errno = 0;
  {
    SignalsHeld held;
    pid = ::fork();
    // The child never returns from here, so no destructor of this frame runs in it.
    if (pid == 0) ExecChild(plan);
    if (pid < 0) fork_errno = errno;
  }
  out.write_end.Reset();
  err.write_end.Reset();
  in.read_end.Reset();
  report.write_end.Reset();
  null_fd.Reset();
  if (pid < 0) return Fail(NotStarted(Error::Sys("fork/exec " + path, fork_errno)));

  // End of file: the exec succeeded and closed the pipe. An errno: it failed, and the child has
  // exited; reap it so that nothing is left behind.
  auto reported = ReadAll(report.read_end.Get());
  report.read_end.Reset();
  if (int exec_errno = 0; reported && reported->size() == sizeof exec_errno) {
    std::memcpy(&exec_errno, reported->data(), sizeof exec_errno);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Fail(NotStarted(Error::Sys("fork/exec " + path, exec_errno)));
  }

  Child c;
  c.pid_ = pid;
  c.out_fd_ = std::move(out.read_end);
  c.err_fd_ = std::move(err.read_end);
  c.in_fd_ = std::move(in.write_end);
  // A pidfd lets timed waits sleep in poll(); without one they fall back to short sleeps.
  c.pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return c;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      out_fd_(std::move(other.out_fd_)),
      err_fd_(std::move(other.err_fd_)),
      in_fd_(std::move(other.in_fd_)),
      reaped_(other.reaped_.load()),
      status_(other.status_),
      wait_error_(std::move(other.wait_error_)),
      mu_(std::move(other.mu_)) {
  other.pid_ = -1;
  other.reaped_ = true;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Destroy();
    pid_ = other.pid_;
    pidfd_ = std::move(other.pidfd_);
    out_fd_ = std::move(other.out_fd_);
    err_fd_ = std::move(other.err_fd_);
    in_fd_ = std::move(other.in_fd_);
    reaped_ = other.reaped_.load();
    status_ = other.status_;
    wait_error_ = std::move(other.wait_error_);
    mu_ = std::move(other.mu_);
    other.pid_ = -1;
    other.reaped_ = true;
  }
  return *this;
}

Child::~Child() {
  Destroy();
}

void Child::Destroy() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  out_fd_.Reset();
  err_fd_.Reset();
  in_fd_.Reset();
  pidfd_.Reset();
  pid_ = -1;
}

Error Child::SignalGroup(int sig) const {
  if (pid_ <= 0) return {};
  std::lock_guard lock(*mu_);
  if (reaped_) return {};
  if (::kill(-pid_, sig) != 0 && errno != ESRCH) return Error::Sys("kill", errno);
  return {};
}

Error Child::Signal(int sig) const {
  if (pid_ <= 0) return {};
  // Under the lock the child cannot be reaped, so its pid cannot have been handed out again.
  std::lock_guard lock(*mu_);
  if (reaped_) return {};
  if (::kill(pid_, sig) != 0 && errno != ESRCH) return Error::Sys("kill", errno);
  return {};
}

bool Child::ReapLocked(bool block) {
  if (reaped_) return true;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  if (r < 0) {
    // Only possible when something else reaped it (SIGCHLD ignored): it is gone either way.
    wait_error_ = Error::Sys("wait", errno);
    status_ = ExitStatus{.code = -1};
  } else {
    status_ = DecodeStatus(st);
  }
  reaped_ = true;
  return true;
}

Result<ExitStatus> Child::Wait() {
  if (pid_ <= 0) return Fail(Error::Plain("wait: no child"));
  for (;;) {
    {
      std::lock_guard lock(*mu_);
      if (reaped_) {
        if (wait_error_) return Fail(wait_error_);
        return status_;
      }
    }
    // Wait for the exit without reaping, so that Signal() stays safe until the reap below.
    siginfo_t si{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    std::lock_guard lock(*mu_);
    if (!reaped_) {
      if (r < 0) {
        wait_error_ = Error::Sys("wait", errno);
        status_ = ExitStatus{.code = -1};
        reaped_ = true;
      } else {
        ReapLocked(true);
      }
    }
    if (wait_error_) return Fail(wait_error_);
    return status_;
  }
}

std::optional<ExitStatus> Child::WaitFor(std::chrono::milliseconds d) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + d;
  for (;;) {
    {
      std::lock_guard lock(*mu_);
      if (ReapLocked(false)) return status_;
    }
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    if (pidfd_) {
      pollfd p{pidfd_.Get(), POLLIN, 0};
      ::poll(&p, 1, PollMs(left));
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(10)));
    }
  }
}

}  // namespace tarvix::base
