// The archive's text header: "VORN\r\n", one "%10ld %s\r\n" line per entry, then the bytes 26, 12,
// 0. The coded stream begins at the next byte. The header is plain text so that paging the archive
// shows what it holds. An archive of the long variant begins "VORN2\r\n" instead and is otherwise
// laid out the same; a reader of the plain format refuses it at its first line.
//
// The block archive begins "VORN3\r\n", then "block size B\r\n" (B in decimal), and its entry
// lines say more, in the manner of ls -l, each field of a fixed form and the name last, so that no
// name can be taken for a field:
//   "%10ld %s %s %s %s\r\n": size; type and mode; storage; modification time; name
// - type and mode: ten characters, the type ('-' a regular file, 'l' a symbolic link, 'd' a
//   folder), then rwx three times as ls shows them, the set-user-ID, set-group-ID and sticky bits
//   included (s/S, s/S, t/T): all twelve permission bits;
// - storage: "c" the bytes are in the coded blocks, "s" in the stored blocks, "=N" the bytes are
//   those of entry N (counted from 1 in header order, an earlier entry of the same type that is
//   itself "c" or "s"), "-" no bytes (size 0);
// - modification time, in UTC to the nanosecond: "YYYY-MM-DD hh:mm:ss.nnnnnnnnn", without the
//   fraction for a whole second (as files unpacked from packages have, which saves 10 bytes a
//   line on such trees).
// A symbolic link's bytes are its target (never empty, so its size is the target's length), coded
// ("c") or a copy of an earlier link's ("=N"), never stored; its mode and time are those of the
// link itself. A folder has no bytes: size 0, storage "-"; its mode and time are its own.
// After the bytes 26, 12, 0 come four more, the CRC-32 (little-endian) of the header's bytes from
// offset 0 through that 0, so that a reader of a pipe can trust the header before it extracts
// anything; the blocks follow (see block_format.h).
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "coder/byte_io.h"
#include "model/variant.h"

namespace vorn {

// The archive's variant, by the header's first line.
enum class Format : uint8_t {
  kPlain,   // "VORN"
  kLong,    // "VORN2"
  kBlocks,  // "VORN3"
};
// The model a format codes with: the block archive's blocks are coded with the long model.
inline Variant variantOf(Format format) {
  return format == Format::kPlain ? Variant::kPlain : Variant::kLong;
}

// The block sizes a block archive may have, and the one packing takes unless told: the long
// model's history, so that a block never wraps it.
inline constexpr uint32_t kMinBlockSize = uint32_t{64} << 10;
inline constexpr uint32_t kMaxBlockSize = uint32_t{1} << 30;
inline constexpr uint32_t kDefaultBlockSize = uint32_t{16} << 20;

// The types of a block archive's entries, as the first character of the mode text shows them.
inline constexpr char kFileType = '-';
inline constexpr char kLinkType = 'l';
inline constexpr char kFolderType = 'd';

// Where a block archive holds an entry's bytes.
enum class Storage : uint8_t { kNone, kCoded, kStored, kCopy };

// What a block archive's entry line records beyond the size and the name.
struct EntryInfo {
  char type = kFileType;
  uint32_t mode = 0;  // the twelve permission bits
  int64_t mtimeSec = 0;
  uint32_t mtimeNsec = 0;
  Storage storage = Storage::kNone;
  std::size_t copyOf = 0;  // kCopy: the index (from 0) of the earlier entry with the same bytes
};

// The times a block archive's header can show: years 0000 to 9999. A time outside is recorded as
// the nearest of these bounds.
inline constexpr int64_t kEarliestTime = -62167219200;  // 0000-01-01 00:00:00 UTC
inline constexpr int64_t kLatestTime = 253402300799;    // 9999-12-31 23:59:59 UTC

// The longest name a header line may hold. A name is opened whole, which the system takes up to
// PATH_MAX - 1 bytes; packing a folder whole opens each folder so and records what it holds by the
// folder's name, a '/' and the entry's own name, which can reach twice that. A longer line comes
// from no writer: the header is damaged, and its reading stops there rather than hold the line,
// however long it runs (a pipe's may never end).
inline constexpr std::size_t kMostNameBytes = 2 * PATH_MAX - 1;

// A header as read, of any format.
struct ArchiveHeader {
  Format format = Format::kPlain;
  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  uint32_t blockSize = 0;       // kBlocks
  std::vector<EntryInfo> info;  // kBlocks: one per entry
  uint64_t length = 0;          // the header's bytes, its CRC included for kBlocks
  bool crcHolds = true;         // kBlocks: the CRC after the header matches it
  uint32_t crc = 0;             // kBlocks: the CRC of the header's bytes as read
};

// Reads one line: bytes up to the first byte below 32 or the end of the stream. After a carriage
// return one more byte is consumed, whatever it is. A blank line and the end both give "".
std::string readLine(ByteSource& in);

// Writes the header for the entries whose size is 0 or more.
void writeHeader(ByteSink& out, const std::vector<std::string>& names,
                 const std::vector<int64_t>& sizes, Variant variant = Variant::kPlain);

// Reads the header into names and sizes (and, if variant is given, the variant its first line
// names), leaving `in` at the first byte of the coded stream. On failure prints its message
// (naming archiveName) on console and returns false.
bool readHeader(ByteSource& in, const std::string& archiveName, std::vector<std::string>& names,
                std::vector<int64_t>& sizes, std::FILE* console = stdout,
                Variant* variant = nullptr);

// Reads a header of any format into h, leaving `in` just after it (after the CRC, for the block
// archive). On failure prints its message (naming archiveName) on console and returns false. A
// block archive whose CRC does not match is read all the same, with h.crcHolds false: what to do
// with it is the caller's choice.
bool readArchiveHeader(ByteSource& in, const std::string& archiveName, ArchiveHeader& h,
                       std::FILE* console = stdout);

// The whole header of a block archive, its CRC included.
std::vector<uint8_t> blockHeaderBytes(const std::vector<std::string>& names,
                                      const std::vector<int64_t>& sizes,
                                      const std::vector<EntryInfo>& info, uint32_t blockSize);

// The entry line's fields in their text forms: "-rwxr-xr-x" (the type, then the twelve permission
// bits), and "2026-12-30 20:07:04.123456789"
// (UTC, the time clamped to kEarliestTime..kLatestTime; "2026-12-30 20:07:04" for a whole
// second).
std::string modeText(char type, uint32_t mode);
std::string timeText(int64_t sec, uint32_t nsec);

// Whether a name holds a byte below 32: such a name is refused for packing.
bool hasControlByte(const std::string& name);

// The name with every byte below 32 shown as \ooo, so that a message cannot drive the terminal.
std::string escapeControlBytes(const std::string& name);

// The total of the entries' sizes (those below 0, entries left out, count as nothing).
int64_t totalBytes(const std::vector<int64_t>& sizes);

// The leading decimal number of a size field: blanks skipped, an optional sign, then digits up to
// the first non-digit; 0 without digits. A value beyond the signed 32-bit range, which no writer
// makes, is given as the first one past it (INT32_MAX + 1 or INT32_MIN - 1), for the reader to
// refuse.
int64_t parseSize(const std::string& field);

}  // namespace vorn
