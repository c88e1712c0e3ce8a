// The QWK message file layout shared by messages.dat (the packet) and BBSID.msg (the output).
//
// Every file is a sequence of 128-byte blocks.
//   messages.dat: block 1 is the packet header block (not interpreted), then message after message
//   a
//                 MessageHeader block and (block_count - 1) text blocks.
//   BBSID.msg:    block 1 is the LeadBlock (the BBS id laid over 128 blanks), then the written
//                 messages in order; no trailer.
// Message text: each line followed by byte 227, then blanks up to the end of the last block.
//
// MessageHeader, 1-based positions (0-based offset):
//   1      (0)   status          status byte
//   2-8    (1)   number          message number as text (capture conversion: the conference text)
//   9-16   (8)   date            MM-DD-YY
//   17-21  (16)  time            HH:MM
//   22-46  (21)  to              addressee, blank-padded
//   47-71  (46)  from            sender, blank-padded
//   72-96  (71)  subject         subject, blank-padded
//   97-108 (96)  password
//   109-116(108) reference       number of the message replied to
//   117-122(116) block_count     blocks of the message, this header included, decimal text
//   123    (122) active          225 for an active message
//   124-125(123) conference      16-bit little-endian
//   126-127(125) logical_number  16-bit little-endian
//   128    (127) net_tag
// A damaged block_count (blank or not a number) reads as 0 blocks, so -1 text blocks.
#pragma once

#include <cstdint>

#include "rt/base/text.h"

namespace msgsift {

inline constexpr int kBlockSize = 128;
inline constexpr unsigned char kLineEnd = 227;
inline constexpr unsigned char kActiveFlag = 225;

// One field of the header: its first 1-based position and its width.
struct HeaderField {
  int position;
  int width;
};

namespace header_fields {
inline constexpr HeaderField kStatus{1, 1};
inline constexpr HeaderField kNumber{2, 7};
inline constexpr HeaderField kDate{9, 8};
inline constexpr HeaderField kTime{17, 5};
inline constexpr HeaderField kTo{22, 25};
inline constexpr HeaderField kFrom{47, 25};
inline constexpr HeaderField kSubject{72, 25};
inline constexpr HeaderField kPassword{97, 12};
inline constexpr HeaderField kReference{109, 8};
inline constexpr HeaderField kBlockCount{117, 6};
inline constexpr HeaderField kActive{123, 1};
inline constexpr HeaderField kConference{124, 2};
inline constexpr HeaderField kLogicalNumber{126, 2};
inline constexpr HeaderField kNetTag{128, 1};
}  // namespace header_fields

// A 128-byte header block addressed by field.
struct MessageHeader {
  Text bytes = Text(kBlockSize, ' ');
};

// 128 blanks with bbs_id laid over them from position 1 (only its first 128 bytes fit).
Text make_lead_block(const Text& bbs_id);
// Lays value over the field's positions: a shorter value leaves the rest as it was, a longer one
// is cut at the field's width.
void set_header_field(MessageHeader& header, HeaderField field, const Text& value);
// The field's stored bytes, blanks included.
Text header_field(const MessageHeader& header, HeaderField field);
// Text blocks of a message as read from its header: the number in block_count less one, rounded
// to nearest. Fails 6 when that does not fit in 16 bits.
Integer header_text_blocks(const MessageHeader& header, Site where = Site::current());
// Blocks of a message whose text has n bytes, header included: 1 + ceil(n / 128). Fails 6 when
// the count exceeds 32,767.
Integer block_count_for_text(std::int64_t n, Site where = Site::current());
// block_count as stored: int_to_text of count laid over six blanks (" 3    ").
Text block_count_field(Integer count);

}  // namespace msgsift
