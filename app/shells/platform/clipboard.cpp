// The system clipboards of the shells without a toolkit.
#include "app/shells/platform/clipboard.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/host/log.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
extern char** environ;
#endif

namespace quox_app::clipboard {
namespace {

// The clipboard serves the host's copy_to_clipboard: its warnings carry the host's name.
const Logger log_("protocol_bridge");

Json success() {
  Json r = Json::object();
  r["success"] = true;
  return r;
}

}  // namespace

Json failure(std::string error) {
  Json r = Json::object();
  r["success"] = false;
  r["error"] = std::move(error);
  return r;
}

std::string_view platform_id() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "unknown";
#endif
}

Json copy_unsupported(std::string_view platform) {
  return failure("Unsupported platform: " + std::string(platform));
}

std::u16string to_utf16z(std::string_view s) {
  std::u16string out;
  out.reserve(s.size() + 1);
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    size_t need = 0;
    char32_t min = 0;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      min = 0x10000;
    }
    if (need) {
      char32_t v = b & (0x3Fu >> need);
      bool ok = i + need < n;
      for (size_t k = 1; ok && k <= need; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) ok = false;
        else v = (v << 6) | (c & 0x3F);
      }
      // Overlong forms, surrogates and values beyond U+10FFFF are not text.
      if (ok && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
        len = need + 1;
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  out.push_back(u'\0');
  return out;
}

// ---- Windows ---------------------------------------------------------------------

Json copy_windows(const std::string& text) {
#if defined(_WIN32)
  const std::u16string wide = to_utf16z(text);
  std::string error;
  if (!OpenClipboard(nullptr)) {
    error = "OpenClipboard failed (error " + std::to_string(GetLastError()) + ")";
  } else {
    if (!EmptyClipboard()) {
      error = "EmptyClipboard failed (error " + std::to_string(GetLastError()) + ")";
    } else {
      const SIZE_T bytes = wide.size() * sizeof(char16_t);
      HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
      void* dst = mem ? GlobalLock(mem) : nullptr;
      if (!dst) {
        error = "GlobalAlloc failed (error " + std::to_string(GetLastError()) + ")";
        if (mem) GlobalFree(mem);
      } else {
        std::memcpy(dst, wide.data(), bytes);
        GlobalUnlock(mem);
        // On success the clipboard owns the memory; on failure it stays ours.
        if (!SetClipboardData(CF_UNICODETEXT, mem)) {
          error = "SetClipboardData failed (error " + std::to_string(GetLastError()) + ")";
          GlobalFree(mem);
        }
      }
    }
    CloseClipboard();
  }
  if (!error.empty()) {
    log_.warning("Windows clipboard copy failed: %s", error);
    return failure(error);
  }
  return success();
#else
  (void)text;
  const std::string error = "the Windows clipboard is not available on this system";
  log_.warning("Windows clipboard copy failed: %s", error);
  return failure(error);
#endif
}

// ---- running a program (pbcopy, the Linux clipboard programs) ---------------------

#if !defined(_WIN32)
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  // Only the ends that the child gets through dup2 survive into it.
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// Writing into a pipe whose reader has gone raises SIGPIPE, which would end
// the whole program. The signal is held back on this thread for the write and
// a pending one is taken away afterwards.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
#if defined(__linux__)
    struct timespec zero {};
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
#else
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      int sig = 0;
      sigwait(&pipe_, &sig);
    }
#endif
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
};

/// A descriptor that becomes readable when process `pid` has ended, where the
/// system has one (Linux 5.3 on); -1 elsewhere.
int open_exit_watch(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

std::string describe_status(const std::string& name, int status) {
  if (WIFEXITED(status)) return name + " exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return name + " ended by signal " + std::to_string(WTERMSIG(status));
  return name + " ended abnormally";
}

}  // namespace
#endif

RunResult run_with_input(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::duration<double> limit) {
  RunResult result;
#if defined(_WIN32)
  (void)argv;
  (void)input;
  (void)limit;
  result.error = "not available on this system";
  return result;
#else
  if (argv.empty()) {
    result.error = "no program given";
    return result;
  }
  const std::string& name = argv.front();
  Fd in_read, in_write, done_read, done_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(done_read, done_write)) {
    result.error = "cannot start " + name + ": " + std::strerror(errno);
    return result;
  }
  // The child keeps a copy of done_write as fd 3 until it exits; the parent
  // then reads end-of-file on done_read, which lets it wait for the exit with
  // poll() and a time limit on any POSIX system. A program that leaves a child
  // behind to serve the selection (xclip, xsel, wl-copy) passes the copy on, so
  // where the system can watch the process itself, that is what is watched.
  // Its output goes nowhere: our standard output may be the --stdio shell's
  // lines, and a child left behind must not hold it open.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, done_write.fd, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, name.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  in_read.reset();
  done_write.reset();
  if (rc != 0) {
    result.error = "cannot start " + name + ": " + std::strerror(rc);
    return result;
  }
  Fd exit_watch(open_exit_watch(pid));
  if (exit_watch.fd >= 0) done_read.reset();
  const int watched = exit_watch.fd >= 0 ? exit_watch.fd : done_read.fd;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  ::fcntl(in_write.fd, F_SETFL, ::fcntl(in_write.fd, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  bool exited = false;
  bool timed_out = false;
  {
    SigpipeGuard guard;
    if (input.empty()) in_write.reset();
    while (!exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      pollfd fds[2] = {{watched, POLLIN, 0}, {in_write.fd, POLLOUT, 0}};
      nfds_t n = in_write.fd >= 0 ? 2 : 1;
      int ready = ::poll(fds, n, static_cast<int>(left.count()) + 1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) exited = true;  // the child has gone
      if (n == 2 && fds[1].revents) {
        if (fds[1].revents & POLLOUT) {
          ssize_t w = ::write(in_write.fd, input.data() + sent, input.size() - sent);
          if (w > 0) sent += static_cast<size_t>(w);
          if (w < 0 && errno != EAGAIN && errno != EINTR) in_write.reset();  // reader gone
        } else {
          in_write.reset();
        }
        if (sent == input.size()) in_write.reset();
      }
    }
  }
  in_write.reset();
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", limit.count());
    result.error = name + " timed out after " + secs + " s";
    return result;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    result.ok = true;
    return result;
  }
  result.error = describe_status(name, status);
  return result;
#endif
}

Json copy_pbcopy(const std::string& text, const std::vector<std::string>& argv,
                 std::chrono::duration<double> limit) {
  RunResult run = run_with_input(argv, text, limit);
  if (!run.ok) {
    log_.warning("macOS pbcopy clipboard copy failed: %s", run.error);
    return failure(run.error);
  }
  return success();
}

// ---- Linux without GTK: the session's clipboard programs -------------------------

const std::vector<ClipboardProgram>& linux_clipboard_programs() {
  static const std::vector<ClipboardProgram> programs = {
      {"WAYLAND_DISPLAY", {"wl-copy"}},
      {"DISPLAY", {"xclip", "-selection", "clipboard", "-in"}},
      {"DISPLAY", {"xsel", "--clipboard", "--input"}},
  };
  return programs;
}

Json copy_with_programs(const std::string& text, const std::vector<ClipboardProgram>& programs,
                        std::chrono::duration<double> limit) {
  std::string errors;
  bool session = false;
  for (const auto& program : programs) {
    const char* value = std::getenv(program.session.c_str());
    if (!value || !*value || program.argv.empty()) continue;
    session = true;
    const RunResult run = run_with_input(program.argv, text, limit);
    if (run.ok) return success();
    errors += (errors.empty() ? "" : "; ") + run.error;
  }
  const std::string error =
      session ? errors : "no desktop session to hold the clipboard (neither WAYLAND_DISPLAY nor DISPLAY is set)";
  log_.warning("Linux clipboard copy failed: %s", error);
  return failure(error);
}

// ---- this system's way ---------------------------------------------------------------

namespace {

class PlatformClipboard final : public Clipboard {
 public:
  Json copy(const std::string& text) override {
#if defined(__linux__)
    return copy_with_programs(text);
#elif defined(_WIN32)
    return copy_windows(text);
#elif defined(__APPLE__)
    return copy_pbcopy(text);
#else
    return copy_unsupported(platform_id());
#endif
  }
};

}  // namespace

std::shared_ptr<Clipboard> platform_clipboard() { return std::make_shared<PlatformClipboard>(); }

}  // namespace quox_app::clipboard
