// One window per settings file: the first launch holds the lock and answers;
// a later launch with the same file brings it forward and ends; other files,
// launches after the first has ended and leftovers of launches that died are
// no obstacle. Then the window program itself, twice on one file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "app/shells/gtk/single_instance.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quox_app::claim_single_instance;
using quox_app::InstanceGuard;

namespace {

/// Counts the requests a guard has run (each runs before its launch is answered).
class Requests {
 public:
  std::function<void()> handler() {
    return [this] { ++count_; };
  }
  int count() const { return count_; }

 private:
  std::atomic<int> count_{0};
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  quox::test::TempDir dir_{"quox-single"};
  fs::path settings() const { return dir_.path() / "QUOX-Config" / "settings.json"; }
};

TEST_F(SingleInstanceTest, ALaterLaunchBringsTheFirstForwardAndEnds) {
  auto first = claim_single_instance(settings(), 5s);
  ASSERT_TRUE(first) << "the first launch gets the guard";
  EXPECT_TRUE(fs::exists(InstanceGuard::lock_path(settings())));
  EXPECT_TRUE(fs::is_socket(InstanceGuard::socket_path(settings())));
  Requests requests;
  first->on_request(requests.handler());

  EXPECT_FALSE(claim_single_instance(settings(), 5s)) << "answered, so this launch ends";
  EXPECT_EQ(requests.count(), 1) << "the request has run before the answer";
  EXPECT_FALSE(claim_single_instance(settings(), 5s));
  EXPECT_EQ(requests.count(), 2);
}

TEST_F(SingleInstanceTest, ARequestBeforeTheWindowIsReadyIsAnsweredAtOnceAndRunLater) {
  auto first = claim_single_instance(settings(), 5s);
  ASSERT_TRUE(first);
  EXPECT_FALSE(claim_single_instance(settings(), 5s)) << "not kept waiting for the window";
  EXPECT_FALSE(claim_single_instance(settings(), 5s));
  Requests requests;
  first->on_request(requests.handler());
  EXPECT_EQ(requests.count(), 1) << "the waiting requests bring it forward once";
}

TEST_F(SingleInstanceTest, OtherSettingsFilesHaveWindowsOfTheirOwn) {
  auto first = claim_single_instance(settings(), 5s);
  auto other = claim_single_instance(dir_.path() / "other" / "settings.json", 5s);
  EXPECT_TRUE(first);
  EXPECT_TRUE(other);
}

TEST_F(SingleInstanceTest, OnceTheFirstHasEndedTheNextLaunchIsFirst) {
  auto first = claim_single_instance(settings(), 5s);
  ASSERT_TRUE(first);
  first.reset();
  EXPECT_FALSE(fs::exists(InstanceGuard::socket_path(settings())));
  auto next = claim_single_instance(settings(), 5s);
  EXPECT_TRUE(next);
}

TEST_F(SingleInstanceTest, TheSocketFileOfALaunchThatDiedIsNoObstacle) {
  // A first launch killed outright: its socket file stays, its lock goes with it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto guard = claim_single_instance(settings(), 5s);
    ::_exit(guard ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(fs::is_socket(InstanceGuard::socket_path(settings())));

  auto first = claim_single_instance(settings(), 5s);
  ASSERT_TRUE(first) << "nobody answers on the old socket, and the lock is free";
  Requests requests;
  first->on_request(requests.handler());
  EXPECT_FALSE(claim_single_instance(settings(), 5s));
  EXPECT_EQ(requests.count(), 1);
}

TEST_F(SingleInstanceTest, AFirstLaunchThatNeverAnswersLetsTheLaterOneGoAfterItsLimit) {
  // The lock held, but nobody listening: a first launch that hangs before it
  // could bind, or another program's stale lock.
  fs::create_directories(settings().parent_path());
  const int held = ::open(InstanceGuard::lock_path(settings()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  try {
    claim_single_instance(settings(), 300ms);
    ADD_FAILURE() << "claimed although the lock is held";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("does not answer"), std::string::npos) << e.what();
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
  ::close(held);
}

TEST_F(SingleInstanceTest, APathTooLongForASocketAddressStillWorks) {
  fs::path deep = dir_.path();
  for (int i = 0; i < 6; ++i) deep /= std::string(30, 'd');
  const fs::path long_settings = deep / "settings.json";
  ASSERT_GT(InstanceGuard::socket_path(long_settings).string().size(), 108u);
  auto first = claim_single_instance(long_settings, 5s);
  ASSERT_TRUE(first);
  Requests requests;
  first->on_request(requests.handler());
  EXPECT_FALSE(claim_single_instance(long_settings, 5s));
  EXPECT_EQ(requests.count(), 1);
}

TEST_F(SingleInstanceTest, AFolderThatCannotBeMadeIsReported) {
  std::ofstream(dir_.path() / "blocker") << "x";
  EXPECT_THROW(claim_single_instance(dir_.path() / "blocker" / "QUOX-Config" / "settings.json", 1s),
               std::runtime_error);
}

TEST_F(SingleInstanceTest, TheFirstLaunchMayBeAnotherProgram) {
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first launch: claims, says so, brings itself forward once, ends.
    auto guard = claim_single_instance(settings(), 5s);
    const char yes = guard ? 'y' : 'n';
    (void)!::write(ready[1], &yes, 1);
    std::atomic<bool> asked{false};
    if (guard) guard->on_request([&] { asked = true; });
    char wait_for_parent;
    (void)!::read(done[0], &wait_for_parent, 1);
    ::_exit(asked ? 0 : 3);
  }
  char first = 0;
  ASSERT_EQ(::read(ready[0], &first, 1), 1);
  EXPECT_EQ(first, 'y');
  EXPECT_FALSE(claim_single_instance(settings(), 5s)) << "the other program answered";
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other program was asked: " << status;
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  // Its lock went with it.
  EXPECT_TRUE(claim_single_instance(settings(), 5s));
}

// ---- The window program ------------------------------------------------------------------

/// The program `name` on PATH; empty when there is none.
fs::path find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

TEST_F(SingleInstanceTest, ASecondWindowOnOneSettingsFileEndsAndTheFirstStays) {
  const fs::path window = fs::path(QUOX_CONFIG_BIN).parent_path() / "quox-config-window";
  if (!fs::exists(window)) GTEST_SKIP() << "the window program is not built here";
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own (the page scans) needs root";
  const fs::path unshare = find_program("unshare");
  if (find_program("xvfb-run").empty() || unshare.empty() || find_program("ip").empty())
    GTEST_SKIP() << "xvfb-run, unshare and ip are needed";

  // In a network namespace of its own, under a display of its own: the first
  // window starts; once it listens, a second launch on the same file must end
  // at once with status 0 while the first stays open.
  const std::string script = R"(
    ip link set lo up
    exec xvfb-run -a sh -c '
      "$0" --settings "$1" & first=$!
      n=0
      while [ ! -S "$1.window.sock" ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done
      if [ ! -S "$1.window.sock" ]; then echo "first never listened"; kill $first; exit 1; fi
      timeout 20 "$0" --settings "$1"; echo "second=$?"
      if kill -0 $first 2>/dev/null; then echo "first=running"; else echo "first=gone"; fi
      kill $first; wait $first
    ' "$0" "$1"
  )";
  quox::test::ChildProcess run({unshare.string(), "-n", "sh", "-c", script, window.string(), settings().string()},
                               quox::test::ChildProcess::Stdout);
  std::string out;
  while (auto line = run.read_line(90s)) out += *line + "\n";
  run.wait();
  EXPECT_NE(out.find("second=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("first=running\n"), std::string::npos) << out;
}

}  // namespace
