// Packet selection: browse the messages of a QWK packet's "messages.dat" one by one and keep the
// chosen ones in BBSID.msg.
//
// Each message is shown (title box, From/To/Subj, up to 15 text lines) with a prompt; y, Y or a
// blank keeps it (copied unchanged but for its number field, which becomes "      1"), any other
// key ignores it, Escape ignores it and ends the pass.
#pragma once

#include "rt/base/text.h"
#include "rt/console/console.h"
#include "rt/files/files.h"

namespace msgsift {

// Files 1 (messages.dat) and 2 (the message file) stay open on return. Every failure ends the run.
// A message file that is messages.dat itself (a link of either kind) fails 55 before it is
// emptied.
void select_from_packet(Files& files, Console& console, const Text& bbs_id);

}  // namespace msgsift
