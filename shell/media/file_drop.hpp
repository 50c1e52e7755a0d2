// File drops onto the web view. WebKit's own page drop carries no file paths, so the view's GTK
// drag-destination signals are taken for drags that carry a URI list, and the window's page gets
// "drag-enter", "drag-leave" and "drag-drop" {paths, position}.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace dz::shell {
class App;
}

namespace dz::shell::media {

void attach_file_drop(GtkWidget* web_view, App& app, std::string label = "main");

// Local paths of a text/uri-list payload; non-file URIs and comments are dropped.
std::vector<std::string> paths_from_uri_list(const std::string& uri_list);

}  // namespace dz::shell::media
