// Scrubbing of error texts before they leave the machine: home folders, paths, file names and
// account names become "<path>", and long texts keep only their end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::analytics {

// The environment values the scrubber reads, in the order it reads them. Absent values are nullopt.
struct ScrubInputs {
  std::vector<std::optional<std::string>> home_folders;
  std::vector<std::optional<std::string>> account_names;
};

// HOME for the home folder; USER, or LOGNAME when USER is unset, for the account name.
ScrubInputs scrub_inputs_from_environment();

// Reads the environment anew on every call, so a changed HOME or USER applies at once.
std::string sanitize_error_message(std::string_view text);
std::string sanitize_error_message(std::string_view text, const ScrubInputs& inputs);

// True when the character at `j` ends a path token.
bool is_token_boundary(std::u32string_view chars, std::size_t j);
// True when `word` (trailing punctuation aside) ends in an extension; with `known_only` it must
// also be one of the media, model and document extensions we know.
bool is_known_file_extension(std::u32string_view word, bool known_only);

}  // namespace dz::analytics
