// Crash handling: on a fatal signal, log it, open a crash-report mail draft, start a helper
// process that shows the dialog (nobody waits for it), then die of the same signal at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "src/core/app_info.hpp"
#include "src/startup/launch.hpp"  // kCrashDialogFlag

namespace dz {

std::string commit_hash();
// Seven lines: commit, arch, platform, OS, OS version, models, AVX2.
std::string system_info_text();
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode(std::string_view text);
// "mailto:<support>?subject=Bug%20report&body=<system info, blank line, code>".
std::string crash_mail_url(int32_t code, std::string_view support_email = app_info::kSupportEmail);

// The application handle the crash report needs (for the dialog). Replaces any earlier one.
void set_crash_app(shell::App* app);

struct CrashDialog {
  std::string title = std::string(app_info::kProductName) + " Crashed";
  // Without a support address no draft was opened, so the dialog offers no report.
  std::string message = app_info::kSupportEmail[0] != '\0'
                            ? "App crashed with error. Please register to Github and then click report."
                            : "App crashed with error. This build has no support address, so no report was drafted.";
  std::string button = app_info::kSupportEmail[0] != '\0' ? "Report" : "Close";
};
// Shows the dialog on the main thread and returns when it is closed; set by the windowed shell.
// Used only without a helper, and then waited for briefly: the crashed process does not linger.
void set_crash_dialog_presenter(std::function<void(const CrashDialog&)> present);

// `argv` (the program itself with kCrashDialogFlag) is started as a process of its own that shows
// the dialog, whichever thread crashed, so the crashed process need not stay for the user.
// Prepared at start, so the handler only forks and executes.
void set_crash_dialog_helper(std::vector<std::string> argv);

// Installs the handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) on an alternate stack, with the
// mail program and the report URL to `support_email` prepared now (none when it is empty: no draft
// then). False when already attached in this process.
bool attach_crash_handler(std::string_view support_email = app_info::kSupportEmail);

// What the handler does for a crash with `code` (the signal number), before the signal is raised
// again.
void report_crash(int32_t code);

}  // namespace dz
