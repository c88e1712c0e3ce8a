// Opening names: a DOS name becomes the directory entries it names (each component found without
// regard to letter case, the exact spelling first), and the entry is opened in its mode, with a
// symbolic link as its last component refused or followed, held to the rules of its opening
// (its kind, its links, its access) and locked, and made the file open under its number. A list
// of openings is opened so that a failure of any leaves every file as it was. Internal to the
// numbered files: callers use the procedures of rt/files/files.h, which say how each fails.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "rt/base/failure.h"
#include "rt/base/text.h"
#include "rt/files/modes.h"
#include "rt/files/table.h"

namespace msgsift {

// The current directory as the platform names it; empty when it cannot be learnt.
std::string current_directory();

// Opens name under number in mode with the rules: true once it is open. A missing file that
// the mode would make is made only when `may_create` is; otherwise the answer is false, with
// nothing opened or made, once the directory is seen to let it be made. (file_open)
bool open_named(FileTable& table, FileMode mode, int number, const Text& name,
                const OpenRules& rules, bool may_create, Site where);
// Opens every file of the list, those that are there first, each held to its rules, and the
// missing ones only then. (file_open_all)
void open_all(FileTable& table, std::initializer_list<Opening> openings, Site where);
// Opens the existing file that a Linux path names: true once it is open, false when nothing
// is there. (file_open_existing)
bool open_existing(FileTable& table, FileMode mode, int number, const std::string& path,
                   const OpenRules& rules, Site where);
// Opens name as open_named does, as a file of its own: one that is open already under another
// number fails 55 with a note. False when `make` is not set and the file is missing.
// (file_open_own)
bool open_own(FileTable& table, FileMode mode, int number, const Text& name, const OpenRules& rules,
              bool make, Site where);
// Makes the decoder's file the file under number. (file_open_decoded)
void open_decoded(FileTable& table, int number, int source, std::unique_ptr<FileDecoder> decoder,
                  const std::string& entry_name, Site where);
// The current directory's entry that a name without a directory names, not a directory; empty
// when there is none. (file_entry_here)
std::string entry_here(const Text& name);
// Whether a name, looked up now as an opening would look it up (nothing is opened), leads to the
// file of that device and inode. (file_still_in_place)
bool name_leads_to(const Text& name, dev_t device, ino_t inode);

}  // namespace msgsift
