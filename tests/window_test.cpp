// The real window: quox-config under Xvfb, in a network namespace of its own,
// driven through its page against simulated units. Screenshots of each main
// view are kept under the build tree (tests/artifacts/window).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/gbl_image.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quox::test::read_file;

bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(Window, PageConnectsToASimulatedUnitAndShowsEveryMainView) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  if (!have_program("xvfb-run") || !have_program("unshare") || !have_program("ip")) {
    GTEST_SKIP() << "xvfb-run, unshare and ip are needed";
  }

  const quox::test::TempDir work_dir("quox-window");
  const fs::path& work = work_dir.path();
  const fs::path artifacts = fs::current_path() / "artifacts" / "window";
  fs::remove_all(artifacts);
  fs::create_directories(artifacts);

  // An image the simulated unit accepts, large enough that the update is
  // still running when the page is photographed (about 8 s at the
  // simulator's chunk pace), even on a busy machine.
  quox::testing::GblLayout layout;
  layout.product_id = std::string("DIY");
  // Newer than any simulated unit runs: the same version would not be flashed again.
  layout.app_version = 0x020000;
  layout.program_bytes = 64 * 1024;
  {
    std::ofstream out(work / "firmware.gbl", std::ios::binary);
    const quox::Bytes image = quox::testing::make_gbl(layout);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
  }

  const fs::path src = fs::path(QUOX_SOURCE_DIR) / "tests" / "window";
  const fs::path run_log = work / "run.log";
  const std::string cmd = "unshare -n " + quoted(src / "run_in_netns.sh") + " " + quoted(QUOX_CONFIG_BIN) + " " +
                          quoted(QUOX_SIM_BIN) + " " + quoted(work) + " " + quoted(src / "journey.js") + " " +
                          quoted(artifacts) + " >" + quoted(run_log) + " 2>&1";
  const int status = std::system(cmd.c_str());
  const std::string output = read_file(run_log);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the page journey failed:\n" << output;
  EXPECT_NE(output.find("journey complete"), std::string::npos) << output;

  std::vector<std::string> views = {"units", "unit", "unit-960x620", "settings", "log", "language-de"};
  // The firmware views exist once the host's firmware update is in the build.
  if (output.find("firmware update: not in this build") == std::string::npos) {
    views.insert(views.end(), {"firmware", "firmware-done"});
  }
  for (const auto& view : views) {
    const fs::path shot = artifacts / (view + ".png");
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000) << "no screenshot of " << view;
  }
}

}  // namespace
