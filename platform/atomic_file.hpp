// Replacing a file so that a reader, a crash or a power cut sees the old contents or the new,
// never a part: a temporary file beside it, written in full and synced, renamed over it, and the
// folder synced so the rename itself is on disk.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace dz::platform {

enum class ReplaceStep { Create, Write, Sync, Rename, SyncFolder };

struct ReplaceError {
  ReplaceStep step;
  Error cause;  // the system's error
  // "could not write <path>: <cause>", naming the step that failed.
  Error describe(const std::filesystem::path& target) const;
};

// Replaces `target` with `contents`; the new file has `mode` (less the umask). A target that is
// a symbolic link has the file it points to replaced, so the link stays. On any failure before
// the rename the temporary file is removed and the old file is untouched; only a failure of
// the final folder sync leaves the new file in place.
std::expected<void, ReplaceError> replace_file_atomically(const std::filesystem::path& target,
                                                          std::string_view contents, mode_t mode = 0644);

// The same with the failure described.
Result<> replace_file(const std::filesystem::path& target, std::string_view contents, mode_t mode = 0644);

// Tests only: the next replacement of `target` fails at `step` with the system error `error`, as
// if that system call had failed (after the whole text was written, for the write step).
void fail_next_replace_for_tests(const std::filesystem::path& target, ReplaceStep step, int error);

}  // namespace dz::platform
