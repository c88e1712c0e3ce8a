// Files that another user planted, through the built program: in a directory that others can
// write (a sticky one as /tmp is, or a group-writable one), a link or a file of someone else's
// under a name the run uses is refused before anything is made or changed, whoever the run is;
// in a directory of the user's own the same files are taken as ever. The runs are made as root
// and as a plain user (a uid of no account, in the group-writable directory's group), with files
// and links of nobody's and of another uid's, so the tests need root to make them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/packet-builder.h"
#include "support/process.h"
#include "support/spawn.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using testing::lead_block;
using testing::mask_location;
using testing::packet;
using testing::packet_message;
using testing::PacketMessage;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

const fs::path kExamples = fs::path(MSGSIFT_SOURCE_DIR) / "examples";

constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;
constexpr uid_t kPlainUser = 4343;    // the user that runs msgsift, when it is not root
constexpr uid_t kOtherUser = 4545;    // another user, who plants files as nobody does
constexpr uid_t kGroupOwner = 4242;   // owns the group-writable directory
constexpr gid_t kSharedGroup = 4444;  // its group, which the plain user is in

// A user as the notes name them: the account's name, else the number.
std::string name_of(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry != nullptr ? std::string(entry->pw_name) : "uid " + std::to_string(uid);
}

// ---- Runs as a given user -----------------------------------------------------------------

struct Outcome {
  int exit_code = -1;  // -1 when it did not exit in time or by itself
  std::string output;  // failure locations masked
  std::string errors;
};

// Runs msgsift in `cwd` as `user` (root as it is; any other uid with the shared group alone),
// with `input` as standard input and the umask 0, so that a file it makes has the mode it asks
// for.
Outcome run_as(uid_t user, const fs::path& cwd, const std::vector<std::string>& arguments,
               const std::string& input) {
  testing::Launch launch;
  launch.arguments = arguments;
  launch.cwd = cwd;
  launch.input = testing::Stream::memory(input);
  launch.output = testing::Stream::memory();
  launch.errors = testing::Stream::memory();
  launch.close_others = true;
  if (user != kRoot) launch.user = testing::User{user, user, {kSharedGroup}};
  launch.umask = 0;
  const testing::Ran ran = testing::run(launch, std::chrono::seconds(20));
  Outcome outcome;
  outcome.exit_code = ran.ended.in_time ? ran.ended.exit_code : -1;
  outcome.output = mask_location(ran.output);
  outcome.errors = ran.errors;
  return outcome;
}

std::string report(const std::string& message) {
  return "\r\n" + message + " in module MSGSIFT  at address ####:####\r\n";
}
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// ---- The directories and what is in them ----------------------------------------------------

// A directory to run in, of one of the kinds below, for the user that runs msgsift there. It
// holds the user's CAPTURE.TXT and notes.txt (0600), and three directories of its own: store/
// (the user's, 0700), pub/ (root's, 1777, as /tmp is) and elsewhere/ (root's, 0777).
struct DirectoryKind {
  std::string what;
  bool others_can_write;
  // The directory's owner and group (-1: the user's) and mode.
  uid_t owner;
  gid_t group;
  mode_t mode;
};
const DirectoryKind kSticky{"a sticky directory (1777, root's)", true, 0, 0, 01777};
const DirectoryKind kGroupWritable{
    "a group-writable directory (0775, another user's, the user in its group)", true, kGroupOwner,
    kSharedGroup, 0775};
const DirectoryKind kPrivate{"the user's own directory (0700)", false, uid_t(-1), gid_t(-1), 0700};
const DirectoryKind kOwn{"the user's own directory (0755)", false, uid_t(-1), gid_t(-1), 0755};
const DirectoryKind kEveryKind[] = {kSticky, kGroupWritable, kPrivate, kOwn};

class Room {
 public:
  Room(const DirectoryKind& kind, uid_t user) : user_(user) {
    fs::permissions(top_.path(), fs::perms(0755));
    const uid_t owner = kind.owner == uid_t(-1) ? user : kind.owner;
    const gid_t group = kind.group == gid_t(-1) ? user : kind.group;
    fs::create_directory(dir());
    own(dir(), owner, group, kind.mode);
    mine("CAPTURE.TXT", read_file(kExamples / "CAPTURE.TXT"));
    mine("notes.txt", "the user's own notes\n", 0600);
    fs::create_directory(at("store"));
    own(at("store"), user, user, 0700);
    fs::create_directory(at("pub"));
    own(at("pub"), kRoot, kRoot, 01777);
    fs::create_directory(at("elsewhere"));
    own(at("elsewhere"), kRoot, kRoot, 0777);
  }
  fs::path dir() const { return top_ / "room"; }
  fs::path at(const std::string& name) const { return dir() / name; }
  uid_t user() const { return user_; }
  uid_t owner() const {
    struct stat st {};
    return stat(dir().c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
  }
  std::string read(const std::string& name) const { return read_file(at(name)); }

  // A file of the user's own.
  void mine(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
    theirs(name, bytes, user_, mode);
  }
  // A file of someone's.
  void theirs(const std::string& name, const std::string& bytes, uid_t owner,
              mode_t mode = 0666) const {
    write_file(at(name), bytes);
    own(at(name), owner, owner, mode);
  }
  // A symbolic link of someone's.
  void link(const std::string& name, const std::string& target, uid_t owner) const {
    fs::create_symlink(target, at(name));
    if (lchown(at(name).c_str(), owner, owner) != 0) throw std::runtime_error("lchown failed");
  }

 private:
  static void own(const fs::path& path, uid_t owner, gid_t group, mode_t mode) {
    if (chown(path.c_str(), owner, group) != 0 || chmod(path.c_str(), mode) != 0) {
      throw std::runtime_error("cannot hand " + path.string() + " over");
    }
  }
  ScratchDir top_;
  uid_t user_;
};

// Everything in a directory, its directories walked: each entry's owner and mode, a regular
// file's bytes, a link's target, so that nothing can change unseen.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> all;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    lstat(it->path().c_str(), &st);
    std::string seen = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) {
      seen += "link to " + fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      seen += read_file(it->path());
    }
    all[it->path().lexically_relative(dir).string()] = seen;
  }
  return all;
}

// ---- What the runs make ---------------------------------------------------------------------

const PacketMessage kUsersMessage = packet_message("ANN", "the user's own packet");
const PacketMessage kPlantedMessage = packet_message("EVE", "a packet planted to be picked");
const std::string kUsersPacket = packet({kUsersMessage});
const std::string kPlantedPacket = packet({kPlantedMessage});

// The message file that CAPTURE.TXT gives, from a run in a directory of root's own.
const std::string& converted() {
  static const std::string bytes = [] {
    ScratchDir dir;
    fs::copy_file(kExamples / "CAPTURE.TXT", dir / "CAPTURE.TXT");
    const testing::RunResult r = testing::run_msgsift({"MYBBS", "CAPTURE.TXT"}, "", dir.path());
    if (r.exit_code != 0) throw std::runtime_error("the reference conversion failed");
    return read_file(dir / "MYBBS.msg");
  }();
  return bytes;
}
std::string kept_from(const PacketMessage& m) {
  return lead_block("MYBBS") + m.kept();
}

// MYBBS.QWK in store/, holding the user's packet as MESSAGES.DAT.
void make_archive(const Room& room) {
  write_file(room.at("store/MESSAGES.DAT"), kUsersPacket);
  const testing::ShellOutput made =
      testing::shell("cd " + testing::shell_quoted(room.at("store")) +
                     " && python3 -m zipfile -c MYBBS.QWK MESSAGES.DAT && rm MESSAGES.DAT");
  if (made.status != 0) throw std::runtime_error("cannot make a zip archive with python3");
}

// The notes a refused run gives.
std::string what_to_do() {
  return ": remove it or have it removed, or run msgsift in a directory of your own";
}
std::string link_refused(const std::string& name, uid_t owner, const std::string& via = "") {
  return name + (via.empty() ? " is " : " leads to " + via + ", ") + "a symbolic link owned by " +
         name_of(owner) + " in a directory that others can write; msgsift follows no such link" +
         what_to_do();
}
std::string file_refused(const std::string& name, uid_t owner, const std::string& via = "") {
  return name + (via.empty() ? " is " : " leads to " + via + ", ") + "owned by " + name_of(owner) +
         " in a directory that others can write; msgsift writes into no such file" + what_to_do();
}
std::string two_packets(const std::string& first, uid_t first_owner, const std::string& second,
                        uid_t second_owner) {
  return first + " (owned by " + name_of(first_owner) + ") and " + second + " (owned by " +
         name_of(second_owner) +
         ") are two files that both answer to messages.dat in a directory that others can "
         "write, and which one is meant cannot be told: remove or rename the one that is not "
         "yours, or run msgsift in a directory of your own";
}

const std::vector<std::string> kConvert = {"MYBBS", "CAPTURE.TXT"};
const std::vector<std::string> kPick = {"MYBBS"};

// ---- The cases ------------------------------------------------------------------------------

bool is_root() {
  return geteuid() == 0;
}
const uid_t kUsers[] = {kRoot, kPlainUser};
std::string user_told(uid_t user) {
  return user == kRoot ? "root" : "a plain user";
}

// A planted file or link: refused where others can write (or everywhere, when it lies in pub/,
// which others can write wherever the run is). Where only the user can write it is taken as any
// file is, which `taken` checks, or refused as such a file always is (`refused_there`, the
// report's message), not for its owner.
struct Planting {
  std::string what;
  std::vector<std::string> arguments;
  std::string keys;
  std::function<void(const Room&)> plant;
  std::function<std::string(const Room&)> note;
  std::function<void(const Room&)> taken;  // none: refused in every directory
  std::string refused_there = "";
};

TEST(PlantedFiles, RefusedWhereOthersCanWriteAndTakenInTheUsersOwnDirectory) {
  if (!is_root()) GTEST_SKIP() << "needs root to make files of other users";
  const std::vector<Planting> cases = {
      {"MYBBS.msg, a link of nobody's to the user's notes (capture)", kConvert, "",
       [](const Room& r) { r.link("MYBBS.msg", "notes.txt", kNobody); },
       [](const Room&) { return link_refused("MYBBS.msg", kNobody); },
       [](const Room& r) { EXPECT_EQ(r.read("notes.txt"), converted()); }},
      {"MYBBS.msg, a link of nobody's to the user's notes (packet)", kPick, "y",
       [](const Room& r) {
         r.mine("messages.dat", kUsersPacket);
         r.link("MYBBS.msg", "notes.txt", kNobody);
       },
       [](const Room&) { return link_refused("MYBBS.msg", kNobody); },
       [](const Room& r) { EXPECT_EQ(r.read("notes.txt"), kept_from(kUsersMessage)); }},
      {"mybbs.MSG, a world-writable file of nobody's (capture)", kConvert, "",
       [](const Room& r) { r.theirs("mybbs.MSG", "the planter's file\n", kNobody); },
       [](const Room&) { return file_refused("mybbs.MSG", kNobody); },
       [](const Room& r) { EXPECT_EQ(r.read("mybbs.MSG"), converted()); }},
      {"mybbs.MSG, a world-writable file of another user's (packet)", kPick, "y",
       [](const Room& r) {
         r.mine("messages.dat", kUsersPacket);
         r.theirs("mybbs.MSG", "the planter's file\n", kOtherUser);
       },
       [](const Room&) { return file_refused("mybbs.MSG", kOtherUser); },
       [](const Room& r) { EXPECT_EQ(r.read("mybbs.MSG"), kept_from(kUsersMessage)); }},
      {"Temp.rcs, a world-writable file of another user's", kConvert, "",
       [](const Room& r) { r.theirs("Temp.rcs", "the planter's file\n", kOtherUser); },
       [](const Room&) { return file_refused("Temp.rcs", kOtherUser); },
       [](const Room& r) {
         EXPECT_EQ(r.read("MYBBS.msg"), converted());
         EXPECT_EQ(r.read("Temp.rcs"), "");
       }},
      // Whatever the kind of file, its owner is the reason where others can write.
      {"Temp.rcs, a link of nobody's to the user's notes", kConvert, "",
       [](const Room& r) { r.link("Temp.rcs", "notes.txt", kNobody); },
       [](const Room&) { return link_refused("Temp.rcs", kNobody); }, nullptr,
       "Path/File access error"},
      {"MYBBS.msg, a FIFO of nobody's", kConvert, "",
       [](const Room& r) {
         if (mkfifo(r.at("MYBBS.msg").c_str(), 0666) != 0 ||
             chown(r.at("MYBBS.msg").c_str(), kNobody, kNobody) != 0) {
           throw std::runtime_error("cannot make the FIFO");
         }
       },
       [](const Room&) { return file_refused("MYBBS.msg", kNobody); }, nullptr,
       "Path/File access error"},
      {"messages.dat, a packet of nobody's beside the user's MESSAGES.DAT", kPick, "y",
       [](const Room& r) {
         r.mine("MESSAGES.DAT", kUsersPacket);
         r.theirs("messages.dat", kPlantedPacket, kNobody, 0644);
       },
       [](const Room& r) { return two_packets("messages.dat", kNobody, "MESSAGES.DAT", r.user()); },
       // The exact spelling first, as ever.
       [](const Room& r) { EXPECT_EQ(r.read("MYBBS.msg"), kept_from(kPlantedMessage)); }},
      {"messages.dat and MESSAGES.DAT, two packets of the user's own", kPick, "y",
       [](const Room& r) {
         r.mine("MESSAGES.DAT", kUsersPacket);
         r.mine("messages.dat", kPlantedPacket);
       },
       [](const Room& r) {
         return two_packets("messages.dat", r.user(), "MESSAGES.DAT", r.user());
       },
       [](const Room& r) { EXPECT_EQ(r.read("MYBBS.msg"), kept_from(kPlantedMessage)); }},
      {"messages.dat, a link of nobody's where no packet is", kPick, "y",
       [](const Room& r) { r.link("messages.dat", "elsewhere/made.dat", kNobody); },
       [](const Room&) { return link_refused("messages.dat", kNobody); },
       [](const Room& r) {
         EXPECT_EQ(r.read("elsewhere/made.dat"), "");
         EXPECT_EQ(r.read("MYBBS.msg"), lead_block("MYBBS"));
       }},
      {"the capture by its path, a link of nobody's",
       {"MYBBS", "cap.txt"},
       "",
       [](const Room& r) { r.link("cap.txt", "CAPTURE.TXT", kNobody); },
       [](const Room&) { return link_refused("cap.txt", kNobody); },
       [](const Room& r) { EXPECT_EQ(r.read("MYBBS.msg"), converted()); }},
      {"the capture by its DOS name, a link of nobody's",
       {"MYBBS", "capture.txt"},
       "",
       [](const Room& r) {
         fs::rename(r.at("CAPTURE.TXT"), r.at("store/CAPTURE.TXT"));
         r.link("CAPTURE.TXT", "store/CAPTURE.TXT", kNobody);
       },
       [](const Room&) { return link_refused("CAPTURE.TXT", kNobody); },
       [](const Room& r) { EXPECT_EQ(r.read("MYBBS.msg"), converted()); }},
      {"MYBBS.QWK, a link of nobody's to a packet",
       {"MYBBS.QWK"},
       "y",
       [](const Room& r) {
         make_archive(r);
         r.link("MYBBS.QWK", "store/MYBBS.QWK", kNobody);
       },
       [](const Room&) { return link_refused("MYBBS.QWK", kNobody); },
       [](const Room& r) { EXPECT_EQ(r.read("MYBBS.msg"), kept_from(kUsersMessage)); }},
      // pub/ is a directory that others can write wherever the run is.
      {"MYBBS.msg, the user's own link to a link of nobody's in pub/", kConvert, "",
       [](const Room& r) {
         r.link("pub/MYBBS.msg", "../notes.txt", kNobody);
         r.link("MYBBS.msg", "pub/MYBBS.msg", r.user());
       },
       [](const Room&) { return link_refused("MYBBS.msg", kNobody, "pub/MYBBS.msg"); }, nullptr},
      {"MYBBS.msg, the user's own link to a file of nobody's in pub/", kConvert, "",
       [](const Room& r) {
         r.theirs("pub/drop.msg", "the planter's file\n", kNobody);
         r.link("MYBBS.msg", "pub/drop.msg", r.user());
       },
       [](const Room&) { return file_refused("MYBBS.msg", kNobody, "pub/drop.msg"); }, nullptr},
      {"pub/MYBBS.msg, a link of nobody's, for the BBS id pub/MYBBS",
       {"pub/MYBBS", "CAPTURE.TXT"},
       "",
       [](const Room& r) { r.link("pub/MYBBS.msg", "../notes.txt", kNobody); },
       // Named by the message file's DOS name, as the other notes on it name it.
       [](const Room&) { return link_refused("PUB/MYBBS.msg", kNobody); },
       nullptr},
  };
  for (const uid_t user : kUsers) {
    for (const DirectoryKind& kind : kEveryKind) {
      for (const Planting& c : cases) {
        SCOPED_TRACE(user_told(user) + " in " + kind.what + ": " + c.what);
        const Room room(kind, user);
        c.plant(room);
        const auto before = snapshot(room.dir());
        const Outcome o = run_as(user, room.dir(), c.arguments, c.keys);
        if (kind.others_can_write || (!c.taken && c.refused_there.empty())) {
          EXPECT_EQ(o.exit_code, 255);
          EXPECT_TRUE(ends_with(o.output, report("Permission denied"))) << o.output;
          EXPECT_EQ(o.errors, "msgsift: " + c.note(room) + "\n");
        } else if (!c.refused_there.empty()) {
          EXPECT_EQ(o.exit_code, 255);
          EXPECT_TRUE(ends_with(o.output, report(c.refused_there))) << o.output;
        } else {
          EXPECT_EQ(o.exit_code, 0) << o.output << o.errors;
          c.taken(room);
        }
        if (o.exit_code != 0) {
          EXPECT_EQ(snapshot(room.dir()), before) << "a refused run made or changed something";
        }
      }
    }
  }
}

// What needs no refusal is taken wherever the run is: the user's own files and links, a file of
// the directory's owner, links of the system's own that lead to the standard streams or nowhere,
// and one packet under two names that are links of one file. A work file that the run makes is
// the user's alone to read.
TEST(PlantedFiles, TheUsersAndTheDirectoryOwnersFilesAreTakenEverywhere) {
  if (!is_root()) GTEST_SKIP() << "needs root to make files of other users";
  struct Case {
    std::string what;
    std::vector<std::string> arguments;
    std::function<std::string(const Room&)> keys;
    std::function<void(const Room&)> plant;
    std::function<void(const Room&)> check;
  };
  const auto no_keys = [](const Room&) { return std::string(); };
  const auto keep_one = [](const Room&) { return std::string("y"); };
  const std::vector<Case> cases = {
      {"nothing planted (capture): temp.rcs is made 0600", kConvert, no_keys, [](const Room&) {},
       [](const Room& r) {
         EXPECT_EQ(r.read("MYBBS.msg"), converted());
         struct stat st {};
         ASSERT_EQ(stat(r.at("Temp.rcs").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0600u);
         EXPECT_EQ(st.st_uid, r.user());
         EXPECT_EQ(st.st_size, 0);
       }},
      {"nothing planted (packet)", kPick, keep_one,
       [](const Room& r) { r.mine("messages.dat", kUsersPacket); },
       [](const Room& r) { EXPECT_EQ(r.read("MYBBS.msg"), kept_from(kUsersMessage)); }},
      {"MYBBS.msg, the user's own link into store/", kConvert, no_keys,
       [](const Room& r) {
         r.mine("store/keep.msg", "an earlier message file");
         r.link("MYBBS.msg", "store/keep.msg", r.user());
       },
       [](const Room& r) { EXPECT_EQ(r.read("store/keep.msg"), converted()); }},
      {"MYBBS.msg, a world-writable file of the directory's owner", kConvert, no_keys,
       [](const Room& r) { r.theirs("MYBBS.msg", "the owner's file", r.owner()); },
       [](const Room& r) { EXPECT_EQ(r.read("MYBBS.msg"), converted()); }},
      {"MYBBS.msg, the user's own link to /dev/null", kConvert, no_keys,
       [](const Room& r) { r.link("MYBBS.msg", "/dev/null", r.user()); },
       [](const Room& r) { EXPECT_TRUE(fs::is_symlink(r.at("MYBBS.msg"))); }},
      {"/dev/stdin as the capture",
       {"MYBBS", "/dev/stdin"},
       [](const Room&) { return read_file(kExamples / "CAPTURE.TXT"); },
       [](const Room&) {},
       [](const Room& r) { EXPECT_EQ(r.read("MYBBS.msg"), converted()); }},
      {"messages.dat, the user's own hard link of MESSAGES.DAT", kPick, keep_one,
       [](const Room& r) {
         r.mine("MESSAGES.DAT", kUsersPacket);
         fs::create_hard_link(r.at("MESSAGES.DAT"), r.at("messages.dat"));
       },
       [](const Room& r) { EXPECT_EQ(r.read("MYBBS.msg"), kept_from(kUsersMessage)); }},
  };
  for (const uid_t user : kUsers) {
    for (const DirectoryKind& kind : kEveryKind) {
      for (const Case& c : cases) {
        SCOPED_TRACE(user_told(user) + " in " + kind.what + ": " + c.what);
        const Room room(kind, user);
        c.plant(room);
        const Outcome o = run_as(user, room.dir(), c.arguments, c.keys(room));
        EXPECT_EQ(o.exit_code, 0) << o.output << o.errors;
        c.check(room);
      }
    }
  }
}

}  // namespace
}  // namespace msgsift
