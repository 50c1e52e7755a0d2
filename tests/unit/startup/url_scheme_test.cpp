// The desktop entry and the default-handler line, written under temporary XDG folders.
#include <glib.h>
#include <gtest/gtest.h>

#include "src/startup/url_scheme.hpp"
#include "tests/support/temp_dir.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;

// What a desktop reads back as the program to run, by GLib's own rules.
std::string program_from_entry(const fs::path& entry) {
  GKeyFile* kf = g_key_file_new();
  std::string out;
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    if (exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc == 2 &&
        std::string(argv[1]) == "%u") {
      out = argv[0];
    }
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(kf);
  return out;
}

TEST(UrlScheme, DesktopEntryNamesTheProgram) {
  const std::vector<std::string> programs = {
      "/usr/bin/dividavido-zavozaduzo",
      "/home/me/My Apps/dividavido zavozaduzo",
      "/opt/odd \"quote\" $HOME `tick` back\\slash 100%/dz",
  };
  for (const auto& program : programs) {
    test::TempDir d;
    ASSERT_TRUE(register_url_protocol_at(d.path / "data", d.path / "config", program).has_value()) << program;
    const auto entry = d.path / "data" / "applications" / kUrlHandlerDesktopId;
    const std::string text = test::read_file(entry);
    EXPECT_NE(text.find("MimeType=x-scheme-handler/dividavido;\n"), std::string::npos);
    // The theme name that the installed icon files carry.
    EXPECT_NE(text.find("\nIcon=com.dividavido.zavozaduzo\n"), std::string::npos) << text;
    // '%' is doubled for the field-code rule, which the shell parse does not undo.
    std::string want = program;
    for (size_t at = want.find('%'); at != std::string::npos; at = want.find('%', at + 2)) want.insert(at, "%");
    EXPECT_EQ(program_from_entry(entry), want) << text;
    EXPECT_NE(test::read_file(d.path / "config" / "mimeapps.list")
                  .find("x-scheme-handler/dividavido=com.dividavido.zavozaduzo.url-handler.desktop\n"),
              std::string::npos);
  }
}

TEST(UrlScheme, RewrittenForAMovedProgramAndOthersKept) {
  test::TempDir d;
  const auto list = d.path / "config" / "mimeapps.list";
  fs::create_directories(list.parent_path());
  test::write_file(list,
                   "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
                   "x-scheme-handler/dividavido=old.desktop\ntext/html=browser.desktop\n");
  ASSERT_TRUE(register_url_protocol_at(d.path / "data", d.path / "config", "/old/place/dz").has_value());
  ASSERT_TRUE(register_url_protocol_at(d.path / "data", d.path / "config", "/new/place/dz").has_value());
  EXPECT_EQ(program_from_entry(d.path / "data" / "applications" / kUrlHandlerDesktopId), "/new/place/dz");
  EXPECT_EQ(test::read_file(list),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/dividavido=com.dividavido.zavozaduzo.url-handler.desktop\ntext/html=browser.desktop\n");
}

TEST(UrlScheme, DefaultHandlerTable) {
  const std::string mime = "x-scheme-handler/dividavido", id = "dz.desktop";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "[Default Applications]\nx-scheme-handler/dividavido=dz.desktop\n"},
      {"[Added Associations]\na=b\n",
       "[Added Associations]\na=b\n\n[Default Applications]\nx-scheme-handler/dividavido=dz.desktop\n"},
      {"[Default Applications]\na=b\n\n[Other]\nc=d\n",
       "[Default Applications]\na=b\nx-scheme-handler/dividavido=dz.desktop\n\n[Other]\nc=d\n"},
      {"[Default Applications]\nx-scheme-handler/dividavido=dz.desktop\n",
       "[Default Applications]\nx-scheme-handler/dividavido=dz.desktop\n"},
      {"[Default Applications]\nx-scheme-handler/dividavido = "
       "other.desktop\nx-scheme-handler/dividavido=more.desktop\n",
       "[Default Applications]\nx-scheme-handler/dividavido=dz.desktop\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_default_handler(c.in, mime, id), c.out) << c.in;
}

TEST(UrlScheme, GioFindsTheHandler) {
  if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "no gio program";
  test::TempDir d;
  // GIO skips entries whose program does not exist.
  const auto program = d.path / "with space" / "dz";
  fs::create_directories(program.parent_path());
  test::write_file(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_TRUE(register_url_protocol_at(d.path / "data", d.path / "config", program).has_value());
  fs::create_directories(d.path / "empty");
  const std::string cmd = "env XDG_DATA_HOME='" + (d.path / "data").string() + "' XDG_CONFIG_HOME='" +
                          (d.path / "config").string() + "' XDG_DATA_DIRS='" + (d.path / "empty").string() +
                          "' XDG_CONFIG_DIRS='" + (d.path / "empty").string() +
                          "' gio mime x-scheme-handler/dividavido 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  EXPECT_NE(out.find(std::string(kUrlHandlerDesktopId)), std::string::npos) << out;
}

}  // namespace
}  // namespace dz
