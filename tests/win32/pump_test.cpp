// Waits pump the system's own message queue: a message-only window whose procedure runs nested
// inside WaitFor for posted messages and for a SetTimer timer, calls the library again from
// there, and ends the wait with a quit or with the cancel command. On the real clock with a 1 ms
// tick, since the system's timer counts real time.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

constexpr int32_t kPort = 40;
constexpr int32_t kDevice = 40;
constexpr int32_t kLongWait = 5000;  // ticks: the waits below must end long before
constexpr UINT kPing = WM_USER + 1;
constexpr UINT_PTR kTimer = 1;

// What the window's procedure saw and did; only the test's thread dispatches.
struct Seen {
  std::vector<UINT> messages;
  std::vector<WPARAM> commands;
  int timer_ticks = 0;
  int32_t nested_wait = -2;  // the result of the wait the procedure ran inside the outer one
  int32_t calls = 0;
  // What the timer does at each tick: its index is the tick, counted from 1.
  std::vector<void (*)(HWND)> at_tick;
};
Seen g_seen;

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  ++g_seen.calls;
  g_seen.messages.push_back(message);
  LRESULT result = 0;
  switch (message) {
    case kPing:
      // The library again, from inside its own wait: a command out and a reply awaited.
      g_seen.nested_wait = WaitFor(kPort, 2000, "ping", "pong");
      break;
    case WM_TIMER: {
      size_t tick = static_cast<size_t>(++g_seen.timer_ticks);
      if (tick <= g_seen.at_tick.size() && g_seen.at_tick[tick - 1] != nullptr)
        g_seen.at_tick[tick - 1](window);
      break;
    }
    case WM_COMMAND:
      g_seen.commands.push_back(wparam);
      break;
    default:
      result = DefWindowProcA(window, message, wparam, lparam);
  }
  return result;
}

// Answers "pong" to every command that ends in "ping", as a modem answers a command.
void FarEndReceived(void*, int32_t port, const uint8_t* data, int32_t count) {
  static std::string line;
  line.append(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
  if (line.size() >= 4 && line.compare(line.size() - 4, 4, "ping") == 0) {
    line.clear();
    SiroloSimSend(port, "pong", 4, 1000);
  }
}

class PumpTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    g_seen = Seen{};
    SiroloClockSetVirtual(0);
    SiroSetTimerResolution(0, 1);
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = &Procedure;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = "SiroPumpTest";
    RegisterClassA(&window_class);
    window_ = CreateWindowExA(0, "SiroPumpTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(window_, nullptr);
    g_seen = Seen{};  // not the messages of the window's creation
    ASSERT_EQ(0, SiroloMapDevice(kDevice, "sim:line"));
    ASSERT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, 256, 256, 0));
    ASSERT_EQ(0, SiroloSimSetInstant(kPort, 1));
    static const SiroloFarEnd far_end = {&FarEndReceived, nullptr, nullptr};
    ASSERT_EQ(0, SiroloSimSetFarEnd(kPort, &far_end, nullptr));
  }
  void TearDown() override {
    KillTimer(window_, kTimer);
    DestroyWindow(window_);
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    if (IsPortAvailable(kPort) == 0) {
      EXPECT_EQ(0, UnInitializePort(kPort));
    }
    SiroloMapDevice(kDevice, nullptr);
    SiroSetTimerResolution(0, 0);
    SiroloClockSetVirtual(1);
    LeakCheckedTest::TearDown();
  }
  // Waits for a reply that never comes: only a message can end it early.
  int32_t WaitForNothing(int64_t* ticks) {
    int64_t start = SiroloClockNow();
    int32_t result = WaitFor(kPort, kLongWait, "", "never");
    *ticks = (SiroloClockNow() - start) / 1000;
    return result;
  }

  HWND window_ = nullptr;
};

TEST_F(PumpTest, PostedMessagesAndTimerTicksRunInsideTheWaitAndAQuitEndsIt) {
  g_seen.at_tick = {nullptr, nullptr, [](HWND w) {
                      KillTimer(w, kTimer);
                      PostQuitMessage(3);
                    }};
  ASSERT_TRUE(PostMessageA(window_, kPing, 0, 0));
  ASSERT_NE(0u, SetTimer(window_, kTimer, 10, nullptr));
  int64_t ticks = 0;
  EXPECT_EQ(-1, WaitForNothing(&ticks));
  EXPECT_LT(ticks, kLongWait) << "the quit did not end the wait";
  EXPECT_EQ(g_seen.nested_wait, 0) << "the nested wait saw no reply";
  EXPECT_EQ(g_seen.timer_ticks, 3);
  ASSERT_FALSE(g_seen.messages.empty());
  EXPECT_EQ(g_seen.messages.front(), kPing);
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE))
      << "the wait left the quit for the application's loop";
  EXPECT_EQ(0, IsPortAvailable(kPort));
}

TEST_F(PumpTest, TheCancelCommandEndsTheWaitButItsNotificationsDoNot) {
  g_seen.at_tick = {[](HWND w) { PostMessageA(w, WM_COMMAND, 0x10002, 0); },
                    [](HWND w) {
                      KillTimer(w, kTimer);
                      PostMessageA(w, WM_COMMAND, IDCANCEL, 0);
                    }};
  ASSERT_NE(0u, SetTimer(window_, kTimer, 10, nullptr));
  int64_t ticks = 0;
  EXPECT_EQ(-1, WaitForNothing(&ticks));
  EXPECT_LT(ticks, kLongWait) << "the cancel did not end the wait";
  EXPECT_EQ(g_seen.commands, (std::vector<WPARAM>{0x10002, IDCANCEL}))
      << "both commands reach the window";
  EXPECT_EQ(g_seen.timer_ticks, 2);
}

TEST_F(PumpTest, TheNoPumpBitLeavesTheQueueAlone) {
  ASSERT_EQ(0, SetSpecialBehavior(kPort, 1, 1, nullptr));
  PostQuitMessage(0);
  ASSERT_TRUE(PostMessageA(window_, kPing, 0, 0));
  EXPECT_EQ(-1, WaitFor(kPort, 50, "", "never"));
  EXPECT_EQ(g_seen.calls, 0);
  MSG m;
  EXPECT_TRUE(PeekMessageA(&m, nullptr, kPing, kPing, PM_REMOVE));
  EXPECT_TRUE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

}  // namespace
}  // namespace siro::test
