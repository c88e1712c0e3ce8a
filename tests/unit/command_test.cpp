// The command line read into one command: the options, a packet archive, a capture named by its
// Linux path, and the command tail's split into parameters.
#include "shell/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/dirs.h"
#include "support/process.h"

namespace msgsift {
namespace {

using namespace std::string_literals;
using Kind = Command::Kind;

// What a command should hold; what a row leaves out is what a command holds by default. The
// parameters are those of the kinds that have them (DottedName, Packet, Capture).
struct Expected {
  Kind kind = Kind::Usage;
  Text bbs_id{};
  std::string bbs_id_as_typed{};
  Text capture{};                     // the capture's DOS name
  std::optional<std::string> path{};  // the capture's Linux path as typed
  Text start_marker = "=";
  Text end_marker = "-";
  int count = 0;
  std::string argument{};
};

struct Case {
  std::vector<std::string> arguments;
  Expected expected;
};

// Run in a directory that holds capture.txt, "session one.log", a FIFO and a directory: the
// names that a second argument can find as it is typed.
TEST(Command, ArgumentsAreReadIntoOneCommand) {
  const std::string bs115(115, 'b');
  const std::string bs116(116, 'b');
  const std::vector<Case> cases = {
      // Options: only the first argument can be one.
      {{}, {}},
      {{"--help"}, {.kind = Kind::Help}},
      {{"-h"}, {.kind = Kind::Help}},
      {{"-?"}, {.kind = Kind::Help}},
      {{"-h", "MYBBS"}, {.kind = Kind::Help}},
      {{"--version"}, {.kind = Kind::Version}},
      {{"-V"}, {.kind = Kind::Version}},
      {{"-x"}, {.kind = Kind::UnknownOption, .argument = "-x"}},
      {{"--"}, {.kind = Kind::UnknownOption, .argument = "--"}},
      {{"-x", "capture.txt"}, {.kind = Kind::UnknownOption, .argument = "-x"}},
      {{"-"}, {.kind = Kind::Packet, .bbs_id = "-", .bbs_id_as_typed = "-", .count = 1}},
      {{"-1"}, {.kind = Kind::Packet, .bbs_id = "-1", .bbs_id_as_typed = "-1", .count = 1}},
      {{"mybbs", "-x"},
       {.kind = Kind::Capture,
        .bbs_id = "MYBBS",
        .bbs_id_as_typed = "mybbs",
        .capture = "-X",
        .count = 2}},

      // One parameter.
      {{"   ", ""}, {}},
      {{"mybbs"},
       {.kind = Kind::Packet, .bbs_id = "MYBBS", .bbs_id_as_typed = "mybbs", .count = 1}},
      {{"sub/mybbs"},
       {.kind = Kind::Packet, .bbs_id = "SUB/MYBBS", .bbs_id_as_typed = "sub/mybbs", .count = 1}},
      {{"abc.x"},
       {.kind = Kind::DottedName, .bbs_id = "ABC.X", .bbs_id_as_typed = "abc.x", .count = 1}},
      // Blanks before the first parameter are not a separator.
      {{"", "", "abc.x"},
       {.kind = Kind::DottedName, .bbs_id = "ABC.X", .bbs_id_as_typed = "ABC.X", .count = 1}},
      // The tail ends at a carriage return, and at its 126th byte.
      {{"ab\rcd", "ef"},
       {.kind = Kind::Packet, .bbs_id = "AB", .bbs_id_as_typed = "AB", .count = 1}},
      {{std::string(130, 'a')},
       {.kind = Kind::Packet,
        .bbs_id = Text(126, 'A'),
        .bbs_id_as_typed = Text(126, 'A'),
        .count = 1}},

      // The only argument ending in .QWK is a packet as downloaded, blanks and all; an empty
      // tail still shows the usage first.
      {{"MYBBS.QWK"}, {.kind = Kind::PacketArchive, .argument = "MYBBS.QWK"}},
      {{"mybbs.qwk"}, {.kind = Kind::PacketArchive, .argument = "mybbs.qwk"}},
      {{"MYBBS (1).QWK"}, {.kind = Kind::PacketArchive, .argument = "MYBBS (1).QWK"}},
      {{"\r.QWK"}, {}},
      {{"MYBBS.QWK", "x"},
       {.kind = Kind::Capture,
        .bbs_id = "MYBBS.QWK",
        .bbs_id_as_typed = "MYBBS.QWK",
        .capture = "X",
        .count = 2}},

      // Two to four parameters, split at single blanks; more are too many.
      {{"abc", "cap.txt"},
       {.kind = Kind::Capture,
        .bbs_id = "ABC",
        .bbs_id_as_typed = "abc",
        .capture = "CAP.TXT",
        .count = 2}},
      {{"abc", "cap.txt", "*"},
       {.kind = Kind::Capture,
        .bbs_id = "ABC",
        .bbs_id_as_typed = "abc",
        .capture = "CAP.TXT",
        .start_marker = "*",
        .count = 3}},
      {{"abc", "cap.txt", "*", "+"},
       {.kind = Kind::Capture,
        .bbs_id = "ABC",
        .bbs_id_as_typed = "abc",
        .capture = "CAP.TXT",
        .start_marker = "*",
        .end_marker = "+",
        .count = 4}},
      {{"abc", "cap.txt", "x", "y"},
       {.kind = Kind::Capture,
        .bbs_id = "ABC",
        .bbs_id_as_typed = "abc",
        .capture = "CAP.TXT",
        .start_marker = "X",
        .end_marker = "Y",
        .count = 4}},
      {{"abc", "cap.txt", "*", "+", "x"}, {.kind = Kind::TooManyParameters}},
      {{"A", "B", "C", "D", "E"}, {.kind = Kind::TooManyParameters}},
      {{"A", "B", "C", "D", ""}, {.kind = Kind::TooManyParameters}},
      {{"A", "B", "C", "", "E"}, {.kind = Kind::TooManyParameters}},
      // An empty argument is an empty parameter; a blank at the end is a separator too.
      {{"abc", "", "cap.txt"},
       {.kind = Kind::Capture,
        .bbs_id = "ABC",
        .bbs_id_as_typed = "abc",
        .start_marker = "CAP.TXT",
        .count = 3}},
      {{"abc "}, {.kind = Kind::Capture, .bbs_id = "ABC", .bbs_id_as_typed = "ABC", .count = 2}},
      {{"abc", "cap.txt", ""},
       {.kind = Kind::Capture,
        .bbs_id = "ABC",
        .bbs_id_as_typed = "abc",
        .capture = "CAP.TXT",
        .start_marker = "",
        .count = 3}},
      // One argument with blanks is split like any tail.
      {{"abc d e f"},
       {.kind = Kind::Capture,
        .bbs_id = "ABC",
        .bbs_id_as_typed = "ABC",
        .capture = "D",
        .start_marker = "E",
        .end_marker = "F",
        .count = 4}},
      {{"", "abc", "cap.txt"},
       {.kind = Kind::Capture,
        .bbs_id = "ABC",
        .bbs_id_as_typed = "ABC",
        .capture = "CAP.TXT",
        .count = 2}},

      // A second argument that names an existing file as typed is the capture by that path.
      {{"mybbs", "capture.txt"},
       {.kind = Kind::Capture,
        .bbs_id = "MYBBS",
        .bbs_id_as_typed = "mybbs",
        .path = "capture.txt",
        .count = 2}},
      {{"mybbs", "session one.log", "*", "+"},
       {.kind = Kind::Capture,
        .bbs_id = "MYBBS",
        .bbs_id_as_typed = "mybbs",
        .path = "session one.log",
        .start_marker = "*",
        .end_marker = "+",
        .count = 4}},
      {{"mybbs", "session one.log", "", "#"},
       {.kind = Kind::Capture,
        .bbs_id = "MYBBS",
        .bbs_id_as_typed = "mybbs",
        .path = "session one.log",
        .start_marker = "",
        .end_marker = "#",
        .count = 4}},
      {{"mybbs", "capture.txt", "x"},
       {.kind = Kind::Capture,
        .bbs_id = "MYBBS",
        .bbs_id_as_typed = "mybbs",
        .path = "capture.txt",
        .start_marker = "X",
        .count = 3}},
      {{"mybbs", "capture.txt", "a b"},
       {.kind = Kind::Capture,
        .bbs_id = "MYBBS",
        .bbs_id_as_typed = "mybbs",
        .path = "capture.txt",
        .start_marker = "A",
        .end_marker = "B",
        .count = 4}},
      {{"mybbs", "capture.txt", "a", "b", "c"}, {.kind = Kind::TooManyParameters}},
      {{"fifo", "fifo"},
       {.kind = Kind::Capture,
        .bbs_id = "FIFO",
        .bbs_id_as_typed = "fifo",
        .path = "fifo",
        .count = 2}},
      // The capture's word takes 9 bytes of the 126 after the BBS id and its blank; the markers
      // get what is left.
      {{bs115, "capture.txt", "#"},
       {.kind = Kind::Capture,
        .bbs_id = text_upper(bs115),
        .bbs_id_as_typed = bs115,
        .path = "capture.txt",
        .start_marker = "",
        .count = 3}},
      {{bs116, "capture.txt", "#"},
       {.kind = Kind::Capture,
        .bbs_id = text_upper(bs116),
        .bbs_id_as_typed = bs116,
        .path = "capture.txt",
        .count = 2}},
      {{"mybbs", "capture.txt", "#", std::string(200, 'e')},
       {.kind = Kind::Capture,
        .bbs_id = "MYBBS",
        .bbs_id_as_typed = "mybbs",
        .path = "capture.txt",
        .start_marker = "#",
        .end_marker = Text(126 - 5 - 10 - 3, 'E'),
        .count = 4}},
      // Not by its path: a directory, a name in another letter case, a BBS id that the tail
      // would split or skip or cut short, and one without room for the capture's word.
      {{"mybbs", "old"},
       {.kind = Kind::Capture,
        .bbs_id = "MYBBS",
        .bbs_id_as_typed = "mybbs",
        .capture = "OLD",
        .count = 2}},
      {{"mybbs", "CAPTURE.TXT"},
       {.kind = Kind::Capture,
        .bbs_id = "MYBBS",
        .bbs_id_as_typed = "mybbs",
        .capture = "CAPTURE.TXT",
        .count = 2}},
      {{"my bbs", "capture.txt"},
       {.kind = Kind::Capture,
        .bbs_id = "MY",
        .bbs_id_as_typed = "MY",
        .capture = "BBS",
        .start_marker = "CAPTURE.TXT",
        .count = 3}},
      {{"", "capture.txt"},
       {.kind = Kind::DottedName,
        .bbs_id = "CAPTURE.TXT",
        .bbs_id_as_typed = "CAPTURE.TXT",
        .count = 1}},
      {{"a\0b"s, "capture.txt"},
       {.kind = Kind::Packet, .bbs_id = "A", .bbs_id_as_typed = "A", .count = 1}},
      {{std::string(117, 'b'), "capture.txt"},
       {.kind = Kind::Capture,
        .bbs_id = Text(117, 'B'),
        .bbs_id_as_typed = std::string(117, 'b'),
        .capture = "CAPTURE.",
        .count = 2}},
  };

  testing::ScratchDir dir;
  testing::write_file(dir / "capture.txt", "");
  testing::write_file(dir / "session one.log", "");
  std::filesystem::create_directory(dir / "old");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const testing::InDirectory here(dir.path());

  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Command command = read_command(c.arguments);
    const Expected& e = c.expected;
    EXPECT_EQ(command.kind, e.kind);
    EXPECT_EQ(command.argument, e.argument);
    const bool has_parameters =
        e.kind == Kind::DottedName || e.kind == Kind::Packet || e.kind == Kind::Capture;
    EXPECT_EQ(command.parameters.has_value(), has_parameters);
    if (!command.parameters || !has_parameters) continue;
    const CommandParameters& parameters = *command.parameters;
    EXPECT_EQ(parameters.count, e.count);
    EXPECT_EQ(parameters.bbs_id, e.bbs_id);
    EXPECT_EQ(parameters.bbs_id_as_typed, e.bbs_id_as_typed);
    EXPECT_EQ(parameters.capture.parameter, e.capture);
    EXPECT_EQ(parameters.capture.as_typed, e.path);
    EXPECT_EQ(parameters.start_marker, e.start_marker);
    EXPECT_EQ(parameters.end_marker, e.end_marker);
    // Only a capture's notes name the arguments again.
    EXPECT_EQ(parameters.arguments,
              e.kind == Kind::Capture ? c.arguments : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace msgsift
