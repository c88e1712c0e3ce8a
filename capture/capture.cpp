#include "capture/capture.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "msgfile/msgfile.h"
#include "rt/console/console.h"
#include "rt/files/files.h"
#include "shell/screens.h"

namespace msgsift {
namespace {

// The numbered files of one conversion.
constexpr int kCaptureFile = 1;
constexpr int kWorkFile = 2;
constexpr int kMsgFile = 3;

// The work file is opened once as "Temp.rcs" and afterwards always as "temp.rcs": one file.
const Text kFirstWorkName = "Temp.rcs";
const Text kWorkName = "temp.rcs";
const Text kDefaultEndMarker = "-";

// Body lines echoed to the screen before the progress mark takes over.
constexpr int kEchoLines = 15;

// The progress mark's six steps at row 22, column 1: "-", "\", "|", "-", "/", then a step that
// only places the cursor.
const Text kProgressMarks[] = {"-", "\\", "|", "-", "/", ""};
constexpr int kProgressSteps = 6;

// The body goes from the work file to the message file in pieces of this many bytes.
constexpr std::int64_t kCopyPiece = 16 * 1024;

// Everything one call of convert_capture shares with flush_message. It is made afresh at every
// call, so nothing carries over from an earlier conversion.
struct Conversion {
  Conversion(Files& f, Console& c, CaptureTally& t) : files(f), console(c), tally(t) {}
  Files& files;
  Console& console;
  CaptureTally& tally;
  HeaderFields fields;
  bool message_pending = false;
  Integer message_count = 0;
  // The bytes written to the work file since it was last emptied: its length, which the
  // conversion keeps itself rather than asking the file system once a message.
  std::int64_t body_length = 0;
  Text piece;  // the copy buffer of the body, its storage used again for every message
};

// text cut to its first width characters, or padded with blanks up to width.
Text fit_text(const Text& text, int width) {
  if (text_length(text) >= width) return text_left(text, width);
  return text_concat(text, text_repeat(width - text_length(text), " "));
}

// The number of the fitted conference text. The field holds 16 bits: a value that fits is
// converted as every number is; a larger one (up to seven digits) keeps its low 16 bits.
Integer conference_number(const Text& fitted_conference) {
  const Real value = text_to_number(fitted_conference);
  if (value <= 32767.0) return real_to_int(value);
  const auto low_bits = static_cast<std::uint16_t>(static_cast<std::int64_t>(value) & 0xFFFF);
  return static_cast<Integer>(low_bits);
}

// Shows body bytes as the copy passes them, the same as byte by byte: while fewer than 15 lines
// have been echoed, a byte 227 ends the line and every other byte is written on its own; each
// byte after that moves the progress mark one step.
void show_body_bytes(Console& console, std::string_view bytes, Integer& echo_lines,
                     Integer& spin_step) {
  if (echo_lines <= kEchoLines) {
    int lines_left = kEchoLines + 1 - echo_lines;
    bytes.remove_prefix(console_show_text(console, bytes, static_cast<char>(kLineEnd), lines_left));
    echo_lines = static_cast<Integer>(kEchoLines + 1 - lines_left);
  }
  if (bytes.empty()) return;
  const auto steps = static_cast<std::int64_t>(bytes.size());
  console_write_cycle(console, 22, 1, kProgressMarks, static_cast<std::size_t>(spin_step), steps);
  spin_step = static_cast<Integer>((spin_step + steps) % kProgressSteps);
}

// Empties "temp.rcs" for the next body, leaving it open as file 2 at its start.
//
// The work file stays open as file 2 from its first opening to the end of the run, and is emptied
// in place rather than closed, emptied by an opening for output and opened again: the bytes on
// disk are the same at every point where anything can look at them, and no name is looked up
// twice for every message.
void reset_work_file(Conversion& c) {
  c.message_pending = false;
  file_empty(c.files, kWorkFile);
  c.body_length = 0;
}

// Writes the gathered message, when its header section has closed, to the end of the message
// file and shows it; in every case empties the work file again.
void flush_message(Conversion& c) {
  if (!c.message_pending) {
    reset_work_file(c);
    return;
  }
  Console& console = c.console;
  const HeaderFields& fields = c.fields;

  show_title_box(console);
  const Text from = fit_text(fields.from, 25);
  const Text to = fit_text(fields.to, 25);
  const Text subject = fit_text(fields.subject, 25);
  const Text conference = fit_text(fields.conference_digits, 7);
  const Integer conference_value = conference_number(conference);

  console_write_line(console, text_concat("Date:", fields.date));
  console_write_line(console, text_concat("Time:", fields.time));
  console_write_line(console, text_concat("From:", from));
  console_write_line(console, text_concat("  To:", to));
  console_write_line(console, text_concat("Subj:", subject));
  console_write_line(console, text_concat("Conf:", conference));
  console_write_line(console, "");

  // The body from its first byte.
  file_seek(c.files, kWorkFile, 1);
  const std::int64_t body_length = c.body_length;
  // Fails with "Overflow" before anything of this message reaches the message file.
  const Integer block_count = block_count_for_text(body_length);

  MessageHeader header;
  set_header_field(header, header_fields::kStatus, " ");
  set_header_field(header, header_fields::kNumber, conference);
  set_header_field(header, header_fields::kDate, fields.date);
  set_header_field(header, header_fields::kTime, fields.time);
  set_header_field(header, header_fields::kTo, to);
  set_header_field(header, header_fields::kFrom, from);
  set_header_field(header, header_fields::kSubject, subject);
  set_header_field(header, header_fields::kPassword, Text(12, ' '));
  set_header_field(header, header_fields::kReference, Text(8, ' '));
  set_header_field(header, header_fields::kBlockCount, block_count_field(block_count));
  set_header_field(header, header_fields::kActive, char_text(kActiveFlag));
  set_header_field(header, header_fields::kConference, int_to_le_bytes(conference_value));
  c.message_count = static_cast<Integer>(c.message_count + 1);
  set_header_field(header, header_fields::kLogicalNumber, int_to_le_bytes(c.message_count));
  set_header_field(header, header_fields::kNetTag, " ");
  file_write_text(c.files, kMsgFile, header.bytes);

  // The body: copied to the message file, and shown while the first lines last, as if byte by
  // byte, in pieces. A piece that the medium takes only in part shows just the bytes written,
  // and the write of the rest then fails as the byte that did not fit would have. The count is
  // 32 bits wide, so bodies beyond 32,767 bytes are copied whole.
  Integer echo_lines = 1;
  Integer spin_step = 0;
  for (std::int64_t copied = 0; copied < body_length;) {
    const auto wanted = static_cast<std::size_t>(std::min(kCopyPiece, body_length - copied));
    // The piece where the work file holds it, unless it cannot give it so.
    std::string_view bytes = file_read_view(c.files, kWorkFile, wanted);
    if (bytes.empty()) {
      c.piece.resize(wanted);
      file_read_text(c.files, kWorkFile, c.piece);
      bytes = c.piece;
    }
    const std::size_t written = file_write_part(c.files, kMsgFile, bytes);
    show_body_bytes(console, bytes.substr(0, written), echo_lines, spin_step);
    if (written < bytes.size()) {
      file_write_text(c.files, kMsgFile, bytes.substr(written));
      // Reached only when the medium had room again after all.
      show_body_bytes(console, bytes.substr(written), echo_lines, spin_step);
    }
    copied += static_cast<std::int64_t>(bytes.size());
  }
  console_write_line(console, "");

  // Blanks up to the end of the last text block: 0 to 127 of them.
  const std::int64_t fill = static_cast<std::int64_t>(block_count - 1) * kBlockSize - body_length;
  if (fill > 0) file_write_text(c.files, kMsgFile, text_repeat(static_cast<int>(fill), " "));
  ++c.tally.written;
  reset_work_file(c);
}

// The capture may not be named as one of the files this conversion writes: emptying the message
// file or writing the work file would destroy it before it is read.
void refuse_capture_as_output(const Text& capture_name, const Text& msg_name) {
  // A name that is no valid file name names neither output: it fails where it is opened, the
  // capture's first and the message file's at its emptying after it.
  const std::optional<Text> capture_full_name = full_file_name(capture_name);
  if (!capture_full_name) return;
  if (capture_full_name == full_file_name(msg_name) ||
      capture_full_name == full_file_name(kWorkName)) {
    fail_run(FailureCode::FileAlreadyOpen);
  }
}

// Opens the capture as file 1: by the argument as typed when that, taken as a Linux path, names
// an existing file (whatever the file and the directories on the way are called), else by the
// DOS name, with its failures.
void open_capture(Files& files, const CaptureName& capture) {
  if (capture.as_typed &&
      file_open_existing(files, FileMode::Input, kCaptureFile, *capture.as_typed)) {
    return;
  }
  file_open(files, FileMode::Input, kCaptureFile, capture.parameter);
}

// Before anything is emptied: the outputs may not be the capture under another name or through
// a link (emptying either would destroy it unread), and the work file may not be a symbolic link
// (whoever planted it would have this run empty and fill the file it leads to).
void refuse_outputs_that_reach_the_capture(Files& files, const Text& msg_name) {
  if (file_is_open_file(files, msg_name, kCaptureFile) ||
      file_is_open_file(files, kFirstWorkName, kCaptureFile, LastLink::Refuse)) {
    fail_run(FailureCode::FileAlreadyOpen);
  }
  if (file_is_link(kFirstWorkName)) fail_run(FailureCode::PathFileAccessError);
}

// Whether a line holds a line feed that does not follow a carriage return.
bool has_lone_line_feed(std::string_view line) {
  for (std::size_t at = line.find('\n'); at != std::string_view::npos;
       at = line.find('\n', at + 1)) {
    if (at == 0 || line[at - 1] != '\r') return true;
  }
  return false;
}

// Reads the next capture line; until a message has been written, it is looked at for the sign of
// Unix line ends.
void read_capture_line(Conversion& c, Text& line) {
  file_read_line(c.files, kCaptureFile, line);
  if (c.tally.written == 0 && !c.tally.lone_line_feed) {
    c.tally.lone_line_feed = has_lone_line_feed(line);
  }
}

// The first character of line: the empty text for an empty line.
Text first_character(const Text& line) {
  return text_left(line, 1);
}

// Whether the line's first character equals the marker as whole texts, as
// text_equal(first_character(line), marker) says, without making the character's text.
bool first_character_is(const Text& line, const Text& marker) {
  if (marker.size() > 1) return false;
  if (marker.empty()) return line.empty();
  return !line.empty() && line[0] == marker[0];
}

const Text kLineEndText(1, static_cast<char>(kLineEnd));

// Appends a body line and its line end to the work file. They go in one write; should the
// medium take only part of it, the rest goes as the two writes would have made it, so the
// failure comes at the same byte.
void write_body_line(Conversion& c, Text& line) {
  const std::size_t length = line.size();
  line.push_back(static_cast<char>(kLineEnd));
  const std::size_t written = file_write_part(c.files, kWorkFile, line);
  if (written < length) {
    file_write_text(c.files, kWorkFile, std::string_view(line).substr(written, length - written));
  }
  if (written <= length) file_write_text(c.files, kWorkFile, kLineEndText);
  c.body_length += static_cast<std::int64_t>(line.size());
  line.pop_back();
}

}  // namespace

void convert_capture(Files& files, Console& console, const Text& bbs_id, const Text& capture_name,
                     const Text& start_marker, const Text& end_marker) {
  CaptureTally tally;
  convert_capture(files, console, bbs_id, CaptureName{capture_name, std::nullopt}, start_marker,
                  end_marker, tally);
}

void convert_capture(Files& files, Console& console, const Text& bbs_id, const CaptureName& capture,
                     const Text& start_marker, const Text& end_marker_given, CaptureTally& tally) {
  Conversion c(files, console, tally);
  // An empty end marker (a command line ending in a blank) means the default.
  const Text end_marker = text_length(end_marker_given) == 0 ? kDefaultEndMarker : end_marker_given;
  const Text msg_name = text_concat(bbs_id, ".msg");

  // The capture is open before anything is emptied: a capture that cannot be opened (a typing
  // slip in its name) leaves an earlier message file as it was.
  refuse_capture_as_output(capture.parameter, msg_name);
  open_capture(files, capture);
  refuse_outputs_that_reach_the_capture(files, msg_name);
  file_open(files, FileMode::Output, kMsgFile, msg_name);
  file_close(files, kMsgFile);
  file_open(files, FileMode::Binary, kWorkFile, kFirstWorkName, LastLink::Refuse);
  file_open(files, FileMode::Binary, kMsgFile, msg_name);
  file_write_text(files, kMsgFile, make_lead_block(bbs_id));

  Text line;  // one line at a time, its storage used again
  for (;;) {
    if (file_at_end(files, kCaptureFile)) {
      flush_message(c);
      return;
    }
    read_capture_line(c, line);

    if (first_character_is(line, start_marker)) {
      flush_message(c);
      c.fields = HeaderFields{};
      // The header section: every line after the start-marker line is parsed, then tested for
      // the end marker; the start-marker line itself is neither parsed nor tested.
      for (;;) {
        if (file_at_end(files, kCaptureFile)) {
          // The capture ends inside the section: it is dropped, and the work file (empty since
          // the flush above) is reset as at every end.
          flush_message(c);
          return;
        }
        read_capture_line(c, line);
        parse_header_line(c.fields, line);
        if (text_find(first_character(line), end_marker) > 0) break;
      }
      c.message_pending = true;
    }

    // A body line (the closing line of a section included): dropped when it begins with the end
    // marker, otherwise gathered in the work file with its line end.
    if (first_character_is(line, end_marker)) continue;
    write_body_line(c, line);
  }
}

namespace {

// extract_value with the tag found at position p of the upper-cased line (0: not found).
Text value_at(const Text& line, int p) {
  // Without the tag the value is the line less its first four characters; a line as short as
  // "TO:" has none.
  const int count = text_length(line) - p - 4;
  std::string_view value(line);
  value.remove_prefix(value.size() - std::min<std::size_t>(value.size(), count < 0 ? 0 : count));
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (value.empty()) return "";

  // The first separator of this list that occurs ends the value, wherever the others stand.
  static constexpr std::string_view kSeparators[] = {"  ", "\t", "\n", "\r"};
  for (const std::string_view separator : kSeparators) {
    const std::size_t at = value.find(separator);
    if (at != std::string_view::npos) return Text(value.substr(0, at));
  }
  return Text(value);
}

// Where each tag first stands in the upper-cased line, 1-based; 0 where it does not. Every tag
// ends in a colon, so one pass over the line's colons finds the first of each; the letters
// before a colon are upper-cased as they are compared, so the line itself is never copied.
struct TagPositions {
  int date = 0;
  int time = 0;
  int from = 0;
  int to = 0;
  int two_blanks_to = 0;  // "  TO:", where the addressee is taken from
  int subject = 0;
  int conference = 0;
};

// Whether the tag, upper-case and ending in the colon, ends at `colon` of the line in any case.
bool tag_ends_at(std::string_view line, std::size_t colon, std::string_view tag) {
  if (colon + 1 < tag.size()) return false;
  const std::size_t start = colon + 1 - tag.size();
  for (std::size_t i = 0; i + 1 < tag.size(); ++i) {
    const char c = line[start + i];
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c) != tag[i]) return false;
  }
  return true;
}

TagPositions find_tags(std::string_view line) {
  TagPositions at;
  for (std::size_t colon = line.find(':'); colon != std::string_view::npos;
       colon = line.find(':', colon + 1)) {
    const auto note = [&](int& position, std::string_view tag) {
      if (position == 0 && tag_ends_at(line, colon, tag)) {
        position = static_cast<int>(colon + 2 - tag.size());
      }
    };
    // The letter before the colon tells which tags can end there.
    const char last = colon > 0 ? line[colon - 1] : '\0';
    switch (last >= 'a' && last <= 'z' ? static_cast<char>(last - ('a' - 'A')) : last) {
      case 'E':
        note(at.date, "DATE:");
        note(at.time, "TIME:");
        break;
      case 'M':
        note(at.from, "FROM:");
        break;
      case 'O':
        note(at.to, "TO:");
        note(at.two_blanks_to, "  TO:");
        break;
      case 'J':
        note(at.subject, "SUBJ:");
        break;
      case 'F':
        note(at.conference, "CONF:");
        break;
      default:
        break;
    }
  }
  return at;
}

}  // namespace

void parse_header_line(HeaderFields& fields, const Text& line) {
  const TagPositions at = find_tags(line);

  if (const int p = at.date; p > 0) {
    // All the text after the tag, unchanged.
    const Text value = text_right(line, text_length(line) - p - 4);
    const int d1 = text_find(value, "-");
    const int d2 = text_find(d1 + 1, value, "-");
    if (d2 - d1 == 3) {
      // Two characters of month before the first dash; a shorter month starts at the value's start.
      const int start = d1 - 2 < 1 ? 1 : d1 - 2;
      fields.date = text_mid(value, start, 8);
    }
    const int c = text_find(value, ":");
    if (c > 0) normalise_time(fields, value, c);
  }

  if (at.time > 0) {
    const Text value = value_at(line, at.time);
    const int c = text_find(value, ":");
    if (c > 0) normalise_time(fields, value, c);
  }

  if (at.from > 0) fields.from = value_at(line, at.from);

  // Fires on "TO:" anywhere, but the value is taken after "  TO:".
  if (at.to > 0) fields.to = value_at(line, at.two_blanks_to);

  if (at.subject > 0) fields.subject = value_at(line, at.subject);

  if (at.conference > 0) {
    const Text value = value_at(line, at.conference);
    if (text_length(value) > 0) fields.conference_digits = keep_digits(value);
  }
}

Text extract_value(const Text& line, const Text& tag) {
  return value_at(line, text_find(text_upper(line), tag));
}

Text keep_digits(const Text& text) {
  Text digits;
  for (const char ch : text) {
    if (ch >= '0' && ch <= '9') digits.push_back(ch);  // never longer than the text itself
  }
  return digits;
}

void normalise_time(HeaderFields& fields, const Text& value, int c) {
  // Hours, colon and minutes; a colon at the value's first or second character starts the
  // window at the value's start.
  const int start = c - 2 < 1 ? 1 : c - 2;
  const Text digits = keep_digits(text_mid(value, start, 5));
  if (text_length(digits) == 4) {
    fields.time = text_concat(text_concat(text_left(digits, 2), ":"), text_right(digits, 2));
  } else {
    fields.time = "12:00";
  }
}

}  // namespace msgsift
