// Exec lines of desktop entries: written as the rules say, and read back by GLib (the key-file
// reader, its shell parser and a real launch through GDesktopAppInfo) as the same arguments.
#include "platform/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace dz::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DesktopEntry, ArgumentsAsWrittenTable) {
  struct Case {
    const char* arg;
    const char* written;
  } cases[] = {
      {"/usr/bin/app", "/usr/bin/app"},
      {"--hidden", "--hidden"},
      {"/opt/My App/app", "\"/opt/My App/app\""},
      {"100%", "100%%"},
      {"a\"b", "\"a\\\\\"b\""},
      {"$HOME", "\"\\\\$HOME\""},
      {"", "\"\""},
      {"back\\slash", "\"back\\\\\\\\slash\""},
      {"tab\there", "\"tab\\there\""},
      {"cr\rhere", "\"cr\\rhere\""},
      {"new\nline", "\"new\\nline\""},
      {"`id`", "\"\\\\`id\\\\`\""},
      {"a;b", "\"a;b\""},
      {"it's", "\"it's\""},
      {"~", "\"~\""},
      {"a=b,c:d@e+f", "a=b,c:d@e+f"},
      {"ünï", "ünï"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.written) << c.arg;
  EXPECT_EQ(desktop_exec_line({"/opt/My App/app", "--hidden"}), "\"/opt/My App/app\" --hidden");
}

// Arguments a program path or a launch argument may hold.
const std::vector<std::string> kAwkward = {
    "plain",   "two words", "",    "$HOME", "`id`",      "$(id)",     "a\"b",     "back\\slash", "trailing\\",
    "\\\"",    "100%",      "%u",  "%%",    "tab\there", "new\nline", "cr\rhere", "~user",       "a;b|c&d",
    "*?#()[]", "<in >out",  "'s'", "=eq",   "ünïcödé",   "-x",        "a  b",     " lead",       "trail ",
};

// The Exec value as a desktop reads it: the key file's escapes undone, then the shell rules.
std::vector<std::string> parse_back(const std::string& exec_value) {
  const std::string text = "[Desktop Entry]\nExec=" + exec_value + "\n";
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_data(kf, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    if (exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
      for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    }
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(kf);
  return out;
}

TEST(DesktopEntry, KeyFileAndShellRulesGiveTheArgumentsBack) {
  for (const auto& arg : kAwkward) {
    // '%' stays doubled here: undoing field codes is the launcher's step, tested below.
    std::string want = arg;
    for (size_t at = want.find('%'); at != std::string::npos; at = want.find('%', at + 2)) want.insert(at, "%");
    const auto back = parse_back(desktop_exec_line({"/bin/x", arg}));
    ASSERT_EQ(back.size(), 2u) << "[" << arg << "] as " << desktop_exec_line({"/bin/x", arg});
    EXPECT_EQ(back[1], want) << "[" << arg << "]";
  }
}

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string t = "/tmp/dz-desktop-XXXXXX";
    dir = ::mkdtemp(t.data());
  }
  ~Scratch() { fs::remove_all(dir); }
};

std::string read_when_complete(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().ends_with("end\n")) return ss.str();
    std::this_thread::sleep_for(10ms);
  }
  return "(no complete output)";
}

// A real launch: GLib runs the entry's program, which writes down the arguments it was given.
std::string launch(const fs::path& program, const std::string& arg, const fs::path& out_file, std::string& problem) {
  const std::string exec = desktop_exec_line({program.string(), "args", arg}) + " %u";
  const std::string text = "[Desktop Entry]\nType=Application\nName=probe\nExec=" + exec + "\n";
  GKeyFile* kf = g_key_file_new();
  std::string result;
  if (!g_key_file_load_from_data(kf, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    problem = "key file refused";
  } else if (GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(kf); info == nullptr) {
    problem = "GDesktopAppInfo refused the entry";
  } else {
    GAppLaunchContext* ctx = g_app_launch_context_new();
    g_app_launch_context_setenv(ctx, "DZ_PROBE_OUT", out_file.c_str());
    GList* uris = g_list_append(nullptr, const_cast<char*>("dividavido://open/model?x=1"));
    GError* err = nullptr;
    if (g_app_info_launch_uris(G_APP_INFO(info), uris, ctx, &err)) {
      result = read_when_complete(out_file);
    } else {
      problem = err != nullptr ? err->message : "launch failed";
      g_clear_error(&err);
    }
    g_list_free(uris);
    g_object_unref(ctx);
    g_object_unref(info);
  }
  g_key_file_free(kf);
  fs::remove(out_file);
  return result;
}

TEST(DesktopEntry, ALaunchThroughGioGetsTheExactArguments) {
  Scratch s;
  // Program paths with characters that need the rules too ('%' aside: GLib looks the program up
  // before it undoes field codes, so such a path cannot be launched by any entry).
  const std::vector<std::string> folders = {"plain",    "with space", "quote\"d",   "dollar$HOME", "back\\slash",
                                            "tick`id`", "tab\there",  "semi;colon", "ünï"};
  for (const auto& folder : folders) {
    fs::create_directories(s.dir / folder);
    const auto program = s.dir / folder / "probe";
    fs::create_symlink(DZ_PROCESS_PROBE, program);
    std::string problem;
    const std::string got = launch(program, "two words", s.dir / "out", problem);
    EXPECT_EQ(got, "[two words]\n[dividavido://open/model?x=1]\nend\n") << "[" << folder << "] " << problem;
  }
  const auto program = s.dir / "plain" / "probe";
  for (const auto& arg : kAwkward) {
    std::string problem;
    const std::string got = launch(program, arg, s.dir / "out", problem);
    EXPECT_EQ(got, "[" + arg + "]\n[dividavido://open/model?x=1]\nend\n") << "[" << arg << "] " << problem;
  }
}

}  // namespace
}  // namespace dz::platform
