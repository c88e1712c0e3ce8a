#include "msgfile/msgfile.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace msgsift {

Text make_lead_block(const Text& bbs_id) {
  Text lead(kBlockSize, ' ');
  text_overwrite(lead, 1, kBlockSize, bbs_id);
  return lead;
}

void set_header_field(MessageHeader& header, HeaderField field, const Text& value) {
  text_overwrite(header.bytes, field.position, field.width, value);
}

Text header_field(const MessageHeader& header, HeaderField field) {
  return text_mid(header.bytes, field.position, field.width);
}

Integer header_text_blocks(const MessageHeader& header, Site where) {
  // The field as it is written, blanks, digits and blanks, is read straight from the header: the
  // number is the digits' own, as text_to_number reads them.
  const std::string_view field =
      std::string_view(header.bytes)
          .substr(header_fields::kBlockCount.position - 1, header_fields::kBlockCount.width);
  std::size_t at = 0;
  while (at < field.size() && field[at] == ' ') ++at;
  const std::size_t first_digit = at;
  std::int32_t digits = 0;
  for (; at < field.size() && field[at] >= '0' && field[at] <= '9'; ++at) {
    digits = digits * 10 + (field[at] - '0');
  }
  const std::size_t last_digit = at;
  while (at < field.size() && field[at] == ' ') ++at;
  if (last_digit > first_digit && at == field.size()) {
    return real_to_int(static_cast<Real>(digits) - 1.0, where);
  }
  const Real blocks = text_to_number(header_field(header, header_fields::kBlockCount), where);
  return real_to_int(blocks - 1.0, where);
}

Integer block_count_for_text(std::int64_t n, Site where) {
  // Every length whose count fits: the count in whole numbers. The single-precision quotient
  // below is exact for these (its whole part needs at most 15 of the 24 bits, its fraction 7),
  // so it gives the same count.
  constexpr std::int64_t kMostBytes = std::int64_t{32766} * kBlockSize;
  if (n >= 0 && n <= kMostBytes) return static_cast<Integer>(1 + (n + kBlockSize - 1) / kBlockSize);
  // The quotient is kept in single precision, as the record format has always counted it; for
  // every length a message can have the result is 1 + ceil(n / 128).
  const Single x = real_to_single(long_to_real(n) / kBlockSize);
  const Real whole = real_trunc(x);
  const Real count = real_equal(x, whole) ? whole + 1 : whole + 2;
  return real_to_int(count, where);
}

Text block_count_field(Integer count) {
  Text field(header_fields::kBlockCount.width, ' ');
  text_overwrite(field, 1, header_fields::kBlockCount.width, int_to_text(count));
  return field;
}

}  // namespace msgsift
