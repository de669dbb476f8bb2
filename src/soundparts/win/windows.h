// The Windows kernel and user interfaces the sound components use: handles, events, waits,
// per-thread message queues and the multimedia FOURCC helper.
//
// Handles name reference-counted kernel objects in one process-wide table. A value is never
// reused; closing a handle removes its name at once, while a wait that is already under way
// keeps its objects alive until it returns. A wait that names a handle which is not (or no
// longer) open fails with WAIT_FAILED instead of touching freed memory. Every function here
// may be called from any thread; time-outs are in milliseconds (INFINITE for none).
#pragma once

#include <cstdint>

namespace soundparts {

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using FOURCC = DWORD;

// 32 bits, so that a DSBPOSITIONNOTIFY record (offset + handle) is 8 bytes.
using HANDLE = std::uint32_t;
// A native window handle; only ever passed through, never dereferenced.
using HWND = void*;

// X11, glib and many programs define these three as macros of their own. Ours are constants of
// this namespace: the macros are set aside while ours are declared and come back right after,
// so either can be included first. Where such a macro is in force, write 1, 0 and 0xFFFFFFFF.
#pragma push_macro("FALSE")
#pragma push_macro("TRUE")
#pragma push_macro("INFINITE")
#undef FALSE
#undef TRUE
#undef INFINITE
inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
#pragma pop_macro("INFINITE")
#pragma pop_macro("TRUE")
#pragma pop_macro("FALSE")
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD QS_ALLINPUT = 0xFF;

inline constexpr UINT PM_NOREMOVE = 0;
inline constexpr UINT PM_REMOVE = 1;
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

// Events. Only unnamed events exist here: a name (and security attributes) must be null, else
// creation fails (0). Creation also fails once the handle values have run out: they never wrap.
// An auto-reset event (manualReset FALSE) wakes one wait and resets itself; several signals
// before that wait count once. The creator owns the handle and closes it.
HANDLE CreateEventA(void* eventAttributes, BOOL manualReset, BOOL initialState, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Closing an unknown or already closed handle fails harmlessly (FALSE), from any thread.
BOOL CloseHandle(HANDLE object);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Waits for any one of `count` handles (waitAll must be FALSE) or, when wakeMask asks for input,
// for a message in the calling thread's queue. Returns WAIT_OBJECT_0 + i for the lowest
// signalled index (consuming that auto-reset event's signal and no other), WAIT_OBJECT_0 + count
// for queued input when no handle is signalled, WAIT_TIMEOUT, or WAIT_FAILED (also for a count
// above MAXIMUM_WAIT_OBJECTS - 1). Blocks without polling.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD wakeMask);

// Per-thread message queues. A thread's queue exists from its first use of GetCurrentThreadId,
// PeekMessageA or a wait for input, until the thread ends; messages come out in posting order.
DWORD GetCurrentThreadId();
// Fails (FALSE) for a thread without a queue (unknown, not yet using one, or ended) and for a
// queue that already holds 10000 messages.
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Takes the first message of the calling thread's queue that matches: a null window for any
// (only thread messages exist here, so a window matches none), and filterMin..filterMax, or
// 0, 0 for any message. WM_QUIT is returned like any other message.
BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage);
// No keyboard input reaches these queues, so there is never anything to translate (FALSE).
BOOL TranslateMessage(const MSG* msg);
// A thread message (no window) has nothing to dispatch to and returns 0.
LRESULT DispatchMessageA(const MSG* msg);

// Packs the first four characters of `text` into a FOURCC, the first in the lowest byte, with
// no change of case; a shorter text is padded with blanks. Only flags 0 is supported.
FOURCC mmioStringToFOURCC(const char* text, UINT flags);

}  // namespace soundparts
