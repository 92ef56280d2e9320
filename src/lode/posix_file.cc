/*
 * Implements File over a POSIX descriptor that holds an exclusive lock for as long as the object
 * lives. open_locked_file() opens or creates the file, takes the lock and only then hands the
 * descriptor to a PosixFile, whose destructor closes it. Reads and writes carry their own offsets,
 * so they share no file position. Written data is made durable by a separate sync().
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lode/file.h"

namespace lode {

namespace {

class PosixFile final : public File {
 public:
  PosixFile(int fd, bool mappable) : fd_(fd), mappable_(mappable) {}
  ~PosixFile() override { ::close(fd_); }  // also drops the lock

  Result<size_t> read(uint64_t offset, std::span<uint8_t> out) override {
    size_t done = 0;
    // pread may deliver less than asked, so the loop resumes at offset + done. End of file ends it
    // without an error, and the caller sees a count below out.size().
    while (done < out.size()) {
      ssize_t n =
          ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::io(errno));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<void> write(uint64_t offset, Bytes data) override {
    size_t done = 0;
    // A failure part way leaves the first `done` bytes written.
    while (done < data.size()) {
      ssize_t n =
          ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::io(errno));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Result<void> sync() override {
    if (::fdatasync(fd_) != 0) return fail(Error::io(errno));
    return {};
  }

  Result<uint64_t> size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(Error::io(errno));
    return static_cast<uint64_t>(st.st_size);
  }

  // Growth writes real zeros rather than leaving a hole: blocks allocated now make
  // later page writes plain overwrites, so a sync after them has no file system
  // metadata to commit.
  Result<void> set_length(uint64_t length) override {
    uint64_t current = LODE_TRY(size());
    // Shrinking, or keeping the same length, writes no data.
    if (length <= current) {
      if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail(Error::io(errno));
      return {};
    }
    static const std::vector<uint8_t> zeros(size_t{1} << 20, 0);
    // Goes in steps of 1 MiB: growing from 1000000 to 2500000 writes 1048576 zeros, then the
    // remaining 451424. An error part way leaves the file longer than before but short of
    // `length`.
    for (uint64_t at = current; at < length; at += zeros.size()) {
      uint64_t n = std::min<uint64_t>(zeros.size(), length - at);
      LODE_TRY(write(at, Bytes(zeros.data(), n)));
    }
    return {};
  }

  Result<std::shared_ptr<const uint8_t[]>> map(uint64_t offset, uint64_t length) override {
    // Null means "not mapped" and is no error; Pager::read_value_page() then reads the page
    // normally.
    if (!mappable_ || length == 0) return nullptr;
    // mmap needs `offset` to be a multiple of the system's page size, which the caller must
    // ensure. The range must not be truncated while the mapping is in use, since touching pages
    // past the end of the file raises SIGBUS.
    void* at = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(offset));
    if (at == MAP_FAILED) return fail(Error::io(errno));
    // The deleter carries the length because munmap needs it. The mapping does not depend on the
    // descriptor and outlives its close.
    return std::shared_ptr<const uint8_t[]>(
        static_cast<const uint8_t*>(at),
        [length](const uint8_t* p) { ::munmap(const_cast<uint8_t*>(p), length); });
  }

 private:
  int fd_;
  bool mappable_;
};

// Makes the creation of a file in `path`'s directory durable.
void sync_parent_directory(const std::string& path) {
  auto slash = path.rfind('/');
  // "a/b" gives "a", "b" gives "." and "/b" gives "/".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<std::unique_ptr<File>> open_locked_file(const std::string& path, bool mappable) {
  // The system would see only the part before a NUL: another file.
  if (path.find('\0') != std::string::npos) return fail(Error::io(EINVAL));
  // Tried without O_CREAT first, to learn whether the directory needs a sync for a new entry.
  // O_CLOEXEC keeps programs started later from inheriting the descriptor and, with it, the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    created = fd >= 0;
  }
  if (fd < 0) return fail(Error::io(errno));
  // Does not wait for another holder. The lock belongs to this open of the file, so a second open
  // conflicts even within the same process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(Error::already_open());
    return fail(Error::io(err));
  }
  if (created) sync_parent_directory(path);
  return std::make_unique<PosixFile>(fd, mappable);
}

}  // namespace lode
