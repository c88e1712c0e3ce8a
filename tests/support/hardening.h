// hardening-check (devscripts) on a binary: its verdict on each protection Debian builds in.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace msgsift::testing {

struct HardeningVerdict {
  int status = -1;   // hardening-check's exit status
  std::string text;  // all it printed
  // Each item's name and the first word of its verdict: "Immediate binding" -> "yes"; "no" or
  // "unknown" otherwise.
  std::map<std::string, std::string> items;
};

HardeningVerdict hardening_check(const std::filesystem::path& binary);

// The items that hardening-check decides for every optimised build of msgsift on this Debian.
// It finds stack-clash protection only in a probe loop, and control-flow protection only when
// every object linked in carries it: the package tests check those two in their own way.
extern const std::vector<std::string> kHardeningDecided;

}  // namespace msgsift::testing
