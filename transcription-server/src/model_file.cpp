/*
 * Decides whether a file can be handed to whisper.cpp, by reading its headers and walking its
 * tensors without loading any weights. Both kinds of model take the same path: open, measure,
 * check the signature, read the fixed header fields, derive from them a table of the tensors that
 * must exist, then compare the file with that table. A single Reader carries the position through
 * these steps, so they must run in file order, each one consuming exactly its own part. The first
 * mismatch ends the inspection with an error that names the path.
 */
#include "model_file.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace zrd {
namespace {

constexpr uint32_t ggml_magic = 0x67676d6c;  // bytes "lmgg"

// Sequential reader that knows the file size, so a length taken from the file is compared with
// what is left before anything is read or skipped. It borrows the FILE and counts its own position
// from zero, so it must be created while the stream stands at the start.
class Reader {
 public:
  explicit Reader(std::FILE* f, uint64_t size) : f_(f), size_(size) {}
  bool i32(int32_t& v) { return bytes(&v, sizeof v); }
  bool u32(uint32_t& v) { return bytes(&v, sizeof v); }
  bool bytes(void* out, size_t n) {
    // Checked first, so a request past the end fails without consuming anything; pos_ moves only
    // after a full read.
    if (remaining() < n) return false;
    if (std::fread(out, 1, n, f_) != n) return false;
    pos_ += n;
    return true;
  }
  bool skip(uint64_t n) {
    if (remaining() < n) return false;
    // Short skips (vocabulary words) read through the buffer: a seek would drop it each time.
    if (n <= sizeof scratch_) return bytes(scratch_, static_cast<size_t>(n));
    // Seeking past the end of a file succeeds, so without the check against remaining() above,
    // truncated tensor data would go unnoticed.
    if (fseeko(f_, static_cast<off_t>(n), SEEK_CUR) != 0) return false;
    pos_ += n;
    return true;
  }
  uint64_t remaining() const { return size_ - pos_; }

 private:
  std::FILE* f_;
  uint64_t size_;
  uint64_t pos_ = 0;
  char scratch_[4096];
};

// A tensor type stores `block` elements in `size` bytes. With q5_0, 32 elements take 22 bytes, so
// 1280 x 1280 elements are 51200 blocks, or 1126400 bytes.
struct TypeInfo {
  uint32_t block;
  uint32_t size;
};

// Block and byte sizes of the ggml tensor types a whisper file may hold.
const std::map<int32_t, TypeInfo>& tensor_types() {
  static const std::map<int32_t, TypeInfo> types = {
      {0, {1, 4}},       // f32
      {1, {1, 2}},       // f16
      {2, {32, 18}},     // q4_0
      {3, {32, 20}},     // q4_1
      {6, {32, 22}},     // q5_0
      {7, {32, 24}},     // q5_1
      {8, {32, 34}},     // q8_0
      {10, {256, 84}},   // q2_k
      {11, {256, 110}},  // q3_k
      {12, {256, 144}},  // q4_k
      {13, {256, 176}},  // q5_k
      {14, {256, 210}},  // q6_k
      {30, {1, 2}},      // bf16
  };
  return types;
}

// ggml_ftype of the file header -> tensor type of the big matrices.
bool ftype_to_type(int32_t ftype, int32_t& type) {
  // The two numberings differ once past 3: file type 8 (mostly q5_0) means tensor type 6, while
  // file type 7 means tensor type 8. Each value on the right must also be a key of tensor_types(),
  // because nbytes() looks it up with at().
  static const std::map<int32_t, int32_t> map = {
      {0, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 8}, {8, 6}, {9, 7}, {10, 10}, {11, 11}, {12, 12}, {13, 13}, {14, 14},
  };
  auto it = map.find(ftype);
  if (it == map.end()) return false;
  type = it->second;
  return true;
}

// What the header implies about one tensor. The shape has four entries, like the one next_tensor()
// builds, so the two vectors can be compared directly.
struct Expected {
  std::vector<int64_t> ne;  // ggml order, padded with 1
  int32_t type;
};

// Returns the bare unexpected value rather than a Result, so functions with different result types
// can return it as it is.
std::unexpected<Error> bad(const std::string& path, const std::string& why) {
  return fail("invalid_model", fmt::format("{} is not a usable model file: {}", path, why));
}

// One object is reused for the whole walk; next_tensor() overwrites the fields on each successful
// read.
struct TensorHeader {
  std::string name;
  int32_t type = 0;
  std::vector<int64_t> ne;
  uint64_t bytes = 0;
};

// Reads one tensor header and skips its data. Returns false at a clean end of file.
Result<bool> next_tensor(Reader& r, const std::string& path, TensorHeader& t) {
  // whisper.cpp stops when fewer bytes than a header remain; so do we.
  if (r.remaining() < 12) return false;
  // The 12 bytes are these three integers, already known to remain, which is why the results of
  // the reads are not looked at.
  int32_t n_dims = 0, name_len = 0, type = 0;
  r.i32(n_dims);
  r.i32(name_len);
  r.i32(type);
  if (n_dims < 0 || n_dims > 4) return bad(path, fmt::format("a tensor has {} dimensions", n_dims));
  if (name_len <= 0 || name_len > 256) return bad(path, "a tensor name has an impossible length");
  auto ti = tensor_types().find(type);
  if (ti == tensor_types().end()) return bad(path, fmt::format("a tensor has the unknown type {}", type));
  // Unused dimensions stay 1, so a vector of 384 reads as {384, 1, 1, 1} and the element count is
  // still the plain product.
  t.ne.assign(4, 1);
  uint64_t n = 1;
  for (int i = 0; i < n_dims; ++i) {
    int32_t d = 0;
    if (!r.i32(d)) return bad(path, "the file is truncated");
    if (d <= 0 || d > (1 << 24)) return bad(path, "a tensor has an impossible shape");
    t.ne[i] = d;
    n *= static_cast<uint64_t>(d);
    if (n > (uint64_t{1} << 40)) return bad(path, "a tensor is impossibly large");
  }
  t.name.assign(static_cast<size_t>(name_len), '\0');
  if (!r.bytes(t.name.data(), t.name.size())) return bad(path, "the file is truncated");
  // Data is stored in whole blocks: 48 elements of a 32-element type would be one and a half, and
  // the division below would drop the half.
  if (n % ti->second.block != 0) return bad(path, fmt::format("tensor {} does not fill its blocks", t.name));
  t.type = type;
  t.bytes = n / ti->second.block * ti->second.size;
  // The data length is not stored in the file but follows from shape and type, so a wrong value
  // here would make the next header start in the wrong place.
  if (!r.skip(t.bytes)) return bad(path, fmt::format("the file is truncated (in tensor {})", t.name));
  return true;
}

// Bytes the tensor takes in the expected type. The division is exact only when the elements fill
// whole blocks.
uint64_t nbytes(const Expected& e) {
  const auto& ti = tensor_types().at(e.type);
  uint64_t n = 1;
  for (auto d : e.ne) n *= static_cast<uint64_t>(d);
  return n / ti.block * ti.size;
}

// Walks the rest of the file and matches each tensor by name, so their order does not matter. The
// reader must stand right after the vocabulary or, in a VAD file, after the layer sizes.
Result<void> check_tensors(Reader& r, const std::string& path, const std::map<std::string, Expected>& expected) {
  std::set<std::string> seen;
  TensorHeader t;
  while (true) {
    auto more = next_tensor(r, path, t);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto it = expected.find(t.name);
    if (it == expected.end()) return bad(path, fmt::format("unknown tensor '{}'", t.name));
    if (t.ne != it->second.ne) return bad(path, fmt::format("tensor '{}' has the wrong shape", t.name));
    // The loader compares byte counts computed with the file's type against the tensor it made.
    const auto& file_type = tensor_types().at(t.type);
    const auto& want_type = tensor_types().at(it->second.type);
    uint64_t elements = 1;
    for (auto d : t.ne) elements *= static_cast<uint64_t>(d);
    // With f16 expected, an f32 tensor of the same shape has 4 bytes an element instead of 2 and
    // is refused. Equal block lengths are required as well, because the left side divides by the
    // expected block.
    if (elements * file_type.size / want_type.block != nbytes(it->second) || file_type.block != want_type.block)
      return bad(path, fmt::format("tensor '{}' has the wrong type", t.name));
    if (!seen.insert(t.name).second) return bad(path, fmt::format("tensor '{}' appears twice", t.name));
  }
  // Unknown and repeated names have been refused by now, so equal counts mean that every expected
  // tensor was found.
  if (seen.size() != expected.size())
    return bad(path, fmt::format("the file holds {} of {} tensors (truncated?)", seen.size(), expected.size()));
  return {};
}

// The file pointer is borrowed; whoever passed it to measure() still closes it.
struct Opened {
  std::FILE* file;
  uint64_t size = 0;
};

Result<Opened> measure(std::FILE* f, const std::string& path) {
  if (fseeko(f, 0, SEEK_END) != 0) return fail("invalid_request", fmt::format("cannot read {}", path));
  auto size = static_cast<uint64_t>(ftello(f));
  // Back to the start, so the caller may pass a stream at any position and the signature is read
  // from byte 0.
  fseeko(f, 0, SEEK_SET);
  return Opened{f, size};
}

// True when the bytes after the magic look like the Silero VAD header ("silero-16k").
bool looks_like_vad(Reader& r) {
  // The text is stored as a length followed by its bytes. In a speech model the same four bytes
  // are the vocabulary size, at least 51864, so the limit of 64 already tells the two apart.
  int32_t len = 0;
  if (!r.i32(len) || len <= 0 || len > 64) return false;
  std::string s(static_cast<size_t>(len), '\0');
  return r.bytes(s.data(), s.size()) && s.rfind("silero", 0) == 0;
}

Result<void> check_magic(Reader& r, const std::string& path, uint64_t size) {
  if (size < 4) return bad(path, "the file is too small");
  char m[4];
  // Consumes the signature, leaving the reader at the first header field.
  r.bytes(m, 4);
  uint32_t magic;
  std::memcpy(&magic, m, 4);
  // Tested before the general signature so that a GGUF file gets a message saying which format to
  // use.
  if (std::string_view(m, 4) == "GGUF")
    return bad(path, "GGUF files are not supported by this whisper.cpp engine; use a ggml .bin model");
  if (magic != ggml_magic) return bad(path, "it is not a whisper ggml model (unknown file signature)");
  return {};
}

}  // namespace

Result<ModelFile> open_model_file(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return fail("invalid_request", "a model path must not contain a NUL character");
  // Non-blocking, so that opening a FIFO does not wait for a writer; fstat then tells what it is.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail("invalid_request", fmt::format("cannot open model file {}: {}", path, std::strerror(errno)));
  // The descriptor is examined, not the path, so the answer is about the very file that will be
  // read even if the path is replaced meanwhile.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail("invalid_request", fmt::format("model file {} is not a regular file", path));
  }
  // The flag was needed only for the open; the other status flags are kept.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // From here the stream owns the descriptor and closes it with itself. Only when fdopen fails
  // must it be closed by hand.
  ModelFile f(fdopen(fd, "rb"));
  if (!f) {
    close(fd);
    return fail("invalid_request", fmt::format("cannot open model file {}", path));
  }
  return f;
}

Result<SpeechModelInfo> inspect_speech_model(const std::string& path) {
  auto f = open_model_file(path);
  if (!f) return std::unexpected(f.error());
  // The file stays open until this call has returned, then f closes it.
  return inspect_speech_model(f->get(), path);
}

Result<SpeechModelInfo> inspect_speech_model(std::FILE* file, const std::string& path) {
  auto opened = measure(file, path);
  if (!opened) return std::unexpected(opened.error());
  Reader r(opened->file, opened->size);
  if (auto m = check_magic(r, path, opened->size); !m) return std::unexpected(m.error());
  {
    // The probe has its own position but shares the FILE with r. Putting the stream back
    // afterwards keeps r's count and the real position equal, so the header is then read from its
    // first field.
    Reader probe = r;
    auto pos = ftello(opened->file);
    bool vad = looks_like_vad(probe);
    fseeko(opened->file, pos, SEEK_SET);
    if (vad) return bad(path, "it is a Silero voice-activity model, not a speech model");
  }
  SpeechModelInfo info;
  info.format = "ggml";
  info.file_size = opened->size;
  // Order matters: the eleven integers are read one after another into these fields, so the list
  // must follow the file layout.
  int32_t* fields[] = {&info.n_vocab,       &info.n_audio_ctx, &info.n_audio_state, &info.n_audio_head,
                       &info.n_audio_layer, &info.n_text_ctx,  &info.n_text_state,  &info.n_text_head,
                       &info.n_text_layer,  &info.n_mels,      &info.ftype};
  for (auto* f : fields)
    if (!r.i32(*f)) return bad(path, "the file is truncated (in the header)");
  // Token ids of the special tokens are derived from the vocabulary size: smaller values would
  // index out of range inside whisper.cpp.
  if (info.n_vocab < 51864 || info.n_vocab > 52000) return bad(path, "the vocabulary size is not a whisper one");
  if (info.n_audio_ctx != 1500) return bad(path, "the audio context is not 1500");
  if (info.n_text_ctx < 16 || info.n_text_ctx > 448) return bad(path, "the text context is out of range");
  if (info.n_mels != 80 && info.n_mels != 128) return bad(path, "the mel band count is not 80 or 128");
  // One width, s, describes the tensors of both halves below.
  if (info.n_audio_state != info.n_text_state) return bad(path, "encoder and decoder widths differ");
  auto dims_ok = [](int32_t state, int32_t heads, int32_t layers) {
    // The width is split evenly among the heads: 384 with 6 heads gives 64 each, while 7 heads are
    // refused. Testing heads > 0 first keeps the remainder from dividing by zero.
    return state > 0 && state <= 8192 && heads > 0 && heads <= 128 && state % heads == 0 && layers > 0 && layers <= 64;
  };
  if (!dims_ok(info.n_audio_state, info.n_audio_head, info.n_audio_layer) ||
      !dims_ok(info.n_text_state, info.n_text_head, info.n_text_layer))
    return bad(path, "the layer dimensions are impossible");
  // The thousands hold the quantization version: 2008 is version 2 of file type 8, which maps to
  // q5_0 tensors.
  const int32_t ftype = info.ftype % 1000;
  int32_t wtype = 0;
  if (!ftype_to_type(ftype, wtype)) return bad(path, fmt::format("unknown weight type {}", info.ftype));
  // whisper_full aborts on f32 models (measured), so refuse them here with a clear message.
  if (ftype == 0) return bad(path, "f32 models are not supported; use an f16 or quantized model");
  // English-only models have 51864 entries; multilingual ones have at least one more.
  info.multilingual = info.n_vocab >= 51865;

  int32_t n_mel = 0, n_fft = 0;
  if (!r.i32(n_mel) || !r.i32(n_fft)) return bad(path, "the file is truncated (mel filters)");
  if (n_mel != info.n_mels || n_fft <= 0 || n_fft > 4096) return bad(path, "the mel filters are malformed");
  // The filters are 4-byte floats: 80 bands by 201 bins are 64320 bytes. Their values are not
  // examined.
  if (!r.skip(uint64_t(n_mel) * uint64_t(n_fft) * 4)) return bad(path, "the file is truncated (mel filters)");
  int32_t n_words = 0;
  if (!r.i32(n_words) || n_words < 0 || n_words > info.n_vocab) return bad(path, "the vocabulary is malformed");
  // Each word is a length and that many bytes. The count may be below n_vocab, but not above it.
  for (int32_t i = 0; i < n_words; ++i) {
    uint32_t len = 0;
    if (!r.u32(len) || len > 1024 || !r.skip(len)) return bad(path, "the vocabulary is truncated or malformed");
  }

  const int64_t s = info.n_audio_state, m = info.n_mels;
  const int32_t vtype = 1;  // conv weights are f16 unless the whole model is f32
  // Built from the header alone. With 6 encoder and 6 decoder layers it holds 11 single tensors, 6
  // x 15 and 6 x 24, so 245 in all.
  std::map<std::string, Expected> want;
  want["encoder.positional_embedding"] = {{s, info.n_audio_ctx, 1, 1}, 0};
  want["encoder.conv1.weight"] = {{3, m, s, 1}, vtype};
  want["encoder.conv1.bias"] = {{1, s, 1, 1}, 0};
  want["encoder.conv2.weight"] = {{3, s, s, 1}, vtype};
  want["encoder.conv2.bias"] = {{1, s, 1, 1}, 0};
  want["encoder.ln_post.weight"] = {{s, 1, 1, 1}, 0};
  want["encoder.ln_post.bias"] = {{s, 1, 1, 1}, 0};
  // Adds the tensors of one layer: 15 with self-attention only, 24 when cross-attention is added.
  // Biases and layer norms stay f32 in a quantized model; only the matrices use wtype.
  auto block = [&](const std::string& prefix, bool cross) {
    want[prefix + "mlp_ln.weight"] = {{s, 1, 1, 1}, 0};
    want[prefix + "mlp_ln.bias"] = {{s, 1, 1, 1}, 0};
    want[prefix + "mlp.0.weight"] = {{s, 4 * s, 1, 1}, wtype};
    want[prefix + "mlp.0.bias"] = {{4 * s, 1, 1, 1}, 0};
    want[prefix + "mlp.2.weight"] = {{4 * s, s, 1, 1}, wtype};
    want[prefix + "mlp.2.bias"] = {{s, 1, 1, 1}, 0};
    for (std::string a : {std::string("attn"), std::string("cross_attn")}) {
      if (a == "cross_attn" && !cross) continue;
      want[prefix + a + "_ln.weight"] = {{s, 1, 1, 1}, 0};
      want[prefix + a + "_ln.bias"] = {{s, 1, 1, 1}, 0};
      want[prefix + a + ".query.weight"] = {{s, s, 1, 1}, wtype};
      want[prefix + a + ".query.bias"] = {{s, 1, 1, 1}, 0};
      // The key projection has no bias, so a file that has one fails as holding an unknown tensor.
      want[prefix + a + ".key.weight"] = {{s, s, 1, 1}, wtype};
      want[prefix + a + ".value.weight"] = {{s, s, 1, 1}, wtype};
      want[prefix + a + ".value.bias"] = {{s, 1, 1, 1}, 0};
      want[prefix + a + ".out.weight"] = {{s, s, 1, 1}, wtype};
      want[prefix + a + ".out.bias"] = {{s, 1, 1, 1}, 0};
    }
  };
  for (int i = 0; i < info.n_audio_layer; ++i) block(fmt::format("encoder.blocks.{}.", i), false);
  want["decoder.positional_embedding"] = {{s, info.n_text_ctx, 1, 1}, 0};
  want["decoder.token_embedding.weight"] = {{s, info.n_vocab, 1, 1}, wtype};
  want["decoder.ln.weight"] = {{s, 1, 1, 1}, 0};
  want["decoder.ln.bias"] = {{s, 1, 1, 1}, 0};
  for (int i = 0; i < info.n_text_layer; ++i) block(fmt::format("decoder.blocks.{}.", i), true);
  if (auto t = check_tensors(r, path, want); !t) return std::unexpected(t.error());
  return info;
}

Result<void> inspect_vad_model(const std::string& path) {
  auto f = open_model_file(path);
  if (!f) return std::unexpected(f.error());
  auto opened = measure(f->get(), path);
  if (!opened) return std::unexpected(opened.error());
  Reader r(opened->file, opened->size);
  auto bad_vad = [&](const std::string& why) {
    return fail("invalid_model", fmt::format("{} is not a usable Silero VAD model: {}", path, why));
  };
  if (auto m = check_magic(r, path, opened->size); !m) return bad_vad("unknown file signature");
  // Called on r itself, not on a copy: the type text has to be consumed for the integers after it
  // to line up.
  if (!looks_like_vad(r)) return bad_vad("it is not a Silero VAD file (a speech model?)");
  int32_t v[3], window = 0, context = 0, layers = 0;
  if (!r.i32(v[0]) || !r.i32(v[1]) || !r.i32(v[2]) || !r.i32(window) || !r.i32(context) || !r.i32(layers))
    return bad_vad("the file is truncated");
  // whisper.cpp indexes four encoder layers and the fixed 16 kHz window unconditionally.
  if (window != 512 || context != 64) return bad_vad("unexpected window or context size");
  if (layers != 4) return bad_vad("it does not have four encoder layers");
  int32_t in[4], out[4], kernel[4];
  for (int i = 0; i < 4; ++i)
    if (!r.i32(in[i]) || !r.i32(out[i]) || !r.i32(kernel[i])) return bad_vad("the file is truncated");
  int32_t lstm_in = 0, lstm_hidden = 0, final_in = 0, final_out = 0;
  if (!r.i32(lstm_in) || !r.i32(lstm_hidden) || !r.i32(final_in) || !r.i32(final_out))
    return bad_vad("the file is truncated");
  if (in[0] != 129) return bad_vad("the first encoder layer does not take 129 bins");
  for (int i = 0; i < 4; ++i) {
    if (out[i] <= 0 || out[i] > 4096 || kernel[i] <= 0 || kernel[i] > 31) return bad_vad("impossible layer sizes");
    // A layer's output channels are the next one's input. The test i < 3 keeps in[i + 1] inside
    // the array.
    if (i < 3 && out[i] != in[i + 1]) return bad_vad("encoder layers do not chain");
  }
  // The last encoder layer feeds the LSTM, whose hidden state feeds a final layer with a single
  // output.
  if (lstm_in != out[3] || lstm_hidden <= 0 || lstm_hidden > 4096 || final_in != lstm_hidden || final_out != 1)
    return bad_vad("impossible decoder sizes");
  std::map<std::string, Expected> want;
  // 258 filters of 256 samples, twice the 129 bins that the first encoder layer takes.
  want["_model.stft.forward_basis_buffer"] = {{256, 1, 258, 1}, 1};
  for (int i = 0; i < 4; ++i) {
    want[fmt::format("_model.encoder.{}.reparam_conv.weight", i)] = {{kernel[i], in[i], out[i], 1}, 1};
    want[fmt::format("_model.encoder.{}.reparam_conv.bias", i)] = {{out[i], 1, 1, 1}, 0};
  }
  const int64_t h = lstm_hidden;
  // The factor 4 stands for the LSTM's four gates, stacked in one matrix: a hidden size of 128
  // gives {128, 512}.
  want["_model.decoder.rnn.weight_ih"] = {{h, 4 * h, 1, 1}, 0};
  want["_model.decoder.rnn.weight_hh"] = {{h, 4 * h, 1, 1}, 0};
  want["_model.decoder.rnn.bias_ih"] = {{4 * h, 1, 1, 1}, 0};
  want["_model.decoder.rnn.bias_hh"] = {{4 * h, 1, 1, 1}, 0};
  want["_model.decoder.decoder.2.weight"] = {{final_in, 1, 1, 1}, 1};
  want["_model.decoder.decoder.2.bias"] = {{1, 1, 1, 1}, 0};
  if (auto t = check_tensors(r, path, want); !t) return bad_vad(t.error().message);
  return {};
}

}  // namespace zrd
