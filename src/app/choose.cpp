#include "app/choose.h"

#include <fnmatch.h>

namespace vorn {

namespace {

std::string withoutLeadingSlashes(const std::string& s) {
  const std::size_t first = s.find_first_not_of('/');
  return first == std::string::npos ? std::string() : s.substr(first);
}

bool beneath(const std::string& entry, const std::string& folder) {
  return !folder.empty() && entry.size() > folder.size() &&
         entry.compare(0, folder.size(), folder) == 0 && entry[folder.size()] == '/';
}

}  // namespace

EntryChoice::EntryChoice(const std::vector<std::string>& names) {
  for (const std::string& given : names) {
    std::string compared = withoutLeadingSlashes(given);
    while (!compared.empty() && compared.back() == '/') compared.pop_back();
    const bool pattern = compared.find_first_of("*?[") != std::string::npos;
    names_.push_back(Name{given, compared, pattern});
  }
}

bool EntryChoice::chooses(const std::string& entryName) {
  if (names_.empty()) return true;
  const std::string entry = withoutLeadingSlashes(entryName);
  bool chosen = false;
  for (Name& n : names_) {
    bool match = entry == n.compared || beneath(entry, n.compared);
    // A pattern matches the entry's name or the name of a folder it lies beneath.
    for (std::size_t end = entry.size(); n.pattern && !match && end > 0;) {
      match = ::fnmatch(n.compared.c_str(), entry.substr(0, end).c_str(), FNM_PATHNAME) == 0;
      const std::size_t slash = entry.rfind('/', end - 1);
      end = slash == std::string::npos ? 0 : slash;
    }
    if (match) n.used = chosen = true;
  }
  return chosen;
}

std::vector<std::string> EntryChoice::unused() const {
  std::vector<std::string> out;
  for (const Name& n : names_)
    if (!n.used) out.push_back(n.given);
  return out;
}

}  // namespace vorn
