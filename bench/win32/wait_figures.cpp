// What an idle wait costs on Windows and how soon a posted message ends it, printed as rows of
// the performance table (| what | siro | limit | ratio |). Built with the Windows build and run
// under wine by hand:
//
//   WINEPREFIX=$PWD/build/win32/wineprefix wine build/win32/bin/wait_figures.exe
//
// On the real clock with 1 ms ticks, on simulated lines:
//   - the processor a 5 s GetByte wait takes on a quiet port (GetThreadTimes of the waiting
//     thread), alone, while another port receives a byte every 50 µs, and as a busy poll;
//   - the time from PostThreadMessageA of the cancel command (WM_COMMAND, IDCANCEL) to the end of
//     the GetByte wait it ends, p50 / p99 / most, over 200 posts at random moments.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "siro.h"
#include "sirolo.h"

namespace {

constexpr int32_t kQuiet = 10;
constexpr int32_t kBusy = 11;

double Now() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / frequency;
}

double ThreadCpu() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto seconds = [](const FILETIME& t) {
    return static_cast<double>((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}

bool Open(int32_t port) {
  return SiroloMapDevice(port, "sim:line") == 0 &&
         InitializePort(port, port, 0, 0, 0, 0, 256, 256, 0) == 0;
}

// The share of a core a 5 s GetByte on the quiet port takes, in percent.
double IdleCpu(bool busy_neighbour) {
  std::atomic<bool> stop{false};
  std::thread traffic;
  if (busy_neighbour) {
    traffic = std::thread([&] {
      while (!stop.load()) {
        SiroloSimSend(kBusy, "b", 1, 0);
        FlushReceiveBuffer(kBusy);
        const double until = Now() + 50e-6;
        while (Now() < until) SwitchToThread();
      }
    });
  }
  SetTimeout(kQuiet, 5000);
  const double cpu = ThreadCpu();
  const double start = Now();
  const int32_t got = GetByte(kQuiet);
  const double wall = Now() - start;
  const double used = ThreadCpu() - cpu;
  stop = true;
  if (traffic.joinable()) traffic.join();
  return got == -1 ? 100 * used / wall : -1;
}

}  // namespace

int main() {
  SiroloClockSetVirtual(0);
  SiroSetTimerResolution(0, 1);
  if (!Open(kQuiet) || !Open(kBusy)) {
    std::printf("cannot open the simulated lines\n");
    return 1;
  }
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists from now on

  const double alone = IdleCpu(false);
  const double beside = IdleCpu(true);
  // The busy poll, to show that the thread's times are counted at all (wine keeps them from the
  // kernel's accounting of the thread).
  SiroloSetIdleWait(SIROLO_IDLE_SPIN);
  const double spinning = IdleCpu(false);
  SiroloSetIdleWait(SIROLO_IDLE_BLOCK);

  std::vector<double> latencies;
  const DWORD me = GetCurrentThreadId();
  std::mt19937 random(3);
  SetTimeout(kQuiet, 10'000);
  for (int i = 0; i < 200; ++i) {
    std::atomic<double> posted{0};
    const DWORD pause_us = 2000 + random() % 3000;
    std::thread poster([&] {
      const double until = Now() + pause_us / 1e6;
      while (Now() < until) Sleep(0);
      posted = Now();
      PostThreadMessageA(me, WM_COMMAND, IDCANCEL, 0);
    });
    const int32_t got = GetByte(kQuiet);
    const double ended = Now();
    poster.join();
    if (got != -1) {
      std::printf("a byte came\n");
      return 1;
    }
    latencies.push_back(1e3 * (ended - posted.load()));
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("| what | siro | limit | ratio |\n|---|---|---|---|\n");
  std::printf("| CPU of an idle 5 s `GetByte` wait on a simulated line (Windows) | %.2f %% of a core "
              "(another port receiving a byte every 50 µs: %.2f %%; busy poll: %.0f %%) | 1 %% | "
              "%.2f |\n",
              alone, beside, spinning, alone / 1.0);
  std::printf("| posted cancel command → end of a `GetByte` wait, p50 / p99 / most (Windows) | "
              "%.2f / %.2f / %.2f ms | 2 ms | %.2f |\n",
              latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100],
              latencies.back(), latencies[latencies.size() * 99 / 100] / 2.0);
  UnInitializePort(kQuiet);
  UnInitializePort(kBusy);
  return 0;
}
