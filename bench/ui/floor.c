/* The floor for the window benchmarks: a bare GTK window with one WebKitGTK view that loads one
 * page from a custom scheme, and a script message handler that answers at once. Whatever the
 * application costs beyond this program is its own.
 *
 *   webview_floor            prints "floor painted" after the first frame drawn with the page
 *   webview_floor --bridge N the page sends N messages and prints their times as JSON, then ends;
 *                            then 8 calls answered with a string of kBigBytes bytes, their times
 *   webview_floor --serve DIR [--size WxH]
 *                            loads DIR/index.html, serving DIR's files; prints what the page
 *                            posts to the "done" handler, then ends (the transcript floor)
 *
 * The view paints as the program's do: without compositing unless the machine has a GPU render
 * node, DZ_WEBVIEW_GPU=0|1 deciding otherwise.
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Floor</title></head>"
    "<body><div id=\"root\">Floor</div></body></html>";

/* The same timing as the application's bridge figure: 50 warm-up calls, then 50 batches of 20,
 * because performance.now() is coarse in this engine. */
static const char kBridgeScript[] =
    "(async () => {"
    "  const h = window.webkit.messageHandlers.bench, t = [], n = %d;"
    "  for (let i = 0; i < 50; i++) await h.postMessage('x');"
    "  for (let i = 0; i < n; i++) {"
    "    const a = performance.now();"
    "    for (let j = 0; j < 20; j++) await h.postMessage('x');"
    "    t.push((performance.now() - a) / 20);"
    "  }"
    "  const big = [];"
    "  for (let i = 0; i < 8; i++) {"
    "    const a = performance.now();"
    "    const text = await h.postMessage('big');"
    "    big.push([performance.now() - a, text.length]);"
    "  }"
    "  window.webkit.messageHandlers.done.postMessage(JSON.stringify({ small: t, big }));"
    "})();";

/* About the size of a 10,000-segment project file, in the same kind of text. */
enum { kBigBytes = 1363000 };
static char* big_text = NULL;

static int bridge_batches = 0;
static const char* serve_dir = NULL;
static gboolean painted = FALSE;

static void serve_file(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  char* file = NULL;
  gsize size = 0;
  char* full = path && !strstr(path, "..") ? g_build_filename(serve_dir, path, NULL) : NULL;
  if (full && g_file_get_contents(full, &file, &size, NULL)) {
    const char* type = g_str_has_suffix(full, ".html") ? "text/html"
                       : g_str_has_suffix(full, ".js") ? "text/javascript"
                                                       : "application/json";
    GInputStream* body = g_memory_input_stream_new_from_data(file, (gssize)size, g_free);
    webkit_uri_scheme_request_finish(request, body, (gint64)size, type);
    g_object_unref(body);
  } else {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
  }
  g_free(full);
}

static gboolean composites(void) {
  const char* gpu = g_getenv("DZ_WEBVIEW_GPU");
  if (gpu && (strcmp(gpu, "0") == 0 || strcmp(gpu, "1") == 0)) return gpu[0] == '1';
  GDir* dri = g_dir_open("/dev/dri", 0, NULL);
  gboolean found = FALSE;
  for (const char* name; dri && !found && (name = g_dir_read_name(dri));) found = g_str_has_prefix(name, "renderD");
  if (dri) g_dir_close(dri);
  return found;
}

static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  if (serve_dir) {
    serve_file(request);
    return;
  }
  GInputStream* body = g_memory_input_stream_new_from_data(kPage, (gssize)strlen(kPage), NULL);
  webkit_uri_scheme_request_finish(request, body, (gint64)strlen(kPage), "text/html");
  g_object_unref(body);
}

static void on_after_paint(GdkFrameClock* clock, gpointer data) {
  (void)data;
  g_signal_handlers_disconnect_by_func(clock, (gpointer)on_after_paint, data);
  printf("floor painted\n");
  fflush(stdout);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  GtkWidget* window = data;
  if (event != WEBKIT_LOAD_FINISHED || painted) return;
  painted = TRUE;
  if (serve_dir) return;
  if (bridge_batches > 0) {
    char script[sizeof kBridgeScript + 16];
    g_snprintf(script, sizeof script, kBridgeScript, bridge_batches);
    webkit_web_view_evaluate_javascript(view, script, -1, NULL, NULL, NULL, NULL, NULL);
    return;
  }
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  if (clock) {
    g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), NULL);
    gtk_widget_queue_draw(window);
  }
}

static gboolean on_bench_message(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  (void)ucm, (void)data;
  if (jsc_value_is_string(value)) {
    char* what = jsc_value_to_string(value);
    const gboolean is_big = strcmp(what, "big") == 0;
    g_free(what);
    if (is_big) {
      if (big_text == NULL) {
        static const char kLine[] =
            "\t\t{\n\t\t\t\"start\": 1200,\n\t\t\t\"text\": \"so the meeting went well\"\n\t\t},\n";
        big_text = g_malloc(kBigBytes + 1);
        for (size_t i = 0; i < kBigBytes; i++) big_text[i] = kLine[i % (sizeof kLine - 1)];
        big_text[kBigBytes] = 0;
      }
      JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), big_text);
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      return TRUE;
    }
  }
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

static void on_done_message(WebKitUserContentManager* ucm, WebKitJavascriptResult* result, gpointer data) {
  (void)ucm, (void)data;
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  printf("%s\n", text);
  fflush(stdout);
  g_free(text);
  gtk_main_quit();
}

int main(int argc, char** argv) {
  int width = 1180, height = 760;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--bridge") == 0) bridge_batches = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--serve") == 0) serve_dir = argv[i + 1];
    if (strcmp(argv[i], "--size") == 0 && sscanf(argv[i + 1], "%dx%d", &width, &height) != 2) return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, "floor", on_scheme, NULL, NULL);
  /* As the program's own scheme: the page may fetch from it. */
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "floor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "floor");
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench", NULL);
  g_signal_connect(ucm, "script-message-with-reply-received::bench", G_CALLBACK(on_bench_message), NULL);
  webkit_user_content_manager_register_script_message_handler(ucm, "done");
  g_signal_connect(ucm, "script-message-received::done", G_CALLBACK(on_done_message), NULL);
  WebKitSettings* settings = webkit_settings_new();
  if (!composites())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, "settings", settings, NULL));
  g_object_unref(settings);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/index.html");
  gtk_main();
  return 0;
}
