// Packet selection: browse the messages of a QWK packet's "messages.dat" one by one and keep the
// chosen ones in BBSID.msg.
//
// Each message is shown (title box, From/To/Subj, up to 15 text lines) with a prompt; y, Y or a
// blank keeps it (copied unchanged but for its number field, which becomes "      1"), any other
// key ignores it, Escape ignores it and ends the pass.
#pragma once

#include <cstdint>
#include <string>

#include "rt/base/text.h"
#include "rt/console/console.h"
#include "rt/files/files.h"
#include "rt/files/modes.h"

namespace msgsift {

// What a pass over the packet has achieved so far, kept up to date as it goes, so that it holds
// the truth however the run then ends (at the end of the packet, at Escape, or when the keys run
// out while a message waits for one).
struct PacketTally {
  Text msg_file;              // the message file's name as its directory spells it, once open
  std::int64_t kept = 0;      // messages written to the message file
  std::int64_t answered = 0;  // messages shown and decided by a key, kept or not
};

// The numbers of the packet selection's files, and what it asks of its message file: held with an
// exclusive lock, a regular file (or /dev/null) that takes writes, none of the standard streams,
// and where others can write not a stranger's, whose owner would read the mail kept in it.
inline constexpr int kPacketFile = 1;
inline constexpr int kMsgFile = 2;
inline constexpr OpenRules kMsgRules{.strangers = Strangers::Refused,
                                     .lock = FileLock::Exclusive,
                                     .regular_only = true,
                                     .allow_null = true,
                                     .needs_write = true,
                                     .apart_from = ApartFrom::AllStreams};

// Opens "messages.dat" as file 1 and the message file as file 2, then browses as browse_packet
// does. Files 1 and 2 stay open on return. Every failure ends the run. A message file that is
// messages.dat itself (a link of either kind) fails 55 before it is emptied.
void select_from_packet(Files& files, Console& console, const Text& bbs_id, PacketTally& tally);
void select_from_packet(Files& files, Console& console, const Text& bbs_id);

// With the packet open as file 1 and the message file as file 2 (every file open, the packet
// checked): empties the message file, writes the lead block of `bbs_id` and browses the packet's
// messages. Every failure ends the run.
void browse_packet(Files& files, Console& console, const Text& bbs_id, PacketTally& tally);

}  // namespace msgsift
