// Bytes from outside the program as its own lines may show them: names and paths typed on the
// command line or found in a directory, and values read from a packet (CONTROL.DAT, archive member
// names), on their way into a note on standard error or the closing line.
//
// Such bytes may be anything, and a terminal acts on some of them: an escape or an 8-bit control
// can retitle the window, hide what is typed next or leave a device-control string open. So every
// byte that is not printable text in the locale's encoding is written as an escape, and what the
// user sees is the value itself, every byte of it accounted for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace msgsift {

// How the locale's encoding takes bytes 128 to 255.
enum class Encoding {
  Utf8,        // valid UTF-8 sequences, but for the C1 controls U+0080-U+009F
  SingleByte,  // an 8-bit codeset (ISO-8859-1, KOI8-R, ...): each byte its own character
  Ascii,       // none of them is a character (the C locale, and codesets of several bytes)
};

// The codeset of the locale that the environment names for characters (LC_ALL, LC_CTYPE,
// LANG), as nl_langinfo gives it. When that locale is not installed, the codeset its name
// carries ("de_DE.UTF-8" gives "UTF-8"); with no locale named, or none with a codeset, that of
// the C locale (ASCII). The program's own locale is left as it was.
std::string locale_codeset();
// Whether a codeset name is UTF-8, however it is spelled ("UTF-8", "utf8").
bool names_utf8(std::string_view codeset);
// The encoding of a codeset as the C library names it; of the environment's locale by default.
Encoding encoding_of(std::string_view codeset);
Encoding locale_encoding();
// The encoding in which to show `bytes`: the locale's when a byte from 128 on is among them,
// else Ascii without asking the locale. The encodings differ only in how they take bytes 128 to
// 255, so text without any gives the same result in each of them (a test holds the two ways
// together), and a run whose names are plain ASCII never loads the locale's tables.
Encoding encoding_for(std::string_view bytes);

// The longest value shown whole; a longer one is cut there, at a character's start, and "..."
// follows it.
inline constexpr std::size_t kShownLimit = 200;

// `outside` as a note shows it: printable text as it is; a backslash doubled; the C0 controls,
// DEL, the C1 controls and every byte that is not valid text in `encoding` as escapes: "\e" for
// Escape, "\a", "\b", "\t", "\n", "\v", "\f", "\r" for the others C knows by letter, "\xHH" (two
// lower-case hexadecimal digits) for every other byte. Never a control byte in the result.
std::string shown(std::string_view outside, Encoding encoding);
// The same in the environment's locale (encoding_for).
std::string shown(std::string_view outside);

// A line of the program's own that should hold no control byte, as it may be written: every byte
// that shown() escapes is escaped the same way, and nothing else changes. A backslash stays as it
// is and nothing is cut, so that a line whose outside values went through shown() comes out
// unchanged; one that took an outside value in raw still drives no terminal. For the one place
// that writes notes and the closing line, after they are made.
std::string controls_escaped(std::string_view line, Encoding encoding);
std::string controls_escaped(std::string_view line);

// `name` as one word of a shell command that the user may copy: as it is when it holds only
// letters, digits and ._/+,:@%=-; in single quotes when it holds other printable text; in the
// shell's $'...' form, its controls and invalid bytes written "\xHH", when it holds any byte that
// shown() escapes, so that the command names the file whatever its bytes and the line holds no
// control byte. Never cut.
std::string shell_word(std::string_view name, Encoding encoding);
std::string shell_word(std::string_view name);

}  // namespace msgsift
