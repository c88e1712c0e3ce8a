// Packets as downloaded, through the built program: `msgsift MYBBS.QWK` on zip archives made here
// with Python's zipfile (and the system's zip for an encrypted one), each compared with a run on
// the same messages.dat unpacked; the archive faults; the hint towards a packet beside an empty
// run; the usage text for other dotted names.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/packet-builder.h"
#include "screens/screens.h"
#include "support/process.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using testing::lead_block;
using testing::packet;
using testing::packet_message;
using testing::PacketMessage;
using testing::read_file;
using testing::ScratchDir;
using testing::shell;
using testing::shell_quoted;
using testing::write_file;

const PacketMessage kFirst = packet_message("Ann Author", "Hello\xE3World\xE3");
const PacketMessage kSecond = packet_message("Bob Blank", "");
const PacketMessage kThird = packet_message("Cy Third", std::string(300, 'x') + "\xE3");
const std::string kPacket = packet({kFirst, kSecond, kThird});
const std::string kKeys = "yny";

std::string control_dat(const std::string& fifth_line) {
  return "Test Board\r\nSomewhere\r\n555-0100\r\nSysop\r\n" + fifth_line +
         "\r\n01-01-2026,00:00:00\r\n";
}

// --- Making archives ---------------------------------------------------------------------------

enum class Method { Stored, Deflated, Bzip2 };

struct Member {
  std::string name;
  std::string bytes;
  Method method = Method::Deflated;
};

// Writes a zip archive of these members with Python's zipfile; false when that cannot be done.
bool make_zip(const fs::path& archive, const std::vector<Member>& members) {
  ScratchDir staging;
  std::string arguments;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const fs::path source = staging / ("member" + std::to_string(i));
    write_file(source, members[i].bytes);
    const char* method = members[i].method == Method::Stored     ? "ZIP_STORED"
                         : members[i].method == Method::Deflated ? "ZIP_DEFLATED"
                                                                 : "ZIP_BZIP2";
    arguments += " " + shell_quoted(members[i].name) + " " + shell_quoted(source) + " " + method;
  }
  write_file(staging / "make.py",
             "import sys, zipfile\n"
             "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
             "    a = sys.argv[2:]\n"
             "    for i in range(0, len(a), 3):\n"
             "        z.write(a[i + 1], arcname=a[i], compress_type=getattr(zipfile, a[i + 2]))\n");
  return shell("python3 " + shell_quoted(staging / "make.py") + " " + shell_quoted(archive) +
               arguments + " 2>&1")
             .status == 0;
}

// The offset of a 4-byte little-endian field.
std::uint32_t field32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}
void set_field32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

// The archive's first member as its local header and the central directory describe it: where
// its data starts, and where each of the two headers stands.
struct FirstMember {
  std::size_t local = 0;
  std::size_t central = 0;
  std::size_t data = 0;
};
FirstMember first_member(const std::string& zip) {
  FirstMember m;
  m.local = zip.find("PK\x03\x04");
  m.central = zip.find("PK\x01\x02");
  const auto name_length = static_cast<unsigned char>(zip[m.local + 26]) |
                           static_cast<unsigned char>(zip[m.local + 27]) << 8;
  const auto extra_length = static_cast<unsigned char>(zip[m.local + 28]) |
                            static_cast<unsigned char>(zip[m.local + 29]) << 8;
  m.data = m.local + 30 + static_cast<std::size_t>(name_length + extra_length);
  return m;
}

// What each kind of damage does to an archive made whole.
enum class Damage {
  None,
  CutInHalf,
  BrokenData,
  BadCrc,
  SizeLies,
  SizeTooSmall,
  BrokenMemberList,
  NotAZip
};

void damage(const fs::path& archive, Damage how) {
  std::string zip = read_file(archive);
  const FirstMember m = first_member(zip);
  switch (how) {
    case Damage::None:
      return;
    case Damage::CutInHalf:
      zip.resize(zip.size() / 2);
      break;
    case Damage::BrokenData:
      // Deflated data whose first block claims the reserved block type 3.
      zip[m.data] = static_cast<char>(zip[m.data] | 0x06);
      break;
    case Damage::BadCrc:
      // A stored member's byte changed: the data no longer has the CRC that the archive says.
      zip[m.data + 200] = static_cast<char>(zip[m.data + 200] ^ 0x20);
      break;
    case Damage::SizeLies:
      // Both headers say 128 bytes more than the member inflates to.
      set_field32(zip, m.local + 22, field32(zip, m.local + 22) + 128);
      set_field32(zip, m.central + 24, field32(zip, m.central + 24) + 128);
      break;
    case Damage::SizeTooSmall:
      // Both headers say 128 bytes fewer than the member inflates to.
      set_field32(zip, m.local + 22, field32(zip, m.local + 22) - 128);
      set_field32(zip, m.central + 24, field32(zip, m.central + 24) - 128);
      break;
    case Damage::BrokenMemberList:
      // The member list's first entry has lost its signature.
      zip[m.central + 2] = 'X';
      break;
    case Damage::NotAZip:
      zip = "<html><body>Your download has expired.</body></html>\n";
      break;
  }
  write_file(archive, zip);
}

// --- Running -------------------------------------------------------------------------------------

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// msgsift with these arguments in `cwd`, keys on standard input, TMPDIR as given (unset when
// empty), and the environment's other changes given, run by the shell.
Ran run(const std::vector<std::string>& arguments, const std::string& keys, const fs::path& cwd,
        const std::string& tmpdir = "", const testing::EnvironmentChanges& environment = {}) {
  ScratchDir io;
  write_file(io / "keys", keys);
  testing::Launch launch;
  launch.arguments = arguments;
  launch.cwd = cwd;
  launch.environment = {{"TMPDIR", tmpdir.empty() ? std::nullopt : std::optional(tmpdir)}};
  launch.environment.insert(launch.environment.end(), environment.begin(), environment.end());
  const std::string command = testing::command_line(launch) + " <" + shell_quoted(io / "keys") +
                              " >" + shell_quoted(io / "out") + " 2>" + shell_quoted(io / "err");
  Ran r;
  r.status = shell(command).status;
  r.out = read_file(io / "out");
  r.err = read_file(io / "err");
  return r;
}

// The same keys on the same messages.dat unpacked: the run that a packet run must equal.
Ran reference_run(const std::string& bbs_id, const std::string& messages, const std::string& keys,
                  std::string& msg_file) {
  ScratchDir dir;
  write_file(dir / "messages.dat", messages);
  Ran r = run({bbs_id}, keys, dir.path());
  msg_file = read_file(dir / (bbs_id + ".msg"));
  return r;
}

std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir)] = read_file(entry.path());
  }
  return files;
}

std::string usage_text() {
  std::string s = "\r\n";
  for (const auto& line : usage_box()) s += line + "\r\n";
  return s + "\r\n";
}

// --- Packets that are read ---------------------------------------------------------------------

struct Readable {
  std::string name;
  std::string packet_path;  // relative to the run's directory
  std::vector<Member> members;
  std::string bbs_id;  // of the message file written
};

std::ostream& operator<<(std::ostream& out, const Readable& r) {
  return out << r.packet_path;
}

class ReadablePacket : public ::testing::TestWithParam<Readable> {};

TEST_P(ReadablePacket, GivesWhatTheUnpackedMessagesGive) {
  const Readable& c = GetParam();
  ScratchDir dir;
  const fs::path packet_file = dir / c.packet_path;
  fs::create_directories(packet_file.parent_path());
  ASSERT_TRUE(make_zip(packet_file, c.members)) << "python3 with zipfile is needed";
  const std::string archive = read_file(packet_file);
  ScratchDir tmp;

  std::string expected_msg;
  const Ran expected = reference_run(c.bbs_id, kPacket, kKeys, expected_msg);
  ASSERT_EQ(expected.status, 0);

  // The packet by its path as typed, absolute for the one with blanks in its directory.
  const std::string typed =
      c.packet_path.find(' ') != std::string::npos && c.packet_path.find('/') != std::string::npos
          ? packet_file.string()
          : c.packet_path;
  const Ran got = run({typed}, kKeys, dir.path(), tmp.path());
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, expected.out);
  EXPECT_EQ(got.err, expected.err);
  EXPECT_EQ(got.err, "msgsift: kept 2 of 3 messages in " + c.bbs_id + ".msg\n");
  EXPECT_EQ(read_file(dir / (c.bbs_id + ".msg")), expected_msg);
  EXPECT_EQ(expected_msg, lead_block(c.bbs_id) + kFirst.kept() + kThird.kept());
  // Nothing unpacked beside the packet, nothing left in the temporary directory.
  EXPECT_EQ(files_in(dir.path()),
            (std::map<std::string, std::string>{{c.packet_path, archive},
                                                {c.bbs_id + ".msg", expected_msg}}));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Qwk, ReadablePacket,
    ::testing::Values(
        Readable{"UpperCaseMemberDeflated",
                 "MYBBS.QWK",
                 {{"MESSAGES.DAT", kPacket}, {"CONTROL.DAT", control_dat("0,OTHER")}},
                 "MYBBS"},
        Readable{"LowerCaseMemberStored",
                 "MYBBS.QWK",
                 {{"messages.dat", kPacket, Method::Stored}},
                 "MYBBS"},
        Readable{"LowerCaseName", "mybbs.qwk", {{"Messages.Dat", kPacket}}, "MYBBS"},
        Readable{"MixedCaseName",
                 "MyBbs.Qwk",
                 {{"NEWFILES.DAT", "new files\r\n"}, {"MESSAGES.DAT", kPacket, Method::Stored}},
                 "MYBBS"},
        Readable{"PathWithBlanks",
                 "my downloads/from the board/BOARD1.QWK",
                 {{"MESSAGES.DAT", kPacket}},
                 "BOARD1"},
        Readable{"RenamedCopyNamedByItsControlFile",
                 "MYBBS (1).QWK",
                 {{"CONTROL.DAT", control_dat("0,MYBBS")}, {"MESSAGES.DAT", kPacket}},
                 "MYBBS"},
        Readable{"LongNameNamedByItsControlFile",
                 "mybbs-2026-01-15.qwk",
                 {{"MESSAGES.DAT", kPacket}, {"control.dat", control_dat("1234,  myBbs  ")}},
                 "MYBBS"}),
    [](const ::testing::TestParamInfo<Readable>& info) { return info.param.name; });

// --- Sound archives of every make ----------------------------------------------------------------

struct Sound {
  std::string name;
  // Shell steps, in a directory that holds MESSAGES.DAT, that leave the packet in P.QWK.
  std::string make;
  // unzip -t finds it sound. Not so for a comment that holds the end record's signature: unzip
  // takes that for the end record and then finds no member list.
  bool unzip_reads = true;
};

std::ostream& operator<<(std::ostream& out, const Sound& s) {
  return out << s.name;
}

// A Python step: the script, with `data` the messages and zipfile imported.
std::string python(const std::string& script) {
  return "python3 -W ignore -c " +
         shell_quoted("import zipfile\ndata = open('MESSAGES.DAT', 'rb').read()\n" + script);
}

class SoundPacket : public ::testing::TestWithParam<Sound> {};

// Every archive that unzip -t finds sound gives the unpacked run's screens, files and summary.
TEST_P(SoundPacket, GivesWhatTheUnpackedMessagesGive) {
  const Sound& c = GetParam();
  for (const char* tool : {"zip", "unzip", "python3"}) {
    if (!testing::have_command(tool)) GTEST_SKIP() << "no " << tool;
  }
  ScratchDir dir;
  write_file(dir / "MESSAGES.DAT", kPacket);
  ASSERT_EQ(shell("cd " + shell_quoted(dir.path()) + " && (" + c.make + ") 2>&1").status, 0);
  fs::remove(dir / "MESSAGES.DAT");
  // The reference: unzip finds the archive sound (a stub before it is only warned of).
  if (c.unzip_reads) {
    const auto tested = shell("cd " + shell_quoted(dir.path()) + " && unzip -t P.QWK 2>&1");
    ASSERT_LE(tested.status, 1) << tested.text;
    ASSERT_NE(tested.text.find("No errors detected"), std::string::npos) << tested.text;
  }
  const std::string archive = read_file(dir / "P.QWK");

  std::string expected_msg;
  const Ran expected = reference_run("P", kPacket, kKeys, expected_msg);
  const Ran got = run({"P.QWK"}, kKeys, dir.path());
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, expected.out);
  EXPECT_EQ(got.err, expected.err);
  EXPECT_EQ(read_file(dir / "P.msg"), expected_msg);
  EXPECT_EQ(expected_msg, lead_block("P") + kFirst.kept() + kThird.kept());
  EXPECT_EQ(files_in(dir.path()),
            (std::map<std::string, std::string>{{"P.QWK", archive}, {"P.msg", expected_msg}}));
}

INSTANTIATE_TEST_SUITE_P(
    Qwk, SoundPacket,
    ::testing::Values(
        // zip64 end records and extra fields, as zip -fz writes them for any size.
        Sound{"Zip64", "zip -q -fz P.QWK MESSAGES.DAT"},
        Sound{"Zip64Stored", "zip -q -0 -fz P.QWK MESSAGES.DAT"},
        // Sizes after the data, zeros in the local header: zip writing to a pipe.
        Sound{"DataDescriptors", "zip -q - MESSAGES.DAT | cat > P.QWK"},
        Sound{"LongestComment",
              python("with zipfile.ZipFile('P.QWK', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                     "    z.writestr('MESSAGES.DAT', data)\n"
                     "    z.comment = b'c' * 65535\n")},
        Sound{"CommentHoldingAnEndRecordSignature",
              python("with zipfile.ZipFile('P.QWK', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                     "    z.writestr('MESSAGES.DAT', data)\n"
                     "    z.comment = b'Signed PK\\x05\\x06 by the board' + b' ' * 100\n"),
              false},
        // A packet appended to: the later MESSAGES.DAT, in another letter case, is the one.
        Sound{"TwoMessagesMembers",
              python("with zipfile.ZipFile('P.QWK', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                     "    z.writestr('MESSAGES.DAT', data[:128] + data[-256:])\n"
                     "    z.writestr('CONTROL.DAT', 'x')\n"
                     "    z.writestr('messages.dat', data)\n")},
        // Bytes before the archive (a stub, a mail header): every offset is shifted.
        Sound{"StubBeforeIt",
              "zip -q P.ZIP MESSAGES.DAT && { printf '#!/bin/sh\\nexit 0\\n'; head -c 4000 "
              "/dev/zero; cat P.ZIP; } > P.QWK && rm P.ZIP"},
        Sound{"FoldersBesideTheMember",
              "mkdir -p sub/deeper && zip -q -r P.QWK sub MESSAGES.DAT && rm -r sub"},
        Sound{"HundredThousandMembers",
              python("with zipfile.ZipFile('P.QWK', 'w') as z:\n"
                     "    for i in range(99999): z.writestr('F%05d.TXT' % i, b'')\n"
                     "    z.writestr('MESSAGES.DAT', data)\n")}),
    [](const ::testing::TestParamInfo<Sound>& info) { return info.param.name; });

// The real boards' CONTROL.DAT files, read in place, name the message file of a renamed packet.
TEST(QwkPacket, RealControlFilesNameTheBbs) {
#ifndef MSGSIFT_CORPUS_DIR
  GTEST_SKIP() << "no corpus directory configured";
#else
  const fs::path corpus = MSGSIFT_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  int tried = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    const std::string name = entry.path().filename();
    if (!name.ends_with("-control.dat")) continue;
    SCOPED_TRACE(name);
    ++tried;
    const std::string control = read_file(entry.path());
    // The fifth line's BBS id, found here independently of the program.
    std::vector<std::string> lines;
    std::string line;
    for (const char ch : control) {
      if (ch == '\n') {
        lines.push_back(line);
        line.clear();
      } else if (ch != '\r') {
        line += ch;
      }
    }
    ASSERT_GE(lines.size(), 5u);
    const std::string bbs_id = lines[4].substr(lines[4].find(',') + 1);

    ScratchDir dir;
    ASSERT_TRUE(
        make_zip(dir / "download (2).qwk", {{"CONTROL.DAT", control}, {"MESSAGES.DAT", kPacket}}));
    const Ran got = run({"download (2).qwk"}, kKeys, dir.path());
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "msgsift: kept 2 of 3 messages in " + bbs_id + ".msg\n");
    EXPECT_EQ(read_file(dir / (bbs_id + ".msg")),
              lead_block(bbs_id) + kFirst.kept() + kThird.kept());
  }
  EXPECT_GT(tried, 0);
#endif
}

// --- Packets that fail ---------------------------------------------------------------------------

struct Faulty {
  std::string name;
  std::string packet_name;
  std::vector<Member> members;
  Damage damage = Damage::None;
  std::string message;  // of the failure report
  std::string cause;    // words of the note on standard error
};

std::ostream& operator<<(std::ostream& out, const Faulty& f) {
  return out << f.name;
}

class FaultyPacket : public ::testing::TestWithParam<Faulty> {};

// Each fault fails before anything is made or changed: the directory holds what it held (an
// earlier message file included), and one line on standard error names the packet and the cause.
TEST_P(FaultyPacket, FailsAndChangesNothing) {
  const Faulty& c = GetParam();
  ScratchDir dir;
  ASSERT_TRUE(make_zip(dir / c.packet_name, c.members));
  damage(dir / c.packet_name, c.damage);
  write_file(dir / "MYBBS.msg", "an earlier message file");
  const auto before = files_in(dir.path());
  ScratchDir tmp;

  const Ran got = run({c.packet_name}, kKeys, dir.path(), tmp.path());
  EXPECT_EQ(got.status, 255);
  EXPECT_NE(got.out.find("\r\n" + c.message + " in module MSGSIFT  at address "), std::string::npos)
      << got.out;
  EXPECT_EQ(got.out.find("From: "), std::string::npos) << "a message was shown";
  EXPECT_EQ(testing::lines_of(got.err).size(), 1u) << got.err;
  EXPECT_EQ(got.err.rfind("msgsift: " + c.packet_name, 0), 0u) << got.err;
  EXPECT_NE(got.err.find(c.cause), std::string::npos) << got.err;
  EXPECT_EQ(files_in(dir.path()), before);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Qwk, FaultyPacket,
    ::testing::Values(
        Faulty{"NoMessagesMember",
               "MYBBS.QWK",
               {{"CONTROL.DAT", control_dat("0,MYBBS")}, {"NEWFILES.DAT", "x"}},
               Damage::None,
               "File not found",
               "holds no MESSAGES.DAT"},
        Faulty{"RenamedCopyWithoutControlFile",
               "MYBBS (1).QWK",
               {{"MESSAGES.DAT", kPacket}},
               Damage::None,
               "Bad file name",
               "no CONTROL.DAT"},
        Faulty{"ControlFileNamesNoBbs",
               "MYBBS (1).QWK",
               {{"MESSAGES.DAT", kPacket}, {"CONTROL.DAT", "Test Board\r\nSomewhere\r\n"}},
               Damage::None,
               "Bad file name",
               "names none"},
        Faulty{"ControlFileNamesABadBbsId",
               "MYBBS (1).QWK",
               {{"MESSAGES.DAT", kPacket}, {"CONTROL.DAT", control_dat("0,MY BOARD")}},
               Damage::None,
               "Bad file name",
               "\"MY BOARD\""},
        Faulty{"NotAZipArchive",
               "MYBBS.QWK",
               {{"MESSAGES.DAT", kPacket}},
               Damage::NotAZip,
               "Bad file mode",
               "is not a whole zip archive (cut short, or no zip at all); download the packet "
               "again"},
        Faulty{"CutShort",
               "MYBBS.QWK",
               {{"MESSAGES.DAT", kPacket}},
               Damage::CutInHalf,
               "Bad file mode",
               "is not a whole zip archive (cut short, or no zip at all); download the packet "
               "again"},
        Faulty{"BrokenPackedData",
               "MYBBS.QWK",
               {{"MESSAGES.DAT", kPacket}},
               Damage::BrokenData,
               "Disk-media error",
               "MESSAGES.DAT is damaged"},
        Faulty{"BadCrc",
               "MYBBS.QWK",
               {{"MESSAGES.DAT", kPacket, Method::Stored}},
               Damage::BadCrc,
               "Disk-media error",
               "its CRC"},
        Faulty{"SizeThatLies",
               "MYBBS.QWK",
               {{"MESSAGES.DAT", kPacket}},
               Damage::SizeLies,
               "Disk-media error",
               "holds " + std::to_string(kPacket.size()) + " bytes, not the " +
                   std::to_string(kPacket.size() + 128)},
        Faulty{"SizeTooSmall",
               "MYBBS.QWK",
               {{"MESSAGES.DAT", kPacket}},
               Damage::SizeTooSmall,
               "Disk-media error",
               "holds more than the " + std::to_string(kPacket.size() - 128) +
                   " bytes that the archive says"},
        Faulty{"BrokenMemberList",
               "MYBBS.QWK",
               {{"MESSAGES.DAT", kPacket}},
               Damage::BrokenMemberList,
               "Bad file mode",
               "is not whole: its list of members cannot be read; download the packet again"},
        Faulty{"DamagedControlFile",
               "MYBBS (1).QWK",
               {{"CONTROL.DAT", control_dat("0,MYBBS") + std::string(300, ' '), Method::Stored},
                {"MESSAGES.DAT", kPacket}},
               Damage::BadCrc,
               "Disk-media error",
               "MYBBS (1).QWK: CONTROL.DAT is damaged: its CRC is not the one that the archive "
               "says"},
        Faulty{"UnknownMethod",
               "MYBBS.QWK",
               {{"MESSAGES.DAT", kPacket, Method::Bzip2}},
               Damage::None,
               "Bad file mode",
               "method 12"}),
    [](const ::testing::TestParamInfo<Faulty>& info) { return info.param.name; });

// A download cut short, wherever the cut falls (even by the last byte of the end record, which
// unzip -t refuses too), fails 54 with a note that says the packet is not whole, and nothing is
// made or changed. Every length short of the whole, of a packet with and without a comment.
TEST(QwkPacket, EveryCutFailsAsNotWhole) {
  const std::string one = packet({kFirst});
  for (const std::string comment : {"", "From the board"}) {
    SCOPED_TRACE("comment \"" + comment + "\"");
    ScratchDir dir;
    ASSERT_TRUE(make_zip(dir / "WHOLE.ZIP", {{"MESSAGES.DAT", one, Method::Stored}}));
    std::string whole = read_file(dir / "WHOLE.ZIP");
    if (!comment.empty()) {
      whole.resize(whole.size() - 2);
      whole += std::string{static_cast<char>(comment.size()), '\0'} + comment;
    }
    write_file(dir / "WHOLE.ZIP", whole);
    write_file(dir / "CUT.msg", "an earlier message file");
    // One shell runs every cut: a line per length says its exit status, whether the report's
    // message is "Bad file mode", and the note. Any file made or changed stays to be seen after.
    const auto cuts =
        shell("cd " + shell_quoted(dir.path()) + " && n=0; while [ $n -lt " +
              std::to_string(whole.size()) + " ]; do head -c $n WHOLE.ZIP > CUT.QWK; " +
              shell_quoted(testing::kMsgsift) +
              " CUT.QWK </dev/null >out 2>err; printf '%s %s %s|' $n $? "
              "\"$(grep -ac 'Bad file mode in module' out)\"; cat err; "
              "n=$((n+1)); done");
    ASSERT_EQ(cuts.status, 0);
    const std::vector<std::string> lines = testing::lines_of(cuts.text);
    ASSERT_EQ(lines.size(), whole.size());
    for (std::size_t n = 0; n < lines.size(); ++n) {
      EXPECT_EQ(lines[n], std::to_string(n) +
                              " 255 1|msgsift: CUT.QWK is not a whole zip archive (cut short, or "
                              "no zip at all); download the packet again");
    }
    fs::remove(dir / "out");
    fs::remove(dir / "err");
    fs::remove(dir / "CUT.QWK");
    EXPECT_EQ(files_in(dir.path()),
              (std::map<std::string, std::string>{{"WHOLE.ZIP", whole},
                                                  {"CUT.msg", "an earlier message file"}}));
  }
}

// A BBS id from the packet's name or its CONTROL.DAT is printable ASCII that a DOS name allows:
// any other is no id, the next place is tried, and with none left the run fails 64 with the
// value escaped in the note (standard error then holds no byte but printable ASCII and its line
// end), nothing made.
TEST(QwkPacket, IdsFromOutsideArePlain) {
  struct Case {
    std::string name;
    std::string packet;
    std::string control;  // CONTROL.DAT's fifth line; none when empty
    std::string bbs_id;   // of the message file written; empty when the run fails
    std::string note;
  };
  const std::vector<Case> cases = {
      {"NameOutsideAscii",
       "\xC3\x84"
       "BC.QWK",
       "0,MYBBS", "MYBBS", ""},
      {"NameOutsideAsciiNoControl",
       "\xC3\x84"
       "BC.QWK",
       "", "",
       "\\xc3\\x84"
       "BC.QWK: no BBS id: \"\\xc3\\x84"
       "BC\" is not one, and there is no "
       "CONTROL.DAT to name it"},
      {"ControlIdOutsideAscii", "MYBBS (1).QWK",
       "0,\x8E"
       "BC",
       "",
       "MYBBS (1).QWK: no BBS id: \"MYBBS (1)\" is not one, and neither is \"\\x8e"
       "BC\" that "
       "CONTROL.DAT names"},
      {"ControlIdEightBitCsi", "MYBBS (1).QWK",
       "0,\x9B"
       "2J",
       "",
       "MYBBS (1).QWK: no BBS id: \"MYBBS (1)\" is not one, and neither is \"\\x9b"
       "2J\" that "
       "CONTROL.DAT names"},
      {"ControlIdWithEscape", "MYBBS (1).QWK", "0,\x1B]0;pwned\a", "",
       "MYBBS (1).QWK: no BBS id: \"MYBBS (1)\" is not one, and neither is \"\\e]0;pwned\\a\" "
       "that CONTROL.DAT names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<Member> members = {{"MESSAGES.DAT", kPacket}};
    if (!c.control.empty()) members.push_back({"CONTROL.DAT", control_dat(c.control)});
    ASSERT_TRUE(make_zip(dir / c.packet, members));
    const auto before = files_in(dir.path());
    const Ran got = run({c.packet}, kKeys, dir.path(), "", {{"LC_ALL", "C"}});
    if (c.bbs_id.empty()) {
      EXPECT_EQ(got.status, 255);
      EXPECT_NE(got.out.find("\r\nBad file name in module MSGSIFT  at address "),
                std::string::npos);
      EXPECT_EQ(got.err, "msgsift: " + c.note + "\n");
      EXPECT_EQ(files_in(dir.path()), before);
    } else {
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(read_file(dir / (c.bbs_id + ".msg")),
                lead_block(c.bbs_id) + kFirst.kept() + kThird.kept());
      EXPECT_EQ(got.err, "msgsift: kept 2 of 3 messages in " + c.bbs_id + ".msg\n");
    }
    for (const char byte : got.err) {
      EXPECT_TRUE(byte == '\n' || (byte >= ' ' && byte <= '~')) << static_cast<int>(byte);
    }
  }
}

// An encrypted member (the system's zip makes one) is refused as access is.
TEST(QwkPacket, EncryptedMemberIsRefused) {
  if (!testing::have_command("zip")) GTEST_SKIP() << "no zip";
  ScratchDir dir;
  ScratchDir staging;
  write_file(staging / "MESSAGES.DAT", kPacket);
  ASSERT_EQ(shell("cd " + shell_quoted(staging.path()) + " && zip -q -P secret " +
                  shell_quoted(dir / "MYBBS.QWK") + " MESSAGES.DAT")
                .status,
            0);
  const auto before = files_in(dir.path());
  const Ran got = run({"MYBBS.QWK"}, kKeys, dir.path());
  EXPECT_EQ(got.status, 255);
  EXPECT_NE(got.out.find("\r\nPermission denied in module MSGSIFT  at address "),
            std::string::npos);
  EXPECT_EQ(got.err,
            "msgsift: MYBBS.QWK: MESSAGES.DAT is encrypted; unpack it with its password "
            "first\n");
  EXPECT_EQ(files_in(dir.path()), before);
}

// A message file that is the packet by a link would empty the packet: it is refused before
// anything is changed.
TEST(QwkPacket, MessageFileThatIsThePacketIsRefused) {
  for (const char* link : {"ln -s MYBBS.QWK MYBBS.msg", "ln MYBBS.QWK mybbs.MSG"}) {
    SCOPED_TRACE(link);
    ScratchDir dir;
    ASSERT_TRUE(make_zip(dir / "MYBBS.QWK", {{"MESSAGES.DAT", kPacket}}));
    ASSERT_EQ(shell("cd " + shell_quoted(dir.path()) + " && " + link).status, 0);
    const auto before = files_in(dir.path());
    const Ran got = run({"MYBBS.QWK"}, kKeys, dir.path());
    EXPECT_EQ(got.status, 255);
    EXPECT_NE(got.out.find("\r\nFile already open in module MSGSIFT  at address "),
              std::string::npos);
    EXPECT_EQ(got.err, "msgsift: MYBBS.msg is MYBBS.QWK itself, by a link: it would be emptied\n");
    EXPECT_EQ(files_in(dir.path()), before);
  }
}

// A packet that is not a regular file is refused before it is read.
TEST(QwkPacket, PacketThatIsAFifoIsRefused) {
  ScratchDir dir;
  ASSERT_EQ(shell("mkfifo " + shell_quoted(dir / "MYBBS.QWK")).status, 0);
  const Ran got = run({"MYBBS.QWK"}, kKeys, dir.path());
  EXPECT_EQ(got.status, 255);
  EXPECT_NE(got.out.find("\r\nPath/File access error in module MSGSIFT  at address "),
            std::string::npos);
  EXPECT_EQ(got.err, "msgsift: MYBBS.QWK must be a regular file, and it is a FIFO\n");
  EXPECT_FALSE(fs::exists(dir / "MYBBS.msg"));
}

// 64 MB of messages read out of the archive in the memory of a small packet: neither the member
// nor the message file is held in memory, and a packet of ordinary messages takes no more than
// 3.5 MB.
TEST(QwkPacket, LargeMemberInFlatMemory) {
  ScratchDir staging;
  constexpr int kMessages = 16;
  constexpr std::size_t kTextBlocks = 32767;
  {
    std::ofstream out(staging / "MESSAGES.DAT", std::ios::binary);
    const PacketMessage m = packet_message("Big", "", "32768");
    const std::string text_block(testing::kBlock, testing::kEndOfLine);
    out << testing::packet_block();
    for (int i = 0; i < kMessages; ++i) {
      out << m.header;
      for (std::size_t b = 0; b < kTextBlocks; ++b) out << text_block;
    }
  }
  const std::uintmax_t member_size = fs::file_size(staging / "MESSAGES.DAT");
  ASSERT_GT(member_size, 64u << 20);
  ScratchDir dir;
  ASSERT_TRUE(make_zip(dir / "BIG.QWK", {{"MESSAGES.DAT", read_file(staging / "MESSAGES.DAT")}}));
  ScratchDir small;
  ASSERT_TRUE(make_zip(small / "SMALL.QWK", {{"MESSAGES.DAT", kPacket}}));

  const testing::MeasuredRun big_run =
      testing::run_msgsift_measured({"BIG.QWK"}, std::string(kMessages, 'y'), dir.path());
  const testing::MeasuredRun small_run =
      testing::run_msgsift_measured({"SMALL.QWK"}, kKeys, small.path());
  ASSERT_EQ(big_run.result.exit_code, 0);
  ASSERT_EQ(small_run.result.exit_code, 0);
  ASSERT_GT(big_run.peak_kilobytes, 0) << "peak memory could not be measured";
  EXPECT_EQ(fs::file_size(dir / "BIG.msg"), member_size);
  // The address sanitizer's own memory comes on top, and it keeps freed memory in quarantine
  // (the saved inflater states are made and let go as the member is read).
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(big_run.peak_kilobytes, 8 * 1024) << "small packet: " << small_run.peak_kilobytes;
  EXPECT_LE(small_run.peak_kilobytes, 3584);
  EXPECT_LT(big_run.peak_kilobytes - small_run.peak_kilobytes, 1024)
      << small_run.peak_kilobytes << " KB then " << big_run.peak_kilobytes << " KB";
#endif
}

// A zip64 member of 4 GiB and one byte (its sizes and CRC past every 32-bit field), checked whole
// and browsed in the memory of any other packet.
TEST(QwkPacket, MemberOverFourGigabytesInFlatMemory) {
  ScratchDir dir;
  ASSERT_EQ(
      shell("python3 " +
            shell_quoted(fs::path(MSGSIFT_SOURCE_DIR) / "tests/fixtures/zero_packet.py") + " " +
            std::to_string((std::uint64_t{4} << 30) + 1) + " " + shell_quoted(dir / "HUGE.QWK"))
          .status,
      0);
  const testing::MeasuredRun huge = testing::run_msgsift_measured({"HUGE.QWK"}, "", dir.path());
  ASSERT_EQ(huge.result.exit_code, 0) << huge.result.output;
  ASSERT_GT(huge.peak_kilobytes, 0) << "peak memory could not be measured";
  EXPECT_EQ(read_file(dir / "HUGE.msg"), lead_block("HUGE"));
  // The first message, two blocks of zeros, was shown.
  EXPECT_NE(huge.result.output.find("From: " + std::string(25, '\0')), std::string::npos);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(huge.peak_kilobytes, 8 * 1024);
#endif
}

// --- Names that are not packets ----------------------------------------------------------------

// A single parameter with a dot that does not end in ".QWK" still shows the usage text, and
// nothing is read or made.
TEST(QwkPacket, OtherDottedNamesShowTheUsage) {
  for (const char* typed : {"ABC.X", "MYBBS.QWKX", "MYBBS.QW"}) {
    SCOPED_TRACE(typed);
    ScratchDir dir;
    ASSERT_TRUE(make_zip(dir / "MYBBS.QWKX", {{"MESSAGES.DAT", kPacket}}));
    const auto before = files_in(dir.path());
    const Ran got = run({typed}, kKeys, dir.path());
    EXPECT_EQ(got.status, 0);
    std::string sign_off;
    for (const auto& line : sign_off_box()) sign_off += line + "\r\n";
    EXPECT_EQ(got.out, sign_off + usage_text());
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(files_in(dir.path()), before);
  }
}

// A name ending in ".QWK" is a packet the user meant to open: when no packet is there, the run
// fails before anything is made or changed, and says which name it could not open. A second
// command after `&&` does not run.
TEST(QwkPacket, PacketThatIsNotThereFails) {
  struct Case {
    std::string typed;
    std::string message;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"MYBS.QWK", "File not found",
       "MYBS.QWK is not there (no such file, or a link that leads nowhere)"},
      {"downloads/MYBBS.qwk", "File not found",
       "downloads/MYBBS.qwk is not there (no such file, or a link that leads nowhere)"},
      {"DANGLING.QWK", "File not found",
       "DANGLING.QWK is not there (no such file, or a link that leads nowhere)"},
      {"DIR.QWK", "Path/File access error",
       "DIR.QWK is a directory, not a packet: name the packet file itself"},
      {"LINKDIR.QWK", "Path/File access error",
       "LINKDIR.QWK is a directory, not a packet: name the packet file itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    ScratchDir dir;
    ASSERT_TRUE(make_zip(dir / "MYBBS.QWK", {{"MESSAGES.DAT", kPacket}}));
    fs::create_directory(dir / "DIR.QWK");
    fs::create_symlink("gone.qwk", dir / "DANGLING.QWK");
    fs::create_directory_symlink("DIR.QWK", dir / "LINKDIR.QWK");
    write_file(dir / "MYBS.msg", "an earlier message file");
    const auto before = files_in(dir.path());
    const Ran got = run({c.typed}, kKeys, dir.path());
    EXPECT_EQ(got.status, 255);
    EXPECT_NE(got.out.find("\r\n" + c.message + " in module MSGSIFT  at address "),
              std::string::npos)
        << got.out;
    EXPECT_EQ(got.err, "msgsift: " + c.note + "\n");
    EXPECT_EQ(files_in(dir.path()), before);
  }
  ScratchDir dir;
  EXPECT_EQ(shell("cd " + shell_quoted(dir.path()) + " && " + shell_quoted(MSGSIFT_BINARY) +
                  " MYBS.QWK </dev/null >/dev/null 2>&1 && touch went-on")
                .status,
            255);
  EXPECT_FALSE(fs::exists(dir / "went-on"));
}

// --- The hint ------------------------------------------------------------------------------------

struct HintCase {
  std::string name;
  std::vector<std::string> files;  // in the run's directory before `msgsift BBSID`
  std::string hint;                // the line after the closing line; empty for none
  std::string bbs_id = "mybbs";    // as typed; the message file is its upper case and ".msg"
};

std::ostream& operator<<(std::ostream& out, const HintCase& h) {
  return out << h.name;
}

class PacketHint : public ::testing::TestWithParam<HintCase> {};

TEST_P(PacketHint, FollowsTheClosingLineOnlyWhenThePacketIsBesideAnEmptyRun) {
  const HintCase& c = GetParam();
  ScratchDir dir;
  for (const std::string& name : c.files) {
    if (name.ends_with(".dat")) {
      write_file(dir / name, "");
    } else if (name.ends_with("/")) {
      fs::create_directory(dir / name);
    } else {
      ASSERT_TRUE(make_zip(dir / name, {{"MESSAGES.DAT", kPacket}}));
    }
  }
  const Ran got = run({c.bbs_id}, "", dir.path());
  std::string id = c.bbs_id;
  for (char& ch : id) ch = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "msgsift: kept 0 of 0 messages in " + id + ".msg\n" + c.hint);
  EXPECT_EQ(read_file(dir / (id + ".msg")), lead_block(id));
}

INSTANTIATE_TEST_SUITE_P(
    Qwk, PacketHint,
    ::testing::Values(
        HintCase{"PacketBeside",
                 {"MYBBS.QWK"},
                 "msgsift: there was no messages.dat, but MYBBS.QWK is here: msgsift MYBBS.QWK "
                 "picks from that packet\n"},
        HintCase{"PacketBesideInLowerCase",
                 {"mybbs.qwk", "OTHER.QWK"},
                 "msgsift: there was no messages.dat, but mybbs.qwk is here: msgsift mybbs.qwk "
                 "picks from that packet\n"},
        // A name that begins with a dash, in the command as a path that msgsift cannot take
        // for an option.
        HintCase{"PacketBesideWhoseNameBeginsWithADash",
                 {"-1.QWK"},
                 "msgsift: there was no messages.dat, but -1.QWK is here: msgsift ./-1.QWK "
                 "picks from that packet\n",
                 "-1"},
        HintCase{"EmptyMessagesFileThere", {"MYBBS.QWK", "MESSAGES.dat"}, ""},
        HintCase{"OnlyAnotherBoardsPacket", {"OTHER.QWK"}, ""},
        HintCase{"DirectoryOfThatName", {"MYBBS.QWK/"}, ""}),
    [](const ::testing::TestParamInfo<HintCase>& info) { return info.param.name; });

}  // namespace
}  // namespace msgsift
