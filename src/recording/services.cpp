// The recorder's links to the rest of the program.
#include "src/recording/services.hpp"

#include <fmt/format.h>

#include "platform/process.hpp"
#include "src/files/folders.hpp"

namespace dz::recording {

fs::path recorder_staging_folder() { return staging_folder(); }
std::optional<fs::path> recorder_ffmpeg() { return find_ffmpeg(); }
std::string recorder_timestamp() { return timestamp_for_filename(); }

Result<ProgramExit> run_program(const fs::path& program, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.in = platform::Stdio::Null;
  spec.out = platform::Stdio::Null;
  spec.err = platform::Stdio::Pipe;
  auto run = platform::run_to_end(spec, "ffmpeg");
  // An error means run_to_end itself failed. A child that ran and exited with 1 comes back as a
  // value with code 1, so callers must check both.
  if (!run) return fail(fmt::format("could not start {}", program.string()), run.error());
  ProgramExit out;
  // A normal POSIX exit code is between 0 and 255, so -1 cannot be mistaken for one.
  out.code = run->status.signaled ? -1 : run->status.value;
  out.error_output = std::move(run->err);
  return out;
}

}  // namespace dz::recording
