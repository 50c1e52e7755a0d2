#include "src/server/devices.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text/utf8.hpp"
#include "src/server/strict_json.hpp"

namespace dz::server {

Result<std::vector<GpuDevice>> parse_gpu_devices(std::string_view text) {
  auto v = parse_strict(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", describe_json(*v)));
  std::vector<GpuDevice> out;
  for (const auto& item : *v) {
    auto rec = RecordReader::open(item, "struct GpuDevice", 4);
    if (!rec) return std::unexpected(rec.error());
    GpuDevice d;
    auto index = rec->required("index");
    if (!index) return std::unexpected(index.error());
    auto index_n = json_integer(**index, INT32_MIN, INT32_MAX, "i32");
    if (!index_n) return std::unexpected(field_error("index", index_n.error()));
    d.index = static_cast<int32_t>(*index_n);
    for (auto [key, dest] : {std::pair{"name", &d.name}, {"description", &d.description}, {"type", &d.type}}) {
      auto f = rec->required(key);
      if (!f) return std::unexpected(f.error());
      auto s = json_string(**f);
      if (!s) return std::unexpected(field_error(key, s.error()));
      *dest = std::move(*s);
    }
    out.push_back(std::move(d));
  }
  return out;
}

Json write_gpu_device(const GpuDevice& d) {
  return Json{{"index", d.index}, {"name", d.name}, {"description", d.description}, {"type", d.type}};
}

Result<CommandOutput> run_to_end(const fs::path& program, const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_error());
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const Error e = errno_error();
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(e);
  }
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto child = start_child(program, args, nullptr, std::nullopt, null_in, out[1], err[1]);
  if (null_in >= 0) ::close(null_in);
  ::close(out[1]);
  ::close(err[1]);
  if (!child) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(child.error());
  }
  CommandOutput result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  std::optional<Error> read_error;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      read_error = errno_error();
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  auto status = (*child)->wait();
  if (read_error) return std::unexpected(*read_error);
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

Result<std::vector<GpuDevice>> list_gpu_devices(const fs::path& program) {
  auto run = run_to_end(program, {"devices"});
  if (!run) return fail("failed to run server devices", run.error());
  if (run->status.signaled || run->status.value != 0) {
    return fail(fmt::format("{} devices failed: {}", kServerName, text::trim_white_space(text::repair_utf8(run->err))));
  }
  auto devices = parse_gpu_devices(run->out);
  if (!devices) return fail("failed to parse server devices output", devices.error());
  return devices;
}

}  // namespace dz::server
