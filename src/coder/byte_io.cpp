#include "coder/byte_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorn {

std::size_t ByteSource::read(uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (cur_ == end_ && !refill()) break;
    const std::size_t take = std::min(n - done, static_cast<std::size_t>(end_ - cur_));
    std::memcpy(out + done, cur_, take);
    cur_ += take;
    done += take;
  }
  return done;
}

void ByteSink::write(const uint8_t* p, std::size_t n) {
  while (n > 0) {
    if (cur_ == end_) drain();
    const std::size_t take = std::min(n, static_cast<std::size_t>(end_ - cur_));
    std::memcpy(cur_, p, take);
    cur_ += take;
    p += take;
    n -= take;
  }
}

bool MemorySource::refill() {
  if (done_ || bytes_.empty()) return false;
  done_ = true;
  cur_ = bytes_.data();
  end_ = cur_ + bytes_.size();
  consumed_ = bytes_.size();
  return true;
}

bool SpanSource::refill() {
  if (done_ || size_ == 0) return false;
  done_ = true;
  cur_ = data_;
  end_ = data_ + size_;
  consumed_ = size_;
  return true;
}

VectorSink::VectorSink(std::vector<uint8_t>& out) : out_(out) {
  begin_ = cur_ = buffer_;
  end_ = buffer_ + sizeof buffer_;
}

void VectorSink::drain() {
  out_.insert(out_.end(), begin_, cur_);
  drained_ += static_cast<uint64_t>(cur_ - begin_);
  cur_ = begin_;
}

bool VectorSink::flush() {
  if (cur_ != begin_) drain();
  return true;
}

MemorySink::MemorySink() : buffer_(4096) {
  begin_ = cur_ = buffer_.data();
  end_ = begin_ + buffer_.size();
}

void MemorySink::drain() {
  drainedBytes_.insert(drainedBytes_.end(), begin_, cur_);
  drained_ += static_cast<uint64_t>(cur_ - begin_);
  cur_ = begin_;
}

std::vector<uint8_t> MemorySink::bytes() const {
  std::vector<uint8_t> all = drainedBytes_;
  // Appends what is still buffered to the copy, so no flush is needed first.
  all.insert(all.end(), static_cast<const uint8_t*>(begin_), static_cast<const uint8_t*>(cur_));
  return all;
}

FileSource::FileSource(int fd, bool owns)
    : fd_(fd), owns_(owns), buffer_(new uint8_t[kFileBufferBytes]) {}

FileSource::~FileSource() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

bool FileSource::refill() {
  if (fd_ < 0 || readError_ || consumed_ >= limit_) return false;
  const uint64_t room = limit_ - consumed_;
  const std::size_t want =
      room < kFileBufferBytes ? static_cast<std::size_t>(room) : kFileBufferBytes;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get(), want);
    if (n > 0) {
      cur_ = buffer_.get();
      end_ = cur_ + n;
      consumed_ += static_cast<uint64_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readError_ = true;
    return false;
  }
}

FileSink::FileSink(int fd) : fd_(fd), buffer_(new uint8_t[kFileBufferBytes]) {
  begin_ = cur_ = buffer_.get();
  end_ = begin_ + kFileBufferBytes;
}

FileSink::~FileSink() { close(); }

void FileSink::drain() {
  const uint8_t* p = begin_;
  // write() may take only part of the buffer, so the loop resumes at p.
  while (p < cur_ && !failed_) {
    const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(cur_ - p));
    if (n > 0) {
      p += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      failed_ = true;
      // A write that returns 0 sets no errno, hence EIO.
      error_ = n < 0 ? errno : EIO;
    }
  }
  // After a failure the rest of the buffer is dropped: the stream is lost either way, and the
  // caller learns of it through failed().
  drained_ += static_cast<uint64_t>(cur_ - begin_);
  cur_ = begin_;
}

bool FileSink::flush() {
  if (fd_ >= 0 && cur_ != begin_) drain();
  return !failed_;
}

bool FileSink::sync() {
  if (!flush()) return false;
  if (fd_ >= 0 && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
    // EINVAL/EROFS: a descriptor that cannot be synced (a pipe, a special file) has nothing to
    // lose.
    failed_ = true;
    error_ = errno;
  }
  return !failed_;
}

bool FileSink::close() {
  if (fd_ < 0) return !failed_;
  flush();
  if (::close(fd_) != 0 && !failed_) {
    failed_ = true;
    error_ = errno;
  }
  // Makes a second close(), such as the destructor's, only report the result.
  fd_ = -1;
  return !failed_;
}

}  // namespace vorn
