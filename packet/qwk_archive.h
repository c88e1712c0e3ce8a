// Packets as a board sends them: BBSID.QWK, a zip archive holding MESSAGES.DAT, CONTROL.DAT and
// others. The messages are read out of the archive where they lie, as they are browsed: nothing
// is unpacked, into a directory or anywhere else.
#pragma once

#include <string>

#include "packet/packet.h"
#include "rt/base/text.h"
#include "rt/console/console.h"
#include "rt/files/files.h"

namespace msgsift {

// Whether a single argument, as typed, names a packet archive: it ends in ".QWK" in any letter
// case. Whether such a file is there is for the run to find out.
bool is_packet_archive_name(const std::string& path);

// Packet selection from the packet archive at `path` (a Linux path, as typed), in this order:
// 1. the archive is opened (file 3: a regular file, held with a shared lock, read only as long
//    as it was when opened) and its member list read;
// 2. the BBS id, into `bbs_id`: the archive's name without ".QWK", upper-cased, when that is one,
//    else the one that the fifth line of CONTROL.DAT names ("serial,BBSID", blanks trimmed,
//    upper-cased); a BBS id from either place is printable ASCII that names BBSID.msg here (a
//    single DOS name of 8 characters or fewer, no blank, dot or separator);
// 3. an existing BBSID.msg is opened as file 2, held with an exclusive lock; a missing one is only
//    seen to be makeable;
// 4. MESSAGES.DAT (any letter case; of several, the last in the member list) is checked whole;
// 5. a missing BBSID.msg is made, MESSAGES.DAT is opened as file 1, read where it lies in the
//    archive, and the packet is browsed as browse_packet does (which empties BBSID.msg first).
// Until step 5 nothing is made or changed anywhere. Files 1 to 3 stay open on return. Each
// failure of the archive carries a note that names the packet and the cause (every outside value
// shown safely):
//   53  no file at `path` (nothing there, a link that leads nowhere); the member list, whole and
//       read, holds no MESSAGES.DAT
//   54  the archive is not a whole zip archive (cut short anywhere, even by its last byte, or no
//       zip at all) or its member list cannot be read; download it again. Or MESSAGES.DAT is
//       packed by a method other than stored or deflated
//   55  BBSID.msg is the packet itself, by a link
//   64  no BBS id: the name is not one, and CONTROL.DAT is missing or names none that is
//   70  the member is encrypted; another run holds BBSID.msg
//   72  MESSAGES.DAT (or CONTROL.DAT, when it is read) is damaged: its packed data broken or cut
//       short, its size or its CRC not the member list's; or it reads otherwise while browsed
//       than when it was checked (the packet was changed during the run)
//   75  `path` is a directory, not a regular file, or may not be read
// and as the numbered files fail for BBSID.msg.
void select_from_packet_archive(Files& files, Console& console, const std::string& path,
                                Text& bbs_id, PacketTally& tally);

}  // namespace msgsift
