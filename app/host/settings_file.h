#pragma once
// File mechanics of the settings store, safe for several programs that share one
// settings file (a window and a script, two windows): an advisory lock held
// around each read-modify-write, writes that publish the whole new file or
// nothing, and a way to keep a file aside instead of replacing it.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace quox_app {

/// The advisory lock of `file`, taken on "<file>.lock" beside it (flock on
/// POSIX, LockFileEx on Windows) and held until destruction; waits while another
/// program or thread holds it. Not the file itself: a write renames a new file
/// over it, and a lock on the old one would no longer exclude anybody. The lock
/// file is made, with its folder, when missing and never removed, so that every
/// holder locks the same file.
///
/// A lock that cannot be taken does not throw: check() reports it, so that an
/// operation that turns out to write nothing does not fail for it.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  /// Throws std::runtime_error with the reason when the lock is not held.
  void check() const;

  static std::filesystem::path lock_path(const std::filesystem::path& file);

 private:
  std::intptr_t handle_ = -1;  // descriptor or HANDLE
  std::string error_;
};

/// Replaces `path` by a file holding `data`: a new temporary file beside it,
/// "<name>.tmp-<unique>", created exclusively, written, flushed to disk and
/// renamed over `path`, so that readers find the old content or the new, whole.
/// A new file gets the mode of the one it replaces. Throws std::runtime_error
/// with the reason; `path` is then unchanged and the temporary file removed.
void replace_file(const std::filesystem::path& path, const std::string& data);

/// Removes what replace_file calls on `path` left behind when their programs
/// ended mid-write. Only while holding the FileLock of `path`, under which no
/// write is under way. Failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& path);

/// Renames `path` to "<name>.unreadable-<UTC time of now>" beside it (such as
/// settings.json.unreadable-20261216T201500Z; "-2", "-3" … follow when the name
/// is taken) and returns the new path. Throws std::runtime_error with the reason.
std::filesystem::path move_aside(const std::filesystem::path& path, std::time_t now);

}  // namespace quox_app
