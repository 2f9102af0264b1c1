#include "app/header.h"

#include <algorithm>
#include <cinttypes>

#include "app/crc32.h"

namespace vorn {

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, and back: the calendar's
// 400-year cycle of 146097 days, with years counted from March so that the leap day ends them.
constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};
constexpr Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(0, 1, 1) * 86400 == kEarliestTime);
static_assert(daysFromCivil(9999, 12, 31) * 86400 + 86399 == kLatestTime);
static_assert(civilFromDays(daysFromCivil(2000, 2, 29)).day == 29);

constexpr unsigned daysInMonth(int64_t y, unsigned m) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// The permission characters of ls -l, by position: read, write, execute for the owner, the group
// and others; the execute places also show set-user-ID, set-group-ID and sticky.
constexpr char kPermission[9] = {'r', 'w', 'x', 'r', 'w', 'x', 'r', 'w', 'x'};
constexpr uint32_t kSpecialBit[3] = {04000, 02000, 01000};
constexpr char kSpecialWithExec[3] = {'s', 's', 't'};
constexpr char kSpecialAlone[3] = {'S', 'S', 'T'};

// Reads the mode text of modeText back; false if it is not one.
bool parseMode(const std::string& s, std::size_t at, char* type, uint32_t* mode) {
  if (s.size() < at + 10) return false;
  *type = s[at];
  if (*type != kFileType && *type != kLinkType && *type != kFolderType) return false;
  uint32_t m = 0;
  for (int k = 0; k < 9; ++k) {
    const char c = s[at + 1 + k];
    const uint32_t bit = 0400u >> k;
    if (k % 3 == 2) {
      const int who = k / 3;
      if (c == kPermission[k])
        m |= bit;
      else if (c == kSpecialWithExec[who])
        m |= bit | kSpecialBit[who];
      else if (c == kSpecialAlone[who])
        m |= kSpecialBit[who];
      else if (c != '-')
        return false;
    } else if (c == kPermission[k]) {
      m |= bit;
    } else if (c != '-') {
      return false;
    }
  }
  *mode = m;
  return true;
}

// Digits at s[at, at + n) as a number, or -1.
int64_t digitsAt(const std::string& s, std::size_t at, std::size_t n) {
  if (s.size() < at + n) return -1;
  int64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = s[at + k];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Reads the time text of timeText back, at `at`: its length (19, or 29 with the fraction), or 0
// if it is not one.
std::size_t parseTime(const std::string& s, std::size_t at, int64_t* sec, uint32_t* nsec) {
  const std::size_t length = s.size() > at + 19 && s[at + 19] == '.' ? 29 : 19;
  if (s.size() < at + length) return 0;
  const char* const kShape = "0000-00-00 00:00:00.000000000";
  for (std::size_t k = 0; k < length; ++k) {
    const bool digit = s[at + k] >= '0' && s[at + k] <= '9';
    if (kShape[k] == '0' ? !digit : s[at + k] != kShape[k]) return 0;
  }
  const int64_t y = digitsAt(s, at, 4), mo = digitsAt(s, at + 5, 2), d = digitsAt(s, at + 8, 2);
  const int64_t h = digitsAt(s, at + 11, 2), mi = digitsAt(s, at + 14, 2);
  const int64_t se = digitsAt(s, at + 17, 2), ns = length == 29 ? digitsAt(s, at + 20, 9) : 0;
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || se > 59)
    return 0;
  *sec = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
         mi * 60 + se;
  *nsec = static_cast<uint32_t>(ns);
  return length;
}

// The longest first line that can be a magic line ("VORN", "VORN2", "VORN3").
constexpr std::size_t kMostMagicBytes = 5;
// The fields before the name, with their blanks: the size and its blank (11 bytes) in every format;
// in the block archive then the mode (11), the storage (up to "=" and ten digits, 12) and the time
// (up to 30).
constexpr std::size_t kPlainFieldBytes = 11;
constexpr std::size_t kMostBlockFieldBytes = 11 + 11 + 12 + 30;

// Why a header line is refused, where that is more than a field out of its form.
const std::string kSizeTooLarge = "size beyond " + std::to_string(INT32_MAX);
const std::string kSizeTooSmall = "size beyond " + std::to_string(INT32_MIN);
const std::string kNameTooLong = "name longer than " + std::to_string(kMostNameBytes) + " bytes";

// An entry line of the block archive: false if any field is not of its form, with *cause set where
// the fault is one of those above. `index` is the entry's own (from 0), which a copy's original
// must come before.
bool parseBlockLine(const std::string& line, std::size_t index, int64_t* size, std::string* name,
                    EntryInfo* info, const std::string** cause) {
  // The size: ten columns, blanks then digits, at least one.
  std::size_t i = 0;
  while (i < 10 && i < line.size() && line[i] == ' ') ++i;
  if (i == 10) return false;
  const int64_t value = digitsAt(line, i, 10 - i);
  if (value > INT32_MAX) {
    *cause = &kSizeTooLarge;
    return false;
  }
  if (value < 0 || line.size() < 11 || line[10] != ' ') return false;
  if (!parseMode(line, 11, &info->type, &info->mode) || line.size() < 22 || line[21] != ' ')
    return false;
  // The storage, up to its blank.
  const std::size_t blank = line.find(' ', 22);
  if (blank == std::string::npos || blank == 22) return false;
  const std::string storage = line.substr(22, blank - 22);
  info->copyOf = 0;
  if (storage == "-") {
    info->storage = Storage::kNone;
  } else if (storage == "c") {
    info->storage = Storage::kCoded;
  } else if (storage == "s") {
    info->storage = Storage::kStored;
  } else if (storage.size() >= 2 && storage.size() <= 11 && storage[0] == '=' &&
             storage[1] != '0') {
    const int64_t n = digitsAt(storage, 1, storage.size() - 1);
    if (n < 1 || static_cast<uint64_t>(n) > index) return false;
    info->storage = Storage::kCopy;
    info->copyOf = static_cast<std::size_t>(n - 1);
  } else {
    return false;
  }
  // An entry with bytes says where they are, and only such an entry does. A folder has none; a
  // link has its target, never empty, and never stored: packing takes it from memory, unjudged.
  if ((value == 0) != (info->storage == Storage::kNone)) return false;
  if (info->type == kFolderType && info->storage != Storage::kNone) return false;
  if (info->type == kLinkType && info->storage != Storage::kCoded &&
      info->storage != Storage::kCopy)
    return false;
  const std::size_t timeLength = parseTime(line, blank + 1, &info->mtimeSec, &info->mtimeNsec);
  if (timeLength == 0) return false;
  const std::size_t nameAt = blank + 1 + timeLength;
  if (line.size() < nameAt + 1 || line[nameAt] != ' ') return false;
  if (line.size() - nameAt - 1 > kMostNameBytes) {
    *cause = &kNameTooLong;
    return false;
  }
  *size = value;
  *name = line.substr(nameAt + 1);
  return true;
}

// readLine, reading no more than `most` bytes of text: on a longer line *tooLong is set at the
// first byte past them and the rest is left unread, so that a line without end (as a pipe can
// give) is never held. Every byte that goes into the line, and its ending, is also kept in `raw`
// when it is given.
std::string readLineWithin(ByteSource& in, std::size_t most, bool* tooLong,
                           std::vector<uint8_t>* raw) {
  std::string line;
  *tooLong = false;
  int c;
  while ((c = in.get()) >= 32) {
    if (line.size() == most) {
      *tooLong = true;
      return line;
    }
    line.push_back(static_cast<char>(c));
    if (raw != nullptr) raw->push_back(static_cast<uint8_t>(c));
  }
  if (c >= 0 && raw != nullptr) raw->push_back(static_cast<uint8_t>(c));
  if (c == 13) {
    const int lf = in.get();
    if (lf >= 0 && raw != nullptr) raw->push_back(static_cast<uint8_t>(lf));
  }
  return line;
}

// The size of an entry line of the plain format (and the long variant's), into *size; false, with
// *cause set, if it is one that no writer makes.
bool parsePlainLine(const std::string& line, int64_t* size, const std::string** cause) {
  *size = parseSize(line);
  if (*size > INT32_MAX) *cause = &kSizeTooLarge;
  if (*size < INT32_MIN) *cause = &kSizeTooSmall;
  return *size >= INT32_MIN && *size <= INT32_MAX;
}

bool badLine(std::FILE* console, const std::string& archiveName, std::size_t number,
             const std::string* cause) {
  if (cause != nullptr)
    std::fprintf(console, "%s: Bad VORN header line %zu (%s)\n", archiveName.c_str(), number,
                 cause->c_str());
  else
    std::fprintf(console, "%s: Bad VORN header line %zu\n", archiveName.c_str(), number);
  return false;
}

}  // namespace

std::string modeText(char type, uint32_t mode) {
  std::string s(10, '-');
  s[0] = type;
  for (int k = 0; k < 9; ++k) {
    const bool set = (mode & (0400u >> k)) != 0;
    if (k % 3 == 2 && (mode & kSpecialBit[k / 3]) != 0)
      s[1 + k] = set ? kSpecialWithExec[k / 3] : kSpecialAlone[k / 3];
    else if (set)
      s[1 + k] = kPermission[k];
  }
  return s;
}

std::string timeText(int64_t sec, uint32_t nsec) {
  if (sec < kEarliestTime) sec = kEarliestTime, nsec = 0;
  if (sec > kLatestTime) sec = kLatestTime, nsec = 999999999;
  if (nsec > 999999999) nsec = 999999999;
  // Floor division, so that times before 1970 fall on the right day.
  const int64_t days = sec >= 0 ? sec / 86400 : -((-sec + 86399) / 86400);
  const int64_t inDay = sec - days * 86400;
  const Civil c = civilFromDays(days);
  char text[96];  // room for any values of the fields, which the clamping keeps to 29 characters
  const int n = std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%09u",
                              static_cast<int>(c.year), c.month, c.day,
                              static_cast<int>(inDay / 3600), static_cast<int>(inDay / 60 % 60),
                              static_cast<int>(inDay % 60), nsec);
  // A whole second (as files unpacked from packages have) goes without its fraction.
  return std::string(text, nsec == 0 ? 19 : static_cast<std::size_t>(n));
}

std::vector<uint8_t> blockHeaderBytes(const std::vector<std::string>& names,
                                      const std::vector<int64_t>& sizes,
                                      const std::vector<EntryInfo>& info, uint32_t blockSize) {
  std::string text = "VORN3\r\nblock size " + std::to_string(blockSize) + "\r\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    const EntryInfo& e = info[i];
    char size[16];
    std::snprintf(size, sizeof size, "%10" PRId64 " ", sizes[i]);
    const std::string storage = e.storage == Storage::kCoded    ? "c"
                                : e.storage == Storage::kStored ? "s"
                                : e.storage == Storage::kCopy   ? "=" + std::to_string(e.copyOf + 1)
                                                                : "-";
    text += size + modeText(e.type, e.mode) + " " + storage + " " +
            timeText(e.mtimeSec, e.mtimeNsec) + " " + names[i] + "\r\n";
  }
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.insert(bytes.end(), {26, 12, 0});
  const uint32_t crc = crc32(0, bytes.data(), bytes.size());
  for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(crc >> (8 * k)));
  return bytes;
}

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
  // Once past the range, digits that follow cannot bring the value back: it stays the first value
  // past it, so that no run of digits can overflow.
  const int64_t past = negative ? -(int64_t{INT32_MIN} - 1) : int64_t{INT32_MAX} + 1;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i)
    value = std::min(value * 10 + (field[i] - '0'), past);
  return negative ? -value : value;
}

bool readArchiveHeader(ByteSource& in, const std::string& archiveName, ArchiveHeader& h,
                       std::FILE* console) {
  std::vector<uint8_t> raw;
  bool tooLong = false;
  const std::string first = readLineWithin(in, kMostMagicBytes, &tooLong, &raw);
  auto notVorn = [&] {
    std::fprintf(console, "Archive file %s not in VORN format\n", archiveName.c_str());
    return false;
  };
  h = ArchiveHeader();
  if (tooLong) return notVorn();
  if (first == "VORN")
    h.format = Format::kPlain;
  else if (first == "VORN2")
    h.format = Format::kLong;
  else if (first == "VORN3")
    h.format = Format::kBlocks;
  else
    return notVorn();
  const bool blocks = h.format == Format::kBlocks;
  if (blocks) {
    const std::string kLead = "block size ";
    const std::string line = readLineWithin(in, kLead.size() + 10, &tooLong, &raw);
    const int64_t b =
        !tooLong && line.size() > kLead.size() && line.compare(0, kLead.size(), kLead) == 0
            ? digitsAt(line, kLead.size(), line.size() - kLead.size())
            : -1;
    if (b < kMinBlockSize || b > kMaxBlockSize) {
      std::fprintf(console, "%s: Bad VORN header line 2 (block size)\n", archiveName.c_str());
      return false;
    }
    h.blockSize = static_cast<uint32_t>(b);
  }
  const std::size_t mostLine = (blocks ? kMostBlockFieldBytes : kPlainFieldBytes) + kMostNameBytes;
  for (;;) {
    // Lines are counted from the magic line, 1.
    const std::size_t number = h.names.size() + (blocks ? 3 : 2);
    std::string line = readLineWithin(in, mostLine, &tooLong, &raw);
    if (tooLong) return badLine(console, archiveName, number, &kNameTooLong);
    if (line.size() < 11) break;  // the short line (normally the byte 26) that ends the list
    const std::string* cause = nullptr;
    int64_t size = 0;
    if (!blocks) {
      if (!parsePlainLine(line, &size, &cause)) return badLine(console, archiveName, number, cause);
      h.sizes.push_back(size);
      h.names.push_back(line.substr(11));
      continue;
    }
    std::string name;
    EntryInfo info;
    if (!parseBlockLine(line, h.names.size(), &size, &name, &info, &cause))
      return badLine(console, archiveName, number, cause);
    // A copy has its original's type and size, and that original holds bytes of its own.
    if (info.storage == Storage::kCopy) {
      const EntryInfo& original = h.info[info.copyOf];
      if (original.type != info.type || h.sizes[info.copyOf] != size ||
          (original.storage != Storage::kCoded && original.storage != Storage::kStored))
        return badLine(console, archiveName, number, nullptr);
    }
    h.sizes.push_back(size);
    h.names.push_back(std::move(name));
    h.info.push_back(info);
  }
  const int c = in.get();
  const int e = c == 12 ? in.get() : 0;
  if (c != 12 || e != 0) {
    std::fprintf(console, "%s: Bad VORN header format %d %d\n", archiveName.c_str(), c, e);
    return false;
  }
  raw.push_back(12);
  raw.push_back(0);
  h.length = raw.size();
  if (blocks) {
    uint32_t stored = 0;
    int got = 0;
    for (; got < 4; ++got) {
      const int b = in.get();
      if (b < 0) break;
      stored |= static_cast<uint32_t>(b) << (8 * got);
    }
    h.length += static_cast<uint64_t>(got);
    h.crc = crc32(0, raw.data(), raw.size());
    h.crcHolds = got == 4 && stored == h.crc;
  }
  return true;
}

bool readHeader(ByteSource& in, const std::string& archiveName, std::vector<std::string>& names,
                std::vector<int64_t>& sizes, std::FILE* console, Variant* variant) {
  // Only a caller that can decode the long variant asks for it; to any other its first line is
  // as foreign as any non-VORN file's.
  bool tooLong = false;
  const std::string first = readLineWithin(in, kMostMagicBytes, &tooLong, nullptr);
  const bool isLong = variant != nullptr && first == "VORN2";
  if (tooLong || (first != "VORN" && !isLong)) {
    std::fprintf(console, "Archive file %s not in VORN format\n", archiveName.c_str());
    return false;
  }
  if (variant != nullptr) *variant = isLong ? Variant::kLong : Variant::kPlain;
  for (;;) {
    const std::size_t number = names.size() + 2;
    std::string line = readLineWithin(in, kPlainFieldBytes + kMostNameBytes, &tooLong, nullptr);
    if (tooLong) return badLine(console, archiveName, number, &kNameTooLong);
    if (line.size() < 11) break;  // the short line (normally the byte 26) that ends the list
    const std::string* cause = nullptr;
    int64_t size = 0;
    if (!parsePlainLine(line, &size, &cause)) return badLine(console, archiveName, number, cause);
    sizes.push_back(size);
    names.push_back(line.substr(11));
  }
  const int c = in.get();
  const int e = c == 12 ? in.get() : 0;
  if (c == 12 && e == 0) return true;
  std::fprintf(console, "%s: Bad VORN header format %d %d\n", archiveName.c_str(), c, e);
  return false;
}

}  // namespace vorn
