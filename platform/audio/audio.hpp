// The audio seam: endpoint listing and capture streams over the PulseAudio client library
// (PipeWire desktops serve it too). Capture endpoints are sources that are not monitors; render
// endpoints are sinks, captured through their ".monitor" source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace dz::audio {

enum class SampleFormat { I8, I16, I32, F32, U8, U16, I24, U24, U32, I64, U64, F64, DsdU8, DsdU16, DsdU32 };

// "i8", "f32", ... as the recorder names them in its errors.
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  uint16_t channels = 2;
  uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
};

struct Endpoint {
  std::string pulse_name;                      // the sink or source name
  std::string capture_source;                  // what a capture records: the source, or the sink's monitor
  std::optional<std::string> id_text;          // "pulseaudio:" + pulse_name; none when unreadable
  std::string description;                     // the one-line description; empty when unreadable
  bool is_input = true;                        // source (capture) or sink (render, captured as loopback)
  std::optional<StreamConfig> default_config;  // none when the server gave no usable spec
};

// One consistent look at the server: every endpoint and the two defaults.
struct Snapshot {
  std::vector<Endpoint> endpoints;          // sinks first, then sources, in server order
  std::optional<std::string> default_sink;  // pulse names from the server info
  std::optional<std::string> default_source;
  const Endpoint* default_endpoint(bool is_input) const;
};

Result<Snapshot> snapshot();

// A capture, opened paused; `start` lets the data flow. Callbacks come on the stream's own capture thread; `data` is
// interleaved samples in the opened format. Destroying the stream stops it and joins that thread.
class CaptureStream {
 public:
  using DataFn = std::function<void(const void* data, size_t bytes)>;
  using ErrorFn = std::function<void(const std::string& message)>;
  virtual ~CaptureStream() = default;
  virtual Result<> start() = 0;
  virtual Result<> pause() = 0;
  // Buffers the server could not hand over in time (overruns and holes).
  virtual uint64_t dropped_buffers() const = 0;
};

Result<std::unique_ptr<CaptureStream>> open_capture(const Endpoint& endpoint, const StreamConfig& config,
                                                    CaptureStream::DataFn on_data, CaptureStream::ErrorFn on_error);

}  // namespace dz::audio
