// Files that someone else may have planted. In a directory that anyone but the running user can
// write, whoever can write there can put a file or a symbolic link under a name that a run is
// about to use: a link to the user's own file, which the run would then empty and fill; a file
// of their own, which the run would fill with the user's mail for them to read, or feed with
// their bytes. An entry owned by the running user or by the directory's owner was put there by
// someone the directory trusts already; any other is a stranger's, and is refused as the rules
// say, whatever the system's own protection of such directories is set to. See rt/files/planted.h.
#include "rt/files/planted.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "rt/base/shown.h"
#include "rt/base/sys.h"
#include "rt/files/table.h"

namespace msgsift {
namespace {

// Links followed from an entry to its file before the platform gives up (ELOOP): a longer chain
// is left to the opening, which fails.
constexpr int kMostLinks = 40;

constexpr std::string_view kWhere = " in a directory that others can write";
constexpr std::string_view kWhatToDo =
    ": remove it or have it removed, or run msgsift in a directory of your own";

// Whether anyone but the running user can write in the directory: a group or other write bit
// (with an access control list, the group bits are its widest grant to others), or another
// owner, who can always give themselves the right.
bool others_can_write(const struct stat& dir) {
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 || dir.st_uid != ::geteuid();
}

// An entry of `dir` that neither the running user nor the directory's owner owns.
bool strangers(const struct stat& entry, const struct stat& dir) {
  return entry.st_uid != ::geteuid() && entry.st_uid != dir.st_uid;
}

bool on_proc(int dir) {
  struct statfs fs {};
  const int got = dir == AT_FDCWD ? ::statfs(".", &fs) : ::fstatfs(dir, &fs);
  return got == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The user that owns a file, as a note names them: the user name, else the number.
std::string owner_of(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16 * 1024);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return shown(found->pw_name);
  }
  return "uid " + std::to_string(uid);
}

// Where a look from an entry to its file ended.
enum class End {
  File,     // at a file that is no link, which `device` and `inode` name
  Missing,  // at a name that nothing answers to
  Unknown,  // elsewhere: a link not followed, a link of /proc, a directory, too many links
};

struct Look {
  Vetted vetted;
  End end = End::Unknown;
  dev_t device = 0;
  ino_t inode = 0;
};

// Follows `entry` of `dir` link by link as the platform would, each link's directory part
// opened as the platform opens it, and refuses what the rules refuse on the way.
Look look_at(int dir, const std::string& entry, const OpenRules& rules, std::string_view named,
             Site where) {
  Look look;
  UniqueFd held;  // the directory of the entry looked at, once a link has led out of `dir`
  int at = dir;
  std::string leaf = entry;
  std::string reached;  // the text of the link that led to `leaf`; empty at the entry itself
  // The note of a refusal: the entry as the user knows it, and what on the way is refused.
  const auto refuse = [&](const struct stat& st, std::string_view what, std::string_view rule) {
    const std::string owner = owner_of(st.st_uid);
    std::string note = shown(named);
    note += reached.empty() ? " is " : " leads to " + shown(reached) + ", ";
    note += std::string(what) + "owned by " + owner + std::string(kWhere) + "; msgsift " +
            std::string(rule) + std::string(kWhatToDo);
    fail_run(FailureCode::PermissionDenied, note, where);
  };
  for (int links = 0; links <= kMostLinks; ++links) {
    struct stat directory {};
    struct stat found {};
    if (::fstatat(at, "", &directory, AT_EMPTY_PATH) != 0) return look;
    const bool shared = others_can_write(directory);
    if (links == 0) look.vetted.shared = shared;
    look.vetted.watched = look.vetted.watched || shared;
    if (::fstatat(at, leaf.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
      look.vetted.absent = links == 0 && errno == ENOENT;
      if (errno == ENOENT) look.end = End::Missing;
      return look;
    }
    if (!S_ISLNK(found.st_mode)) {
      if (shared && rules.strangers == Strangers::Refused && strangers(found, directory)) {
        refuse(found, "", "writes into no such file");
      }
      look.end = End::File;
      look.device = found.st_dev;
      look.inode = found.st_ino;
      return look;
    }
    if (shared && strangers(found, directory)) {
      refuse(found, "a symbolic link ", "follows no such link");
    }
    // A link that the opening refuses is not followed; one of /proc leads to an open file by its
    // number, and its text names no file.
    if (rules.last_link == LastLink::Refuse || on_proc(at)) return look;
    const std::string text = sys::link_text(at, leaf);
    if (text.empty()) return look;
    const std::size_t slash = text.find_last_of('/');
    std::string next = slash == std::string::npos ? text : text.substr(slash + 1);
    // A link to a directory names no file: the opening finds it so.
    if (next.empty() || next == "." || next == "..") return look;
    if (slash != std::string::npos) {
      const std::string up = slash == 0 ? "/" : text.substr(0, slash);
      const int fd = sys::open_at(at, up.c_str(), O_PATH | O_DIRECTORY);
      if (fd < 0) return look;
      held.reset(fd);
      at = held.get();
    }
    leaf = std::move(next);
    reached = text;
  }
  return look;
}

// The file under fd is the one that the look found at the end of the name.
void confirm(const Look& now, int fd, std::string_view named, Site where) {
  if (now.end == End::Unknown) return;
  struct stat opened {};
  if (sys::fstat(fd, opened) != 0) return;  // the opening itself reports that
  if (now.end == End::File && opened.st_dev == now.device && opened.st_ino == now.inode) return;
  fail_run(FailureCode::PermissionDenied,
           shown(named) + " was changed while msgsift opened it" + std::string(kWhere) +
               "; nothing was written to it: run msgsift again, or in a directory of your own",
           where);
}

// A Linux path as its directory, opened as the platform follows it, and its last component.
struct PathEntry {
  UniqueFd directory;
  std::string leaf;
  bool usable = false;
};
PathEntry split_path(const std::string& path) {
  PathEntry entry;
  const std::size_t slash = path.find_last_of('/');
  entry.leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (entry.leaf.empty() || entry.leaf == "." || entry.leaf == "..") return entry;
  if (slash != std::string::npos) {
    const std::string up = slash == 0 ? "/" : path.substr(0, slash);
    entry.directory.reset(sys::open_at(AT_FDCWD, up.c_str(), O_PATH | O_DIRECTORY));
    if (entry.directory.get() < 0) return entry;
  }
  entry.usable = true;
  return entry;
}
int directory_of(const PathEntry& entry) {
  return entry.directory.get() >= 0 ? entry.directory.get() : AT_FDCWD;
}

}  // namespace

Vetted vet_entry(int dir, const std::string& entry, const OpenRules& rules, std::string_view named,
                 Site where) {
  return look_at(dir, entry, rules, named, where).vetted;
}

void confirm_entry(int dir, const std::string& entry, const OpenRules& rules,
                   std::string_view named, int fd, Site where) {
  confirm(look_at(dir, entry, rules, named, where), fd, named, where);
}

Vetted vet_path(const std::string& path, const OpenRules& rules, Site where) {
  const PathEntry entry = split_path(path);
  if (!entry.usable) return {};
  return look_at(directory_of(entry), entry.leaf, rules, path, where).vetted;
}

void confirm_path(const std::string& path, const OpenRules& rules, int fd, Site where) {
  const PathEntry entry = split_path(path);
  if (!entry.usable) return;
  confirm(look_at(directory_of(entry), entry.leaf, rules, path, where), fd, path, where);
}

void refuse_two_spellings(int dir, const names::Component& leaf, const OpenRules& rules,
                          std::string_view named, Site where) {
  struct stat directory {};
  if (::fstatat(dir, "", &directory, AT_EMPTY_PATH) != 0 || !others_can_write(directory)) return;
  UniqueFd listing(sys::open_at(dir, ".", O_RDONLY | O_DIRECTORY));
  if (listing.get() < 0) return;  // the opening's own lookup reports it
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listing.get()), ::closedir);
  if (!stream) return;
  listing.release();
  // Each spelling that answers, with the file it leads to; one that leads nowhere is a file of
  // its own, since opening it would make one.
  struct Spelling {
    std::string entry;
    struct stat file {};
    bool there = false;
  };
  std::vector<Spelling> spellings;
  while (const dirent* found = ::readdir(stream.get())) {
    if (names::entry_key(found->d_name) != leaf.upper) continue;
    Spelling s{.entry = found->d_name};
    s.there = ::fstatat(dir, s.entry.c_str(), &s.file, 0) == 0;
    spellings.push_back(std::move(s));
  }
  // The exact spelling, which the opening would take, is named first.
  std::sort(spellings.begin(), spellings.end(), [&](const Spelling& a, const Spelling& b) {
    if ((a.entry == leaf.spelled) != (b.entry == leaf.spelled)) return a.entry == leaf.spelled;
    return a.entry < b.entry;
  });
  for (const Spelling& s : spellings) {
    vet_entry(dir, s.entry, rules, entry_known_as(named, s.entry), where);
  }
  const auto same_file = [](const Spelling& a, const Spelling& b) {
    return a.there && b.there && a.file.st_dev == b.file.st_dev && a.file.st_ino == b.file.st_ino;
  };
  for (std::size_t i = 1; i < spellings.size(); ++i) {
    if (same_file(spellings.front(), spellings[i])) continue;
    const auto described = [&](const Spelling& s) {
      struct stat entry {};
      const bool seen = ::fstatat(dir, s.entry.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
      return shown(entry_known_as(named, s.entry)) +
             (seen ? " (owned by " + owner_of(entry.st_uid) + ")" : std::string());
    };
    fail_run(FailureCode::PermissionDenied,
             described(spellings.front()) + " and " + described(spellings[i]) +
                 " are two files that both answer to " + shown(named) + std::string(kWhere) +
                 ", and which one is meant cannot be told: remove or rename the one that is "
                 "not yours, or run msgsift in a directory of your own",
             where);
  }
}

std::string entry_known_as(std::string_view known_as, std::string_view entry) {
  const std::size_t end = known_as.find_last_of("/\\:");
  const std::string_view up =
      end == std::string_view::npos ? std::string_view() : known_as.substr(0, end + 1);
  return std::string(up) + std::string(entry);
}

mode_t made_mode(const OpenRules& rules) {
  return rules.private_file ? 0600 : 0666;
}

}  // namespace msgsift
