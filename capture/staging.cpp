// The capture's fast path: see staging.h for its contract.
#include "capture/staging.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MSGSIFT_LINE_BYTES_WIDE 1
#endif

#include "rt/base/scan.h"
#include "rt/console/screen.h"

namespace msgsift {
namespace {

// Room asked of the message file's buffer for a message: the header's slot and a body of a few
// lines, more when a body needs it.
constexpr std::size_t kStageRoom = 16 * 1024;
// The longest line that an echo shows on one row as it is.
constexpr std::size_t kEchoWidth = kScreenColumns;
// A message with no body line yet: its header's slot and the one text block of blanks that an
// empty body is given.
constexpr std::size_t kEmptyMessage = 2 * kBlockSize;

// Copies 64 bytes.
inline void copy_64(char* to, const char* from) {
#if defined(__SSE2__)
  __m128i piece[4];
  for (int k = 0; k < 4; ++k) {
    piece[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * k));
  }
  for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * k), piece[k]);
#else
  std::memcpy(to, from, 64);
#endif
}

#if defined(MSGSIFT_LINE_BYTES_WIDE)
// The bytes of kLineBytes among 32: 0, 10 and 13 each equal their entry in a table looked up by
// a byte's low four bits (a byte of 128 or more looks up 0, which it is not; every other entry
// is 128, which no such byte is), and 26 is compared on its own, since it shares its low bits
// with 10.
__attribute__((target("avx2"))) inline std::uint32_t line_bytes_of_32(const char* at) {
  const __m256i by_low_bits = _mm256_setr_epi8(
      0, -128, -128, -128, -128, -128, -128, -128, -128, -128, 10, -128, -128, 13, -128, -128,  //
      0, -128, -128, -128, -128, -128, -128, -128, -128, -128, 10, -128, -128, 13, -128, -128);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i hit =
      _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(by_low_bits, v), v),
                      _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(kEndOfText))));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
}

// The bytes of kLineBytes among `count` whole blocks of 64 from `bytes`.
__attribute__((target("avx2"))) void line_bytes_wide(const char* bytes, std::size_t count,
                                                     std::uint64_t* members) {
  for (std::size_t k = 0; k < count; ++k) {
    const char* const block = bytes + 64 * k;
    members[k] = line_bytes_of_32(block) | std::uint64_t{line_bytes_of_32(block + 32)} << 32;
  }
}

// Bytes 9, 11, 12 and 227 among 32, as a vector with every byte that is one set: 9, 11 and 12
// each equal their entry in a table looked up by a byte's low four bits, as in line_bytes_of_32,
// and 227 is compared on its own (a byte of 128 or more looks up 0).
__attribute__((target("avx2"))) inline __m256i not_echoed_of_32(const char* at) {
  const __m256i by_low_bits = _mm256_setr_epi8(
      -128, -128, -128, -128, -128, -128, -128, -128, -128, 9, -128, 11, 12, -128, -128, -128,  //
      -128, -128, -128, -128, -128, -128, -128, -128, -128, 9, -128, 11, 12, -128, -128, -128);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(by_low_bits, v), v),
                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(kLineEnd))));
}

// Whether any of `size` bytes (32 or more) is 9, 11, 12 or 227, 32 at a time. The last 32 bytes
// are read as one piece that may overlap the bytes already looked at.
__attribute__((target("avx2"))) bool any_not_echoed_wide(const char* bytes, std::size_t size) {
  __m256i seen = not_echoed_of_32(bytes + size - 32);
  for (std::size_t at = 0; at + 32 <= size; at += 32) {
    seen = _mm256_or_si256(seen, not_echoed_of_32(bytes + at));
  }
  return _mm256_movemask_epi8(seen) != 0;
}
#endif

}  // namespace

void line_bytes_of_blocks(std::string_view bytes, std::size_t from, std::uint64_t* members) {
#if defined(MSGSIFT_LINE_BYTES_WIDE)
  if (have_wide_compares()) {
    const std::size_t whole = std::min(ByteFinder::kBlocks, (bytes.size() - from) / 64);
    line_bytes_wide(bytes.data() + from, whole, members);
    // The last bytes, fewer than a block, as the plain scan takes them.
    if (whole < ByteFinder::kBlocks) {
      ByteFinder::members_of_blocks(bytes, from + 64 * whole, kLineBytes, members + whole);
    }
    return;
  }
#endif
  ByteFinder::members_of_blocks(bytes, from, kLineBytes, members);
}

bool any_not_echoed(std::string_view bytes) {
#if defined(MSGSIFT_LINE_BYTES_WIDE)
  if (bytes.size() >= 32 && have_wide_compares())
    return any_not_echoed_wide(bytes.data(), bytes.size());
#endif
  return find_first_in(bytes, kNotEchoed) < bytes.size();
}

std::size_t count_column_moving(std::string_view bytes) {
  const char* const at = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // 9 to 13 become 0 to 4 and every other byte something above 4. Each hit (all ones, -1) is
  // taken from a counter of its lane, which 255 pieces cannot overflow, and the lanes are added
  // up by their sum of absolute differences from 0.
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i four = _mm_set1_epi8(4);
  while (i + 16 <= size) {
    __m128i lanes = _mm_setzero_si128();
    for (int pieces = 0; pieces < 255 && i + 16 <= size; ++pieces, i += 16) {
      const __m128i v =
          _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i)), nine);
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_min_epu8(v, four), v));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < size; ++i) count += kColumnMoving.has(static_cast<unsigned char>(at[i])) ? 1 : 0;
  return count;
}

void LineReader::refill(bool restart) {
  catch_up();
  view_ = file_input_view(files_, capture_file_, restart);
  // Room for every block of the view, the one past its end and a whole piece beyond that.
  const std::size_t blocks = (view_.size() + 63) / 64;
  if (members_.size() < blocks + ByteFinder::kBlocks + 1) {
    members_.resize(blocks + ByteFinder::kBlocks + 1);
  }
}

void LineReader::catch_up() {
  if (taken_ > 0) file_input_skip(files_, capture_file_, taken_);
  taken_ = 0;
  view_ = {};
  scanned_ = 0;
  ++views_;
}

void LineReader::scan_from(std::size_t block) {
  const std::size_t from = block * 64;
  if (from >= view_.size()) {
    members_[block] = 1;
    scanned_ = block + 1;
    return;
  }
  line_bytes_of_blocks(view_, from, members_.data() + block);
  scanned_ = block + std::min(ByteFinder::kBlocks, (view_.size() - from + 63) / 64);
}

void gather_plain_lines(LineReader& lines, StagedMessage& staged, const LineStops& stops) {
  if (!staged.staging_) return;
  // Everything the loop uses is held in locals: the bytes it writes could otherwise be any of
  // them, and be read again after every line.
  const char* const bytes = lines.view_.data();
  const std::size_t size = lines.view_.size();
  char* const room = staged.room_.data();
  const std::size_t room_size = staged.room_.size();
  const bool* const stop = stops.by_first_byte;
  const std::uint64_t* members = lines.members_.data();
  std::size_t scanned = lines.scanned_;
  std::size_t at = lines.taken_;
  std::size_t body = staged.staged_;
  int echo_lines = staged.echo_lines_;

  // The members of kLineBytes in a block, scanned when the scan has not reached it yet.
  const auto block_at = [&](std::size_t wanted) {
    if (wanted >= scanned) {
      lines.scan_from(wanted);
      scanned = lines.scanned_;
    }
    return members[wanted];
  };
  while (at < size) {
    // The first member from `at` on. The 64 bytes from `at` are looked at as one window of the
    // members of the block that holds it and of the next one: most lines end there.
    const std::size_t block = at / 64;
    const std::size_t shift = at % 64;
    if (block + 1 >= scanned) {
      block_at(block);
      block_at(block + 1);
    }
    const std::uint64_t window = members[block] >> shift | members[block + 1] << 1 << (63 - shift);
    const char* const from = bytes + at;
    char* const to = room + body;
    std::size_t end;
    if (window != 0 && at + 128 <= size) [[likely]] {
      // A line shorter than 64 bytes with 64 bytes of the view after it, as most are: it is
      // within the longest line and the view, and its copy is one piece.
      end = at + static_cast<std::size_t>(__builtin_ctzll(window));
      if (bytes[end] != '\r' || stop[static_cast<unsigned char>(*from)]) break;
      // The room holds the line, its line end and the most fill: the bytes that the copy of 64
      // writes past the line end land in it.
      if (end - at + 1 + StagedMessage::kMostFill > room_size - body) break;
      copy_64(to, from);
    } else {
      if (window != 0) {
        end = at + static_cast<std::size_t>(__builtin_ctzll(window));
      } else {
        // On from the next block's first member that the window did not hold.
        std::size_t next = block + 1;
        std::uint64_t bits = members[next] & (~std::uint64_t{0} << shift);
        while (bits == 0) bits = block_at(++next);
        end = next * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      }
      if (end + 1 >= size || bytes[end] != '\r') break;
      const std::size_t n = end - at;
      if (n > kLongestLine) break;
      if (stop[static_cast<unsigned char>(*from)]) break;
      if (body + n + 1 + StagedMessage::kMostFill > room_size) break;
      if (end + 64 <= size) {
        // A copy in whole pieces of 64, the last one running past the line end.
        for (std::size_t i = 0; i < n; i += 64) copy_64(to + i, from + i);
      } else {
        std::memcpy(to, from, n);
      }
    }
    const std::size_t n = end - at;
    to[n] = static_cast<char>(kLineEnd);
    body += n + 1;
    const bool crlf = bytes[end + 1] == '\n';
    if (echo_lines < StagedMessage::kEchoLines) [[unlikely]] {
      // The echo's run of capture bytes goes on with this line when the line follows the run
      // directly, ends in CR LF and fits on a row.
      if (echo_lines == 0) {
        staged.echo_from_ = from;
        staged.echo_view_ = lines.views_;
      }
      staged.echo_whole_ = staged.echo_whole_ && crlf && n <= kEchoWidth &&
                           staged.echo_from_ + staged.echo_bytes_ == from;
      staged.echo_bytes_ += n + 2;
      ++echo_lines;
    }
    at = end + (crlf ? 2 : 1);
  }
  lines.taken_ = at;
  staged.staged_ = body;
  staged.echo_lines_ = echo_lines;
}

void StagedMessage::start() {
  room_ = file_stage(files_, msg_file_, 0, kStageRoom);
  staging_ = room_.size() >= kEmptyMessage;
  staged_ = kBlockSize;
  echo_from_ = nullptr;
  echo_bytes_ = 0;
  echo_lines_ = 0;
  echo_whole_ = true;
}

void StagedMessage::leave(const std::function<void(std::string_view line_and_end)>& write_line) {
  if (!staging_) return;
  staging_ = false;
  std::string_view body(room_.data() + kBlockSize, staged_ - kBlockSize);
  while (!body.empty()) {
    const std::size_t end = body.find(static_cast<char>(kLineEnd));
    write_line(body.substr(0, end + 1));
    body.remove_prefix(end + 1);
  }
}

bool StagedMessage::reserve(std::int64_t fill) {
  if (!staging_) return false;
  const std::int64_t total = kBlockSize + body_length() + fill;
  return file_reserve(files_, work_file_, body_length()) && file_reserve(files_, msg_file_, total);
}

std::string_view StagedMessage::commit(const MessageHeader& header, std::int64_t fill) {
  const auto total = static_cast<std::size_t>(kBlockSize + body_length() + fill);
  char* const slot = room_.data();
  std::copy(header.bytes.begin(), header.bytes.end(), slot);
  std::fill(slot + staged_, slot + total, ' ');
  file_commit(files_, msg_file_, total);
  return {slot + kBlockSize, staged_ - kBlockSize};
}

}  // namespace msgsift
