#include "app/host/settings_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <thread>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace quox_app {
namespace {

std::string failure_text(const std::string& reason, const fs::path& path) {
  return reason + ": '" + path.string() + "'";
}

#ifdef _WIN32
std::string last_error_text(const fs::path& path) {
  return failure_text(std::system_category().message(static_cast<int>(::GetLastError())), path);
}
unsigned long process_id() { return ::GetCurrentProcessId(); }
#else
std::string errno_text(int err, const fs::path& path) { return failure_text(std::strerror(err), path); }
unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }
#endif

std::string temporary_prefix(const fs::path& path) { return path.filename().string() + ".tmp-"; }

/// A name beside `path` that no live program uses: the process id and a count.
/// A dead program's leftover under the same name makes the exclusive creation
/// fail, and the caller tries the next count.
fs::path temporary_name(const fs::path& path) {
  static std::atomic<unsigned long> count{0};
  return path.parent_path() /
         (temporary_prefix(path) + std::to_string(process_id()) + "-" + std::to_string(++count));
}

constexpr int MAX_NAME_ATTEMPTS = 1000;

/// Makes the folder `file` goes in when it is missing; false, with the reason in
/// `error`, when it cannot be made.
bool make_folder_of(const fs::path& file, std::string& error) {
  std::error_code ec;
  if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), ec);
  if (ec) error = failure_text(ec.message(), file.parent_path());
  return !ec;
}

}  // namespace

fs::path FileLock::lock_path(const fs::path& file) {
  fs::path lock = file;
  lock += ".lock";
  return lock;
}

#ifdef _WIN32

FileLock::FileLock(const fs::path& file) {
  const fs::path lock = lock_path(file);
  if (!make_folder_of(lock, error_)) return;
  HANDLE h = ::CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error_ = last_error_text(lock);
    return;
  }
  OVERLAPPED whole{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    error_ = last_error_text(lock);
    ::CloseHandle(h);
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

FileLock::~FileLock() {
  if (handle_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED whole{};
  ::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
  ::CloseHandle(h);
}

void replace_file(const fs::path& path, const std::string& data) {
  fs::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = temporary_name(path);
    h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE &&
        (::GetLastError() != ERROR_FILE_EXISTS || attempt + 1 >= MAX_NAME_ATTEMPTS))
      throw std::runtime_error(last_error_text(tmp));
  }
  const auto fail = [&](const std::string& reason) {
    ::CloseHandle(h);
    ::DeleteFileW(tmp.c_str());
    throw std::runtime_error(reason);
  };
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    if (!::WriteFile(h, data.data() + done, chunk, &n, nullptr)) fail(last_error_text(tmp));
    done += n;
  }
  if (!::FlushFileBuffers(h)) fail(last_error_text(tmp));
  ::CloseHandle(h);
  // A reader that has the file open without sharing deletion makes the replace
  // fail for a moment; readers hold it only while reading.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    const DWORD err = ::GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 50) {
      ::DeleteFileW(tmp.c_str());
      ::SetLastError(err);
      throw std::runtime_error(last_error_text(path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

#else

FileLock::FileLock(const fs::path& file) {
  const fs::path lock = lock_path(file);
  if (!make_folder_of(lock, error_)) return;
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A lock file made by another user may be read-only for us; flock needs no write.
  if (fd < 0 && errno == EACCES) fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error_ = errno_text(errno, lock);
    return;
  }
  int r;
  while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    error_ = errno_text(errno, lock);
    ::close(fd);
    return;
  }
  handle_ = fd;
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock.
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

void replace_file(const fs::path& path, const std::string& data) {
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = temporary_name(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || attempt + 1 >= MAX_NAME_ATTEMPTS))
      throw std::runtime_error(errno_text(errno, tmp));
  }
  const auto fail = [&](int err, const fs::path& about) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::runtime_error(errno_text(err, about));
  };
  // Rewriting must not widen (or narrow) what the user allowed others.
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0)
    fail(errno, tmp);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, tmp);
    }
    done += static_cast<size_t>(n);
  }
  // The rename must never publish a file whose content is not yet on disk.
  if (::fsync(fd) != 0) fail(errno, tmp);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error(errno_text(err, tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error(errno_text(err, path));
  }
  // The rename itself reaches the disk with the folder. It has happened either
  // way, so a failure here is no failure of the write.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

#endif

void FileLock::check() const {
  if (handle_ == -1) throw std::runtime_error(error_);
}

void remove_stale_temporaries(const fs::path& path) {
  const std::string prefix = temporary_prefix(path);
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->path().filename().string().rfind(prefix, 0) == 0 && it->is_regular_file(ignored))
      fs::remove(it->path(), ignored);
  }
}

fs::path move_aside(const fs::path& path, std::time_t now) {
  std::tm utc{};
#ifdef _WIN32
  ::gmtime_s(&utc, &now);
#else
  ::gmtime_r(&now, &utc);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path.filename().string() + ".unreadable-" + stamp;
  for (int n = 1; n <= MAX_NAME_ATTEMPTS; ++n) {
    const fs::path aside = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    std::error_code ec;
    // Callers hold the file's lock, so nobody else takes the name in between.
    if (fs::exists(fs::symlink_status(aside, ec))) continue;
    fs::rename(path, aside, ec);
    if (ec) throw std::runtime_error(failure_text(ec.message(), aside));
    return aside;
  }
  throw std::runtime_error(failure_text("every name to keep it aside is taken", path));
}

}  // namespace quox_app
