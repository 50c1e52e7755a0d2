/* Times a program's start as a user sees it: from exec to the first X frame that shows its
 * settled screen. The root window is read with XShm after each XDamage report (no busy polling,
 * which would take a core from the program being timed), and each distinct frame is kept as a
 * small sample grid. Once nothing has changed for --settle ms, the last frame is the screen the
 * program came up with.
 *
 * Visible is the first frame that shows that screen's content: within the window (the box of
 * samples the program changed), the content is every sample of the settled frame unlike the
 * window's background (its most common colour), and a frame is visible once it differs from the
 * settled frame in at most a tenth as many samples as the content has. The baseline is the
 * settled frame itself, not the first frame drawn: a first frame that is black, half drawn or
 * already holds part of the page must not move the bar. The same rule holds for every program.
 *
 *   dz_bench_screen_watch [--settle MS] [--timeout MS] [--line TEXT] [--dump DIR] -- PROGRAM ARGS...
 *
 * Prints one JSON object: visible_ms, first_frame_ms (the first change on screen), line_ms (when
 * the program's standard output first held TEXT), frames, content (samples of content in the
 * settled frame). --dump writes each frame as DIR/frame-NNN-MS.ppm (one pixel per sample). The
 * program is ended afterwards.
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

/* Two samples differ by more than a faint shade (anti-aliasing noise stays out). */
static int differs(uint32_t x, uint32_t y) {
  int diff = 0;
  for (int s = 0; s < 24; s += 8) {
    const int c = (int)((x >> s) & 0xff) - (int)((y >> s) & 0xff);
    diff += c < 0 ? -c : c;
  }
  return diff > 24;
}

typedef struct {
  long x0, y0, x1, y1; /* the window: samples the program changed, end exclusive */
} Box;

/* Samples inside the box where the two grids differ. */
static long distance(const uint32_t* a, const uint32_t* b, long gw, Box box) {
  long d = 0;
  for (long y = box.y0; y < box.y1; y++)
    for (long x = box.x0; x < box.x1; x++) d += differs(a[y * gw + x], b[y * gw + x]);
  return d;
}

static int by_value(const void* a, const void* b) {
  const uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
  return x < y ? -1 : x > y;
}

/* Samples of the settled frame inside the box that are not the window's most common colour. */
static long content(const uint32_t* grid, long gw, Box box) {
  const long n = (box.x1 - box.x0) * (box.y1 - box.y0);
  if (n <= 0) return 0;
  uint32_t* sorted = malloc(sizeof(uint32_t) * n);
  long k = 0;
  for (long y = box.y0; y < box.y1; y++)
    for (long x = box.x0; x < box.x1; x++) sorted[k++] = grid[y * gw + x];
  qsort(sorted, n, sizeof(uint32_t), by_value);
  uint32_t background = sorted[0];
  long best = 0;
  for (long i = 0, j; i < n; i = j) {
    for (j = i; j < n && sorted[j] == sorted[i]; j++) {
    }
    if (j - i > best) best = j - i, background = sorted[i];
  }
  free(sorted);
  long c = 0;
  for (long y = box.y0; y < box.y1; y++)
    for (long x = box.x0; x < box.x1; x++) c += differs(grid[y * gw + x], background);
  return c;
}

static void dump(const char* dir, int index, const Frame* f, long gw, long gh) {
  char path[4096];
  snprintf(path, sizeof path, "%s/frame-%03d-%06.0f.ppm", dir, index, f->at_ms);
  FILE* out = fopen(path, "wb");
  if (!out) return;
  fprintf(out, "P6\n%ld %ld\n255\n", gw, gh);
  for (long i = 0; i < gw * gh; i++) {
    const unsigned char rgb[3] = {f->grid[i] >> 16 & 0xff, f->grid[i] >> 8 & 0xff, f->grid[i] & 0xff};
    fwrite(rgb, 1, 3, out);
  }
  fclose(out);
}

int main(int argc, char** argv) {
  double settle = 3000, timeout = 30000;
  const char* line = NULL;
  const char* dump_dir = NULL;
  int i = 1;
  for (; i < argc; i++) {
    if (strcmp(argv[i], "--settle") == 0 && i + 1 < argc)
      settle = atof(argv[++i]);
    else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc)
      timeout = atof(argv[++i]);
    else if (strcmp(argv[i], "--line") == 0 && i + 1 < argc)
      line = argv[++i];
    else if (strcmp(argv[i], "--dump") == 0 && i + 1 < argc)
      dump_dir = argv[++i];
    else if (strcmp(argv[i], "--") == 0) {
      i++;
      break;
    }
  }
  if (i >= argc) {
    fprintf(stderr, "usage: %s [--settle MS] [--timeout MS] [--line TEXT] [--dump DIR] -- PROGRAM ARGS...\n", argv[0]);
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
  long ink = 0;
  if (count > 1) {
    const uint32_t* final = frames[count - 1].grid;
    Box box = {gw, gh, 0, 0};
    for (long y = 0; y < gh; y++)
      for (long x = 0; x < gw; x++)
        if (differs(frames[0].grid[y * gw + x], final[y * gw + x])) {
          if (x < box.x0) box.x0 = x;
          if (y < box.y0) box.y0 = y;
          if (x >= box.x1) box.x1 = x + 1;
          if (y >= box.y1) box.y1 = y + 1;
        }
    ink = content(final, gw, box);
    for (int k = 1; k < count; k++) {
      if (distance(frames[k].grid, final, gw, box) * 10 <= ink) {
        visible = frames[k].at_ms;
        break;
      }
    }
  }
  if (dump_dir)
    for (int k = 0; k < count; k++) dump(dump_dir, k, &frames[k], gw, gh);
  printf(
      "{\"visible_ms\": %.1f, \"first_frame_ms\": %.1f, \"line_ms\": %.1f, \"frames\": %d, \"content\": %ld, "
      "\"settled\": %s}\n",
      visible, first, line_ms, count - 1, ink, now_ms() - last_change >= settle ? "true" : "false");
  XShmDetach(dpy, &shm);
  shmdt(shm.shmaddr);
  XCloseDisplay(dpy);
  return visible < 0;
}
