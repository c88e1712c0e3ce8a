// Texts, integers and reals, and every conversion between them.
//
// A Text is a byte string of 0 to 32,767 bytes in code page 437; any byte value may occur, 0
// included. Positions are 1-based and a search that finds nothing yields 0. An argument outside
// what an operation accepts is never silently corrected: the operation calls fail_run
// (rt/base/failure.h)
// and does not return. Operations that can fail take a trailing `where` (filled in at the call
// site) so that the failure report names the place that called them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rt/base/failure.h"

namespace msgsift {

using Text = std::string;
using Integer = std::int16_t;  // 16-bit two's complement; sums wrap modulo 65,536
using Long = std::int32_t;     // 32-bit: file sizes and positions as the callers keep them
using Real = double;
using Single = float;

inline constexpr int kMaxTextLength = 32767;

// --- Texts ---------------------------------------------------------------------------------------

// target becomes a copy of source.
void text_assign(Text& target, const Text& source);
// a followed by b. Fails 5 when the result would exceed 32,767 bytes.
Text text_concat(const Text& a, const Text& b, Site where = Site::current());
// Number of bytes, 0 to 32,767.
int text_length(const Text& s);
// Same length and same bytes; letter case matters.
bool text_equal(const Text& a, const Text& b);
// Copy with a-z made A-Z; every other byte (128-255 included) unchanged.
Text text_upper(const Text& s);
// First n bytes (all of s when n >= length). Fails 5 when n < 0.
Text text_left(const Text& s, int n, Site where = Site::current());
// Last n bytes (all of s when n >= length). Fails 5 when n < 0.
Text text_right(const Text& s, int n, Site where = Site::current());
// Up to count bytes from position start. Fails 5 when count < 0 (tested first) or start < 1;
// a start beyond the end gives the empty text.
Text text_mid(const Text& s, int start, int count, Site where = Site::current());
// First position p >= start where pattern occurs in s, else 0. Fails 5 when start < 1 (tested
// first). An empty s gives 0 whatever the pattern; an empty pattern gives start when start <=
// length, else 0.
int text_find(int start, const Text& s, const Text& pattern, Site where = Site::current());
int text_find(const Text& s, const Text& pattern, Site where = Site::current());
// n copies of the first byte of s. Fails 5 when s is empty (tested first) or n < 0.
Text text_repeat(int n, const Text& s, Site where = Site::current());
// Replaces bytes start.. of target by at most count bytes of source, never changing target's
// length. Fails 5 when start < 1, count < 0 or start > length(target); nothing is changed then.
void text_overwrite(Text& target, int start, int count, const Text& source,
                    Site where = Site::current());
// v becomes the empty text and gives back its storage.
void text_release(Text& v);

// --- Conversions ---------------------------------------------------------------------------------

// The one-byte text of code. Fails 5 outside 0..255.
Text char_text(int code, Site where = Site::current());
// Sign position (blank or "-") then the digits: 0 -> " 0", -32768 -> "-32768".
Text int_to_text(Integer n);
// The two bytes of n, low byte first.
Text int_to_le_bytes(Integer n);
// The decimal, &H hexadecimal or &O/& octal number at the start of s; 0 when s holds none.
// Fails 6 when the value is too large for a double, 13 when a "%" or "&" type mark does not fit.
Real text_to_number(const Text& s, Site where = Site::current());
// The most bytes a command tail holds.
inline constexpr std::size_t kCommandTailLimit = 126;
// The command tail of the run: the arguments joined with single blanks, leading blanks skipped,
// cut at the first CR or NUL, a-z made A-Z, at most kCommandTailLimit bytes.
Text argument_text(const std::vector<std::string>& arguments);
// The exact value of n.
Real long_to_real(std::int64_t n);
// x rounded to the nearest single, ties to even.
Single real_to_single(Real x);
// Integer part of x, toward zero, still a real.
Real real_trunc(Real x);
// Same value.
bool real_equal(Real x, Real y);
// x rounded to nearest, ties to even. Fails 6 when the rounded value lies outside -32768..32767.
Integer real_to_int(Real x, Site where = Site::current());

}  // namespace msgsift
