// Unpacking an update package. Every name is checked before a byte is written, and files are
// created one folder at a time relative to the destination with O_NOFOLLOW, so no entry can reach
// outside the new version folder, through a link it made itself or otherwise.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/process.hpp"
#include "shell/plugins/updater.hpp"

namespace dz::shell::plugins::update {

namespace {

using platform::UniqueFd;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

Result<ArchivePtr> open_archive(const fs::path& path) {
  ArchivePtr a(archive_read_new());
  if (!a) return fail("out of memory");
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail("could not open the update package", Error(archive_error_string(a.get())));
  return a;
}

// The entry's components below the top folder; refuses what may not be in a package.
Result<std::vector<std::string>> entry_components(const std::string& name, std::string& top) {
  if (name.empty() || name.front() == '/') return fail("the update package has an absolute entry: " + name);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return fail("the update package has an entry that leaves its folder: " + name);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  if (parts.empty()) return parts;
  if (top.empty()) top = parts.front();
  if (parts.front() != top) return fail("the update package has entries outside its top folder: " + name);
  parts.erase(parts.begin());
  return parts;
}

// Whether a link at `parts` (below the destination) pointing at `target` stays inside it.
bool link_stays_inside(const std::vector<std::string>& parts, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  long depth = static_cast<long>(parts.size()) - 1;  // the folder holding the link
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    const std::string part = target.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// The folder that holds `parts`' last component, made as needed without following any link.
Result<UniqueFd> open_parent(int root, const std::vector<std::string>& parts) {
  UniqueFd dir(::dup(root));
  if (!dir) return fail("could not open the version folder", errno_error());
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      return fail("could not create " + parts[i], errno_error());
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail("the update package writes through a link or a file: " + parts[i], errno_error());
    dir = std::move(next);
  }
  return dir;
}

Result<> write_file(archive* a, int parent, const std::string& name, mode_t mode, la_int64_t length) {
  UniqueFd fd(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("could not create " + name, errno_error());
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    const int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail("the update package is damaged", Error(archive_error_string(a)));
    const auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < size) {
      const ssize_t n =
          ::pwrite(fd.get(), p + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("could not write " + name, errno_error());
      done += static_cast<size_t>(n);
    }
  }
  // A sparse tail: the file's length is the entry's, not the last block's end.
  if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return fail("could not write " + name, errno_error());
  if (::fchmod(fd.get(), mode) != 0) return fail("could not set the mode of " + name, errno_error());
  if (::fsync(fd.get()) != 0) return fail("could not write " + name, errno_error());
  return {};
}

}  // namespace

Result<> unpack_archive(const fs::path& archive_path, const fs::path& dest) {
  // First pass: the names alone, so a bad package leaves nothing behind.
  {
    auto a = open_archive(archive_path);
    if (!a) return std::unexpected(a.error());
    std::string top;
    archive_entry* entry = nullptr;
    int r;
    while ((r = archive_read_next_header(a->get(), &entry)) == ARCHIVE_OK) {
      const char* name = archive_entry_pathname(entry);
      if (name == nullptr) return fail("the update package has an entry without a name");
      auto parts = entry_components(name, top);
      if (!parts) return std::unexpected(parts.error());
    }
    if (r != ARCHIVE_EOF) return fail("the update package is damaged", Error(archive_error_string(a->get())));
    if (top.empty()) return fail("the update package is empty");
  }

  std::error_code ec;
  if (!fs::create_directory(dest, ec) || ec) return fail("could not create " + dest.string(), Error(ec.message()));
  UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail("could not open " + dest.string(), errno_error());

  auto a = open_archive(archive_path);
  if (!a) return std::unexpected(a.error());
  std::string top;
  std::vector<fs::path> links;
  archive_entry* entry = nullptr;
  int r;
  while ((r = archive_read_next_header(a->get(), &entry)) == ARCHIVE_OK) {
    const std::string name = archive_entry_pathname(entry);
    auto parts = entry_components(name, top);
    if (!parts) return std::unexpected(parts.error());
    if (parts->empty()) continue;  // the top folder itself
    const mode_t mode = archive_entry_perm(entry) & 0775;
    if (archive_entry_hardlink(entry) != nullptr) return fail("the update package has a hard link: " + name);
    auto parent = open_parent(root.get(), *parts);
    if (!parent) return std::unexpected(parent.error());
    const std::string& leaf = parts->back();
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        if (::mkdirat(parent->get(), leaf.c_str(), mode | 0700) != 0 && errno != EEXIST)
          return fail("could not create " + name, errno_error());
        break;
      case AE_IFREG:
        if (auto w = write_file(a->get(), parent->get(), leaf, mode | 0600, archive_entry_size(entry)); !w) return w;
        break;
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !link_stays_inside(*parts, target))
          return fail("the update package has a link that points outside it: " + name);
        if (::symlinkat(target, parent->get(), leaf.c_str()) != 0)
          return fail("could not create " + name, errno_error());
        fs::path rel;
        for (const auto& p : *parts) rel /= p;
        links.push_back(rel);
        break;
      }
      default:
        return fail("the update package has a device, FIFO or socket: " + name);
    }
  }
  if (r != ARCHIVE_EOF) return fail("the update package is damaged", Error(archive_error_string(a->get())));
  // Names alone cannot tell where a chain of links ends ("x" -> "." makes "x/.." a parent): each
  // link, now that all exist, must resolve inside.
  const fs::path inside = fs::canonical(dest, ec);
  if (ec) return fail("could not read " + dest.string(), Error(ec.message()));
  for (const auto& link : links) {
    const fs::path resolved = fs::weakly_canonical(dest / link, ec);
    const auto rel = resolved.lexically_relative(inside);
    if (ec || rel.empty() || *rel.begin() == "..")
      return fail("the update package has a link that points outside it: " + link.string());
  }
  return {};
}

}  // namespace dz::shell::plugins::update
