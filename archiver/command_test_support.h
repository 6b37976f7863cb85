// What the archiver's in-process tests share: a scratch folder with an
// archive file and a current folder to unpack into, TMPDIR given back as it
// was (the commands point it at their own directories), and one command's
// name.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "archiver/files.h"
#include "archiver/jobs.h"
#include "archiver/runtime.h"

namespace archiver {

class CommandTest : public ::testing::Test {
 protected:
  CommandTest(std::string command, std::string archive_bytes)
      : command_(std::move(command)), archive_bytes_(std::move(archive_bytes)) {}
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    had_tmpdir_ = tmp != nullptr;
    if (had_tmpdir_) tmpdir_ = tmp;
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + command_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    std::filesystem::create_directories(scratch_ + "/cwd");
    std::ofstream(scratch_ + "/ARCHIVE", std::ios::binary) << archive_bytes_;
    saved_ = CurrentDirectory();
    ASSERT_EQ(chdir((scratch_ + "/cwd").c_str()), 0);
    SetCommandName(command_);
  }
  void TearDown() override {
    if (had_tmpdir_) {
      setenv("TMPDIR", tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    unsetenv("ARCTEMP");
    ASSERT_EQ(chdir(saved_.c_str()), 0);
    RemoveTree(scratch_);
  }
  Unpack Begin() { return BeginUnpack(scratch_ + "/ARCHIVE"); }
  std::string At(const std::string& relative) const { return scratch_ + "/" + relative; }

  std::string command_, archive_bytes_;
  std::string scratch_, saved_, tmpdir_;
  bool had_tmpdir_ = false;
};

}  // namespace archiver
