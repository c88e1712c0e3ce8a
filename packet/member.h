// A member of a packet's archive read where it lies: checked whole before the run changes
// anything, then opened as a numbered file of its own whose bytes are the member's, made from the
// archive's as they are read (rt/files/files.h, file_open_decoded). Nothing is unpacked anywhere.
//
// A stored member is read in place, at its offset in the archive. A deflated one is inflated as
// it is read; a read that steps back behind what the file's window still holds (packet selection
// steps back once per message, at most 32,767 blocks) starts again from a saved state of the
// inflater at or before that place, one being kept every kCheckpointEvery bytes of the member
// for the last kCheckpointReach bytes read, and from the member's start further back. Every
// piece the inflater gives is at most a window long and followed by a stop check, so that a
// terminating signal ends the run at once however little the packed bytes are.
//
// Both read the archive through its numbered file only, so its stop checks and its failures
// apply to them too: a deflated member's packed bytes through the archive's window, a stored
// member's bytes straight into the buffer they are wanted in (the decoded file's window, the
// check's piece), since they are used once, where they are put. The CRC is counted 32 KiB
// (kScratch) at a time, a stop check after each.
#pragma once

#include <cstdint>
#include <string>

#include "packet/zip.h"
#include "rt/files/files.h"

namespace msgsift {

// Where a member's bytes lie and what the member list says of them.
struct MemberPlace {
  int archive = 0;         // the number of the archive's numbered file
  std::uint64_t data = 0;  // the offset of the member's first packed byte in the archive
  zip::Entry entry;        // stored (0) or deflated (8), not encrypted
  std::string shown;       // the archive and the member as the notes name them ("X.QWK: Y")
};

// Saved inflater states: one every this many bytes of the member, kept for as far back as a step
// back can reach (32,767 blocks before the bytes last read and a window ahead of them) and one
// spacing more. Every 2 MiB: a step back inflates at most that again, and at most 5 states of
// some 40 KB are held (one at every window fill would hold some 25, to save a tenth of the time
// on a packet of 4 MiB messages; none at all takes three times as long there, and the longer the
// further into the member).
inline constexpr std::int64_t kCheckpointEvery = std::int64_t{2} << 20;
inline constexpr std::int64_t kCheckpointReach =
    (32767 + 1) * std::int64_t{128} + (256 << 10) + kCheckpointEvery;

// Reads the member whole as an archive test does (every byte inflated, its size and CRC
// compared with the member list's) and keeps none of its bytes. Fails 72 with a note that says
// what is wrong: its packed data broken or ending before the member does, a size that is not the
// member list's (more bytes, or fewer), a CRC that is not; 7 when no memory is left for the
// inflater; and as reads of the archive's numbered file do.
void check_member(Files& files, const MemberPlace& place);

// Opens the member as the decoded file under `number`: its length the member list's size. A read
// that meets broken packed data, a size or a CRC that does not match (the CRC is compared once the
// member has been read to its end) fails 72 with a note that says what; for a member `checked`
// before, that it reads otherwise than it did then (the archive was changed during the run).
void open_member(Files& files, int number, const MemberPlace& place, bool checked);

}  // namespace msgsift
