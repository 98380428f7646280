// The headless program (quox-config for --stdio, --serve and the command line)
// must start without the window's libraries: GTK, GDK, WebKit and JavaScriptCore
// belong to quox-config-window alone, which quox-config hands over to.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;

/// Every line `ldd` prints for `program`, in lower case.
std::vector<std::string> shared_libraries(const std::string& program) {
  quox::test::ChildProcess ldd({"/usr/bin/ldd", program}, quox::test::ChildProcess::Stdout);
  std::vector<std::string> lines;
  while (auto line = ldd.read_line(30s)) {
    std::transform(line->begin(), line->end(), line->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    lines.push_back(*line);
  }
  const int status = ldd.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ldd " << program << " failed";
  return lines;
}

TEST(HeadlessProgram, LinksNoWindowLibrary) {
  const std::vector<std::string> libraries = shared_libraries(QUOX_CONFIG_BIN);
  // ldd really listed the program's libraries.
  ASSERT_TRUE(std::any_of(libraries.begin(), libraries.end(),
                          [](const std::string& l) { return l.find("libc.so") != std::string::npos; }))
      << "ldd listed no C library for " << QUOX_CONFIG_BIN;
  for (const std::string& line : libraries) {
    for (const char* window_only : {"libgtk", "libgdk", "webkit", "javascriptcore", "libsoup"}) {
      EXPECT_EQ(line.find(window_only), std::string::npos) << QUOX_CONFIG_BIN << " links " << line;
    }
  }
}

}  // namespace
