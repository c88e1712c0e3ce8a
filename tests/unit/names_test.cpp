// How a name becomes a full name and its 8.3 components, and which directory entries a component
// names.
#include "rt/files/names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rt/files/files.h"
#include "rt/session/session.h"
#include "support/process.h"
#include "support/session.h"

namespace msgsift {
namespace {

using testing::captured;
using testing::message_of;

// The outcome of one call of the parser. A name that fails leaves `name` as default-constructed,
// so its fields mean something only when `exit_code` is `kExitNormal`.
struct Parsed {
  int exit_code = -1;
  std::string message;  // the failure's message, empty after a normal end
  names::FileName name;
};

// Parses inside a whole session, so that a faulty name comes back as an exit code and captured
// output, from which `message_of` takes the message. The current directory is an argument, which
// keeps the expected names independent of where the tests run. The default is two levels deep, so
// "..\..\x" just reaches the root and gives C:\X.
Parsed parse(const std::string& text, const std::string& cwd = "/home/user") {
  Parsed p;
  std::string out;
  p.exit_code =
      run_session([&](Session&) { p.name = names::parse_file_name(text, cwd, Site::current()); },
                  captured(out));
  p.message = message_of(out);
  return p;
}

// `full` is in upper case, while the components keep the case they were typed in. They are already
// folded to 8.3, though: "abcdefghijklmn" has the leaf "abcdefgh.ijk". `directories` holds what
// the name itself contributes, without the current directory and without components that a ".."
// cancelled.
struct ValidCase {
  std::string name;
  std::string full;
  std::vector<std::string> directories;  // as spelled
  std::string leaf;                      // as spelled
};

// A name without a dot is split after eight characters, the next three become the extension and
// the rest is dropped; a long extension is cut to three. Upper-casing changes ASCII letters and
// leaves bytes such as \x82 and \xe9 alone. A name that ends in a directory, such as "sub\" or
// "..", has an empty leaf.
TEST(NamesTest, ValidNamesFoldToTheirFullName) {
  const std::vector<ValidCase> cases = {
      {"temp.rcs", "C:\\HOME\\USER\\TEMP.RCS", {}, "temp.rcs"},
      {"Temp.rcs", "C:\\HOME\\USER\\TEMP.RCS", {}, "Temp.rcs"},
      {"ABC.msg", "C:\\HOME\\USER\\ABC.MSG", {}, "ABC.msg"},
      {"ABCDEFGH.msg", "C:\\HOME\\USER\\ABCDEFGH.MSG", {}, "ABCDEFGH.msg"},
      {"ABCDEFGHIJ", "C:\\HOME\\USER\\ABCDEFGH.IJ", {}, "ABCDEFGH.IJ"},
      {"abcdefghijklmn", "C:\\HOME\\USER\\ABCDEFGH.IJK", {}, "abcdefgh.ijk"},
      {"readme.text", "C:\\HOME\\USER\\README.TEX", {}, "readme.tex"},
      {"file.", "C:\\HOME\\USER\\FILE", {}, "file"},
      {"my file.txt", "C:\\HOME\\USER\\MY FILE.TXT", {}, "my file.txt"},
      {"\x82t\xe9.txt", "C:\\HOME\\USER\\\x82T\xe9.TXT", {}, "\x82t\xe9.txt"},
      {"c:msgs.dat", "C:\\HOME\\USER\\MSGS.DAT", {}, "msgs.dat"},
      {"C:msgs.dat", "C:\\HOME\\USER\\MSGS.DAT", {}, "msgs.dat"},
      {"Sub\\Cap.txt", "C:\\HOME\\USER\\SUB\\CAP.TXT", {"Sub"}, "Cap.txt"},
      {"sub//cap.txt", "C:\\HOME\\USER\\SUB\\CAP.TXT", {"sub"}, "cap.txt"},
      {"a*b\\x", "C:\\HOME\\USER\\A*B\\X", {"a*b"}, "x"},
      {"\\data\\x.txt", "C:\\DATA\\X.TXT", {"data"}, "x.txt"},
      {"/data/x.txt", "C:\\DATA\\X.TXT", {"data"}, "x.txt"},
      {"c:/Data\\X.txt", "C:\\DATA\\X.TXT", {"Data"}, "X.txt"},
      {".\\x", "C:\\HOME\\USER\\X", {}, "x"},
      {"a/./b", "C:\\HOME\\USER\\A\\B", {"a"}, "b"},
      {"sub\\..\\x", "C:\\HOME\\USER\\X", {}, "x"},
      {"..\\x", "C:\\HOME\\X", {}, "x"},
      {"..\\..\\x", "C:\\X", {}, "x"},
      {"\\sub\\..\\x", "C:\\X", {}, "x"},
      {"C:", "C:\\HOME\\USER", {}, ""},
      {"sub\\", "C:\\HOME\\USER\\SUB", {"sub"}, ""},
      {"..", "C:\\HOME", {}, ""},
      {"\\", "C:\\", {}, ""},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.name);
    ASSERT_EQ(p.exit_code, kExitNormal) << p.message;
    EXPECT_EQ(p.name.full, c.full);
    std::vector<std::string> directories;
    for (const auto& d : p.name.directories) directories.push_back(d.spelled);
    EXPECT_EQ(directories, c.directories);
    EXPECT_EQ(p.name.leaf.spelled, c.leaf);
    EXPECT_EQ(p.name.leaf.upper, text_upper(c.leaf));
  }
}

// The order of the checks shows in the message: "d:*" reports the drive although its wild card is
// bad too. "ABCDEFGHI.MSG" fails where "ABCDEFGHIJ" passes, because the ninth character has
// already opened the extension and the written dot is then a second one.
TEST(NamesTest, FaultyNamesFailWithTheirCode) {
  struct Case {
    std::string name;
    std::string message;
  };
  std::vector<Case> cases = {
      {"", "Bad file name or number"},
      // Drives other than C, checked before the characters.
      {"D:x", "Device unavailable"},
      {"a:x", "Device unavailable"},
      {"1:x", "Device unavailable"},
      {"d:*", "Device unavailable"},
      // Devices.
      {"KYBD:", "Device unavailable"},
      {"scrn:x", "Device unavailable"},
      {"Cons:", "Device unavailable"},
      {"COM1:", "Device unavailable"},
      {"com2:", "Device unavailable"},
      {"LPT1:", "Device unavailable"},
      {"lpt2:", "Device unavailable"},
      {"LPT3:", "Device unavailable"},
      {"pipe:out", "Device unavailable"},
      // Not devices: the colon is then a bad character.
      {"COM3:", "Bad file name"},
      {"LPT4:x", "Bad file name"},
      // Second dots, dot components.
      {"a.b.c", "Bad file name"},
      {"ABCDEFGHI.MSG", "Bad file name"},
      {"...", "Bad file name"},
      {".x", "Bad file name"},
      {"..x", "Bad file name"},
      {"sub\\...\\x", "Bad file name"},
      {".profile", "Bad file name"},
      // ".." above the root.
      {"\\..", "Bad file name"},
      {"c:\\sub\\..\\..\\x", "Bad file name"},
      // Wild cards in the last component.
      {"*.txt", "Bad file name"},
      {"ab?", "Bad file name"},
      {"sub\\*", "Bad file name"},
  };
  // The byte goes in third place so that a colon, 58, cannot be read as following a one-letter
  // drive; "ab:c" must fail for its character, not its device.
  for (const int byte : {1, 9, 10, 13, 26, 31, 34, 43, 44, 58, 59, 60, 61, 62, 91, 93, 124}) {
    cases.push_back({std::string("ab") + static_cast<char>(byte) + "c", "Bad file name"});
  }
  for (const Case& c : cases) {
    // Prints control bytes as escapes, so a failing case can be read in the trace.
    SCOPED_TRACE(::testing::PrintToString(c.name));
    const Parsed p = parse(c.name);
    EXPECT_EQ(p.exit_code, kExitFailure);
    EXPECT_EQ(p.message, c.message);
  }
}

TEST(NamesTest, LengthCountsTheNameAsGivenNotTheCurrentDirectory) {
  std::string dirs;
  // Twelve components of nine characters, backslash included, make 108; "ABCDE\" adds 6 and the
  // 8.3 leaf 12, which gives 126.
  for (int i = 0; i < 12; ++i) dirs += "ABCDEFGH\\";
  // "C:\" and 126 characters: 129 in all.
  const std::string exact = dirs + "ABCDE\\ABCDEFGH.IJK";
  // The cases below are built from this length, so the test stops here if it is off.
  ASSERT_EQ(exact.size(), 126u);
  EXPECT_EQ(parse(exact).exit_code, kExitNormal);
  EXPECT_EQ(parse("c:\\" + exact).exit_code, kExitNormal);
  // One more letter in the last directory makes 127, the first length that is refused, with or
  // without a leading backslash.
  const std::string over = dirs + "ABCDEF\\ABCDEFGH.IJK";
  EXPECT_EQ(parse(over).message, "Bad file name");
  EXPECT_EQ(parse("\\" + over).message, "Bad file name");
  // The limit applies to the folded name: written longer, folded to 126, it passes.
  EXPECT_EQ(parse(dirs + "ABCDE\\ABCDEFGHIJKLMNOP").exit_code, kExitNormal);
  // A ".." that climbs counts as written; the current directory never counts.
  EXPECT_EQ(parse("..\\" + exact.substr(3), "/top/next").exit_code, kExitNormal);
  // "..\" counts for three characters: with the 123 left by `substr(3)` the name is at the limit
  // of 126, with the 124 left here it is one over.
  EXPECT_EQ(parse("..\\" + exact.substr(2), "/top/next").message, "Bad file name");
  // Thirty components of 27 characters make a directory of 810, far over the limit by itself, yet
  // the name still passes.
  std::string deep;
  for (int i = 0; i < 30; ++i) deep += "/a-directory-of-a-long-name";
  const Parsed p = parse(exact, deep);
  EXPECT_EQ(p.exit_code, kExitNormal);
  EXPECT_GT(p.name.full.size(), 800u);
}

// `climbs` counts the levels a name goes above its starting directory, after each ".." has first
// cancelled a directory named before it. In "sub\..\..\x" the first ".." removes "sub" and the
// second leaves /top/next for /top, so the count is 1. A climb past the root is an error, not a
// stop at the root.
TEST(NamesTest, DotDotResolvesAgainstTheCurrentDirectory) {
  EXPECT_EQ(parse("..", "/").message, "Bad file name");
  EXPECT_EQ(parse("..\\x", "/").message, "Bad file name");
  EXPECT_EQ(parse("..\\..\\x", "/top").message, "Bad file name");
  const Parsed up = parse("..\\x", "/top");
  EXPECT_EQ(up.name.full, "C:\\X");
  EXPECT_EQ(up.name.climbs, 1);
  const Parsed within = parse("sub\\..\\..\\x", "/top/next");
  EXPECT_EQ(within.name.full, "C:\\TOP\\X");
  EXPECT_EQ(within.name.climbs, 1);
  EXPECT_EQ(parse("x", "/").name.full, "C:\\X");
  // The current directory's own components are upper-cased, not folded.
  EXPECT_EQ(parse("x", "/Home/msgsift-test-AbC").name.full, "C:\\HOME\\MSGSIFT-TEST-ABC\\X");
  // When it cannot be learnt, a relative name stays relative.
  EXPECT_EQ(parse("temp.rcs", "").name.full, "C:TEMP.RCS");
  EXPECT_EQ(parse("..\\sub\\x", "").name.full, "C:..\\SUB\\X");
  EXPECT_EQ(parse("\\x", "").name.full, "C:\\X");
}

TEST(NamesTest, NormaliseUsesTheProcessDirectory) {
  testing::ScratchDir dir;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string a, b, up;
  const int code = run_session([&](Session&) {
    a = normalise_file_name("temp.rcs");
    b = normalise_file_name("Temp.rcs");
    up = normalise_file_name("..\\Temp.rcs");
  });
  // The current directory belongs to the whole process, so it is put back before the first
  // assertion that could leave the test early.
  std::filesystem::current_path(old);
  ASSERT_EQ(code, kExitNormal);
  std::string expected = "C:";
  // The canonical path is used because the system reports the current directory with symbolic
  // links resolved, which the scratch path may contain. `relative_path` drops the root, leaving
  // just the components to join with backslashes.
  for (const auto& part : std::filesystem::canonical(dir.path()).relative_path()) {
    expected.append("\\").append(text_upper(part.string()));
  }
  EXPECT_EQ(a, expected + "\\TEMP.RCS");
  EXPECT_EQ(b, a);
  EXPECT_EQ(up, expected.substr(0, expected.rfind('\\')) + "\\TEMP.RCS");
}

// A directory entry is not folded as a typed name is: "abcdefghij" typed means ABCDEFGH.IJ, but an
// entry of that spelling gets the empty key. Likewise "FOO." has no key, although a typed "file."
// loses its dot. An asterisk is accepted here, while the last component of a typed name may not
// contain one.
TEST(NamesTest, OnlyValidDosEntriesHaveAKey) {
  struct Case {
    std::string entry;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"Temp.rcs", "TEMP.RCS"},
      {"MESSAGES.DAT", "MESSAGES.DAT"},
      {"Cap.Txt", "CAP.TXT"},
      {"ABCDEFGH.IJK", "ABCDEFGH.IJK"},
      {"x", "X"},
      {"a*b", "A*B"},
      {"abcdefghij", ""},
      {"ABCDEFGH.IJKL", ""},
      {"a.b.c", ""},
      {".hidden", ""},
      {".", ""},
      {"..", ""},
      {"FOO.", ""},
      {"x:y", ""},
      {"a\\b", ""},
      {"a+b", ""},
      {"tab\there", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(names::entry_key(c.entry), c.key);
  }
}

}  // namespace
}  // namespace msgsift
