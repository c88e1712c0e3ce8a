// Capture conversion: a terminal capture (text recorded while reading messages on line) becomes
// QWK message records in BBSID.msg.
//
// A line that begins with the start marker opens a header section; its tagged lines (DATE:, TIME:,
// FROM:, TO:, SUBJ:, CONF:, in any letter case anywhere in the line) fill HeaderFields (the tag
// rules are in capture/header.h); a line that begins with the end marker closes it; the lines
// after it, up to the next start marker, are the body, gathered in the work file "temp.rcs" with
// byte 227 after each line. Every message is shown on the console while it is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rt/base/text.h"
#include "rt/console/console.h"
#include "rt/files/files.h"

namespace msgsift {

// The capture as the command line names it: by its DOS name, or by the argument as typed when
// that named an existing file as a Linux path.
struct CaptureName {
  Text parameter;  // the capture parameter of the command tail: a DOS name, upper-cased
  std::optional<std::string> as_typed;  // the Linux path as typed, when the capture is named so
};

// The form of a capture's text as its bytes show it, where line reading does not take it as the
// capture meant it: line ends of another system read as one long line, UTF-16 text as lines
// that begin with their line feed, and a file that is no text at all (a packet, a compressed
// file) as lines of nothing a capture holds.
struct TextForm {
  enum class LineEnds : std::uint8_t {
    CarriageReturn,              // CR or CR LF: what line reading takes
    LoneLineFeed,                // LF without CR (Unix)
    LineFeedThenCarriageReturn,  // LF CR
  };
  enum class Encoding : std::uint8_t {
    SingleByte,         // code page 437 or any text of one byte a character
    Utf16Marked,        // UTF-16 behind its byte-order mark
    Utf16LittleEndian,  // UTF-16 without a mark, low byte first
    Utf16BigEndian,     // UTF-16 without a mark, high byte first
  };
  // What the capture's first bytes say it is, when that is no text: then its line ends and its
  // encoding mean nothing.
  enum class Content : std::uint8_t {
    Text,
    Zip,     // a zip archive (a QWK packet, say): it begins "PK\3\4" or "PK\5\6"
    Gzip,    // compressed by gzip: it begins 1F 8B
    Binary,  // full of bytes 0 and other controls that no text holds
  };
  LineEnds line_ends = LineEnds::CarriageReturn;
  Encoding encoding = Encoding::SingleByte;
  Content content = Content::Text;

  bool usual() const {
    return line_ends == LineEnds::CarriageReturn && encoding == Encoding::SingleByte &&
           content == Content::Text;
  }
};

// What a conversion has achieved so far, kept up to date as it goes.
struct CaptureTally {
  Text msg_file;             // the message file's name as its directory spells it, once open
  std::int64_t written = 0;  // messages written to the message file
  // The capture, once open, is a stream (a pipe, a FIFO, a terminal, a socket): what was read
  // from it cannot be read again.
  bool stream = false;
  // While no message had been written, the bytes of a line that line reading took showed the
  // capture in another form (the first such sign).
  TextForm form;
  // While no message has been written: the form that the bytes of the line that line reading is
  // taking show, from before the read until it returns. A run that fails inside the read (a line
  // of 32,767 bytes or more) leaves it set.
  std::optional<TextForm> form_in_reading;
};

// Converts the capture into BBSID.msg: files 1 (capture, line input), 2 (temp.rcs) and 3 (the
// message file) stay open on return. Every failure ends the run.
//
// Nothing on disk changes before the capture is open: a capture that cannot be opened leaves an
// earlier message file as it was. A message file or work file that is the capture itself (by its
// name, a hard link or a symbolic link) fails 55, and a work file that is a symbolic link fails
// 75, before anything is emptied; the work file is never opened through a link.
void convert_capture(Files& files, Console& console, const Text& bbs_id, const CaptureName& capture,
                     const Text& start_marker, const Text& end_marker, CaptureTally& tally);
void convert_capture(Files& files, Console& console, const Text& bbs_id, const Text& capture_name,
                     const Text& start_marker, const Text& end_marker);

}  // namespace msgsift
