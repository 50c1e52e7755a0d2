/* Times a program's start as a user sees it: from exec to the first X frame that shows its
 * settled screen. The root window is read with XShm after each XDamage report (no busy polling,
 * which would take a core from the program being timed), and each distinct frame is kept as a
 * small sample grid. Once nothing has changed for --settle ms, the last frame is the screen the
 * program came up with; the first frame that differs from it by at most a tenth of what the
 * first drawn (blank) frame did is when it became visible.
 *
 *   dz_bench_screen_watch [--settle MS] [--timeout MS] [--line TEXT] -- PROGRAM ARGS...
 *
 * Prints one JSON object: visible_ms, first_frame_ms (the first change on screen), line_ms (when
 * the program's standard output first held TEXT), frames. The program is ended afterwards.
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kStep = 4, kMaxFrames = 4000 };

typedef struct {
  double at_ms;
  uint32_t* grid;
} Frame;

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Pixels of the grid that differ by more than a faint shade (anti-aliasing noise stays out). */
static long distance(const uint32_t* a, const uint32_t* b, long n) {
  long d = 0;
  for (long i = 0; i < n; i++) {
    const uint32_t x = a[i], y = b[i];
    int diff = 0;
    for (int s = 0; s < 24; s += 8) {
      const int c = (int)((x >> s) & 0xff) - (int)((y >> s) & 0xff);
      diff += c < 0 ? -c : c;
    }
    if (diff > 24) d++;
  }
  return d;
}

int main(int argc, char** argv) {
  double settle = 3000, timeout = 30000;
  const char* line = NULL;
  int i = 1;
  for (; i < argc; i++) {
    if (strcmp(argv[i], "--settle") == 0 && i + 1 < argc)
      settle = atof(argv[++i]);
    else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc)
      timeout = atof(argv[++i]);
    else if (strcmp(argv[i], "--line") == 0 && i + 1 < argc)
      line = argv[++i];
    else if (strcmp(argv[i], "--") == 0) {
      i++;
      break;
    }
  }
  if (i >= argc) {
    fprintf(stderr, "usage: %s [--settle MS] [--timeout MS] [--line TEXT] -- PROGRAM ARGS...\n", argv[0]);
    return 2;
  }
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "screen_watch: no display\n");
    return 1;
  }
  int dmg_event = 0, dmg_error = 0;
  if (!XShmQueryExtension(dpy) || !XDamageQueryExtension(dpy, &dmg_event, &dmg_error)) {
    fprintf(stderr, "screen_watch: the X server lacks MIT-SHM or DAMAGE\n");
    return 1;
  }
  const int scr = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, scr);
  const int w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
  const long gw = w / kStep, gh = h / kStep, n = gw * gh;
  XShmSegmentInfo shm = {0};
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, scr), DefaultDepth(dpy, scr), ZPixmap, NULL, &shm, w, h);
  shm.shmid = shmget(IPC_PRIVATE, (size_t)img->bytes_per_line * h, IPC_CREAT | 0600);
  shm.shmaddr = img->data = shmat(shm.shmid, NULL, 0);
  shm.readOnly = False;
  XShmAttach(dpy, &shm);
  shmctl(shm.shmid, IPC_RMID, NULL);
  Damage damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
  XSync(dpy, False);

  static Frame frames[kMaxFrames];
  int count = 0;
  uint32_t* scratch = malloc(sizeof(uint32_t) * n);
  /* The screen before the program: the first frame that differs from it is its first drawing. */
  XShmGetImage(dpy, root, img, 0, 0, AllPlanes);
  frames[count].at_ms = 0;
  frames[count].grid = malloc(sizeof(uint32_t) * n);
  for (long y = 0; y < gh; y++)
    for (long x = 0; x < gw; x++) frames[count].grid[y * gw + x] = XGetPixel(img, x * kStep, y * kStep) & 0xffffff;
  count++;

  int out[2];
  if (pipe(out) != 0) return 1;
  const double start = now_ms();
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    dup2(out[1], 1);
    setpgid(0, 0);
    execvp(argv[i], argv + i);
    _exit(127);
  }
  close(out[1]);
  double line_ms = -1, last_change = start;
  char buf[4096], text[8192];
  size_t have = 0;
  int out_open = 1;
  while (now_ms() - start < timeout && (count == 1 || now_ms() - last_change < settle)) {
    struct pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {out_open ? out[0] : -1, POLLIN, 0}};
    if (!XPending(dpy)) poll(fds, 2, 50);
    if (out_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      const ssize_t got = read(out[0], buf, sizeof buf);
      if (got <= 0) {
        out_open = 0;
      } else if (line && line_ms < 0) {
        for (ssize_t k = 0; k < got; k++) {
          if (have < sizeof text - 1) text[have++] = buf[k];
          if (buf[k] == '\n' || have == sizeof text - 1) {
            text[have] = 0;
            if (strstr(text, line)) {
              line_ms = now_ms() - start;
              break;
            }
            have = 0;
          }
        }
      }
    }
    int damaged = 0;
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == dmg_event + XDamageNotify) damaged = 1;
    }
    if (!damaged) continue;
    XDamageSubtract(dpy, damage, None, None);
    const double at = now_ms() - start;
    XShmGetImage(dpy, root, img, 0, 0, AllPlanes);
    for (long y = 0; y < gh; y++)
      for (long x = 0; x < gw; x++) scratch[y * gw + x] = XGetPixel(img, x * kStep, y * kStep) & 0xffffff;
    if (memcmp(scratch, frames[count - 1].grid, sizeof(uint32_t) * n) == 0) continue;
    last_change = now_ms();
    if (count == kMaxFrames) continue;
    frames[count].at_ms = at;
    frames[count].grid = malloc(sizeof(uint32_t) * n);
    memcpy(frames[count].grid, scratch, sizeof(uint32_t) * n);
    count++;
  }
  kill(-child, SIGTERM);
  for (int k = 0; k < 100 && waitpid(child, NULL, WNOHANG) == 0; k++) usleep(50000);
  kill(-child, SIGKILL);
  waitpid(child, NULL, 0);

  double visible = -1, first = count > 1 ? frames[1].at_ms : -1;
  if (count > 2) {
    const uint32_t* final = frames[count - 1].grid;
    const long blank = distance(frames[1].grid, final, n);
    for (int k = 1; k < count; k++) {
      if (distance(frames[k].grid, final, n) * 10 <= blank) {
        visible = frames[k].at_ms;
        break;
      }
    }
  } else if (count == 2) {
    visible = frames[1].at_ms;
  }
  printf("{\"visible_ms\": %.1f, \"first_frame_ms\": %.1f, \"line_ms\": %.1f, \"frames\": %d, \"settled\": %s}\n",
         visible, first, line_ms, count - 1, now_ms() - last_change >= settle ? "true" : "false");
  XShmDetach(dpy, &shm);
  shmdt(shm.shmaddr);
  XCloseDisplay(dpy);
  return visible < 0;
}
