// The console's bulk paths (bulk.h states their contract and why they exist): on the redirected
// stream, runs of lines laid out in the output buffer at once, and the progress mark's rounds
// queued from a block of copies of one cycle; on the screen model, runs of one-byte writes as
// one. Everything else, and every case they cannot lay out, is the plain operations of
// console.cpp.
#include "rt/console/bulk.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MSGSIFT_WIDE_COPY 1
#endif

#include "rt/base/scan.h"
#include "rt/base/signals.h"
#include "rt/console/screen.h"
#include "rt/console/state.h"
#include "rt/console/stream.h"

namespace msgsift {
namespace {

using State = ConsoleState;

// --- On the redirected stream ------------------------------------------------------------------

// The most lines console_write_lines lays out at once.
constexpr std::size_t kMostLines = 16;

// The bytes a whole line of shown text is looked for in: a row's worth, its line-end byte and
// the rest of the last piece of sixteen.
constexpr std::size_t kLineScan = 96;

// Room asked of the buffer for the whole lines of a message text shown at once: the most a
// screen shows of it, rows of 80 and their line ends, and the look at the line after the last.
constexpr std::size_t kLinesRoom = 16 * (kScreenColumns + 2) + kLineScan;

// A block of repeated lines holds about this many bytes.
constexpr std::size_t kBlockBytes = 16 * 1024;

// Whether a text goes out on the stream as a line of its own from column 1: at most 80 bytes,
// none of which moves the column otherwise.
bool whole_line(std::string_view text) {
  return text.size() <= static_cast<std::size_t>(kScreenColumns) &&
         find_first_in(text, OutputStream::kColumnBytes) == text.size();
}

// From column 1, texts that are each a whole line: each written as a line, all in one piece.
// False, with nothing written, when they are not all such or the stream is not at column 1.
bool write_whole_lines(OutputStream& out, std::span<const std::string_view> texts) {
  if (out.column() != 1) return false;
  std::size_t total = 0;
  for (const std::string_view text : texts) {
    if (!whole_line(text)) return false;
    total += text.size() + 2;
  }
  char* const start = out.room_for(total);
  char* at = start;
  for (const std::string_view text : texts) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    *at++ = '\r';
    *at++ = '\n';
  }
  out.queue_written(start, total);
  return true;
}

// The stops of shown text are the bytes that move the column otherwise, 9 to 13, and the line-end
// byte; the compares below look for that range.
constexpr bool column_bytes_are_nine_to_thirteen() {
  for (int byte = 0; byte < 256; ++byte) {
    if (OutputStream::kColumnBytes.has(static_cast<unsigned char>(byte)) !=
        (byte >= 9 && byte <= 13)) {
      return false;
    }
  }
  return true;
}
static_assert(column_bytes_are_nine_to_thirteen());

// The offset of the first stop (9 to 13, or `end_byte`) among the kLineScan bytes at `text`,
// kLineScan when none is there. The bytes are copied to `to` on the way, sixteen at a time, as
// far as the piece that holds the stop: both sides must have kLineScan bytes.
inline std::size_t copy_to_stop(char* to, const char* text, unsigned char end_byte) {
#if defined(__SSE2__)
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i four = _mm_set1_epi8(4);
  const __m128i end = _mm_set1_epi8(static_cast<char>(end_byte));
  for (std::size_t at = 0; at < kLineScan; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), v);
    // 9 to 13 become 0 to 4, every other byte something above 4.
    const __m128i from_nine = _mm_sub_epi8(v, nine);
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(from_nine, four), from_nine),
                                     _mm_cmpeq_epi8(v, end));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
      return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
  return kLineScan;
#else
  for (std::size_t at = 0; at < kLineScan; ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    to[at] = text[at];
    if ((byte >= 9 && byte <= 13) || byte == end_byte) return at;
  }
  return kLineScan;
#endif
}

// The whole lines from `taken` on, laid at `at` while the room lasts up to `room_end`, with
// `Copy::to_stop` as copy_to_stop; returns where they end.
template <typename Copy>
[[gnu::always_inline]] inline std::size_t lay_whole_lines(char*& at, const char* room_end,
                                                          std::string_view bytes, std::size_t taken,
                                                          unsigned char end_byte, int& left) {
  const char* const text = bytes.data();
  const std::size_t size = bytes.size();
  while (left > 0 && size - taken >= kLineScan &&
         static_cast<std::size_t>(room_end - at) >= kLineScan) {
    // The line is copied as it is looked at; only its own bytes and the line end count.
    const std::size_t n = Copy::to_stop(at, text + taken, end_byte);
    if (n > static_cast<std::size_t>(kScreenColumns) ||
        static_cast<unsigned char>(text[taken + n]) != end_byte) {
      break;
    }
    at[n] = '\r';
    at[n + 1] = '\n';
    at += n + 2;
    taken += n + 1;
    --left;
  }
  return taken;
}

struct NarrowCopy {
  static std::size_t to_stop(char* to, const char* text, unsigned char end_byte) {
    return copy_to_stop(to, text, end_byte);
  }
};

#if defined(MSGSIFT_WIDE_COPY)
// copy_to_stop thirty-two bytes at a time, where the processor has AVX2.
struct WideCopy {
  __attribute__((target("avx2"))) static std::size_t to_stop(char* to, const char* text,
                                                             unsigned char end_byte) {
    const __m256i nine = _mm256_set1_epi8(9);
    const __m256i four = _mm256_set1_epi8(4);
    const __m256i end = _mm256_set1_epi8(static_cast<char>(end_byte));
    for (std::size_t at = 0; at < kLineScan; at += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + at), v);
      const __m256i from_nine = _mm256_sub_epi8(v, nine);
      const __m256i hit =
          _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(from_nine, four), from_nine),
                          _mm256_cmpeq_epi8(v, end));
      if (const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit)); mask != 0) {
        return at + static_cast<std::size_t>(__builtin_ctz(mask));
      }
    }
    return kLineScan;
  }
};

__attribute__((target("avx2"))) std::size_t lay_whole_lines_wide(char*& at, const char* room_end,
                                                                 std::string_view bytes,
                                                                 std::size_t taken,
                                                                 unsigned char end_byte,
                                                                 int& left) {
  return lay_whole_lines<WideCopy>(at, room_end, bytes, taken, end_byte, left);
}
#endif

// show_text's whole lines from `taken` on, from column 1; returns where they end. Lines that lie
// in the last kLineScan bytes of the text are left to show_text's own loop.
std::size_t show_whole_lines(OutputStream& out, std::string_view bytes, std::size_t taken,
                             unsigned char end_byte, int& lines_left) {
  // From column 1, a line of at most 80 bytes that count one column each and its line-end byte
  // are the line's bytes and 13 10: laid into the buffer one after another, queued as one piece.
  char* const start = out.room_for(kLinesRoom);
  const char* const room_end = start + out.room_left();
  char* at = start;
#if defined(MSGSIFT_WIDE_COPY)
  if (have_wide_compares()) {
    taken = lay_whole_lines_wide(at, room_end, bytes, taken, end_byte, lines_left);
  } else {
    taken = lay_whole_lines<NarrowCopy>(at, room_end, bytes, taken, end_byte, lines_left);
  }
#else
  taken = lay_whole_lines<NarrowCopy>(at, room_end, bytes, taken, end_byte, lines_left);
#endif
  out.queue_written(start, static_cast<std::size_t>(at - start));
  return taken;
}

// Message text shown as if each byte were written on its own, as a one-byte text (so the
// item-fit rule ends the line before a byte written past the 80th column), and each byte
// `end_of_line` were a line end, taking one of `lines_left`. Stops once no line is left; returns
// how many bytes were shown.
std::size_t show_text(OutputStream& out, BulkMemory& memory, std::string_view bytes,
                      char end_of_line, int& lines_left) {
  const auto end_byte = static_cast<unsigned char>(end_of_line);
  // The stops are made again only when the line-end byte is another than the last time's.
  if (memory.show_stops_byte != end_byte) {
    memory.show_stops = OutputStream::kColumnBytes.with(end_byte);
    memory.show_stops_byte = end_byte;
  }
  ByteFinder stops(bytes, memory.show_stops);
  std::size_t taken = 0;
  while (taken < bytes.size() && lines_left > 0) {
    if (out.column() == 1) {
      taken = show_whole_lines(out, bytes, taken, end_byte, lines_left);
      if (taken == bytes.size() || lines_left == 0) break;
    }
    // A one-byte text needs a line end first only past the 80th column; so a run of bytes that
    // count one column each goes out in pieces that fill the rest of the row, then whole rows.
    std::string_view plain = bytes.substr(taken, stops.next(taken) - taken);
    taken += plain.size();
    // A line that fits in the rest of the row goes out with its line end in one piece.
    if (taken < bytes.size() && static_cast<unsigned char>(bytes[taken]) == end_byte &&
        static_cast<std::int64_t>(plain.size()) <= kScreenColumns + 1 - out.column()) {
      out.emit_line(plain);
      out.set_column(1);
      ++taken;
      --lines_left;
      continue;
    }
    while (!plain.empty()) {
      if (out.column() > kScreenColumns) out.line_end();
      const std::size_t piece =
          std::min(plain.size(), static_cast<std::size_t>(kScreenColumns + 1 - out.column()));
      out.emit(plain.substr(0, piece));
      out.set_column(out.column() + static_cast<int>(piece));
      plain.remove_prefix(piece);
    }
    if (taken == bytes.size()) break;
    const auto byte = static_cast<unsigned char>(bytes[taken++]);
    if (byte == end_byte) {
      out.line_end();
      --lines_left;
      continue;
    }
    if (out.column() > kScreenColumns) out.line_end();
    out.emit_byte(byte);
  }
  return taken;
}

// Makes the block hold copies of `pattern`, `copies` of them. Queued output may point into the
// old block, so it is sent first.
void fill_block(OutputStream& out, BulkMemory& memory, std::string_view pattern,
                std::size_t copies) {
  out.flush();
  memory.block_pattern.assign(pattern);
  // One copy, then the block doubled (the last time only up to the copies asked for): a few
  // long copies instead of one for each short pattern.
  const std::size_t total = pattern.size() * copies;
  memory.block.reserve(total);
  memory.block.assign(copies > 0 ? pattern : std::string_view());
  while (memory.block.size() < total) {
    memory.block.append(memory.block, 0,
                        std::min(memory.block.size(), total - memory.block.size()));
  }
}

// `count` steps of a cycle of lines from step `first` on, where the stream stands at column 1:
// the cycle's steps (each a text and a line end, or nothing) are the bytes of `one_cycle`, step
// i starting at its offset `starts[i]` (the last entry is its length). The bytes go out from one
// block of copies of the cycle, never built step by step.
void write_cycle_steps(OutputStream& out, BulkMemory& memory, std::string_view one_cycle,
                       std::span<const std::size_t> starts, std::size_t first, std::int64_t count) {
  if (count <= 0 || one_cycle.empty()) return;
  const std::size_t steps = starts.size() - 1;
  const auto cycles = static_cast<std::size_t>(count / static_cast<std::int64_t>(steps));
  const std::size_t rest = static_cast<std::size_t>(count % static_cast<std::int64_t>(steps));
  // From step `first` the bytes are those of the cycle's rotation that starts there: the whole
  // rotations, then its first `rest` steps.
  const std::size_t from = starts[first];
  const std::size_t rest_bytes = first + rest <= steps
                                     ? starts[first + rest] - from
                                     : one_cycle.size() - from + starts[first + rest - steps];
  std::size_t length = cycles * one_cycle.size() + rest_bytes;
  if (memory.block_pattern != one_cycle) {
    fill_block(out, memory, one_cycle,
               std::max<std::size_t>(2, kBlockBytes / one_cycle.size() + 1));
  }
  // Pieces of the block from the rotation's start, each a whole number of cycles long but the
  // last.
  const std::size_t most = (memory.block.size() / one_cycle.size() - 1) * one_cycle.size();
  for (; length > most; length -= most) out.queue_kept(memory.block.data() + from, most);
  if (length > 0) out.queue_kept(memory.block.data() + from, length);
  out.set_column(1);
}

// `times` copies of a whole line pattern that leaves the column count at 1 (it ends in 13 10),
// queued from one block of copies rather than built byte by byte: the block made for a pattern
// serves every rotation of it too (a progress mark that starts at another step).
void write_repeated_lines(OutputStream& out, BulkMemory& memory, std::string_view pattern,
                          std::int64_t times) {
  if (pattern.empty() || times <= 0) return;
  const std::size_t per_block = std::max<std::size_t>(1, kBlockBytes / pattern.size());
  // The pattern begins at `start` of the block when it is a rotation of the block's own.
  std::size_t start = std::string_view::npos;
  if (pattern.size() == memory.block_pattern.size()) {
    start = std::string_view(memory.block).substr(0, 2 * pattern.size()).find(pattern);
  }
  if (start == std::string_view::npos || start >= pattern.size()) {
    fill_block(out, memory, pattern, per_block + 1);
    start = 0;
  }
  const auto whole = static_cast<std::int64_t>(per_block);
  for (; times >= whole; times -= whole) {
    out.queue_kept(memory.block.data() + start, per_block * pattern.size());
  }
  if (times > 0) {
    out.queue_kept(memory.block.data() + start, static_cast<std::size_t>(times) * pattern.size());
  }
  out.set_column(1);
}

// --- The progress mark's rounds ----------------------------------------------------------------

// A text that a line write puts on one row with no control-byte effect: no byte below 32 and
// no more bytes than there are cells from `column` on.
bool plain_on_row(const Text& text, int column) {
  if (static_cast<int>(text.size()) > kScreenColumns + 1 - column) return false;
  for (const char ch : text) {
    if (static_cast<unsigned char>(ch) < 32) return false;
  }
  return true;
}

}  // namespace

// --- Fixed lines -------------------------------------------------------------------------------

void console_write_lines(Console& console, std::span<const PlacedLine> lines, Site where) {
  State& c = console.state();
  if (!c.on_screen() && lines.size() <= kMostLines) {
    // Redirected, a placement writes nothing and only moves the model's cursor, where the last
    // one stays; the texts go out as the stream's lines, when they all can.
    std::string_view texts[kMostLines];
    const PlacedLine* last_placed = nullptr;
    bool placements_valid = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      texts[i] = lines[i].text;
      if (lines[i].row == 0) continue;
      last_placed = &lines[i];
      placements_valid = placements_valid && lines[i].row >= 1 && lines[i].row <= kScreenRows &&
                         lines[i].column >= 1 && lines[i].column <= kScreenColumns;
    }
    if (placements_valid) {
      signals::check_stop();
      if (write_whole_lines(c.out, std::span<const std::string_view>(texts, lines.size()))) {
        if (last_placed != nullptr) c.model.locate(last_placed->row, last_placed->column);
        return;
      }
    }
  }
  for (const PlacedLine& line : lines) {
    if (line.row != 0) console_locate(console, line.row, line.column, where);
    console_write_line(console, line.text);
  }
}

void console_write_laid_lines(Console& console, std::span<const PlacedLine> lines,
                              std::string_view stream_bytes, Site where) {
  State& c = console.state();
  if (!c.on_screen() && c.out.column() == 1) {
    // Redirected, lines that are not placed move nothing of the model's; their texts go out as
    // write_whole_lines lays them.
    signals::check_stop();
    c.out.emit(stream_bytes);
    c.out.set_column(1);
    return;
  }
  console_write_lines(console, lines, where);
}

PreparedLines prepare_lines(std::span<const PlacedLine> lines, std::span<const LineField> fields) {
  PreparedLines prepared{{lines.begin(), lines.end()},
                         {fields.begin(), fields.end()},
                         {},
                         {},
                         lines.size() <= kMostLines};
  std::vector<std::size_t> line_starts;
  for (const PlacedLine& line : lines) {
    prepared.whole = prepared.whole && whole_line(line.text) &&
                     (line.row == 0 || (line.row >= 1 && line.row <= kScreenRows &&
                                        line.column >= 1 && line.column <= kScreenColumns));
    if (line.row != 0) {
      prepared.last_row = line.row;
      prepared.last_column = line.column;
    }
    line_starts.push_back(prepared.stream_bytes.size());
    prepared.stream_bytes.append(line.text).append("\r\n");
  }
  for (const LineField& field : fields)
    prepared.field_starts.push_back(line_starts[field.line] + field.at);
  if (!prepared.whole) {
    prepared.stream_bytes.clear();
    prepared.field_starts.clear();
  }
  return prepared;
}

namespace {

// The prepared lines with the values laid over the texts of their fields, written as they stand.
[[gnu::noinline]] void write_laid_lines(Console& console, const PreparedLines& prepared,
                                        std::span<const std::string_view> values, Site where) {
  std::vector<Text> texts;
  std::vector<PlacedLine> lines = prepared.lines;
  for (const PlacedLine& line : lines) texts.emplace_back(line.text);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const LineField& field = prepared.fields[i];
    const std::string_view value = values[i].substr(0, field.width);
    texts[field.line].replace(field.at, value.size(), value);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i].text = texts[i];
  console_write_lines(console, lines, where);
}

}  // namespace

void console_write_prepared(Console& console, const PreparedLines& prepared,
                            std::span<const std::string_view> values, Site where) {
  State& c = console.state();
  const std::size_t fields = std::min(prepared.fields.size(), values.size());
  bool laid_out = prepared.whole && !c.on_screen() && c.out.column() == 1;
  for (std::size_t i = 0; laid_out && i < fields; ++i) {
    const std::string_view value = values[i].substr(0, prepared.fields[i].width);
    laid_out = find_first_in(value, OutputStream::kColumnBytes) == value.size();
  }
  if (laid_out) {
    signals::check_stop();
    const std::size_t size = prepared.stream_bytes.size();
    char* const start = c.out.room_for(size);
    std::memcpy(start, prepared.stream_bytes.data(), size);
    for (std::size_t i = 0; i < fields; ++i) {
      const std::string_view value = values[i].substr(0, prepared.fields[i].width);
      std::memcpy(start + prepared.field_starts[i], value.data(), value.size());
    }
    c.out.queue_written(start, size);
    c.out.set_column(1);
    // The model sees only the placements, of which the last one stays.
    if (prepared.last_row != 0) c.model.locate(prepared.last_row, prepared.last_column);
    return;
  }
  if (fields == 0) {
    console_write_lines(console, prepared.lines, where);
    return;
  }
  write_laid_lines(console, prepared, values.first(fields), where);
}

// --- Message text ------------------------------------------------------------------------------

std::size_t console_show_text(Console& console, std::string_view bytes, char line_end,
                              int& lines_left) {
  if (lines_left <= 0) return 0;
  signals::check_stop();
  State& c = console.state();
  if (!c.on_screen()) return show_text(c.out, c.bulk, bytes, line_end, lines_left);
  // On the screen model: the stretches between line ends, each as a run of one-byte writes.
  std::size_t taken = 0;
  while (taken < bytes.size() && lines_left > 0) {
    const std::size_t end = bytes.find(line_end, taken);
    const std::string_view part =
        bytes.substr(taken, end == std::string_view::npos ? std::string_view::npos : end - taken);
    c.model.write_each(part);
    if (end == std::string_view::npos) {
      taken = bytes.size();
      break;
    }
    c.model.write_line("");
    --lines_left;
    taken = end + 1;
  }
  screen_changed(c);
  return taken;
}

bool console_show_lines(Console& console, std::string_view lines) {
  State& c = console.state();
  if (c.on_screen() || c.out.column() != 1) return false;
  signals::check_stop();
  // From column 1 each line that fits and counts one column a byte is its bytes and 13 10, as
  // show_whole_lines lays them; the column is 1 again after each.
  if (!lines.empty()) c.out.emit(lines);
  return true;
}

// --- The progress mark -------------------------------------------------------------------------

PreparedCycle prepare_cycle(int row, int column, std::span<const Text> texts) {
  PreparedCycle cycle{row, column, {texts.begin(), texts.end()}, row < kPrintAreaRows, {}, {}};
  for (const Text& text : texts) cycle.repeats = cycle.repeats && plain_on_row(text, column);
  if (!cycle.repeats || texts.size() > PreparedCycle::kMostCycleSteps) return cycle;
  // Redirected from the start of a line every round's bytes are its text and a line end, so one
  // cycle of rounds is laid out here once.
  for (const Text& text : texts) {
    cycle.starts.push_back(cycle.stream_bytes.size());
    if (!text.empty()) cycle.stream_bytes.append(text).append("\r\n");
  }
  cycle.starts.push_back(cycle.stream_bytes.size());
  if (cycle.stream_bytes.size() > PreparedCycle::kMostCycleBytes) {
    cycle.stream_bytes.clear();
    cycle.starts.clear();
  }
  return cycle;
}

void console_write_cycle(Console& console, const PreparedCycle& cycle, std::size_t first,
                         std::int64_t count, Site where) {
  const int row = cycle.row;
  const int column = cycle.column;
  check_position(row, column, where);
  if (count <= 0 || cycle.texts.empty()) return;
  signals::check_stop();
  State& c = console.state();
  const std::size_t length = cycle.texts.size();
  std::size_t next = first % length;
  // One round as console_locate and console_write_line would make it.
  auto round = [&] {
    c.model.locate(row, column);
    const Text& text = cycle.texts[next];
    next = (next + 1) % length;
    if (text.empty()) return;
    if (c.on_screen()) {
      c.model.write_line(text);
    } else {
      c.out.write_text(text);
      c.out.line_end();
    }
  };
  if (!cycle.repeats) {
    for (std::int64_t i = 0; i < count; ++i) round();
    screen_changed(c);
    return;
  }
  const auto whole = static_cast<std::int64_t>(length);
  if (!c.on_screen() && c.out.column() == 1 && !cycle.stream_bytes.empty()) {
    // Redirected from the start of a line: the rounds are sent from the block of copies of the
    // cycle's bytes. The model sees only the placements, of which the last one stays.
    c.model.locate(row, column);
    write_cycle_steps(c.out, c.bulk, cycle.stream_bytes, cycle.starts, next, count);
    return;
  }
  if (c.on_screen()) {
    // Each round overwrites the same cells and places the cursor anew, so the last round of
    // each text decides what stays: only the last full list of rounds needs doing.
    if (count > whole) {
      next = static_cast<std::size_t>((static_cast<std::int64_t>(next) + count - whole) % whole);
      count = whole;
    }
    for (std::int64_t i = 0; i < count; ++i) round();
    screen_changed(c);
    return;
  }
  // Redirected: after the first line written the output column is 1 at every round, so every
  // list of rounds from then on gives the same bytes.
  bool wrote = false;
  while (count > 0 && !wrote) {
    wrote = !cycle.texts[next].empty();
    round();
    --count;
  }
  if (count == 0) return;
  std::string pattern;
  for (std::size_t i = 0; i < length; ++i) {
    const Text& text = cycle.texts[(next + i) % length];
    if (!text.empty()) pattern.append(text).append("\r\n");
  }
  write_repeated_lines(c.out, c.bulk, pattern, count / whole);
  for (std::int64_t i = count - count % whole; i < count; ++i) round();
}

void console_write_cycle(Console& console, int row, int column, std::span<const Text> cycle,
                         std::size_t first, std::int64_t count, Site where) {
  console_write_cycle(console, prepare_cycle(row, column, cycle), first, count, where);
}

}  // namespace msgsift
