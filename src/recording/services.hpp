// What the recorder takes from the rest of the program: the staging folder, ffmpeg, the file-name
// time stamp, and running a child program to its end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace dz::recording {

namespace fs = std::filesystem;

fs::path recorder_staging_folder();
std::optional<fs::path> recorder_ffmpeg();
std::string recorder_timestamp();

struct ProgramExit {
  int code = -1;  // the exit code; -1 when killed by a signal
  std::string error_output;
};

// Runs `program` with `args`, standard input and output on the null device, standard error
// captured (drained while it runs), and waits for it. The child dies with us.
Result<ProgramExit> run_program(const fs::path& program, const std::vector<std::string>& args);

}  // namespace dz::recording
