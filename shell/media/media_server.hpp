// The loopback media server: WebKitGTK cannot play media from a custom scheme, so local files
// the backend registered are served over plain HTTP on 127.0.0.1, behind a per-run token.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/error.hpp"

namespace httplib {
class Server;
}

namespace dz::shell {
class App;
}

namespace dz::shell::media {

namespace fs = std::filesystem;

class MediaServer {
 public:
  // Binds a random port on 127.0.0.1 and starts the "media-server" thread.
  static Result<std::shared_ptr<MediaServer>> start();
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Makes one file playable for this run; answers its URL. The same path gets the same URL.
  Result<std::string> register_path(const fs::path& path);
  void stop();

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string base_url() const;

 private:
  MediaServer();
  std::string lookup(const std::string& token, const std::string& id) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::string token_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> by_id_;
  std::unordered_map<std::string, std::string> by_path_;
  uint64_t next_id_ = 1;
  std::atomic<bool> stopped_{false};
};

// The server of this run, started on first use and stopped at exit.
Result<std::shared_ptr<MediaServer>> media_server(App& app);

// "plugin:media|register" {path} answers the URL the page's player plays a local file from;
// "plugin:media|save_copy" {from, to} copies it for the player's "Save".
void install_media_plugin(App& app);

}  // namespace dz::shell::media
