#include "shell/bridge_script.hpp"

namespace dz::shell {

std::string bridge_script(std::string_view token) {
  std::string js = R"JS((() => {
  if (window.top !== window || window.__DZ_BRIDGE__) return;
  const token = "@TOKEN@";
  const handler = window.webkit.messageHandlers.@HANDLER@;
  const listeners = new Map();
  let nextId = 1;
  const call = (command, args) =>
    handler.postMessage({ token, command, args: args ?? {} }).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.value;
    });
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
    for (size_t at = js.find(key); at != std::string::npos; at = js.find(key, at + value.size()))
      js.replace(at, key.size(), value);
  };
  replace("@TOKEN@", token);
  replace("@HANDLER@", kBridgeHandler);
  return js;
}

std::string event_delivery_script(std::string_view token, std::string_view event_json, std::string_view payload_json) {
  std::string js = "window.__DZ_DELIVER__&&window.__DZ_DELIVER__(\"";
  js += token;
  js += "\",";
  js += event_json;
  js += ",";
  js += payload_json;
  js += ");";
  return js;
}

}  // namespace dz::shell
