// Naming the holder of a busy device from UUCP lock files: the forms writers use, dead writers,
// and the names a device goes by. (The flock case runs against a real pty in tty_test.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Compiled into this test: the lock directories are a parameter here, the system's in the
// driver's exported function.
#include "driver/tty/device_holder.cpp"

namespace {

namespace fs = std::filesystem;

// A process id that no live process has: a child that has exited and been reaped.
pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "siro-locks-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(name.data()));
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& device, const std::string& content) {
    std::ofstream(dir_ / ("LCK.." + device), std::ios::binary) << content;
  }

  fs::path dir_;
};

TEST_F(LockFileTest, NamesALiveWriterInEitherFormAndNoDeadOne) {
  const pid_t self = getpid();
  char padded[16];
  std::snprintf(padded, sizeof padded, "%10d\n", static_cast<int>(self));
  int32_t binary = self;
  struct Case {
    const char* name;
    std::string content;
    int32_t holder;
  };
  const Case cases[] = {
      {"AsciiPadded", padded, self},
      {"AsciiBare", std::to_string(self), self},
      {"Binary", std::string(reinterpret_cast<const char*>(&binary), sizeof binary), self},
      {"DeadWriter", std::to_string(DeadPid()) + "\n", 0},
      {"Garbage", "not a pid\n", 0},
      {"Empty", "", 0},
      {"Zero", "0\n", 0},
      {"Negative", "-1\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("ttyUSB7", c.content);
    EXPECT_EQ(c.holder, sirolo::tty::LockFileHolder(dir_.string(), "ttyUSB7"));
  }
  EXPECT_EQ(0, sirolo::tty::LockFileHolder(dir_.string(), "ttyUSB8")) << "no lock file";
}

// A device below /dev/pts is named with its slash made an underscore, or by its last component.
TEST_F(LockFileTest, DeviceIsFoundUnderEitherLockName) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  char path[128];
  ASSERT_EQ(0, ptsname_r(master, path, sizeof path));
  std::string number = std::string(path).substr(std::string(path).find_last_of('/') + 1);
  const std::vector<std::string> dirs = {(dir_ / "none").string(), dir_.string()};

  EXPECT_EQ(0, sirolo::tty::DeviceHolder(path, dirs));
  for (const std::string& lock_name : {"pts_" + number, number}) {
    SCOPED_TRACE(lock_name);
    Write(lock_name, std::to_string(getpid()) + "\n");
    EXPECT_EQ(getpid(), sirolo::tty::DeviceHolder(path, dirs));
    fs::remove(dir_ / ("LCK.." + lock_name));
  }
  EXPECT_EQ(0, sirolo::tty::DeviceHolder("/nonexistent/ttyUSB0", dirs));
  close(master);
}

}  // namespace
