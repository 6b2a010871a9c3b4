/*
 * siro_platform.h - the host services that siro's waits use, for applications on POSIX.
 *
 * On Windows the waits use the system's own queue (PeekMessageA, TranslateMessage,
 * DispatchMessageA) and Sleep, and applications call user32 themselves. The same functions exist
 * there too, over user32 and kernel32, so that portable programs and tests can post to a wait: a
 * window is a message-only window whose procedure calls the given one.
 *
 * Each thread has its own message queue, created on first use. Messages are posted to a window
 * (delivered to the queue of the thread that registered it) or to a thread; a wait inside siro
 * retrieves at most one message per timer check, translates it and dispatches it to its window's
 * procedure. A quit message (PLATFORM_WM_QUIT) ends such a wait and is consumed by it, as is a
 * PLATFORM_WM_COMMAND whose wParam is exactly PLATFORM_IDCANCEL.
 *
 * All functions may be called from any thread.
 */
#ifndef SIRO_PLATFORM_H
#define SIRO_PLATFORM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) && !defined(_WIN32)
#define PLATFORM_EXPORT __attribute__((visibility("default")))
#else
#define PLATFORM_EXPORT
#endif

#define PLATFORM_WM_NULL 0x0000u
#define PLATFORM_WM_QUIT 0x0012u
#define PLATFORM_WM_COMMAND 0x0111u
#define PLATFORM_WM_KEYDOWN 0x0100u
#define PLATFORM_WM_CHAR 0x0102u
#define PLATFORM_WM_USER 0x0400u
#define PLATFORM_IDCANCEL 2u

typedef uintptr_t PlatformWindow; /* 0 is no window */

typedef struct PlatformMessage {
  PlatformWindow window;
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
} PlatformMessage;

typedef intptr_t (*PlatformWindowProc)(PlatformWindow window, uint32_t message, uintptr_t wparam,
                                       intptr_t lparam);

/* Registers a window procedure owned by the calling thread; its messages go to that thread's
 * queue. Returns the window, never 0 (0 only for a null procedure). */
PLATFORM_EXPORT PlatformWindow PlatformCreateWindow(PlatformWindowProc proc);
/* Forgets the window; messages still queued for it are dispatched to nobody. 0, or -1. */
PLATFORM_EXPORT int32_t PlatformDestroyWindow(PlatformWindow window);
/* Posts to the window's thread; 0, or -1 for an unknown window. */
PLATFORM_EXPORT int32_t PlatformPostMessage(PlatformWindow window, uint32_t message,
                                            uintptr_t wparam, intptr_t lparam);
/* Posts a message with no window to the calling thread's own queue. */
PLATFORM_EXPORT int32_t PlatformPostThreadMessage(uint32_t message, uintptr_t wparam,
                                                  intptr_t lparam);
/* Posts PLATFORM_WM_QUIT with the exit code as wParam to the calling thread's queue. */
PLATFORM_EXPORT void PlatformPostQuitMessage(int32_t exit_code);
/* Takes (remove non-zero) or looks at the oldest message of the calling thread's queue without
 * waiting: 1 when there was one, 0 when the queue is empty or message is null. */
PLATFORM_EXPORT int32_t PlatformPeekMessage(PlatformMessage *message, int32_t remove);
/* Waits for a message: 1, or 0 when it was the quit message. */
PLATFORM_EXPORT int32_t PlatformGetMessage(PlatformMessage *message);
/* A key-down of a printable character posts the matching PLATFORM_WM_CHAR to the calling
 * thread's queue: 1 when it did, else 0. */
PLATFORM_EXPORT int32_t PlatformTranslateMessage(const PlatformMessage *message);
/* Calls the window's procedure and returns its result; 0 for no window or an unknown one. */
PLATFORM_EXPORT intptr_t PlatformDispatchMessage(const PlatformMessage *message);
/* Number of messages waiting in the calling thread's queue. */
PLATFORM_EXPORT int32_t PlatformQueueLength(void);
/* What a wait asks at each timer check: takes the oldest message of the calling thread's queue,
 * if there is one, translates and dispatches it. 1 when it was the quit message or the cancel
 * command (PLATFORM_WM_COMMAND with wParam exactly PLATFORM_IDCANCEL), which end the wait; else 0
 * (also when the queue was empty). */
PLATFORM_EXPORT int32_t PlatformPumpOneMessage(void);
/* 1 when a message waits in the calling thread's queue, else 0; cheap enough for every check. */
PLATFORM_EXPORT int32_t PlatformMessageWaiting(void);
/* Called on the posting thread after every message posted to any thread's queue (null removes
 * it): how a thread that sleeps in a wait learns that a message came for it. Windows wakes such
 * a thread by itself (the driver's sleep waits for messages too), and ignores the hook. */
typedef void (*PlatformPostHook)(void);
PLATFORM_EXPORT void PlatformSetPostHook(PlatformPostHook hook);

/* Gives the processor away for milliseconds (0: only yields). */
PLATFORM_EXPORT void PlatformSleep(uint32_t milliseconds);
/* Replaces the sleep (null restores the real one), for tests that count or skip sleeps. */
typedef void (*PlatformSleepFunction)(uint32_t milliseconds);
PLATFORM_EXPORT void PlatformSetSleepFunction(PlatformSleepFunction function);

#ifdef __cplusplus
}
#endif

#endif /* SIRO_PLATFORM_H */
