#pragma once
// Running one of the project's programs as a user does, with what it prints kept.
#include <filesystem>
#include <string>
#include <vector>

namespace tb::test {

struct Outcome {
    int status = -1;  // the exit status; -1 when it did not exit normally
    std::string out, err;
};

// Runs `argv` (the program first) with no input; its output goes through files in
// `folder`, which must exist.
Outcome runProgram(const std::vector<std::string>& argv, const std::filesystem::path& folder);

std::string slurp(const std::filesystem::path& file);

}  // namespace tb::test
