/*
 * Gives the commit hash a text even when the build defines none.
 */
#include "src/core/app_info.hpp"

#ifndef DZ_COMMIT_HASH
#define DZ_COMMIT_HASH "0000000"
#endif

namespace dz::app_info {

const std::string_view kCommitHash = DZ_COMMIT_HASH;

}  // namespace dz::app_info
