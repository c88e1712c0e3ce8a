// The three fixed screens: the usage box, the sign-off box and the title box.
#include "screens/screens.h"

namespace msgsift {
namespace {

// Code-page-437 frame characters.
constexpr char kDoubleTopLeft = '\xD5';      // ╒
constexpr char kDoubleTopRight = '\xB8';     // ╕
constexpr char kDoubleBottomLeft = '\xD4';   // ╘
constexpr char kDoubleBottomRight = '\xBE';  // ╛
constexpr char kDoubleLine = '\xCD';         // ═
constexpr char kSingleLine = '\xC4';         // ─
constexpr char kVertical = '\xB3';           // │
constexpr char kTeeRight = '\xC3';           // ├
constexpr char kTeeLeft = '\xB4';            // ┤

// Width in bytes, frame characters included, so text in these boxes has 46 columns at most.
constexpr int kBoxWidth = 48;
// Placed at column 41, a box this wide ends exactly at column 80.
constexpr int kTitleBoxWidth = 40;

constexpr std::string_view kTitle = "msgsift - QWK message file builder";
constexpr std::string_view kShortTitle = "msgsift";
constexpr std::string_view kContact = "see the README for help";

// A framed line: the left character, the inner text padded with blanks (or centred) to the
// box's inner width, the right character.
Text framed(char left, std::string_view inner, char right, int width, bool centre = false) {
  const int room = width - 2;
  Text line(1, left);
  // Counting bytes gives columns because each code-page-437 character is one byte; UTF-8 text with
  // multibyte characters would shift the right edge.
  const int pad = room - static_cast<int>(inner.size());
  // Centring the 34-byte kTitle in a 48-wide box leaves 12 blanks, 6 on each side. With an odd
  // number the extra blank goes to the right.
  const int before = centre ? pad / 2 : 0;
  line.append(static_cast<std::size_t>(before), ' ');
  line.append(inner);
  line.append(static_cast<std::size_t>(pad - before), ' ');
  line.push_back(right);
  return line;
}

// Needs a width of at least 2, since both corners count towards it.
Text border(char left, char fill, char right, int width) {
  Text line(1, left);
  line.append(static_cast<std::size_t>(width - 2), fill);
  line.push_back(right);
  return line;
}

Text text_line(std::string_view inner) {
  return framed(kVertical, inner, kVertical, kBoxWidth);
}

std::vector<Text> make_usage_box() {
  return {
      border(kDoubleTopLeft, kDoubleLine, kDoubleTopRight, kBoxWidth),
      framed(kVertical, kTitle, kVertical, kBoxWidth, true),
      text_line(" V1.0  " + std::string(kContact)),
      border(kTeeRight, kSingleLine, kTeeLeft, kBoxWidth),
      text_line(" To read a .DAT file from the command line:"),
      text_line("        C>MSGSIFT YOURBBS"),
      text_line(""),
      text_line(" To read a .TXT file from the command line:"),
      text_line("        C>MSGSIFT BBSNAME CAPTURE.TXT"),
      text_line("                        -or-"),
      text_line("        C>MSGSIFT YOURBBS YOURTEXT.TXT = -"),
      border(kDoubleBottomLeft, kDoubleLine, kDoubleBottomRight, kBoxWidth),
  };
}

// These 14 lines fill rows 1 to 14 when show_sign_off writes them after its clear.
std::vector<Text> make_sign_off_box() {
  return {
      border(kDoubleTopLeft, kDoubleLine, kDoubleTopRight, kBoxWidth),
      text_line("              Thank you for trying"),
      framed(kVertical, kTitle, kVertical, kBoxWidth, true),
      border(kTeeRight, kSingleLine, kTeeLeft, kBoxWidth),
      text_line("  V1.0"),
      text_line(""),
      text_line(" Please direct any Comments or Suggestions to"),
      // Enough contact lines that the foot of this box still shows above the usage text that
      // follows it after a bad command line.
      text_line("   the msgsift project. Its README says where"),
      text_line("   to send them. Captures or packets that did"),
      text_line("   not come out right are especially welcome,"),
      text_line("   with the file itself if you can share it."),
      text_line("   Bug reports and ideas are both welcome."),
      text_line(""),
      border(kDoubleBottomLeft, kDoubleLine, kDoubleBottomRight, kBoxWidth),
  };
}

// The top line carries the short title inside the frame, so it is assembled here instead of by
// border().
std::vector<Text> make_title_box() {
  Text top(1, kDoubleTopLeft);
  top += ' ';
  top += kShortTitle;
  top += ' ';
  // Fills up to one column short of the box width, leaving room for the corner: 10 bytes stand so
  // far, so 29 line characters follow and the corner makes 40.
  top.append(static_cast<std::size_t>(kTitleBoxWidth - 1 - static_cast<int>(top.size())),
             kDoubleLine);
  top += kDoubleTopRight;
  return {
      top,
      framed(kVertical, " Ver. 1.0  " + std::string(kContact), kVertical, kTitleBoxWidth),
      border(kDoubleBottomLeft, kDoubleLine, kDoubleBottomRight, kTitleBoxWidth),
  };
}

void write_lines(Console& console, const std::vector<Text>& lines) {
  for (const Text& line : lines) console_write_line(console, line);
}

}  // namespace

// The box is built on the first call and kept for the rest of the run, so the returned reference
// stays valid; the other two boxes work the same way.
const std::vector<Text>& usage_box() {
  static const std::vector<Text> box = make_usage_box();
  return box;
}

const std::vector<Text>& sign_off_box() {
  static const std::vector<Text> box = make_sign_off_box();
  return box;
}

const std::vector<Text>& title_box() {
  static const std::vector<Text> box = make_title_box();
  return box;
}

void show_usage(Console& console) {
  console_write_line(console, "");
  write_lines(console, usage_box());
  console_write_line(console, "");
}

void show_sign_off(Console& console) {
  console_clear(console);
  write_lines(console, sign_off_box());
  // The box ends at row 14, so rows 15 to 21 stay blank between it and whatever is written next.
  console_locate(console, 22, 1);
}

// The span refers to a static array, so callers may keep it after the call. The texts come from
// title_box(), which is also static and thus outlives the call too.
std::span<const PlacedLine> title_box_rows() {
  static const PlacedLine rows[] = {
      {1, 41, title_box()[0]}, {2, 41, title_box()[1]}, {3, 41, title_box()[2]}};
  return rows;
}

void show_title_box(Console& console) {
  // The box's rows at their places, made ready at the first message.
  static const PreparedLines rows = prepare_lines(title_box_rows());
  // The clear has to come first, or it would wipe the rows just drawn.
  console_clear(console);
  console_write_prepared(console, rows);
  // Later output then starts at the top left, beside the box rather than below it. Text running
  // past column 40 in rows 1 to 3 would overwrite the frame.
  console_locate(console, 1, 1);
}

}  // namespace msgsift
