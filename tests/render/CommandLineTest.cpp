// The program answers --help and --version at once, even with no display to open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "support/Programs.h"

namespace tb::test {
namespace {

TEST(CommandLine, HelpAndVersionNeedNoDisplay) {
    const auto folder = std::filesystem::temp_directory_path() / ("tonebench-cli-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("QT_QPA_PLATFORM", "xcb", 1);  // would fail, were the toolkit started
    const Outcome help = runProgram({TONEBENCH_PROGRAM, "--help"}, folder);
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.rfind("Usage: tonebench ", 0), 0u) << help.out;
    const Outcome version = runProgram({TONEBENCH_PROGRAM, "--version"}, folder);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out.rfind("tonebench ", 0), 0u) << version.out;
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tb::test
