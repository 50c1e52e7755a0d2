// The Exec line of a freedesktop.org desktop entry (launchers, URL handlers, autostart), written
// so that every desktop gets back the exact arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dz::platform {

// One argument as it is written in the file: in double quotes when it holds a reserved
// character (with '"', '`', '$' and '\' escaped by a backslash inside them), '%' doubled so it
// is no field code, and then the string escapes of the file format (\\ \n \t \r).
std::string desktop_exec_argument(std::string_view arg);

// The program and its arguments, each written as above, separated by spaces. Field codes such
// as "%u" are the caller's to append.
std::string desktop_exec_line(const std::vector<std::string>& argv);

}  // namespace dz::platform
