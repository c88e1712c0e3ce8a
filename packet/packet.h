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

namespace msgsift {

// What a pass over the packet has achieved so far, kept up to date as it goes, so that it holds
// the truth however the run then ends (at the end of the packet, at Escape, or when the keys run
// out while a message waits for one).
struct PacketTally {
  Text msg_file;              // the message file's name as its directory spells it, once open
  std::int64_t kept = 0;      // messages written to the message file
  std::int64_t answered = 0;  // messages shown and decided by a key, kept or not
};

// Where a pass takes its packet from: "messages.dat" in the current directory, or a file that the
// caller has already read and checked (the messages unpacked from a packet archive into a file of
// no name), handed over as an open descriptor that the pass then owns.
struct PacketSource {
  int descriptor = -1;  // below 0: "messages.dat"
  std::string name;     // the handed-over file's name, for file_entry_name
};

// Files 1 (messages.dat) and 2 (the message file) stay open on return. Every failure ends the run.
// A message file that is messages.dat itself (a link of either kind) fails 55 before it is
// emptied.
void select_from_packet(Files& files, Console& console, const Text& bbs_id, PacketTally& tally,
                        const PacketSource& source = {});
void select_from_packet(Files& files, Console& console, const Text& bbs_id);

}  // namespace msgsift
