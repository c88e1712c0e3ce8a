// Keeping the process's current directory somewhere else for a while, and putting it back.
#pragma once

#include <filesystem>

namespace msgsift::testing {

// Changes into a directory for the lifetime of the object, then back to where the process was.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(previous_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace msgsift::testing
