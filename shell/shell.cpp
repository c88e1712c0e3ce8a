// The program shell: the command line, the choice of mode, and the three fixed screens.
#include "shell/shell.h"

#include <unistd.h>

#include "capture/capture.h"
#include "packet/packet.h"
#include "rt/console.h"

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

constexpr int kBoxWidth = 48;
constexpr int kTitleBoxWidth = 40;

constexpr std::string_view kTitle = "msgsift - QWK message file builder";
constexpr std::string_view kShortTitle = "msgsift";
constexpr std::string_view kContact = "see the README for help";
constexpr std::string_view kVersionText = "msgsift 1.0\n";

// A framed line: the left character, the inner text padded with blanks (or centred) to the
// box's inner width, the right character.
Text framed(char left, std::string_view inner, char right, int width, bool centre = false) {
  const int room = width - 2;
  Text line(1, left);
  const int pad = room - static_cast<int>(inner.size());
  const int before = centre ? pad / 2 : 0;
  line.append(static_cast<std::size_t>(before), ' ');
  line.append(inner);
  line.append(static_cast<std::size_t>(pad - before), ' ');
  line.push_back(right);
  return line;
}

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

std::vector<Text> make_title_box() {
  Text top(1, kDoubleTopLeft);
  top += ' ';
  top += kShortTitle;
  top += ' ';
  top.append(static_cast<std::size_t>(kTitleBoxWidth - 1 - static_cast<int>(top.size())),
             kDoubleLine);
  top += kDoubleTopRight;
  return {
      top,
      framed(kVertical, " Ver. 1.0  " + std::string(kContact), kVertical, kTitleBoxWidth),
      border(kDoubleBottomLeft, kDoubleLine, kDoubleBottomRight, kTitleBoxWidth),
  };
}

void write_lines(const std::vector<Text>& lines) {
  for (const Text& line : lines) console_write_line(line);
}

}  // namespace

const std::vector<Text> kUsageBox = make_usage_box();
const std::vector<Text> kSignOffBox = make_sign_off_box();
const std::vector<Text> kTitleBox = make_title_box();

void show_usage() {
  console_write_line("");
  write_lines(kUsageBox);
  console_write_line("");
}

void show_sign_off() {
  console_clear();
  write_lines(kSignOffBox);
  console_locate(22, 1);
}

void show_title_box() {
  console_clear();
  for (int row = 1; row <= 3; ++row) {
    console_locate(row, 41);
    console_write_line(kTitleBox[static_cast<std::size_t>(row - 1)]);
  }
  console_locate(1, 1);
}

void main_procedure(const Text& command_tail) {
  if (text_length(command_tail) == 0) {
    show_usage();
    end_run();
  }
  show_sign_off();
  const int length = text_length(command_tail);
  const int p1 = text_find(command_tail, " ");
  if (p1 == 0) {
    // One parameter: packet selection, unless it holds a dot.
    const Text bbs_id = command_tail;
    if (text_find(bbs_id, ".") != 0) {
      show_usage();
      end_run();
    }
    select_from_packet(bbs_id);
  } else {
    // Parameters are split at single blanks: two blanks in a row give an empty one between them.
    const Text bbs_id = text_left(command_tail, p1 - 1);
    Text capture_name;
    Text start_marker = "=";
    Text end_marker = "-";
    const int p2 = text_find(p1 + 1, command_tail, " ");
    if (p2 == 0) {
      capture_name = text_right(command_tail, length - p1);
    } else {
      capture_name = text_mid(command_tail, p1 + 1, p2 - p1 - 1);
      const int p3 = text_find(p2 + 1, command_tail, " ");
      if (p3 == 0) {
        start_marker = text_right(command_tail, length - p2);
      } else {
        start_marker = text_mid(command_tail, p2 + 1, p3 - p2 - 1);
        const int p4 = text_find(p3 + 1, command_tail, " ");
        if (p4 != 0) {
          console_write_line("Too Many Parameters!");
          show_usage();
          end_run();
        }
        end_marker = text_right(command_tail, length - p3);
      }
    }
    convert_capture(bbs_id, capture_name, start_marker, end_marker);
  }
  show_sign_off();
  end_run();
}

int msgsift_main(const std::vector<std::string>& arguments, const SessionOptions& options) {
  // The two flags every Linux user tries first; every other argument is a parameter of the run.
  if (arguments.size() == 1 && arguments[0] == "--version") {
    if (options.captured_output != nullptr) {
      options.captured_output->append(kVersionText);
    } else {
      [[maybe_unused]] const ssize_t ignored = write(1, kVersionText.data(), kVersionText.size());
    }
    return kExitNormal;
  }
  const bool help = arguments.size() == 1 && arguments[0] == "--help";
  const Text tail = help ? Text() : argument_text(arguments);
  return run_session([&] { main_procedure(tail); }, options);
}

}  // namespace msgsift
