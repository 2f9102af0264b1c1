// ByteSource and ByteSink: the small byte-stream interface through which the coder and the driver
// move bytes, backed by files (with a large buffer) or by memory (for tests).
//
// get() and put() are inline and touch only the buffer; the virtual refill()/drain() run once per
// buffer, so a byte costs a compare and a load or store, never a system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorn {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // The next byte, 0..255, or -1 at the end of the stream (or after a read error).
  int get() {
    if (cur_ == end_ && !refill()) return -1;
    return *cur_++;
  }
  // Up to n bytes into out, as n calls of get() would give them; fewer only at the end.
  std::size_t read(uint8_t* out, std::size_t n);
  // Bytes handed out by get() and read() so far.
  uint64_t position() const { return consumed_ - static_cast<uint64_t>(end_ - cur_); }
  // True when a read failed (as opposed to meeting the end of the stream).
  bool readError() const { return readError_; }

 protected:
  // Makes [cur_, end_) the next non-empty chunk and adds its size to consumed_; false at the end.
  virtual bool refill() = 0;

  const uint8_t* cur_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint64_t consumed_ = 0;
  bool readError_ = false;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;

  void put(uint8_t b) {
    if (cur_ == end_) drain();
    *cur_++ = b;
  }
  // The n bytes at p, as n calls of put() would take them.
  void write(const uint8_t* p, std::size_t n);
  // Bytes accepted by put() so far, whether or not they have reached their destination yet.
  uint64_t position() const { return drained_ + static_cast<uint64_t>(cur_ - begin_); }
  // Sends the buffered bytes on; returns false if any write so far has failed.
  virtual bool flush() = 0;
  bool failed() const { return failed_; }

 protected:
  // Empties the buffer (adding its size to drained_) so that at least one byte fits again.
  virtual void drain() = 0;

  uint8_t* begin_ = nullptr;
  uint8_t* cur_ = nullptr;
  uint8_t* end_ = nullptr;
  uint64_t drained_ = 0;
  bool failed_ = false;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  MemorySource(const uint8_t* data, std::size_t size) : bytes_(data, data + size) {}

 protected:
  bool refill() override;

 private:
  std::vector<uint8_t> bytes_;
  bool done_ = false;
};

// Reads bytes that stay where they are (the caller keeps them alive while it reads).
class SpanSource final : public ByteSource {
 public:
  SpanSource(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

 protected:
  bool refill() override;

 private:
  const uint8_t* data_;
  std::size_t size_;
  bool done_ = false;
};

// Appends to a vector the caller owns, which holds every byte put once flush() has been called.
class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(std::vector<uint8_t>& out);
  ~VectorSink() override { flush(); }
  VectorSink(const VectorSink&) = delete;
  VectorSink& operator=(const VectorSink&) = delete;
  bool flush() override;

 protected:
  void drain() override;

 private:
  std::vector<uint8_t>& out_;
  uint8_t buffer_[4096];
};

class MemorySink final : public ByteSink {
 public:
  MemorySink();
  bool flush() override { return !failed_; }
  // Everything put so far.
  std::vector<uint8_t> bytes() const;

 protected:
  void drain() override;

 private:
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> drainedBytes_;
};

// The buffer of a file stream. It is left uninitialised, so the pages of a large buffer cost
// nothing until bytes actually pass through them: packing a small file touches a few KiB of it.
inline constexpr std::size_t kFileBufferBytes = std::size_t{1} << 20;

// Reads a file descriptor through a 1 MiB buffer. Does not own the descriptor unless asked to.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd, bool owns = true);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  int fd() const { return fd_; }
  // Ends the stream after `bytes` bytes in all (counted from where the descriptor stood when this
  // source was made): get() then meets the end there, as if the file stopped.
  void limit(uint64_t bytes) {
    limit_ = bytes;
    // Bytes beyond the limit that are already buffered are dropped too.
    if (consumed_ > limit_) {
      const uint64_t excess = consumed_ - limit_;
      const uint64_t buffered = static_cast<uint64_t>(end_ - cur_);
      const uint64_t cut = excess < buffered ? excess : buffered;
      end_ -= cut;
      consumed_ -= cut;
    }
  }

 protected:
  bool refill() override;

 private:
  int fd_;
  bool owns_;
  uint64_t limit_ = UINT64_MAX;
  std::unique_ptr<uint8_t[]> buffer_;  // uninitialised: see kFileBufferBytes
};

// Writes to a file descriptor through a 1 MiB buffer. The descriptor is closed by close() or the
// destructor; close() reports whether every write and the close itself succeeded.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(int fd);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  bool flush() override;
  // Flushes and asks the system to put the bytes on the storage device, so that a name given to
  // the file afterwards never refers to data that a power loss could still take away.
  bool sync();
  bool close();
  int fd() const { return fd_; }
  // errno of the first failed write or close, 0 if none.
  int error() const { return error_; }

 protected:
  void drain() override;

 private:
  int fd_;
  int error_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;  // uninitialised: see kFileBufferBytes
};

}  // namespace vorn
