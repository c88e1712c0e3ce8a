// The console's bulk paths: runs of the plain operations of console.h done as one, for the fixed
// lines of a screen, the message text that the packet preview and the capture's echo show, and
// the capture's progress mark.
//
// The contract: each operation here gives the same bytes on the redirected stream, the same
// screen model (cells, cursor and counts, with the cursor that placements leave when the output
// is redirected) and the same failure before the same effects as the plain operations that its
// comment names, called one after another; it only takes fewer instructions. Where it cannot lay
// the result out in advance (a text that does not fit on its row or moves the column otherwise,
// a stream not at the start of a line, a cycle larger than it lays out) it does those plain
// operations itself. The tables of tests/unit/bulk_paths_test.cpp prove it against the plain
// calls, redirected and on the screen model: BulkConsole.WriteEachIsOneByteWritesInTurn,
// ShowTextIsOneByteWritesAndLineEndsInTurn and ShowTextWholeLinesOfEveryLengthAndPlace
// (console_show_text), WriteCycleIsLocateAndLineWritesInTurn,
// WriteCycleFromALineStartIsLocateAndLineWritesInTurn and
// WriteCycleOutsideTheScreenFailsBeforeAnyEffect (console_write_cycle),
// ShowLinesIsShowTextOfTheSameLines (console_show_lines), WriteLaidLinesIsWriteLines
// (console_write_laid_lines),
// WriteLinesIsLocateAndLineWritesInTurn and WriteLinesFailAtTheFirstPlacementOutsideTheScreen
// (console_write_lines, prepare_lines, console_write_prepared); BulkScreenModel.* hold the screen
// model's run of one-byte writes that they use (ScreenModel::write_each) to the writes it stands
// for; BulkCapture.* run whole captures through them.
//
// Why there are two ways: the instruction counts of bench/harness.py ("capture 16 MB,
// instructions per input byte", target at most 5.0, and "packet 16 MB, ...", at most 2.0, run by
// scripts/bench.sh; bench/RESULTS.md gives what each of these paths bought) are met with them
// and not without them: the echo and the preview are most of what a run writes, and the plain
// writes take each byte of message text on its own. The microbenchmarks of bench/micro_bench.cpp
// set them side by side: BM_ConsoleShowTextRedirected against BM_ConsoleEchoRedirected,
// BM_ProgressMarkCycleRedirected against BM_ProgressMarkRedirected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/base/text.h"
#include "rt/console/console.h"

namespace msgsift {

// A line of console_write_lines, placed first at (row, column) unless row is 0.
struct PlacedLine {
  int row = 0;
  int column = 0;
  std::string_view text;
};
// The same as, for each line in turn, console_locate when it is placed and then
// console_write_line of its text. For the fixed lines of a screen: redirected from the start of
// a line, lines that fit and count one column a byte go out together as one piece.
void console_write_lines(Console& console, std::span<const PlacedLine> lines,
                         Site where = Site::current());

// Lines that the caller has laid out as the stream gives them: `stream_bytes` is the text of
// each line of `lines` and 13 10, one after another, none of them placed, and every text is at
// most 80 bytes with none in OutputStream::kColumnBytes. The same as console_write_lines of the
// lines: redirected from column 1 the bytes go out as they are, in one piece. The caller keeps
// the rule; it is not looked at here.
void console_write_laid_lines(Console& console, std::span<const PlacedLine> lines,
                              std::string_view stream_bytes, Site where = Site::current());

// A stretch of a prepared line's text that each write of the lines fills anew (a field under its
// label): `width` bytes from offset `at` of the text of line `line`, inside that text.
struct LineField {
  std::size_t line = 0;
  std::size_t at = 0;
  std::size_t width = 0;
};

// Fixed lines made ready once for console_write_prepared: the lines, the fields that each write
// fills, and the bytes the lines give on the redirected stream from column 1 when there are at
// most 16, every text fits and counts one column a byte and every placement is on the screen
// (`whole`), with where each field's stretch stands in those bytes, and the last placement of
// the lines (row 0 when there is none), which is where they leave the model's cursor when the
// output is redirected. The texts must outlast it.
struct PreparedLines {
  std::vector<PlacedLine> lines;
  std::vector<LineField> fields;
  std::string stream_bytes;
  std::vector<std::size_t> field_starts;
  bool whole = false;
  int last_row = 0;
  int last_column = 0;
};
PreparedLines prepare_lines(std::span<const PlacedLine> lines,
                            std::span<const LineField> fields = {});
// The same as console_write_lines of the prepared lines with each field's stretch holding the
// bytes of values[i] in place of its text's own (a shorter value leaves the rest of the stretch
// as the text has it, a longer one is cut at the field's width). Redirected from column 1,
// when no value holds a byte that moves the column otherwise, the lines' bytes go out as laid
// out in advance with the values laid over them.
void console_write_prepared(Console& console, const PreparedLines& prepared,
                            std::span<const std::string_view> values = {},
                            Site where = Site::current());

// Message text shown as if byte by byte: each byte `line_end` is console_write_line of the empty
// text and takes one of `lines_left`; every other byte is console_write of itself alone. Stops
// once no line is left; returns how many bytes were shown.
std::size_t console_show_text(Console& console, std::string_view bytes, char line_end,
                              int& lines_left);

// Message text whose lines the caller has laid out as the stream gives them: each line of
// `lines` is at most 80 bytes, none of them in OutputStream::kColumnBytes, and ends in 13 10 (a
// capture's lines as its buffer holds them). The same as console_show_text of the same lines with
// each 13 10 replaced by a line-end byte that none of them holds, and as many lines left as they
// are: redirected from column 1 the bytes go out as they are, in one piece. False, with nothing
// shown, anywhere else (on the screen, or the stream not at column 1): the caller shows the text
// the plain way then. The caller keeps the lines' rule; it is not looked at here.
bool console_show_lines(Console& console, std::string_view lines);

// A cycle of lines made ready once for console_write_cycle (a progress mark): where each round
// places the cursor, the texts (its own copies), whether the rounds repeat themselves (every
// text stays on its row above the last row of the print area, so no line end scrolls, and has
// no control byte), and when they do, one cycle's bytes as the redirected stream gives them from
// column 1, step i starting at starts[i] (starts[steps] is their length). Those bytes are laid
// out only for a cycle of at most kMostCycleSteps steps and kMostCycleBytes bytes; a larger one
// (the program makes none) goes out as repeated lines, as it does from any other column.
struct PreparedCycle {
  static constexpr std::size_t kMostCycleSteps = 16;
  static constexpr std::size_t kMostCycleBytes = 256;
  int row = 1;
  int column = 1;
  std::vector<Text> texts;
  bool repeats = false;
  std::string stream_bytes;
  std::vector<std::size_t> starts;
};
PreparedCycle prepare_cycle(int row, int column, std::span<const Text> texts);
// The same as `count` rounds of console_locate(row, column) and then, unless the text is empty,
// console_write_line of the text, the texts taken in turn from texts[first] on and round the
// list again. Fails 5 as console_locate does, before any effect.
void console_write_cycle(Console& console, const PreparedCycle& cycle, std::size_t first,
                         std::int64_t count, Site where = Site::current());
// The same, for a cycle not made ready in advance.
void console_write_cycle(Console& console, int row, int column, std::span<const Text> cycle,
                         std::size_t first, std::int64_t count, Site where = Site::current());

}  // namespace msgsift
