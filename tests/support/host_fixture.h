#pragma once
// Fixtures for tests of the host:
//   TempDirFixture - a folder of the test's own under the system's temporary folder,
//                    named from the process id and the test, so that tests running
//                    in parallel (ctest -j) or repeated never share or inherit files;
//   HostFixture    - adds an in-process host (Host) keeping its settings
//                    in that folder;
//   ScopedHost     - the same host and folder for one scope, where a test needs
//                    no fixture of its own (or several hosts).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/host/host.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"

namespace quox::test {

class TempDirFixture : public ::testing::Test {
 protected:
  /// Removes what an earlier run left in the folder. The folder itself is not
  /// made: a host's first write has to create its folders, which some tests check.
  void SetUp() override;
  void TearDown() override;

  /// Where a host of the test keeps its settings: directly in the folder, unless
  /// a fixture needs another place.
  virtual std::filesystem::path settings_path() const { return dir_ / "settings.json"; }

  std::filesystem::path dir_;
};

class HostFixture : public TempDirFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  quox_app::Host& host() { return *host_; }
  /// Connects the host to `sim` and forgets the frames the connection itself sent.
  void connect(ScopedSim& sim);

  std::unique_ptr<quox_app::Host> host_;
};

class ScopedHost {
 public:
  /// A fresh folder named from `prefix`, with the host's settings.json in it.
  explicit ScopedHost(const std::string& prefix = "quox-host")
      : dir_(prefix), host_(dir_.path() / "settings.json") {}
  quox_app::Host& operator*() { return host_; }
  quox_app::Host* operator->() { return &host_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;  // made before the host and removed after it
  quox_app::Host host_;
};

}  // namespace quox::test
