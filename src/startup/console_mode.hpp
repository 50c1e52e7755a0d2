// Console mode: the program as the command-line front of its transcription server. It runs the
// server with the launch arguments, passes its output through and ends with its exit code.
#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"
#include "shell/app.hpp"

namespace dz {

// The first launch argument when it is a plain word (1-32 of a-z, 0-9, '_', '-', not starting
// with '-'), else "other". Only the analytics events use it.
std::string cli_subcommand(const std::vector<std::string>& launch_args);

// Runs the server with the launch arguments (app.argv() without the program path) and answers
// its exit code once its output has been passed on; an error when it cannot be found, started or
// waited for.
Result<int> run_cli(shell::App& app);
// run_cli for the process entry: the exit code to end with (1 after a logged failure).
int run_console_mode(shell::App& app);

// Copies a child's output pipe to `out_fd` line by line, bytes unchanged except that a "\r\n"
// line end becomes "\n" and a last line without one gets "\n". Returns at the end of the stream.
void forward_child_output(int in_fd, int out_fd);
void forward_child_stdout(int pipe_fd);
void forward_child_stderr(int pipe_fd);

}  // namespace dz
