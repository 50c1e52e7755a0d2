/*
 * Makes errors from strerror's text; without an argument, errno is read at the call.
 */
#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace dz {

Error errno_error(int err) { return Error(std::strerror(err)); }
Error errno_error() { return errno_error(errno); }

}  // namespace dz
