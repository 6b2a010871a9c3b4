// Where the receivers' files go on Windows (examples/xmodem/file_sink_win32.cpp): a name Windows
// would take for a device, a stream or another name is refused before anything is created; a
// file is written under a temporary name in the directory and takes its name only once complete,
// replacing a regular file only when asked; a directory or a file that fails is left as it was,
// and the directory cannot be moved away while files go into it.
#include "examples/xmodem/file_sink.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using xmodem::Existing;
using xmodem::FileSink;

// A directory of the test's own under the system's temporary directory, removed at the end.
class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, base), 0u);
    dir_ = std::string(base) + "siro-sink-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(GetTickCount());
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr)) << GetLastError();
  }
  void TearDown() override { RemoveTree(dir_); }

  static void RemoveTree(const std::string& dir) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        std::string path = dir + "\\" + name;
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          RemoveTree(path);
        else
          DeleteFileA(path.c_str());
      } while (FindNextFileA(find, &found));
      FindClose(find);
    }
    RemoveDirectoryA(dir.c_str());
  }

  std::string Path(const std::string& name) const { return dir_ + "\\" + name; }
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((dir_ + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      std::string name = found.cFileName;
      if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return names;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  // Writes text under name through a sink: the first reason it gave, or "".
  std::string Receive(const std::string& name, const std::string& text, Existing existing) {
    FileSink sink;
    std::string error = sink.OpenDirectory(dir_);
    if (error.empty()) error = sink.Begin(name, existing);
    if (error.empty())
      error = sink.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (error.empty()) error = sink.Finish();
    return error;
  }

  std::string dir_;
};

// Names Windows reads as something else than a file of the directory: nothing is created.
TEST_F(FileSinkTest, NamesWindowsWouldReadOtherwiseAreRefused) {
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"CON", "a device name of Windows"},
      {"nul", "a device name of Windows"},
      {"Aux.txt", "a device name of Windows"},
      {"nul .txt", "a device name of Windows"},
      {"COM1", "a device name of Windows"},
      {"com9.log", "a device name of Windows"},
      {"LPT1", "a device name of Windows"},
      {"PRN.tar.gz", "a device name of Windows"},
      {"CONIN$", "a device name of Windows"},
      {"data.bin:hidden", "a name with ':' (an alternate data stream)"},
      {"data.bin::$DATA", "a name with ':' (an alternate data stream)"},
      {"C:evil.bin", "a name with ':' (an alternate data stream)"},
      {"trailing.", "a name ending in a dot or space, which Windows drops"},
      {"trailing ", "a name ending in a dot or space, which Windows drops"},
      {"...", "a name ending in a dot or space, which Windows drops"},
      {"a<b", "a character Windows does not allow in file names"},
      {"a>b", "a character Windows does not allow in file names"},
      {"a|b", "a character Windows does not allow in file names"},
      {"a\"b", "a character Windows does not allow in file names"},
      {"a*b", "a character Windows does not allow in file names"},
      {"a?b", "a character Windows does not allow in file names"},
      {"..\\up.bin", "a character Windows does not allow in file names"},
      {"sub/down.bin", "a character Windows does not allow in file names"},
      {"tab\there", "a character Windows does not allow in file names"},
      {"", "not a file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(c.name) + ": " + c.reason, Receive(c.name, "data", Existing::kReplace));
    EXPECT_TRUE(Listing().empty()) << "something was created";
  }
}

// Names that only look like devices are files.
TEST_F(FileSinkTest, NamesNearDeviceNamesAreFiles) {
  for (const char* name : {"COM10", "CONSOLE.txt", "nul2", "LPT", "con_", ".hidden", "a b.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ("", Receive(name, name, Existing::kRefuse));
    EXPECT_EQ(name, Read(name));
  }
  EXPECT_EQ(7u, Listing().size()) << "no temporary file left";
}

// What stands under the name: a regular file is replaced only when asked; a directory never.
TEST_F(FileSinkTest, WhatStandsUnderTheName) {
  Write("file.bin", "old");
  EXPECT_NE("", Receive("file.bin", "new", Existing::kRefuse));
  EXPECT_EQ("old", Read("file.bin"));
  EXPECT_EQ("", Receive("file.bin", "new", Existing::kReplace));
  EXPECT_EQ("new", Read("file.bin"));

  ASSERT_TRUE(CreateDirectoryA(Path("sub").c_str(), nullptr));
  for (Existing existing : {Existing::kRefuse, Existing::kReplace})
    EXPECT_EQ("sub: not a regular file", Receive("sub", "data", existing));
  EXPECT_EQ(2u, Listing().size()) << "file.bin and sub alone";
  EXPECT_NE(0u, GetFileAttributesA(Path("sub").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
}

// A file that is not finished leaves nothing behind, and what was under its name as it was; one
// whose name is taken meanwhile under kRefuse is dropped at its end.
TEST_F(FileSinkTest, AFileNotFinishedLeavesNothing) {
  Write("file.bin", "old");
  {
    FileSink sink;
    ASSERT_EQ("", sink.OpenDirectory(dir_));
    ASSERT_EQ("", sink.Begin("file.bin", Existing::kReplace));
    ASSERT_EQ("", sink.Write(reinterpret_cast<const uint8_t*>("partial"), 7));
    EXPECT_EQ(2u, Listing().size()) << "the temporary file beside the old one";
  }
  EXPECT_EQ("old", Read("file.bin"));
  EXPECT_EQ(std::vector<std::string>{"file.bin"}, Listing());

  FileSink sink;
  ASSERT_EQ("", sink.OpenDirectory(dir_));
  ASSERT_EQ("", sink.Begin("late.bin", Existing::kRefuse));
  ASSERT_EQ("", sink.Write(reinterpret_cast<const uint8_t*>("mine"), 4));
  Write("late.bin", "theirs");
  EXPECT_EQ(0u, sink.Finish().rfind("late.bin: ", 0));
  EXPECT_EQ("theirs", Read("late.bin"));
  EXPECT_EQ(2u, Listing().size()) << "file.bin and late.bin alone";
}

// The time a sender gives is the file's modification time.
TEST_F(FileSinkTest, TheSendersTimeIsKept) {
  FileSink sink;
  ASSERT_EQ("", sink.OpenDirectory(dir_));
  ASSERT_EQ("", sink.Begin("dated.bin", Existing::kRefuse));
  ASSERT_EQ("", sink.Finish(int64_t{1000000000}));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExA(Path("dated.bin").c_str(), GetFileExInfoStandard, &data));
  const uint64_t units =
      (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  EXPECT_EQ((1000000000ull + 11644473600ull) * 10000000ull, units);
}

// Nobody moves the directory away while a sink holds it; it can be moved once the sink is gone.
TEST_F(FileSinkTest, TheDirectoryIsHeldWhileFilesGoIntoIt) {
  const std::string moved = dir_ + "-moved";
  {
    FileSink sink;
    ASSERT_EQ("", sink.OpenDirectory(dir_));
    ASSERT_EQ("", sink.Begin("file.bin", Existing::kRefuse));
    EXPECT_FALSE(MoveFileA(dir_.c_str(), moved.c_str()));
    ASSERT_EQ("", sink.Finish());
  }
  EXPECT_EQ("", Read("file.bin"));
  ASSERT_TRUE(MoveFileA(dir_.c_str(), moved.c_str())) << GetLastError();
  ASSERT_TRUE(MoveFileA(moved.c_str(), dir_.c_str())) << GetLastError();
}

// A directory that is none is refused in the system's words.
TEST_F(FileSinkTest, TheDirectoryMustBeOne) {
  Write("plain", "x");
  FileSink sink;
  const std::string missing = sink.OpenDirectory(Path("missing"));
  EXPECT_EQ(0u, missing.rfind(Path("missing") + ": ", 0)) << missing;
  FileSink other;
  const std::string plain = other.OpenDirectory(Path("plain"));
  EXPECT_EQ(0u, plain.rfind(Path("plain") + ": ", 0)) << plain;
  EXPECT_GT(plain.size(), Path("plain").size() + 2) << plain;
}

TEST(SplitPath, WindowsPaths) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  };
  const Case cases[] = {
      {"b.bin", ".", "b.bin"},        {"a\\b.bin", "a", "b.bin"},
      {"a/b.bin", "a", "b.bin"},      {"x\\y/z.bin", "x\\y", "z.bin"},
      {"C:\\b.bin", "C:\\", "b.bin"}, {"C:b.bin", "C:.", "b.bin"},
      {"\\b.bin", "\\", "b.bin"},     {"\\\\server\\share\\b.bin", "\\\\server\\share", "b.bin"},
      {"dir\\", "dir", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto [dir, name] = xmodem::SplitPath(c.path);
    EXPECT_EQ(c.dir, dir);
    EXPECT_EQ(c.name, name);
  }
}

}  // namespace
