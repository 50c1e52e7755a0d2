/*
 * Builds the texts that pass between a page and the host: the script that sets up the bridge, the
 * answer to one call and the script that delivers one event. The token put into the first script
 * must also be given to the delivery script, since the page drops a delivery whose token differs.
 * The first character of an answer tells the page's call function whether to return the rest as it
 * is, return it parsed or throw it parsed.
 */
#include "shell/bridge_script.hpp"

#include <glib.h>

namespace dz::shell {

std::string bridge_script(std::string_view token) {
  std::string js = R"JS((() => {
  if (window.top !== window || window.__DZ_BRIDGE__) return;
  const token = "@TOKEN@";
  const handler = window.webkit.messageHandlers.@HANDLER@;
  const listeners = new Map();
  let nextId = 1;
  // The call goes as JSON text, which the host reads as it is (no object to convert); an argument
  // JSON cannot hold (a BigInt, a cycle) rejects the call.
  const call = async (command, args) => {
    const text = await handler.postMessage(JSON.stringify({ token, command, args: args ?? {} }));
    const body = text.slice(1);
    if (text[0] === "s") return body;
    if (text[0] === "j") return JSON.parse(body);
    throw JSON.parse(body);
  };
  const bridge = {
    invoke: (command, args) => call(command, args),
    listen(event, handler) {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return call("plugin:event|listen", { event }).then(() => () => {
        if (listeners.delete(id)) call("plugin:event|unlisten", { event }).catch(() => {});
      });
    },
    emit: (event, payload) => call("plugin:event|emit", { event, payload: payload ?? null }).then(() => undefined),
  };
  Object.defineProperty(window, "__DZ_BRIDGE__", { value: Object.freeze(bridge) });
  Object.defineProperty(window, "__DZ_DELIVER__", {
    value(t, event, payload) {
      if (t !== token) return;
      for (const l of [...listeners.values()]) {
        if (l.event !== event) continue;
        try { l.handler({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  });
})();)JS";
  auto replace = [&](std::string_view key, std::string_view value) {
    // The search goes on behind the inserted value, so a value that holds its own key is not
    // replaced again and the loop ends.
    for (size_t at = js.find(key); at != std::string::npos; at = js.find(key, at + value.size()))
      js.replace(at, key.size(), value);
  };
  // The token lands unescaped between double quotes, so it must hold no quote, backslash or line
  // break.
  replace("@TOKEN@", token);
  replace("@HANDLER@", kBridgeHandler);
  return js;
}

std::string bridge_reply_text(bool ok, const nlohmann::json& value) {
  if (ok && value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // GLib counts a NUL within the length as invalid, which sends such a string the JSON way.
    if (g_utf8_validate_len(s.data(), s.size(), nullptr)) {
      std::string out;
      out.reserve(s.size() + 1);
      out += 's';
      out += s;
      return out;
    }
  }
  // Without the replace handler, dump would throw on a string that is not valid UTF-8.
  return (ok ? "j" : "e") + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string event_delivery_script(std::string_view token, std::string_view event_json, std::string_view payload_json) {
  std::string js = "window.__DZ_DELIVER__&&window.__DZ_DELIVER__(\"";
  js += token;
  js += "\",";
  // Both JSON texts are pasted in as script expressions, so the caller must have serialized them:
  // the event name comes with its own quotes, unlike the token.
  js += event_json;
  js += ",";
  js += payload_json;
  js += ");";
  return js;
}

}  // namespace dz::shell
