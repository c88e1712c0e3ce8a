// Capture conversion: the reading loop over the capture's lines and the assembly of each message.
//
// A message's body is gathered one of two ways, which give the same output, the same bytes on disk
// and the same failure at the same byte: line by line through the work file (here), or in one
// pass straight into the message file's buffer (staging.h, which states the contract and when
// each way is taken). The work file is what it always was wherever a failure looks at it, and
// empty between messages; a stop or a terminating signal while a message is gathered finds it
// empty.
#include "capture/capture.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "capture/header.h"
#include "capture/staging.h"
#include "msgfile/msgfile.h"
#include "rt/base/scan.h"
#include "rt/base/shown.h"
#include "rt/console/bulk.h"
#include "rt/console/console.h"
#include "rt/files/files.h"
#include "screens/screens.h"

namespace msgsift {
namespace {

// The numbered files of one conversion.
constexpr int kCaptureFile = 1;
constexpr int kWorkFile = 2;
constexpr int kMsgFile = 3;

// The work file is opened once as "Temp.rcs" and afterwards always as "temp.rcs": one file.
constexpr char kFirstWorkName[] = "Temp.rcs";
constexpr char kWorkName[] = "temp.rcs";
constexpr char kDefaultEndMarker[] = "-";

// Body lines echoed to the screen before the progress mark takes over.
constexpr int kEchoLines = StagedMessage::kEchoLines;

// The body goes from the work file to the message file in pieces of this many bytes.
constexpr std::int64_t kCopyPiece = 16 * 1024;

// The lines that show a message's fields, one after another with their line ends (13 10) as the
// redirected stream gives them from column 1: "Date:" and the date, "Time:" and the time, the
// labels "From:", "  To:", "Subj:" and "Conf:" each with its value fitted to its width, and an
// empty line. The date has at most kDateWidth characters and the time always kTimeWidth (the
// rules of HeaderFields); the date line is laid so that it ends at kDateEnd whatever its length,
// so that every other value stands at a fixed offset.
namespace field_lines {
constexpr std::size_t kLabel = 5;
// The widths of the header's own fields, which the values are laid into whole.
constexpr std::size_t kDateWidth = header_fields::kDate.width;
constexpr std::size_t kTimeWidth = header_fields::kTime.width;
constexpr std::size_t kNameWidth = header_fields::kFrom.width;  // from, to and subject
constexpr std::size_t kConferenceWidth = header_fields::kNumber.width;
constexpr std::size_t kDateEnd = kLabel + kDateWidth;
// Where each line's label stands.
constexpr std::size_t kTime = kDateEnd + 2;
constexpr std::size_t kFrom = kTime + kLabel + kTimeWidth + 2;
constexpr std::size_t kTo = kFrom + kLabel + kNameWidth + 2;
constexpr std::size_t kSubject = kTo + kLabel + kNameWidth + 2;
constexpr std::size_t kConference = kSubject + kLabel + kNameWidth + 2;
constexpr std::size_t kEmpty = kConference + kLabel + kConferenceWidth + 2;
constexpr std::size_t kEnd = kEmpty + 2;
// Blanks after the lines, never shown, that make them whole pieces of sixteen bytes for the
// count of the bytes that move the column.
constexpr std::size_t kLaidSize = (kEnd + 15) / 16 * 16;
}  // namespace field_lines

Text make_field_lines() {
  using namespace field_lines;
  Text lines = Text(kDateEnd, ' ') + "\r\n" + "Time:" + Text(kTimeWidth, ' ') + "\r\n" +
               "From:" + Text(kNameWidth, ' ') + "\r\n" + "  To:" + Text(kNameWidth, ' ') + "\r\n" +
               "Subj:" + Text(kNameWidth, ' ') + "\r\n" + "Conf:" + Text(kConferenceWidth, ' ') +
               "\r\n" + "\r\n" + Text(kLaidSize - kEnd, ' ');
  return lines;
}

// Everything one call of convert_capture shares with flush_message. It is made afresh at every
// call, so nothing carries over from an earlier conversion.
struct Conversion {
  Conversion(Files& f, Console& c, CaptureTally& t)
      : files(f), console(c), tally(t), lines(f, kCaptureFile), staged(f, kWorkFile, kMsgFile) {}
  Files& files;
  Console& console;
  CaptureTally& tally;
  HeaderFields fields;
  bool message_pending = false;
  Integer message_count = 0;
  // The bytes written to the work file since it was last emptied: its length, which the
  // conversion keeps itself rather than asking the file system once a message.
  std::int64_t body_length = 0;
  // Nothing has written to the work file or read it since it was last emptied (false until its
  // first emptying: an earlier run's file may hold bytes).
  bool work_file_untouched = false;
  Text piece;  // the copy buffer of the body, its storage used again for every message

  // The capture's simple lines, taken where its buffer holds them.
  LineReader lines;

  // The message being staged in the message file's buffer; while it is not, the body goes to the
  // work file.
  StagedMessage staged;
  Text line;          // a line that line reading took; its storage used again
  Text line_and_end;  // a body line going to the work file with its line end
  // The lines that show a message's fields, each its label and then its value, laid out as the
  // redirected stream gives them (see field_lines): made once per conversion, the values laid
  // into them for each message.
  Text field_lines = make_field_lines();
  // The bytes of the field lines that move the column otherwise as they were made: their line
  // ends.
  const std::size_t field_line_ends = count_column_moving(field_lines);
  // The header of the message being written; its storage used again.
  MessageHeader header;
};

// text cut to its first `width` bytes, or padded with blanks up to `width`, laid at `at`.
void lay_fitted(char* at, std::string_view text, std::size_t width) {
  const std::size_t n = std::min(text.size(), width);
  std::copy_n(text.data(), n, at);
  std::fill(at + n, at + width, ' ');
}

// The number of the fitted conference text. The field holds 16 bits: a value that fits is
// converted as every number is; a larger one (up to seven digits) keeps its low 16 bits.
Integer conference_number(const Text& fitted_conference) {
  // The text is the digits the header gave and blanks after them: its value is the digits' own,
  // whole and exact, so the conversion of a real would give it unchanged.
  std::int64_t digits_value = 0;
  std::size_t at = 0;
  for (; at < fitted_conference.size() && fitted_conference[at] >= '0' &&
         fitted_conference[at] <= '9';
       ++at) {
    digits_value = digits_value * 10 + (fitted_conference[at] - '0');
  }
  const bool blanks_after = std::all_of(fitted_conference.begin() + static_cast<std::ptrdiff_t>(at),
                                        fitted_conference.end(), [](char ch) { return ch == ' '; });
  // Digits alone that fit are their own number: the conversion of a whole number in range
  // gives it unchanged.
  if (blanks_after && at <= 15 && digits_value <= 32767) return static_cast<Integer>(digits_value);
  const Real value = blanks_after && at <= 15 ? static_cast<Real>(digits_value)
                                              : text_to_number(fitted_conference);
  if (value <= 32767.0) return real_to_int(value);
  const auto low_bits = static_cast<std::uint16_t>(static_cast<std::int64_t>(value) & 0xFFFF);
  return static_cast<Integer>(low_bits);
}

// The progress mark, which each body byte after the echo moves one step: six steps at row 22,
// column 1, "-", "\", "|", "-", "/", then a step that only places the cursor. Made ready at
// the first message that needs it.
const PreparedCycle& progress_mark() {
  static const Text steps[] = {"-", "\\", "|", "-", "/", ""};
  static const PreparedCycle mark = prepare_cycle(22, 1, steps);
  return mark;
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
  const PreparedCycle& mark = progress_mark();
  const auto steps = static_cast<std::int64_t>(bytes.size());
  console_write_cycle(console, mark, static_cast<std::size_t>(spin_step), steps);
  spin_step =
      static_cast<Integer>((spin_step + steps) % static_cast<std::int64_t>(mark.texts.size()));
}

// Empties "temp.rcs" for the next body, leaving it open as file 2 at its start.
//
// The work file stays open as file 2 from its first opening to the end of the run, and is emptied
// in place rather than closed, emptied by an opening for output and opened again: the bytes on
// disk are the same at every point where anything can look at them, and no name is looked up
// twice for every message.
//
// A work file that nothing has written or read since it was last emptied is empty and at its
// start already: emptying it again would change nothing, so it is left as it is.
void reset_work_file(Conversion& c) {
  c.message_pending = false;
  if (!c.work_file_untouched) file_empty(c.files, kWorkFile);
  c.work_file_untouched = true;
  c.body_length = 0;
}

// The fields as a header section starts: every text empty, the time "12:00"; their storage is
// used again.
void clear_fields(HeaderFields& fields) {
  fields.date.clear();
  fields.time = "12:00";
  fields.from.clear();
  fields.to.clear();
  fields.subject.clear();
  fields.conference_digits.clear();
}

// The blanks after a body of n bytes up to the end of its last text block: 0 to 127 of them, and
// a whole block of them for an empty body. Readers take every message for its header and at least
// one text block: a header alone is left out by some and stops others, with every message after
// it. So an empty body is written as one text block of blanks.
std::int64_t fill_for(std::int64_t n) {
  if (n == 0) return kBlockSize;
  return (kBlockSize - n % kBlockSize) % kBlockSize;
}

// Shows the message's fields on a fresh screen and builds its whole header in c.header,
// message_count advanced to the message's logical number.
const MessageHeader& begin_message(Conversion& c, std::int64_t body_length) {
  using namespace field_lines;
  Console& console = c.console;
  const HeaderFields& fields = c.fields;

  show_title_box(console);
  char* const laid = c.field_lines.data();
  lay_fitted(laid + kTime + kLabel, fields.time, kTimeWidth);
  lay_fitted(laid + kFrom + kLabel, fields.from, kNameWidth);
  lay_fitted(laid + kTo + kLabel, fields.to, kNameWidth);
  lay_fitted(laid + kSubject + kLabel, fields.subject, kNameWidth);
  lay_fitted(laid + kConference + kLabel, fields.conference_digits, kConferenceWidth);
  const std::string_view all(c.field_lines);
  const std::string_view date = std::string_view(fields.date).substr(0, kDateWidth);
  const std::size_t date_line = kDateEnd - kLabel - date.size();
  // Before the date's line, blanks: the longer date line of an earlier message may have stood
  // there.
  std::fill(laid, laid + date_line, ' ');
  std::copy_n("Date:", kLabel, laid + date_line);
  std::copy(date.begin(), date.end(), laid + date_line + kLabel);
  const auto value = [&](std::size_t line, std::size_t width) {
    return all.substr(line + kLabel, width);
  };
  const std::string_view from = value(kFrom, kNameWidth);
  const std::string_view to = value(kTo, kNameWidth);
  const std::string_view subject = value(kSubject, kNameWidth);
  const std::string_view conference = value(kConference, kConferenceWidth);
  const Integer conference_value = conference_number(Text(conference));

  const auto line = [&](std::size_t at, std::size_t width) {
    return PlacedLine{0, 0, all.substr(at, kLabel + width)};
  };
  const PlacedLine lines[] = {{0, 0, all.substr(date_line, kLabel + date.size())},
                              line(kTime, kTimeWidth),
                              line(kFrom, kNameWidth),
                              line(kTo, kNameWidth),
                              line(kSubject, kNameWidth),
                              line(kConference, kConferenceWidth),
                              {0, 0, ""}};
  // Every line fits on its row; laid out as they are, they are the stream's bytes unless a value
  // holds a byte that moves the column otherwise: unless the lines hold more such bytes than
  // the line ends they were made with (every other byte of them is a label, a value or a blank).
  const bool as_laid = count_column_moving(all) == c.field_line_ends;
  if (as_laid) {
    console_write_laid_lines(console, lines, all.substr(date_line, kEnd - date_line));
  } else {
    console_write_lines(console, lines);
  }

  // Fails with "Overflow" before anything of this message reaches the message file.
  const Integer block_count = block_count_for_text(body_length + fill_for(body_length));

  // Every field laid over the header at its offset, filling its width: the values of the field
  // lines fill theirs already, blanks included, and the date and the count are padded here; the
  // status, password, reference and net tag fields keep the blanks the header was made with.
  MessageHeader& header = c.header;
  char* const bytes = header.bytes.data();
  const auto lay_whole = [bytes](HeaderField field, const char* value) {
    std::copy_n(value, field.width, bytes + field.position - 1);
  };
  static_assert(header_fields::kTo.width == kNameWidth &&
                header_fields::kSubject.width == kNameWidth);
  lay_whole(header_fields::kNumber, conference.data());
  lay_fitted(bytes + header_fields::kDate.position - 1, date, kDateWidth);
  lay_whole(header_fields::kTime, all.data() + kTime + kLabel);
  lay_whole(header_fields::kTo, to.data());
  lay_whole(header_fields::kFrom, from.data());
  lay_whole(header_fields::kSubject, subject.data());
  // The count as int_to_text writes it, a blank and then the digits (the count is at least 1
  // and has at most five), and blanks after them.
  char count[header_fields::kBlockCount.width] = {' ', ' ', ' ', ' ', ' ', ' '};
  std::size_t digits = 0;
  for (int n = block_count; n > 0; n /= 10) ++digits;
  for (int n = block_count, at = static_cast<int>(digits); n > 0; n /= 10) {
    count[at--] = static_cast<char>('0' + n % 10);
  }
  lay_whole(header_fields::kBlockCount, count);
  bytes[header_fields::kActive.position - 1] = static_cast<char>(kActiveFlag);
  const auto lay_le16 = [bytes](HeaderField field, Integer value) {
    const auto bits = static_cast<std::uint16_t>(value);
    bytes[field.position - 1] = static_cast<char>(bits & 0xFFu);
    bytes[field.position] = static_cast<char>(bits >> 8);
  };
  lay_le16(header_fields::kConference, conference_value);
  c.message_count = static_cast<Integer>(c.message_count + 1);
  lay_le16(header_fields::kLogicalNumber, c.message_count);
  return header;
}

// Writes the gathered message from the work file to the end of the message file and shows it.
void write_from_work_file(Conversion& c) {
  Console& console = c.console;
  const std::int64_t body_length = c.body_length;
  const MessageHeader& header = begin_message(c, body_length);
  file_write_text(c.files, kMsgFile, header.bytes);

  // The body from its first byte: copied to the message file, and shown while the first lines
  // last, as if byte by byte, in pieces. A piece that the medium takes only in part shows just
  // the bytes written, and the write of the rest then fails as the byte that did not fit would
  // have. The count is 32 bits wide, so bodies beyond 32,767 bytes are copied whole.
  c.work_file_untouched = false;
  file_seek(c.files, kWorkFile, 1);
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

  const std::int64_t fill = fill_for(body_length);
  if (fill > 0) file_write_text(c.files, kMsgFile, text_repeat(static_cast<int>(fill), " "));
}

// What the conversion asks of its files. The capture is read as the user gave it (a pipe or a
// device too, but not the terminal the console reads its keys from), held with a shared lock
// while it is a regular file. The message file and the work file are written, so each is held
// with an exclusive lock, must be a regular file (the message file may be /dev/null) and must
// take writes, and the work file, read back, reads too; where others can write neither may be a
// stranger's, whose owner would read the mail written into it or feed the run bytes of their
// own. The work file, a name of the program's own in a directory others may write, must not be a
// link of any kind, or whoever planted it would have this run empty and fill the file it leads
// to; one that the run makes holds message text, which is the user's alone to read. No standard
// output or error may be any of them, nor standard input a file that the run writes.
constexpr OpenRules kCaptureRules{
    .lock = FileLock::Shared, .apart_from = ApartFrom::OutputStreams, .not_the_console = true};
constexpr OpenRules kWorkRules{.last_link = LastLink::Refuse,
                               .strangers = Strangers::Refused,
                               .private_file = true,
                               .lock = FileLock::Exclusive,
                               .regular_only = true,
                               .single_link = true,
                               .needs_write = true,
                               .needs_read = true,
                               .shown_name = kWorkName,
                               .apart_from = ApartFrom::AllStreams};
constexpr OpenRules kMsgRules{.strangers = Strangers::Refused,
                              .lock = FileLock::Exclusive,
                              .regular_only = true,
                              .allow_null = true,
                              .needs_write = true,
                              .apart_from = ApartFrom::AllStreams};

// Opens the capture as file 1: by its Linux path as typed, else by its DOS name, with its failures.
// A path that names no file now (it was removed since the command line was read) fails 64.
void open_capture(Files& files, const CaptureName& capture) {
  if (capture.as_typed) {
    OpenRules rules = kCaptureRules;
    rules.shown_name = *capture.as_typed;
    if (file_open_existing(files, FileMode::Input, kCaptureFile, *capture.as_typed, rules)) return;
    fail_run(FailureCode::BadFileName);
  }
  file_open(files, FileMode::Input, kCaptureFile, capture.parameter, kCaptureRules);
}

// Opens every file of the conversion, in the order capture, work file, message file, and only
// then empties the message file: a failure of any opening leaves every file as it was. Each is a
// file of its own: an output that is the capture, under another name or through a link, would
// destroy the capture unread, and two outputs on one file would mix their bytes.
void open_files(Files& files, const CaptureName& capture, const Text& msg_name) {
  open_capture(files, capture);
  file_open_all(files, {{FileMode::Binary, kWorkFile, kFirstWorkName, kWorkRules},
                        {FileMode::Binary, kMsgFile, msg_name, kMsgRules}});
  file_empty(files, kMsgFile);
}

// The most bytes of a line looked at for its form: as many as the longest line that line reading
// gives, and one more.
constexpr std::size_t kFormWindow = kLongestLine + 1;
// The bytes at the capture's start that tell whether it is text at all.
constexpr std::size_t kContentWindow = 4096;

// The form of a capture's text as the bytes of the line that line reading takes next show it, as
// far as `bytes` (from the line's first byte, at the capture's 1-based `position`) hold them.
TextForm form_of_line(std::string_view bytes, std::int64_t position) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const auto letter = [&](std::size_t at) { return byte(at) >= 32 && byte(at) < 127; };
  bytes = bytes.substr(0, kFormWindow);
  // The line as line reading takes it: up to the end of the text (a byte 26) or a carriage
  // return that does not come right after a line feed.
  std::size_t end = 0;
  while (end < bytes.size() && byte(end) != kEndOfText &&
         !(byte(end) == '\r' && (end == 0 || byte(end - 1) != '\n'))) {
    ++end;
  }
  std::size_t zeros = 0;      // bytes 0 between two letters
  std::size_t odd_zeros = 0;  // of them, those at an odd offset in the capture
  std::size_t first_lf = std::string_view::npos;
  std::size_t inner_lfs = 0;  // line feeds after the line's second byte
  for (std::size_t at = 0; at < end; ++at) {
    if (byte(at) == 0 && at > 0 && at + 1 < end && letter(at - 1) && letter(at + 1)) {
      ++zeros;
      if ((position - 1 + static_cast<std::int64_t>(at)) % 2 == 1) ++odd_zeros;
    } else if (byte(at) == '\n') {
      if (first_lf == std::string_view::npos) first_lf = at;
      if (at >= 2) ++inner_lfs;
    }
  }

  TextForm form;
  const bool marked =
      position == 1 && (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF");
  // UTF-16 text of letters has a byte 0 beside each: a quarter of the line will do.
  if (marked || (zeros > 0 && zeros * 4 >= end)) {
    form.encoding = marked                  ? TextForm::Encoding::Utf16Marked
                    : odd_zeros * 2 > zeros ? TextForm::Encoding::Utf16LittleEndian
                                            : TextForm::Encoding::Utf16BigEndian;
    // A CR LF of UTF-16 ends a line at its CR and leaves its LF to begin the next one; a line
    // feed further on is one without a CR.
    if (inner_lfs > 0) form.line_ends = TextForm::LineEnds::LoneLineFeed;
    return form;
  }
  if (first_lf != std::string_view::npos) {
    form.line_ends = first_lf + 1 < end && byte(first_lf + 1) == '\r'
                         ? TextForm::LineEnds::LineFeedThenCarriageReturn
                         : TextForm::LineEnds::LoneLineFeed;
  }
  return form;
}

// What the capture's first bytes say it is: a zip archive or a gzip file by their signatures, or
// no text at all when bytes that no text holds make up a twelfth of them. Those are the controls
// but the ones a terminal session sends (bell, backspace, tab, the line and page bytes, Ctrl-Z,
// Escape): random bytes, as compressed or encrypted data are, hold one in eleven, while the NUL
// padding that some systems send after a line end stays below that. UTF-16 text, with a byte 0
// beside every letter, is text.
TextForm::Content content_of(std::string_view start) {
  if (start.starts_with("PK\x03\x04") || start.starts_with("PK\x05\x06")) {
    return TextForm::Content::Zip;
  }
  if (start.starts_with("\x1F\x8B")) return TextForm::Content::Gzip;
  start = start.substr(0, kContentWindow);
  std::size_t no_text = 0;
  for (const char ch : start) {
    const auto byte = static_cast<unsigned char>(ch);
    no_text += byte < 7 || (byte > 13 && byte < 32 && byte != kEndOfText && byte != 27) ? 1 : 0;
  }
  const bool utf16 = form_of_line(start, 1).encoding != TextForm::Encoding::SingleByte;
  return !start.empty() && !utf16 && no_text * 12 >= start.size() ? TextForm::Content::Binary
                                                                  : TextForm::Content::Text;
}

// Reads the next capture line. Until a message has been written, the line's bytes (as far as the
// buffer holds them) are looked at first for the signs of a capture in another form, which line
// reading takes as one long line or as lines that begin with their line feed: what explains a
// conversion that gives no message, or one that fails at that very line.
void read_capture_line(Conversion& c, Text& line) {
  if (c.tally.written > 0) {
    file_read_line(c.files, kCaptureFile, line);
    return;
  }
  TextForm form =
      form_of_line(file_input_view(c.files, kCaptureFile), file_position(c.files, kCaptureFile));
  // What the start of the capture said it is holds for every line of it.
  form.content = c.tally.form.content;
  c.tally.form_in_reading = form;
  file_read_line(c.files, kCaptureFile, line);
  c.tally.form_in_reading.reset();
  if (c.tally.form.usual()) c.tally.form = form;
}

// The first character of line: the empty text for an empty line.
Text first_character(std::string_view line) {
  return Text(line.substr(0, 1));
}

// Whether the line's first character equals the marker as whole texts, as
// text_equal(first_character(line), marker) says, without making the character's text.
bool first_character_is(std::string_view line, const Text& marker) {
  if (marker.size() > 1) return false;
  if (marker.empty()) return line.empty();
  return !line.empty() && line[0] == marker[0];
}

// Whether the line closes a header section: whether the end marker is found in the line's first
// character, as text_find(first_character(line), end_marker) says. A marker of one character is
// found only in that character, a longer one in no text of one character.
bool closes_section(std::string_view line, const Text& end_marker) {
  if (end_marker.empty()) return text_find(first_character(line), end_marker) > 0;
  return end_marker.size() == 1 && !line.empty() && line[0] == end_marker[0];
}

constexpr char kLineEndByte = static_cast<char>(kLineEnd);
constexpr std::string_view kLineEndText{&kLineEndByte, 1};

// Appends a body line and its line end (the last byte of `line_and_end`) to the work file. They
// go in one write; should the medium take only part of it, the rest goes as the two writes would
// have made it, so the failure comes at the same byte.
void write_body_line(Conversion& c, std::string_view line_and_end) {
  c.work_file_untouched = false;
  const std::size_t length = line_and_end.size() - 1;
  const std::size_t written = file_write_part(c.files, kWorkFile, line_and_end);
  if (written < length) {
    file_write_text(c.files, kWorkFile, line_and_end.substr(written, length - written));
  }
  if (written <= length) file_write_text(c.files, kWorkFile, kLineEndText);
  c.body_length += static_cast<std::int64_t>(line_and_end.size());
}

// The message goes on line by line through the work file: the staged body is written there first,
// a line at a time as it was gathered.
void leave_staging(Conversion& c) {
  c.staged.leave([&c](std::string_view line_and_end) { write_body_line(c, line_and_end); });
}

// Writes the staged message whole and shows it, when both shares of its space can be reserved;
// false, with nothing written or shown, when they cannot.
bool write_staged(Conversion& c) {
  if (!c.staged.active()) return false;
  const std::int64_t body_length = c.staged.body_length();
  const std::int64_t fill = fill_for(body_length);
  if (!c.staged.reserve(fill)) return false;
  const MessageHeader& header = begin_message(c, body_length);
  // The capture's lines, as the buffer still holds them, before the commit may move the
  // message file's buffer (it never moves the capture's).
  const std::optional<StagedMessage::CaptureLines> first = c.staged.first_lines(c.lines);
  std::string_view body = c.staged.commit(header, fill);
  Integer echo_lines = 1;
  Integer spin_step = 0;
  // The echo of lines that show as they are: the capture's own bytes, in one piece.
  if (first && !any_not_echoed(first->capture_bytes) &&
      console_show_lines(c.console, first->capture_bytes)) {
    echo_lines = static_cast<Integer>(1 + first->lines);
    body.remove_prefix(first->body_bytes);
  }
  show_body_bytes(c.console, body, echo_lines, spin_step);
  // The empty line after the body, laid out as the stream gives it.
  static constexpr PlacedLine kEmptyLine[] = {{0, 0, ""}};
  console_write_laid_lines(c.console, kEmptyLine, "\r\n");
  return true;
}

// Appends a body line and its line end to the message being gathered.
void gather_body_line(Conversion& c, std::string_view line) {
  if (c.staged.gather(line)) return;
  leave_staging(c);
  c.line_and_end.assign(line);
  c.line_and_end.push_back(static_cast<char>(kLineEnd));
  write_body_line(c, c.line_and_end);
}

// Writes the gathered message, when its header section has closed, to the end of the message
// file and shows it; in every case empties the work file again and takes up staging anew.
void flush_message(Conversion& c) {
  if (c.message_pending) {
    if (!write_staged(c)) {
      leave_staging(c);
      write_from_work_file(c);
    }
    ++c.tally.written;
  }
  reset_work_file(c);
  c.staged.start();
}

// The body lines that are not simply gathered: those whose first character is either marker, as
// first_character_is says; the empty line (its first byte the carriage return that ends it) for
// an empty marker.
LineStops body_line_stops(const Text& start_marker, const Text& end_marker) {
  LineStops stops;
  for (const Text* marker : {&start_marker, &end_marker}) {
    if (marker->size() == 1) stops.by_first_byte[static_cast<unsigned char>((*marker)[0])] = true;
  }
  stops.by_first_byte[static_cast<unsigned char>('\r')] =
      start_marker.empty() || end_marker.empty();
  return stops;
}

// Reads the capture line by line to its end: header sections into the fields, body lines into
// the message being gathered, each message written at the next start marker and at the end.
void convert_lines(Conversion& c, const Text& start_marker, const Text& end_marker) {
  Files& files = c.files;
  // The next line, or none at the end of the capture. Line reading itself takes every line that
  // is not a simple one; the message gathered so far goes on through the work file then, as it
  // would have from its first line.
  LineReader& lines = c.lines;
  const auto next_line = [&]() -> std::optional<std::string_view> {
    if (const std::optional<std::string_view> line = lines.simple_line()) return line;
    lines.catch_up();
    leave_staging(c);
    if (file_at_end(files, kCaptureFile)) return std::nullopt;
    read_capture_line(c, c.line);
    return std::string_view(c.line);
  };

  const LineStops stops = body_line_stops(start_marker, end_marker);

  for (;;) {
    // The plain body lines that come next, gathered in one go as the steps below would gather
    // them one at a time.
    gather_plain_lines(lines, c.staged, stops);
    std::optional<std::string_view> line = next_line();
    if (!line) {
      flush_message(c);
      return;
    }

    if (first_character_is(*line, start_marker)) {
      flush_message(c);
      clear_fields(c.fields);
      // The header section: every line after the start-marker line is parsed, then tested for
      // the end marker; the start-marker line itself is neither parsed nor tested.
      for (;;) {
        line = next_line();
        if (!line) {
          // The capture ends inside the section: it is dropped, and the work file (empty since
          // the flush above) is reset as at every end.
          flush_message(c);
          return;
        }
        parse_header_line(c.fields, *line);
        if (closes_section(*line, end_marker)) break;
      }
      c.message_pending = true;
    }

    // A body line (the closing line of a section included): dropped when it begins with the end
    // marker, otherwise gathered with its line end.
    if (first_character_is(*line, end_marker)) continue;
    gather_body_line(c, *line);
  }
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

  open_files(files, capture, msg_name);
  tally.stream = file_is_stream(files, kCaptureFile);
  tally.msg_file = file_entry_name(files, kMsgFile);
  file_write_text(files, kMsgFile, make_lead_block(bbs_id));
  c.staged.start();

  // Whether the capture is text at all, as its first bytes say: what explains a file of another
  // kind that gives no message.
  tally.form.content = content_of(file_input_view(files, kCaptureFile));
  convert_lines(c, start_marker, end_marker);
  // Mail written to a file that is gone is lost: that is no success.
  if (!file_has_name(files, kMsgFile)) {
    fail_run(FailureCode::FileNotFound,
             shown(msg_name) + " was removed during the run; the messages written to it are lost");
  }
}

}  // namespace msgsift
