// GLib's values with their owners: GLib's own g_autoptr / g_autofree where a value lives in one
// scope, `GObjectPtr` where an object is held longer, and the one reading of a GError.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace dz::platform {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// The error's message, or `fallback` where GLib gave none (no error, or one without a message).
inline std::string glib_message(const GError* error, std::string_view fallback = "unknown error") {
  return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string(fallback);
}

// "<what>: <message>" as an error value.
inline Error glib_error(std::string_view what, const GError* error, std::string_view fallback = "unknown error") {
  return Error(std::string(what) + ": " + glib_message(error, fallback));
}

}  // namespace dz::platform
