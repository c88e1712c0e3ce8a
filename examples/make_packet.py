#!/usr/bin/env python3
"""Writes examples/messages.dat, the small QWK packet message file of the bundled example.

    python3 examples/make_packet.py            # rewrites examples/messages.dat
    python3 examples/make_packet.py OUT.DAT    # writes it elsewhere

The output is the same byte for byte on every run; the test suite regenerates it and compares it
with the committed file, so edit the messages here and commit both files together.

Layout (every record a whole number of 128-byte blocks):
  block 1       the packet header block (msgsift does not read it)
  per message   one 128-byte header, then (block count - 1) text blocks holding the text:
                each line followed by byte 227, blanks up to the end of the last block
"""

import sys
from pathlib import Path

BLOCK = 128
LINE_END = b"\xe3"
ACTIVE = b"\xe1"

# (number, date, time, to, from, subject, reference, conference, lines)
MESSAGES = [
    (101, "01-14-90", "21:12", "ALL", "SYSOP", "Welcome to the new board", 0, 0, [
        "Welcome, callers! The board now runs two lines.",
        "Please read the bulletins before you post.",
    ]),
    (102, "01-15-90", "10:35", "ALL", "JOHN DOE", "Club meeting Saturday", 0, 1, [
        "The user group meets Saturday at 2 PM",
        "in the back room of the public library.",
        "",
        "On the list this time:",
        " 1. New modems and what to buy",
        " 2. Setting up an offline reader",
        " 3. The swap table",
        " 4. Dues for the coming year",
        "",
        "Bring a blank disk if you want a copy",
        "of the club's shareware collection.",
        "We have about forty disks of it now.",
        "",
        "Coffee is on the house.",
        "Parking is behind the building.",
        "Please use the side door after 5.",
        "",
        "See you there,",
        "John",
        "(club secretary)",
    ]),
    (103, "01-15-90", "18:02", "JOHN DOE", "MARY SMITH", "Re: Club meeting Saturday", 102, 1, [
        "Count me in. I'll bring the swap box.",
        "Mary",
    ]),
    (104, "01-16-90", "07:48", "SYSOP", "TOM BAKER", "Upload ratio?", 0, 2, [
        "What is the upload ratio for new users?",
    ]),
    (105, "01-16-90", "12:20", "ALL", "SUE PARK", "For sale: 2400 baud modem", 0, 3, [
        "External, with cable and manual. $90.",
        "Leave me a note here.",
    ]),
]


def field(text, width):
    """text laid over width blanks, cut at the width."""
    data = text.encode("cp437")[:width]
    return data + b" " * (width - len(data))


def message(logical, number, date, time, to, sender, subject, reference, conference, lines):
    text = b"".join(line.encode("cp437") + LINE_END for line in lines)
    text_blocks = -(-len(text) // BLOCK)
    text += b" " * (text_blocks * BLOCK - len(text))
    header = b"".join([
        b" ",                                    # status: public
        field(str(number), 7),                   # message number
        field(date, 8),                          # MM-DD-YY
        field(time, 5),                          # HH:MM
        field(to, 25),
        field(sender, 25),
        field(subject, 25),
        field("", 12),                           # password
        field(str(reference) if reference else "", 8),
        field(str(text_blocks + 1), 6),          # blocks, this header included
        ACTIVE,
        conference.to_bytes(2, "little"),
        logical.to_bytes(2, "little"),           # logical message number: 1, 2, ...
        b" ",                                    # network tag
    ])
    assert len(header) == BLOCK
    return header + text


def packet():
    first = field("msgsift example packet, made by examples/make_packet.py", BLOCK)
    return first + b"".join(message(i, *m) for i, m in enumerate(MESSAGES, 1))


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("messages.dat")
    out.write_bytes(packet())


if __name__ == "__main__":
    main()
