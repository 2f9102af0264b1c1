/*
 * Writes the text header in front of the coded stream and reads it back, with the helpers both
 * directions and the listing need. writeHeader and readHeader mirror each other: each entry's size
 * fills a fixed-width field, so the reader cuts a line at a fixed column instead of searching for
 * a separator. names and sizes run in parallel, one index for one entry. readHeader appends to
 * both, so the caller passes them empty.
 */
#include "app/header.h"

#include <cinttypes>

namespace vorn {

std::string readLine(ByteSource& in) {
  std::string line;
  // An int, since the end of the stream is a negative value that a char could not tell from byte
  // 255.
  int c;
  while ((c = in.get()) >= 32) line.push_back(static_cast<char>(c));
  if (c == 13) in.get();
  return line;
}

void writeHeader(ByteSink& out, const std::vector<std::string>& names,
                 const std::vector<int64_t>& sizes, Variant variant) {
  auto putText = [&out](const std::string& s) {
    for (char ch : s) out.put(static_cast<uint8_t>(ch));
  };
  putText(variant == Variant::kLong ? "VORN2\r\n" : "VORN\r\n");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (sizes[i] < 0) continue;
    char field[32];
    // Size 1234 becomes six blanks, the four digits and one blank: 11 characters, so the name
    // starts at index 11. Sizes up to 2147483647 have at most ten digits and keep that column.
    std::snprintf(field, sizeof field, "%10" PRId64 " ", sizes[i]);
    putText(field);
    putText(names[i]);
    putText("\r\n");
  }
  out.put(26);
  out.put(12);
  out.put(0);
}

bool hasControlByte(const std::string& name) {
  for (unsigned char ch : name)
    if (ch < 32) return true;
  return false;
}

std::string escapeControlBytes(const std::string& name) {
  std::string shown;
  for (unsigned char ch : name) {
    if (ch < 32) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", ch);
      shown += esc;
    } else {
      shown += static_cast<char>(ch);
    }
  }
  return shown;
}

int64_t totalBytes(const std::vector<int64_t>& sizes) {
  int64_t total = 0;
  for (int64_t s : sizes) total += s > 0 ? s : 0;
  return total;
}

int64_t parseSize(const std::string& field) {
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  int64_t value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    value = value * 10 + (field[i] - '0');
    if (value > INT32_MAX) value = int64_t{INT32_MAX} + 1;  // saturate; clamped below
  }
  if (negative) value = -value;
  // The saturated 2147483648 fits both limits: "3000000000" ends as 2147483647, while
  // "-3000000000" was negated to exactly INT32_MIN.
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return value;
}

bool readHeader(ByteSource& in, const std::string& archiveName, std::vector<std::string>& names,
                std::vector<int64_t>& sizes, std::FILE* console, Variant* variant) {
  // Only a caller that can decode the long variant asks for it; to any other its first line is
  // as foreign as any non-VORN file's.
  const std::string first = readLine(in);
  const bool isLong = variant != nullptr && first == "VORN2";
  if (first != "VORN" && !isLong) {
    std::fprintf(console, "Archive file %s not in VORN format\n", archiveName.c_str());
    return false;
  }
  if (variant != nullptr) *variant = isLong ? Variant::kLong : Variant::kPlain;
  for (;;) {
    std::string line = readLine(in);
    // readLine has already consumed the 26 and returned "", so the next bytes due are 12 and 0.
    if (line.size() < 11) break;  // the short line (normally the byte 26) that ends the list
    sizes.push_back(parseSize(line));
    names.push_back(line.substr(11));
  }
  const int c = in.get();
  // The second byte is read only after a 12; otherwise the message shows 0 in its place.
  const int e = c == 12 ? in.get() : 0;
  if (c == 12 && e == 0) return true;
  std::fprintf(console, "%s: Bad VORN header format %d %d\n", archiveName.c_str(), c, e);
  return false;
}

}  // namespace vorn
