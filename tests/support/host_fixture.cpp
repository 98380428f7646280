#include "support/host_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <string>

namespace quox::test {

void TempDirFixture::SetUp() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Parameterised tests carry a '/' in their names, which must not open a subfolder.
  std::string name = std::string(test->test_suite_name()) + "-" + test->name();
  std::replace(name.begin(), name.end(), '/', '_');
  dir_ = std::filesystem::temp_directory_path() / ("quox-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir_);
}

void TempDirFixture::TearDown() { std::filesystem::remove_all(dir_); }

void HostFixture::SetUp() {
  TempDirFixture::SetUp();
  host_ = std::make_unique<quox_app::Host>(settings_path());
}

void HostFixture::TearDown() {
  // The host first, so that nothing it still runs writes into a removed folder.
  host_.reset();
  TempDirFixture::TearDown();
}

void HostFixture::connect(ScopedSim& sim) {
  const quox_app::Json r = host_->session().connect_bridge("127.0.0.1", sim.port());
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  sim->clear_received();
}

}  // namespace quox::test
