// A small X client for the typing tests: a window that takes the keyboard focus and writes one
// JSON line per key event it receives to its standard output, with the text the keystroke
// stands for as an ordinary X client decodes it (XLookupString with the current keyboard map).
//   {"window": ID}                           once mapped and focused
//   {"down": KEYCODE, "state": MODS, "text": "…"}
//   {"up": KEYCODE}
// Usage: dz_key_recorder [--title TITLE]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string utf8(unsigned long cp) {
  std::string out;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3f));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
  return out;
}

// The JSON string body of the text a keysym types.
std::string text_of(KeySym s) {
  if (s == XK_Return) return "\\n";
  if (s == XK_Tab) return "\\t";
  if (s == '"') return "\\\"";
  if (s == '\\') return "\\\\";
  if ((s >= 0x20 && s <= 0x7e) || (s >= 0xa0 && s <= 0xff)) return utf8(s);
  if ((s & 0xff000000ul) == 0x01000000ul) return utf8(s & 0x00fffffful);
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const char* title = "dz key recorder";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--title") == 0) title = argv[++i];
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 40, 40, 320, 120, 0, 0, WhitePixel(d, DefaultScreen(d)));
  XStoreName(d, w, title);
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
  XMapRaised(d, w);
  bool announced = false;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    switch (e.type) {
      case MapNotify:
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        break;
      case FocusIn:
        if (!announced) {
          announced = true;
          std::printf("{\"window\": %lu}\n", w);
          std::fflush(stdout);
        }
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&e.xmapping);
        break;
      case KeyPress: {
        char buf[32];
        KeySym sym = NoSymbol;
        XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
        std::printf("{\"down\": %u, \"state\": %u, \"text\": \"%s\"}\n", e.xkey.keycode, e.xkey.state,
                    text_of(sym).c_str());
        std::fflush(stdout);
        break;
      }
      case KeyRelease:
        std::printf("{\"up\": %u}\n", e.xkey.keycode);
        std::fflush(stdout);
        break;
      default:
        break;
    }
  }
}
