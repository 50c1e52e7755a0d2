// The GPU devices the server can use, from its "devices" command line.
#pragma once

#include <vector>

#include "shell/app.hpp"
#include "src/server/state.hpp"

namespace dz::server {

struct GpuDevice {
  int32_t index = 0;
  std::string name;
  std::string description;
  std::string type;
};

Result<std::vector<GpuDevice>> parse_gpu_devices(std::string_view text);
Json write_gpu_device(const GpuDevice& d);

// Without the ServerState lock: the listing runs beside anything else.
Result<std::vector<GpuDevice>> list_gpu_devices(const fs::path& program);

}  // namespace dz::server
