// Crashes on purpose with the crash handler attached, for the crash tests.
// Usage: dz_crash_probe <segv|abort|fpe|ill|bus> <main|thread> <config folder>
//        (DZ_DIALOG_MARKER: where the dialogs write what they show; DZ_DIALOG_BLOCKS: the loop's
//        dialog stays open; DZ_NO_DIALOG_HELPER: no helper process is prepared)
//        dz_crash_probe dialog-helper <marker>   (the dialog helper a crash starts)
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "shell/headless.hpp"
#include "src/startup/crash.hpp"
#include "src/startup/logging.hpp"

namespace {

volatile int g_zero = 0;
volatile int g_seven = 7;
int* volatile g_null = nullptr;

[[noreturn]] void crash(const std::string& kind) {
  if (kind == "segv") *g_null = 1;
  if (kind == "abort") std::abort();
  if (kind == "fpe") g_zero = g_seven / g_zero;
  if (kind == "ill") __builtin_trap();
  if (kind == "bus") ::raise(SIGBUS);
  std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "dialog-helper") {
    const dz::CrashDialog d;
    std::ofstream(argv[2]) << d.title << "\n" << d.message << "\n" << d.button << "\n";
    return 0;
  }
  if (argc < 4) return 64;
  const std::string kind = argv[1];
  const std::string where = argv[2];
  dz::shell::AppPaths paths;
  paths.config_dir = std::filesystem::path(argv[3]);
  dz::shell::App app(std::make_unique<dz::shell::HeadlessHost>(), paths);
  if (!dz::try_init_logging(app)) return 65;
  dz::set_crash_app(&app);
  if (const char* marker = std::getenv("DZ_DIALOG_MARKER")) {
    const std::string path = marker;
    // Like the real one, the loop's dialog returns only once the user closes it: never, here.
    const bool blocks = std::getenv("DZ_DIALOG_BLOCKS") != nullptr;
    dz::set_crash_dialog_presenter([path, blocks](const dz::CrashDialog& d) {
      std::ofstream(path) << d.title << "\n" << d.message << "\n" << d.button << "\n";
      if (blocks) std::this_thread::sleep_for(std::chrono::seconds(120));
    });
    if (std::getenv("DZ_NO_DIALOG_HELPER") == nullptr)
      dz::set_crash_dialog_helper({"/proc/self/exe", "dialog-helper", path + ".helper"});
  }
  // The draft's road is tested whatever address this build names (the default names none).
  if (!dz::attach_crash_handler("help@example.test")) return 66;
  if (dz::attach_crash_handler("help@example.test")) return 67;  // a second attach is refused
  if (where == "thread") {
    std::thread([&] { crash(kind); }).join();
  } else {
    // On the main loop's own thread: no loop is left to show a dialog.
    app.post_to_main([&] { crash(kind); });
    std::this_thread::sleep_for(std::chrono::seconds(20));
  }
  return 4;
}
