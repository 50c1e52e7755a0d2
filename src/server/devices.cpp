/*
 * Runs the server program with `devices`, waits for it to end, and turns the JSON array on its
 * stdout into records. One bad record fails the whole list, so a caller gets all devices or an
 * error.
 */
#include "src/server/devices.hpp"

#include <fmt/format.h>

#include "platform/json/strict_json.hpp"
#include "platform/process.hpp"
#include "platform/text/utf8.hpp"

namespace dz::server {

Result<std::vector<GpuDevice>> parse_gpu_devices(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", json::describe_json(*v)));
  std::vector<GpuDevice> out;
  for (const auto& item : *v) {
    auto rec = json::RecordReader::open(item, "struct GpuDevice", 4);
    if (!rec) return std::unexpected(rec.error());
    GpuDevice d;
    auto index = rec->required("index");
    if (!index) return std::unexpected(index.error());
    // The range is checked while the value is still wide, so the cast to int32_t below cannot
    // change it.
    auto index_n = json::json_integer(**index, INT32_MIN, INT32_MAX, "i32");
    if (!index_n) return std::unexpected(json::field_error("index", index_n.error()));
    d.index = static_cast<int32_t>(*index_n);
    // After `index`, the three string fields are read in this fixed order, which matters if a
    // record comes in array form and is read by position.
    for (auto [key, dest] : {std::pair{"name", &d.name}, {"description", &d.description}, {"type", &d.type}}) {
      auto f = rec->required(key);
      if (!f) return std::unexpected(f.error());
      auto s = json::json_string(**f);
      if (!s) return std::unexpected(json::field_error(key, s.error()));
      *dest = std::move(*s);
    }
    out.push_back(std::move(d));
  }
  return out;
}

Json write_gpu_device(const GpuDevice& d) {
  return Json{{"index", d.index}, {"name", d.name}, {"description", d.description}, {"type", d.type}};
}

Result<std::vector<GpuDevice>> list_gpu_devices(const fs::path& program) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = {"devices"};
  spec.in = platform::Stdio::Null;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Pipe;
  auto run = platform::run_to_end(spec, "gpu-devices");
  if (!run) return fail("failed to run server devices", run.error());
  // Death by signal and a non-zero exit code both count as failure, and stdout is then not parsed.
  // The error text comes from stderr, repaired first because a process may write bytes that are
  // not UTF-8.
  if (run->status.signaled || run->status.value != 0) {
    return fail(fmt::format("{} devices failed: {}", kServerName, text::trim_white_space(text::repair_utf8(run->err))));
  }
  auto devices = parse_gpu_devices(run->out);
  if (!devices) return fail("failed to parse server devices output", devices.error());
  return devices;
}

}  // namespace dz::server
