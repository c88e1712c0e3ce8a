// File names as the numbered files see them: the reading of a name into its full name and its
// 8.3 components, and the test that tells which directory entries a component names. Pure text
// work: nothing here touches the file system. Used by the numbered files (rt/files/files.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/base/failure.h"
#include "rt/base/text.h"

namespace msgsift::names {

// One component of a name after 8.3 folding, in two spellings of the same characters.
struct Component {
  std::string upper;    // a-z made A-Z: the spelling in which names are compared
  std::string spelled;  // the caller's letter case: the spelling under which a new file is made
};

// A name read as the first step of opening a file.
struct FileName {
  // The full name: "C:\", then the components of the current directory (upper-cased, as the
  // platform names them) when the name is relative, then the name's own components, joined by
  // "\". ".." takes away the component before it, in the name or in the current directory. When
  // the current directory cannot be learnt, a relative name's full name is "C:" followed by its
  // own components, any leading ".." kept ("C:..\TEMP.RCS").
  Text full;
  bool from_root = false;              // the name began with "\" or "/" (after any drive)
  int climbs = 0;                      // ".." components that lead above the current directory
  std::vector<Component> directories;  // the directories to pass through, in order
  Component leaf;  // the file itself; empty when the name ends in a separator, "." or ".."
  bool names_directory() const { return leaf.upper.empty(); }
};

// Reads name with cwd as the current directory (an absolute Linux path, or empty when unknown).
// Fails 52 (empty), 68 (device name, other drive) or 64 (every other fault of the name).
FileName parse_file_name(const Text& name, std::string_view cwd, Site where);
// The same reading without failing: the failure it would raise, or none.
std::optional<FailureCode> read_file_name(const Text& name, std::string_view cwd, FileName& result);

// The upper-cased spelling of a directory entry's own name when that name is a valid 8.3 name
// (so that some component can name it), else the empty string.
std::string entry_key(std::string_view entry);

}  // namespace msgsift::names
