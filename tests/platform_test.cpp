// The per-thread message queue and sleep that the library's waits use: posting and retrieving in
// order, quit, translation of key-downs, dispatch to window procedures, messages that cross
// threads, and the replaceable sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/host.h"
#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

// One dispatched message as RecordingProc received it, kept argument by argument so that a test
// can compare it with the PlatformMessage it handed to the dispatcher.
struct Call {
  PlatformWindow window;
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
};

// What the window procedures saw; only the test's main thread dispatches.
std::vector<Call> g_calls;

// The result is worked out from wparam so that a test can tell the procedure's answer from the 0
// of a dispatch that reaches nobody: wparam 4 gives 41, 77 gives 771. The added 1 keeps the answer
// nonzero even for wparam 0.
intptr_t RecordingProc(PlatformWindow window, uint32_t message, uintptr_t wparam,
                       intptr_t lparam) {
  g_calls.push_back(Call{window, message, wparam, lparam});
  return static_cast<intptr_t>(wparam) * 10 + 1;
}

// Fixture that starts a test with no recorded calls and, at its end, destroys the windows made
// through Window() and drains what is still queued.
class PlatformTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    // The vector outlives a single test, so calls recorded by an earlier one would spoil the
    // checks on its size.
    g_calls.clear();
  }
  void TearDown() override {
    // Windows go first, then the messages still waiting for them, and the base class last, in the
    // reverse order of SetUp.
    for (PlatformWindow w : windows_) PlatformDestroyWindow(w);
    DrainMessages();
    LeakCheckedTest::TearDown();
  }
  // Makes a window that TearDown will destroy. A handle of 0 means failure; it is checked with
  // EXPECT because gtest's ASSERT macros need a function that returns void. A test that destroys
  // its window itself calls PlatformCreateWindow directly, so that the handle is not destroyed
  // twice.
  PlatformWindow Window() {
    PlatformWindow w = PlatformCreateWindow(&RecordingProc);
    EXPECT_NE(w, 0u);
    windows_.push_back(w);
    return w;
  }

  std::vector<PlatformWindow> windows_;
};

// ---- Queue order ---------------------------------------------------------------------------

TEST_F(PlatformTest, PeekLooksAtOrTakesTheOldestMessage) {
  PlatformMessage m{};
  EXPECT_EQ(0, PlatformPeekMessage(&m, 1)) << "queue starts empty";
  EXPECT_EQ(0, PlatformQueueLength());

  // Message 2 carries wparam 2 and lparam -2, so a mixed-up order, swapped parameters or a lost
  // sign would all show. The cast comes before the minus because negating the unsigned value would
  // wrap.
  for (uintptr_t i = 1; i <= 3; ++i)
    ASSERT_EQ(0, PlatformPostThreadMessage(PLATFORM_WM_USER + 1, i, -static_cast<intptr_t>(i)));
  EXPECT_EQ(3, PlatformQueueLength());

  // Looking leaves it where it is.
  ASSERT_EQ(1, PlatformPeekMessage(&m, 0));
  EXPECT_EQ(m.wparam, 1u);
  ASSERT_EQ(1, PlatformPeekMessage(&m, 0));
  EXPECT_EQ(m.wparam, 1u);
  EXPECT_EQ(3, PlatformQueueLength());

  // A second argument of 1 removes what it returns. The two looks before must not have moved the
  // front of the queue, so the first message taken is still number 1.
  for (uintptr_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(1, PlatformPeekMessage(&m, 1));
    // A thread message belongs to no window, which shows as handle 0.
    EXPECT_EQ(m.window, 0u);
    EXPECT_EQ(m.message, PLATFORM_WM_USER + 1);
    EXPECT_EQ(m.wparam, i);
    EXPECT_EQ(m.lparam, -static_cast<intptr_t>(i));
  }
  EXPECT_EQ(0, PlatformPeekMessage(&m, 1));
  EXPECT_EQ(0, PlatformQueueLength());
}

// With no place to store the message, even a call that asks to take it must answer 0 and leave it
// queued; otherwise it would be lost unseen. The length of 1 afterwards proves that it stayed.
TEST_F(PlatformTest, PeekIntoNullTakesNothing) {
  ASSERT_EQ(0, PlatformPostThreadMessage(PLATFORM_WM_USER, 0, 0));
  EXPECT_EQ(0, PlatformPeekMessage(nullptr, 1));
  EXPECT_EQ(1, PlatformQueueLength());
}

// The four posts are numbered 1 to 4 in wparam, so one loop can check their order. A quit holds
// its place in the queue like any other message, and the message posted after it still comes out
// after it.
TEST_F(PlatformTest, WindowAndThreadMessagesShareOneQueueInPostingOrder) {
  if (kSystemMessageQueue) GTEST_SKIP() << "the system hands out a quit only once no other message waits";
  PlatformWindow w = Window();
  ASSERT_EQ(0, PlatformPostMessage(w, PLATFORM_WM_USER, 1, 0));
  ASSERT_EQ(0, PlatformPostThreadMessage(PLATFORM_WM_USER, 2, 0));
  // The exit code travels in wparam, so 3 also serves as this post's number.
  PlatformPostQuitMessage(3);
  ASSERT_EQ(0, PlatformPostMessage(w, PLATFORM_WM_USER, 4, 0));

  const PlatformWindow windows[] = {w, 0, 0, w};
  const uint32_t messages[] = {PLATFORM_WM_USER, PLATFORM_WM_USER, PLATFORM_WM_QUIT,
                               PLATFORM_WM_USER};
  for (int i = 0; i < 4; ++i) {
    PlatformMessage m{};
    ASSERT_EQ(1, PlatformPeekMessage(&m, 1));
    EXPECT_EQ(m.window, windows[i]) << i;
    EXPECT_EQ(m.message, messages[i]) << i;
    EXPECT_EQ(m.wparam, static_cast<uintptr_t>(i + 1));
  }
}

// ---- Quit and GetMessage -------------------------------------------------------------------

TEST_F(PlatformTest, QuitCarriesItsExitCode) {
  PlatformPostQuitMessage(-7);
  PlatformMessage m{};
  ASSERT_EQ(1, PlatformPeekMessage(&m, 1));
  EXPECT_EQ(m.message, PLATFORM_WM_QUIT);
  EXPECT_EQ(m.window, 0u);
  // The code is a signed 32-bit value carried in a pointer-sized unsigned field. Cutting it back
  // to 32 bits recovers -7 whether the upper half was filled with ones or zeros.
  EXPECT_EQ(static_cast<int32_t>(m.wparam), -7);
}

// An answer of 0 means quit, yet the message is still stored in m. A quit does not close the
// queue: the call after it returns the message that was posted later.
TEST_F(PlatformTest, GetMessageTakesInOrderAndAnswersZeroForQuit) {
  if (kSystemMessageQueue) GTEST_SKIP() << "the system hands out a quit only once no other message waits";
  ASSERT_EQ(0, PlatformPostThreadMessage(PLATFORM_WM_USER, 1, 0));
  PlatformPostQuitMessage(0);
  ASSERT_EQ(0, PlatformPostThreadMessage(PLATFORM_WM_USER, 2, 0));

  PlatformMessage m{};
  EXPECT_EQ(1, PlatformGetMessage(&m));
  EXPECT_EQ(m.wparam, 1u);
  EXPECT_EQ(0, PlatformGetMessage(&m));
  EXPECT_EQ(m.message, PLATFORM_WM_QUIT);
  EXPECT_EQ(1, PlatformGetMessage(&m));
  EXPECT_EQ(m.wparam, 2u);
  EXPECT_EQ(0, PlatformQueueLength());
  // The queue is empty at this point, so a null pointer has to be answered before any waiting, or
  // the test would hang.
  EXPECT_EQ(0, PlatformGetMessage(nullptr));
}

// ---- Translate -----------------------------------------------------------------------------

TEST_F(PlatformTest, KeyDownOfAPrintableCharacterPostsItsCharMessage) {
  if (kSystemMessageQueue) GTEST_SKIP() << "TranslateMessage maps virtual-key codes, not characters";
  PlatformWindow w = Window();
  // 0x20 and 0x7E are the two ends of the printable range; the next test tries 0x1F and 0x7F, just
  // outside it.
  for (uintptr_t key : {uintptr_t{0x20}, uintptr_t{'A'}, uintptr_t{'z'}, uintptr_t{0x7E}}) {
    SCOPED_TRACE(key);
    // The key-down is built here and not queued, so whatever the queue holds afterwards was posted
    // by the translation. The lparam is an arbitrary mark that must be carried over.
    PlatformMessage down{w, PLATFORM_WM_KEYDOWN, key, 0x1234};
    EXPECT_EQ(1, PlatformTranslateMessage(&down));
    PlatformMessage m{};
    ASSERT_EQ(1, PlatformPeekMessage(&m, 1));
    EXPECT_EQ(m.window, w);
    EXPECT_EQ(m.message, PLATFORM_WM_CHAR);
    EXPECT_EQ(m.wparam, key);
    EXPECT_EQ(m.lparam, 0x1234);
    EXPECT_EQ(0, PlatformQueueLength());
  }
}

TEST_F(PlatformTest, NothingElseIsTranslated) {
  if (kSystemMessageQueue) GTEST_SKIP() << "TranslateMessage maps virtual-key codes, not characters";
  struct Case {
    uint32_t message;
    uintptr_t wparam;
  };
  // The key-downs lie outside the printable range, below and above it. The other rows use 'A',
  // which a key-down would translate, so there the message number alone must cause the refusal.
  const Case cases[] = {
      {PLATFORM_WM_KEYDOWN, 0x1F}, {PLATFORM_WM_KEYDOWN, 0x7F}, {PLATFORM_WM_KEYDOWN, 0x100},
      {PLATFORM_WM_KEYDOWN, 0x0D}, {PLATFORM_WM_CHAR, 'A'},     {PLATFORM_WM_USER, 'A'},
      {PLATFORM_WM_COMMAND, 'A'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wparam);
    PlatformMessage m{0, c.message, c.wparam, 0};
    EXPECT_EQ(0, PlatformTranslateMessage(&m));
    EXPECT_EQ(0, PlatformQueueLength());
  }
  EXPECT_EQ(0, PlatformTranslateMessage(nullptr));
}

// ---- Dispatch ------------------------------------------------------------------------------

TEST_F(PlatformTest, DispatchCallsTheWindowsProcedureAndReturnsItsResult) {
  // Both windows share one procedure, so the recorded handle is what shows that b was called and
  // not a.
  PlatformWindow a = Window();
  PlatformWindow b = Window();
  EXPECT_NE(a, b);
  PlatformMessage to_b{b, PLATFORM_WM_USER + 5, 4, -9};
  EXPECT_EQ(PlatformDispatchMessage(&to_b), 41);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].window, b);
  EXPECT_EQ(g_calls[0].message, PLATFORM_WM_USER + 5);
  EXPECT_EQ(g_calls[0].wparam, 4u);
  EXPECT_EQ(g_calls[0].lparam, -9);
}

// Had the procedure run, wparam 1 would have given 11. The empty call list confirms what the zero
// results suggest.
TEST_F(PlatformTest, DispatchToNoWindowOrAnUnknownOneCallsNothing) {
  PlatformWindow w = Window();
  const PlatformMessage cases[] = {
      {0, PLATFORM_WM_USER, 1, 0},          // a thread message
      {w + 1000, PLATFORM_WM_USER, 1, 0},   // never created
  };
  for (const PlatformMessage& m : cases) EXPECT_EQ(PlatformDispatchMessage(&m), 0);
  EXPECT_EQ(PlatformDispatchMessage(nullptr), 0);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(PlatformTest, MessagesOfADestroyedWindowStayQueuedButReachNobody) {
  if (kSystemMessageQueue) GTEST_SKIP() << "the system drops the messages of a destroyed window";
  // Made without Window() because the test destroys it itself.
  PlatformWindow w = PlatformCreateWindow(&RecordingProc);
  ASSERT_NE(w, 0u);
  ASSERT_EQ(0, PlatformPostMessage(w, PLATFORM_WM_USER, 1, 0));
  ASSERT_EQ(0, PlatformDestroyWindow(w));
  // Once destroyed, the handle is refused with -1 for a second destroy and for a post. The refused
  // post must queue nothing, which the final length of 0 confirms.
  EXPECT_EQ(-1, PlatformDestroyWindow(w));
  EXPECT_EQ(-1, PlatformPostMessage(w, PLATFORM_WM_USER, 2, 0));

  PlatformMessage m{};
  ASSERT_EQ(1, PlatformPeekMessage(&m, 1));
  EXPECT_EQ(m.window, w);
  EXPECT_EQ(PlatformDispatchMessage(&m), 0);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(0, PlatformQueueLength());
}

TEST_F(PlatformTest, NoWindowWithoutAProcedure) {
  EXPECT_EQ(PlatformCreateWindow(nullptr), 0u);
  // Window 0 is not a short way to the caller's own queue; that is what PlatformPostThreadMessage
  // is for.
  EXPECT_EQ(-1, PlatformPostMessage(0, PLATFORM_WM_USER, 0, 0));
}

// ---- Threads -------------------------------------------------------------------------------

TEST_F(PlatformTest, AMessagePostedFromAnotherThreadReachesTheOwnersQueue) {
  PlatformWindow w = Window();
  // Starts at a value that no queue length can have, so a count that was not taken cannot pass.
  int32_t poster_queue = -1;
  std::thread poster([&] {
    EXPECT_EQ(0, PlatformPostMessage(w, PLATFORM_WM_USER, 77, 0));
    EXPECT_EQ(0, PlatformPostThreadMessage(PLATFORM_WM_USER, 88, 0));  // stays with the poster
    poster_queue = PlatformQueueLength();
    PlatformMessage m{};
    PlatformPeekMessage(&m, 1);
  });
  poster.join();
  EXPECT_EQ(poster_queue, 1) << "the window's message went to the poster's queue";

  PlatformMessage m{};
  ASSERT_EQ(1, PlatformPeekMessage(&m, 1));
  EXPECT_EQ(m.window, w);
  EXPECT_EQ(m.wparam, 77u);
  EXPECT_EQ(0, PlatformQueueLength()) << "the poster's thread message crossed over";
  // Dispatching on the main thread keeps g_calls, which has no lock, to one thread. The answer is
  // 77 * 10 + 1.
  EXPECT_EQ(PlatformDispatchMessage(&m), 771);
  ASSERT_EQ(g_calls.size(), 1u);
}

// The window is created on the second thread, so its queue belongs to that thread. Promises carry
// the handle out and the received value back, and each wait on them is limited to ten seconds so
// that a lost wake-up fails rather than hangs.
TEST_F(PlatformTest, GetMessageWakesWhenAnotherThreadPosts) {
  std::promise<PlatformWindow> created;
  std::promise<uintptr_t> got;
  std::thread owner([&] {
    PlatformWindow w = PlatformCreateWindow(&RecordingProc);
    created.set_value(w);
    PlatformMessage m{};
    PlatformGetMessage(&m);  // blocks until the post below
    got.set_value(m.wparam);
    PlatformDestroyWindow(w);
  });
  auto created_future = created.get_future();
  ASSERT_EQ(created_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  PlatformWindow w = created_future.get();
  // This may run before or after the owner enters GetMessage; the owner must receive 5 either way.
  ASSERT_EQ(0, PlatformPostMessage(w, PLATFORM_WM_USER, 5, 0));
  auto got_future = got.get_future();
  if (got_future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    PlatformPostMessage(w, PLATFORM_WM_QUIT, 0, 0);  // let the thread go before failing
    owner.join();
    FAIL() << "the owner's GetMessage never woke";
  }
  EXPECT_EQ(got_future.get(), 5u);
  owner.join();
  EXPECT_EQ(0, PlatformQueueLength()) << "the post landed in the poster's queue";
}

TEST_F(PlatformTest, PostingToTheWindowOfAThreadThatEndedIsHarmless) {
  if (kSystemMessageQueue) GTEST_SKIP() << "the system destroys the windows of a thread that ends";
  PlatformWindow w = 0;
  // The thread ends as soon as the window exists. The join makes its write to w visible here.
  std::thread owner([&] { w = PlatformCreateWindow(&RecordingProc); });
  owner.join();
  ASSERT_NE(w, 0u);
  // The post is accepted although nobody will read it, and it must not fall into this thread's
  // queue. The handle stays valid until it is destroyed, which another thread may do.
  EXPECT_EQ(0, PlatformPostMessage(w, PLATFORM_WM_USER, 1, 0));
  EXPECT_EQ(0, PlatformQueueLength());
  EXPECT_EQ(0, PlatformDestroyWindow(w));
}

// ---- Sleep ---------------------------------------------------------------------------------

std::vector<uint32_t> g_sleeps;
// Notes the requested time and returns at once, so the test can check values and order without
// waiting.
void CountingSleep(uint32_t milliseconds) { g_sleeps.push_back(milliseconds); }

TEST_F(PlatformTest, SleepGoesToItsReplacementUntilRestored) {
  g_sleeps.clear();
  PlatformSetSleepFunction(&CountingSleep);
  PlatformSleep(0);
  PlatformSleep(55);
  PlatformSleep(3600000);  // an hour: only a replacement returns at once
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{0, 55, 3600000}));

  // Null brings back the platform's own sleep. The two short sleeps that follow must no longer be
  // recorded, so the count stays at 3.
  PlatformSetSleepFunction(nullptr);
  PlatformSleep(0);
  PlatformSleep(1);
  EXPECT_EQ(g_sleeps.size(), 3u);
}

}  // namespace
}  // namespace siro::test
