// PulseAudio implementation of the audio seam, on threaded mainloops: one short-lived loop per
// listing, one loop (and so one capture thread) per capture stream.
#include <pulse/pulseaudio.h>

#include <fmt/format.h>
#include <atomic>
#include <cstring>

#include "build_identity.hpp"
#include "platform/audio/audio.hpp"

namespace dz::audio {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "i8";
    case SampleFormat::I16:
      return "i16";
    case SampleFormat::I32:
      return "i32";
    case SampleFormat::F32:
      return "f32";
    case SampleFormat::U8:
      return "u8";
    case SampleFormat::U16:
      return "u16";
    case SampleFormat::I24:
      return "i24";
    case SampleFormat::U24:
      return "u24";
    case SampleFormat::U32:
      return "u32";
    case SampleFormat::I64:
      return "i64";
    case SampleFormat::U64:
      return "u64";
    case SampleFormat::F64:
      return "f64";
    case SampleFormat::DsdU8:
      return "dsdu8";
    case SampleFormat::DsdU16:
      return "dsdu16";
    case SampleFormat::DsdU32:
      return "dsdu32";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

// The pointer leads into endpoints, so it is good only while this snapshot lives and the vector is
// unchanged. It is null when the server named no default, or named one that isn't listed, such as
// a monitor set as the default source.
const Endpoint* Snapshot::default_endpoint(bool is_input) const {
  const auto& name = is_input ? default_source : default_sink;
  if (!name) return nullptr;
  for (const auto& e : endpoints) {
    if (e.is_input == is_input && e.pulse_name == *name) return &e;
  }
  return nullptr;
}

namespace {

// The server converts for its clients, so formats outside the three it shares with the recorder
// are asked for as floats instead of refusing the device.
SampleFormat from_pulse(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE:
      return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
      return SampleFormat::I32;
    // A 24-bit source, for example, is offered as F32 and the server converts its samples.
    default:
      return SampleFormat::F32;
  }
}

// Not the exact reverse of from_pulse: U8 can be requested here, though no listing suggests it. An
// empty answer makes PulseCapture::open refuse the format.
std::optional<pa_sample_format_t> to_pulse(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16:
      return PA_SAMPLE_S16LE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32LE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    default:
      return std::nullopt;
  }
}

std::optional<StreamConfig> config_of(const pa_sample_spec& spec) {
  // Checked before the fields are used, so a format, rate or channel count outside PulseAudio's
  // limits gives no default config.
  if (!pa_sample_spec_valid(&spec)) return std::nullopt;
  return StreamConfig{spec.channels, spec.rate, from_pulse(spec.format)};
}

// An empty property counts as missing, so callers test for null alone. The text belongs to the
// property list and is gone when that is freed.
const char* prop(const pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return (v && *v) ? v : nullptr;
}

// The description plus what the server knows of the vendor, the kind of device and its bus.
std::string describe(const char* description, const pa_proplist* p) {
  if (!description || !*description) return {};
  // For example, "Desk Cam" with vendor "Vendor", form factor "webcam" and bus "usb" becomes "Desk
  // Cam (Vendor) [Microphone] via USB". A part the server doesn't know is left out.
  std::string out = description;
  if (const char* vendor = prop(p, "device.vendor.name")) out += fmt::format(" ({})", vendor);
  std::string_view kind;
  if (const char* ff = prop(p, PA_PROP_DEVICE_FORM_FACTOR)) {
    std::string_view f = ff;
    if (f == "speaker")
      kind = "Speaker";
    else if (f == "microphone" || f == "webcam")
      kind = "Microphone";
    else if (f == "headphone")
      kind = "Headphones";
    else if (f == "headset" || f == "hands-free")
      kind = "Headset";
    else if (f == "handset")
      kind = "Handset";
  }
  // Comes second, so a known form factor wins over the device class.
  if (kind.empty()) {
    if (const char* cls = prop(p, PA_PROP_DEVICE_CLASS); cls && std::string_view(cls) == "abstract") kind = "Virtual";
  }
  if (!kind.empty()) out += fmt::format(" [{}]", kind);
  std::string_view via;
  if (const char* bus = prop(p, PA_PROP_DEVICE_BUS)) {
    std::string_view b = bus;
    if (b == "usb")
      via = "USB";
    else if (b == "bluetooth")
      via = "Bluetooth";
    else if (b == "pci")
      via = "PCI";
    else if (b == "firewire")
      via = "FireWire";
    else if (b == "thunderbolt")
      via = "Thunderbolt";
  }
  // The bus wins if it is one of those above. "internal" is a form factor that gives no kind, so
  // it is used here instead.
  if (via.empty()) {
    if (const char* ff = prop(p, PA_PROP_DEVICE_FORM_FACTOR); ff && std::string_view(ff) == "internal")
      via = "Built-in";
  }
  if (!via.empty()) out += fmt::format(" via {}", via);
  return out;
}

// A threaded mainloop with a connected context; everything below runs under its lock.
class Connection {
 public:
  // The order matters. The loop thread is stopped first, without the lock held, as it may need the
  // lock to finish. After that the context can be taken down with no callback running, and the
  // loop it was built on is freed last. The null checks cover a connect that failed halfway.
  ~Connection() {
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  // Returns once the context is ready or has failed. On failure the members stay as they are and
  // the destructor cleans up.
  Result<> connect(const char* thread_name) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail("could not create the PulseAudio main loop");
    pa_threaded_mainloop_set_name(loop_, thread_name);
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), identity::kProductName);
    if (!ctx_) return fail("could not create the PulseAudio context");
    // Runs on the loop thread and wakes the wait at the end of connect, which would otherwise
    // sleep through the state change.
    pa_context_set_state_callback(
        ctx_, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
        loop_);
    // The null server name means the user's default server. No lock is needed yet, because the
    // loop thread hasn't started.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      return fail(fmt::format("could not connect to the sound server: {}", pa_strerror(pa_context_errno(ctx_))));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) return fail("could not start the PulseAudio main loop");
    Lock lock(loop_);
    // The wait gives up the lock while it sleeps, so the loop thread can work. The state is read
    // again each time, since a wake-up doesn't say what changed, and it is read before the first
    // wait in case the context is ready already.
    for (;;) {
      auto st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(st)) {
        return fail(fmt::format("could not connect to the sound server: {}", pa_strerror(pa_context_errno(ctx_))));
      }
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // Waits for an operation started under the lock.
  void wait(pa_operation* op) {
    // PulseAudio answers null when the request couldn't be made. No callback will come then, so
    // there is nothing to wait for.
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  // Holds the loop's lock for a scope, so early returns release it too. It must not be used on the
  // loop thread itself, where callbacks already run with the lock held.
  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* ctx() const { return ctx_; }
  // Read it right after the failing call and under the lock, because the context keeps just its
  // latest error.
  std::string last_error() const { return pa_strerror(pa_context_errno(ctx_)); }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// What the listing callbacks share. It lives on the stack of snapshot, which waits for each
// operation to end before it goes on.
struct ListState {
  pa_threaded_mainloop* loop;
  Snapshot* out;
  bool failed = false;
};

}  // namespace

Result<Snapshot> snapshot() {
  // Declared before the lock, so the lock is released first at the end. Stopping the loop with the
  // lock still held would deadlock.
  Connection c;
  if (auto r = c.connect("dz-audio-list"); !r)
    return fail(fmt::format("Failed to enumerate audio endpoints: {}", r.error().message()));
  Snapshot snap;
  ListState st{c.loop(), &snap};
  Connection::Lock lock(c.loop());
  c.wait(pa_context_get_server_info(
      c.ctx(),
      [](pa_context*, const pa_server_info* i, void* u) {
        auto* s = static_cast<ListState*>(u);
        // An empty name is treated as no default. The strings are valid only during the callback,
        // so they are copied here.
        if (i && i->default_sink_name && *i->default_sink_name) s->out->default_sink = i->default_sink_name;
        if (i && i->default_source_name && *i->default_source_name) s->out->default_source = i->default_source_name;
        pa_threaded_mainloop_signal(s->loop, 0);
      },
      &st));
  c.wait(pa_context_get_sink_info_list(
      c.ctx(),
      [](pa_context*, const pa_sink_info* i, int eol, void* u) {
        auto* s = static_cast<ListState*>(u);
        // eol is 0 for an entry, positive at the end of the list and negative on an error. Both
        // ends wake the waiter, and only the error sets failed.
        if (eol < 0) s->failed = true;
        if (eol != 0 || !i) {
          pa_threaded_mainloop_signal(s->loop, 0);
          return;
        }
        Endpoint e;
        e.pulse_name = i->name ? i->name : "";
        e.capture_source = i->monitor_source_name ? i->monitor_source_name : "";
        if (!e.pulse_name.empty()) e.id_text = "pulseaudio:" + e.pulse_name;
        e.description = describe(i->description, i->proplist);
        e.is_input = false;
        e.default_config = config_of(i->sample_spec);
        s->out->endpoints.push_back(std::move(e));
      },
      &st));
  // The sinks are checked before the sources are asked for, so a failed list never comes back as a
  // short one.
  if (st.failed) return fail(fmt::format("Failed to enumerate audio endpoints: {}", c.last_error()));
  c.wait(pa_context_get_source_info_list(
      c.ctx(),
      [](pa_context*, const pa_source_info* i, int eol, void* u) {
        auto* s = static_cast<ListState*>(u);
        if (eol < 0) s->failed = true;
        if (eol != 0 || !i) {
          pa_threaded_mainloop_signal(s->loop, 0);
          return;
        }
        // Without this each sink would show up twice, once as an output and once as an input.
        if (i->monitor_of_sink != PA_INVALID_INDEX) return;  // loopbacks are offered as their sink
        Endpoint e;
        e.pulse_name = i->name ? i->name : "";
        e.capture_source = e.pulse_name;
        if (!e.pulse_name.empty()) e.id_text = "pulseaudio:" + e.pulse_name;
        e.description = describe(i->description, i->proplist);
        e.is_input = true;
        e.default_config = config_of(i->sample_spec);
        s->out->endpoints.push_back(std::move(e));
      },
      &st));
  if (st.failed) return fail(fmt::format("Failed to enumerate audio endpoints: {}", c.last_error()));
  return snap;
}

namespace {

// One capture with its own connection. Its callbacks run on the loop thread with the lock held, so
// the other methods take the lock before they touch the stream.
class PulseCapture final : public CaptureStream {
 public:
  PulseCapture(DataFn on_data, ErrorFn on_error) : on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~PulseCapture() override {
    if (stream_) {
      // With the callbacks cleared under the lock, none can be running now or start later on this
      // half-destroyed object. The lock's scope ends before conn_ is destroyed, which has to stop
      // the loop without it.
      Connection::Lock lock(conn_.loop());
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    // ~Connection stops the loop thread before anything else goes away.
  }

  Result<> open(const Endpoint& endpoint, const StreamConfig& config) {
    // Format and spec are checked before connecting, so a bad request costs no round trip to the
    // server. A failure further down leaves stream_ to the destructor.
    auto fmt_ = to_pulse(config.format);
    if (!fmt_) return fail(fmt::format("Unsupported sample format '{}'", sample_format_name(config.format)));
    pa_sample_spec spec{*fmt_, config.sample_rate, static_cast<uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return fail("The requested stream configuration is not supported");
    if (auto r = conn_.connect("dz-capture"); !r) return std::unexpected(r.error());
    Connection::Lock lock(conn_.loop());
    stream_ = pa_stream_new(conn_.ctx(), "Recording", &spec, nullptr);
    if (!stream_) return fail(fmt::format("could not create the capture stream: {}", conn_.last_error()));
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream* s, void* u) {
          auto* self = static_cast<PulseCapture*>(u);
          // Before ready_ is set, open reports the failure itself. Later there is no caller
          // waiting, so on_error_ is told. ready_ needs no atomic, because it is written and read
          // under the loop's lock.
          if (pa_stream_get_state(s) == PA_STREAM_FAILED && self->ready_) {
            self->on_error_(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
          }
          pa_threaded_mainloop_signal(self->conn_.loop(), 0);
        },
        this);
    pa_stream_set_read_callback(
        stream_, [](pa_stream* s, size_t, void* u) { static_cast<PulseCapture*>(u)->drain(s); }, this);
    pa_stream_set_overflow_callback(
        stream_,
        [](pa_stream*, void* u) { static_cast<PulseCapture*>(u)->dropped_.fetch_add(1, std::memory_order_relaxed); },
        this);
    // About 40 ms per buffer; the server default can be seconds, which would starve the meter.
    pa_buffer_attr attr;
    // All bits set means "server's choice" in each field of this struct. Only the fragment size is
    // then given a value.
    std::memset(&attr, 0xff, sizeof attr);
    // For 48000 Hz stereo floats a frame is 8 bytes, so 40 ms are 1920 frames or 15360 bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(40'000, &spec));
    // ADJUST_LATENCY lets the server tune the device to the fragment size as well. START_CORKED
    // holds the samples back until start is called.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, endpoint.capture_source.c_str(), &attr, flags) < 0) {
      return fail(fmt::format("could not open the capture stream: {}", conn_.last_error()));
    }
    // Woken by the state callback above, which signals on each change.
    for (;;) {
      auto st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return fail(fmt::format("could not open the capture stream: {}", conn_.last_error()));
      pa_threaded_mainloop_wait(conn_.loop());
    }
    ready_ = true;
    return {};
  }

  Result<> start() override { return cork(false); }
  Result<> pause() override { return cork(true); }
  uint64_t dropped_buffers() const override { return dropped_.load(std::memory_order_relaxed); }

 private:
  // Blocks until the server has confirmed the change. It must not be called from on_data_ or
  // on_error_, as those run on the loop thread and the thread can't wait for itself.
  Result<> cork(bool paused) {
    Connection::Lock lock(conn_.loop());
    struct Done {
      pa_threaded_mainloop* loop;
      // Stays 0 if the operation is cancelled before its callback runs, so a lost connection
      // counts as a failure.
      int ok = 0;
    } done{conn_.loop()};
    pa_operation* op = pa_stream_cork(
        stream_, paused ? 1 : 0,
        [](pa_stream*, int ok, void* u) {
          auto* d = static_cast<Done*>(u);
          d->ok = ok;
          pa_threaded_mainloop_signal(d->loop, 0);
        },
        &done);
    if (!op)
      return fail(fmt::format("could not {} the capture stream: {}", paused ? "pause" : "start", conn_.last_error()));
    conn_.wait(op);
    if (!done.ok)
      return fail(fmt::format("could not {} the capture stream: {}", paused ? "pause" : "start", conn_.last_error()));
    return {};
  }

  void drain(pa_stream* s) {
    // One callback may stand for several fragments, so reading goes on until none is left.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) return;
      // The buffer is empty. PulseAudio doesn't allow a drop after such a peek, so the loop ends
      // here.
      if (bytes == 0) return;
      if (data) {
        // The samples belong to the stream until the drop below, so the receiver must copy what it
        // wants to keep.
        on_data_(data, bytes);
      } else {
        dropped_.fetch_add(1, std::memory_order_relaxed);  // a hole: the server lost this span
      }
      // Needed for a hole too: without it the next peek would return the same span again and the
      // loop wouldn't end.
      pa_stream_drop(s);
    }
  }

  Connection conn_;
  pa_stream* stream_ = nullptr;
  DataFn on_data_;
  ErrorFn on_error_;
  std::atomic<uint64_t> dropped_{0};
  bool ready_ = false;
};

}  // namespace

Result<std::unique_ptr<CaptureStream>> open_capture(const Endpoint& endpoint, const StreamConfig& config,
                                                    CaptureStream::DataFn on_data, CaptureStream::ErrorFn on_error) {
  auto stream = std::make_unique<PulseCapture>(std::move(on_data), std::move(on_error));
  // On failure the unique_ptr destroys the half-open stream, and its destructor copes with a
  // stream or connection that was never made.
  if (auto r = stream->open(endpoint, config); !r) return std::unexpected(r.error());
  return std::unique_ptr<CaptureStream>(std::move(stream));
}

}  // namespace dz::audio
