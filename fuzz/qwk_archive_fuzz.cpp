// A whole run of `msgsift 'FUZZ PACKET.QWK'` on any archive bytes, in a scratch directory, with
// every message kept (y) until the keys run out. The name is no BBS id, so every archive that
// opens has its CONTROL.DAT read as well as its MESSAGES.DAT.
//
// Whatever the archive holds: the run ends with 0, or with 255 and a failure that an archive or
// a packet can cause; the archive is not changed; a failure of the archive leaves nothing beside
// it; otherwise the one file beside it is the message file of the BBS id that CONTROL.DAT names,
// which begins with that id's lead block and is whole blocks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "shell/shell.h"

namespace {

using msgsift::fuzz::check;

constexpr std::size_t kMaxInput = 16384;
constexpr std::size_t kBlock = 128;
constexpr char kPacketName[] = "FUZZ PACKET.QWK";

int one_input(std::string_view input) {
  if (input.size() > kMaxInput) return -1;
  // Message files of earlier inputs have other names: none may look like this run's.
  for (const std::string& name : msgsift::fuzz::directory_names()) unlink(name.c_str());
  msgsift::fuzz::put_file(kPacketName, input);

  msgsift::RunOutcome outcome;
  const msgsift::fuzz::Outcome ended = msgsift::fuzz::run_body(
      [&](msgsift::Session& session) {
        msgsift::main_procedure(session, msgsift::read_command({kPacketName}), outcome);
      },
      std::string(64, 'y'));

  msgsift::fuzz::check_ending(
      ended, {"File not found", "Bad file mode", "Bad file name", "Permission denied",
              "Disk-media error", "Overflow", "Type mismatch"});
  check(msgsift::fuzz::get_file(kPacketName) == std::string(input), "the archive was changed");
  const std::string failure = msgsift::fuzz::reported_failure(ended.output);
  const std::vector<std::string> names = msgsift::fuzz::directory_names();
  // Only a failure inside the selection (a block count that does not read) comes after the
  // message file was made.
  if (ended.exit_code != 0 && failure != "Overflow" && failure != "Type mismatch") {
    check(names.size() == 1, "an archive's failure left a file beside it", names.back());
    return 0;
  }
  check(outcome.mode == msgsift::RunOutcome::Mode::Packet, "no packet selection ran");
  check(names.size() == 2, "not exactly one file beside the archive");
  const std::string bbs_id = outcome.msg_name.substr(0, outcome.msg_name.size() - 4);
  const msgsift::fuzz::Listing files;
  const auto written = files.file_any_case(outcome.msg_name);
  check(written.has_value(), "no message file", outcome.msg_name);
  check(!bbs_id.empty() && bbs_id.size() <= 8 && bbs_id.find_first_of(" ./\\") == std::string::npos,
        "a BBS id that names no message file here", bbs_id);
  std::string lead(kBlock, ' ');
  lead.replace(0, bbs_id.size(), bbs_id);
  check(written->size() >= kBlock && written->compare(0, kBlock, lead) == 0, "no lead block",
        *written);
  check(written->size() % kBlock == 0, "a message file that is not whole blocks");
  return 0;
}

}  // namespace

MSGSIFT_FUZZ_FILES_TARGET(one_input)
