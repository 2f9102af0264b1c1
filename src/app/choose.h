// The entries a run is given by name (-x, -d NAME...).
//
// A NAME chooses the entry of that name, every entry beneath it when it names a folder, and,
// holding a pattern character (* ? [), every entry it matches as a shell pattern whose * and ?
// never cross a '/' (fnmatch with FNM_PATHNAME), together with what lies beneath what it matches.
// Names are compared as unpacking restores them: leading '/' removed, and in NAME a trailing '/'
// too, so that "/etc/hosts", "etc/hosts" and "etc/" each reach the entry "/etc/hosts".
#pragma once

#include <string>
#include <vector>

namespace vorn {

class EntryChoice {
 public:
  // No names: every entry is chosen.
  explicit EntryChoice(const std::vector<std::string>& names);

  bool all() const { return names_.empty(); }
  // Whether the entry of this name is chosen; each NAME that chooses it is marked as used.
  bool chooses(const std::string& entryName);
  // The NAMEs that have chosen nothing so far, in the order given.
  std::vector<std::string> unused() const;

 private:
  struct Name {
    std::string given;
    std::string compared;  // as compared: leading and trailing '/' removed
    bool pattern;
    bool used = false;
  };
  std::vector<Name> names_;
};

}  // namespace vorn
