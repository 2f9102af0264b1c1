// The archive's text header: "VORN\r\n", one "%10ld %s\r\n" line per entry, then the bytes 26, 12,
// 0. The coded stream begins at the next byte. The header is plain text so that paging the archive
// shows what it holds. An archive of the long variant begins "VORN2\r\n" instead and is otherwise
// laid out the same; a reader of the plain format refuses it at its first line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "coder/byte_io.h"
#include "model/variant.h"

namespace vorn {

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

// Whether a name holds a byte below 32: such a name is refused for packing.
bool hasControlByte(const std::string& name);

// The name with every byte below 32 shown as \ooo, so that a message cannot drive the terminal.
std::string escapeControlBytes(const std::string& name);

// The total of the entries' sizes (those below 0, entries left out, count as nothing).
int64_t totalBytes(const std::vector<int64_t>& sizes);

// The leading decimal number of a size field: blanks skipped, an optional sign, then digits up to
// the first non-digit; 0 without digits. Values beyond the signed 32-bit range are clamped to it.
int64_t parseSize(const std::string& field);

}  // namespace vorn
