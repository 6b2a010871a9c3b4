/*
 * The DLLs as a program that declares the functions by name sees them: siro.dll loaded with
 * LoadLibraryA, each of its functions found with GetProcAddress under its plain name and called
 * through a pointer, and nothing else exported; sirolo32.dll's operations found by ordinal.
 *
 * Every call goes through CallCounted, which pushes the arguments itself and measures what the
 * callee left on the stack: nothing for a function that removes its own arguments (__stdcall),
 * all of them for one whose caller removes them (__cdecl).
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "siro_exports.h"

#define COUNT(a) ((int)(sizeof(a) / sizeof((a)[0])))

static int g_failures = 0;

#define CHECK(condition, ...)                       \
  do {                                              \
    if (!(condition)) {                             \
      ++g_failures;                                 \
      printf("FAILED %s:%d: ", __FILE__, __LINE__); \
      printf(__VA_ARGS__);                          \
      printf("\n");                                 \
    }                                               \
  } while (0)

/* Calls fn with count 32-bit arguments; *result gets its result, and the answer is the number of
 * argument bytes still on the stack after it returned. */
int32_t __cdecl CallCounted(FARPROC fn, const int32_t* arguments, int32_t count, int32_t* result);
__asm__(
    ".text\n"
    ".globl _CallCounted\n"
    "_CallCounted:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  pushl %ebx\n"
    "  movl 12(%ebp), %esi\n"
    "  movl 16(%ebp), %ecx\n"
    "  movl %esp, %edi\n" /* the stack before the arguments */
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%esi,%ecx,4)\n" /* the last argument first */
    "  jmp 1b\n"
    "2:\n"
    "  call *8(%ebp)\n"
    "  movl 20(%ebp), %edx\n"
    "  movl %eax, (%edx)\n"
    "  movl %edi, %eax\n"
    "  subl %esp, %eax\n" /* bytes the callee left */
    "  movl %edi, %esp\n"
    "  popl %ebx\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n");

static int32_t Call(FARPROC fn, const char* name, int32_t expected_left, int count, ...) {
  int32_t arguments[16] = {0};
  int32_t result = 0;
  va_list list;
  int i;
  va_start(list, count);
  for (i = 0; i < count; ++i) arguments[i] = va_arg(list, int32_t);
  va_end(list);
  {
    int32_t left = CallCounted(fn, arguments, count, &result);
    CHECK(left == expected_left, "%s left %ld argument bytes on the stack, not %ld", name,
          (long)left, (long)expected_left);
  }
  return result;
}

/* The names a loaded module exports, from its export directory. */
static const IMAGE_EXPORT_DIRECTORY* Exports(HMODULE module) {
  const BYTE* base = (const BYTE*)module;
  const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
  const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY* dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  return (const IMAGE_EXPORT_DIRECTORY*)(base + dir->VirtualAddress);
}

static int IsExpected(const char* name) {
  int i;
  for (i = 0; i < COUNT(kExports); ++i)
    if (strcmp(kExports[i].name, name) == 0) return 1;
  return 0;
}

static void CheckSiroExports(HMODULE siro) {
  const IMAGE_EXPORT_DIRECTORY* exports = Exports(siro);
  const DWORD* names = (const DWORD*)((const BYTE*)siro + exports->AddressOfNames);
  DWORD i;
  int k;
  CHECK(exports->NumberOfFunctions == (DWORD)COUNT(kExports),
        "siro.dll exports %lu functions, not %d", (unsigned long)exports->NumberOfFunctions,
        COUNT(kExports));
  CHECK(exports->NumberOfNames == (DWORD)COUNT(kExports), "siro.dll exports %lu names, not %d",
        (unsigned long)exports->NumberOfNames, COUNT(kExports));
  for (i = 0; i < exports->NumberOfNames; ++i) {
    const char* name = (const char*)siro + names[i];
    CHECK(IsExpected(name), "siro.dll exports %s, which include/siro.exports does not list", name);
  }
  for (k = 0; k < COUNT(kExports); ++k) {
    char decorated[128];
    CHECK(GetProcAddress(siro, kExports[k].name) != NULL, "GetProcAddress(\"%s\") is null",
          kExports[k].name);
    snprintf(decorated, sizeof decorated, "%s@%d", kExports[k].name, kExports[k].argument_bytes);
    CHECK(GetProcAddress(siro, decorated) == NULL, "siro.dll exports the decorated %s", decorated);
  }
}

/* Every function with the first argument a port that is not open (a null pointer where the first
 * argument is one) and the others 0 gives its failure value without touching anything, removing
 * its own arguments. Functions that would open a device are left to the calls below. */
static void CallEveryFunction(HMODULE siro) {
  int k;
  for (k = 0; k < COUNT(kExports); ++k) {
    const char* name = kExports[k].name;
    int count = kExports[k].argument_bytes / 4;
    int32_t arguments[16] = {250};
    int32_t result = 0;
    int32_t left;
    if (strcmp(name, "InitializePort") == 0 || strcmp(name, "OpenComPort") == 0) continue;
    if (strcmp(name, "SiroCheckTime") == 0 || strcmp(name, "SiroReturnStringAddress") == 0)
      arguments[0] = 0;
    left = CallCounted(GetProcAddress(siro, name), arguments, count, &result);
    CHECK(left == 0, "%s left %ld argument bytes on the stack", name, (long)left);
  }
}

typedef int32_t(__stdcall* MapDeviceFn)(int32_t, const char*);
typedef int32_t(__stdcall* SetInstantFn)(int32_t, int32_t);

static void OpenAndUsePort(HMODULE siro, HMODULE driver) {
  MapDeviceFn map = (MapDeviceFn)(void (*)(void))GetProcAddress(driver, "SiroloMapDevice");
  SetInstantFn instant =
      (SetInstantFn)(void (*)(void))GetProcAddress(driver, "SiroloSimSetInstant");
  unsigned char byte = 0;
  const char* ok = "OK";
  CHECK(map != NULL && instant != NULL, "sirolo32.dll lacks its API by name");
  if (map == NULL || instant == NULL) return;
  CHECK(map(5, "sim:loopback") == 0, "SiroloMapDevice");
  CHECK(Call(GetProcAddress(siro, "InitializePort"), "InitializePort", 0, 9, 7, 5, 0, 0, 0, 0, 64,
             64, 0) == 0,
        "InitializePort on sim:loopback");
  CHECK(instant(7, 1) == 0, "SiroloSimSetInstant");
  CHECK(Call(GetProcAddress(siro, "IsPortAvailable"), "IsPortAvailable", 0, 1, 7) == 0,
        "the port is open");
  CHECK(Call(GetProcAddress(siro, "SetTimeout"), "SetTimeout", 0, 2, 7, 3) == 0, "SetTimeout");
  CHECK(Call(GetProcAddress(siro, "PutString"), "PutString", 0, 2, 7, (int32_t)(intptr_t)ok) == -1,
        "PutString queues everything");
  CHECK(Call(GetProcAddress(siro, "GetByte"), "GetByte", 0, 1, 7) == 'O', "GetByte");
  CHECK(Call(GetProcAddress(siro, "GetPacket"), "GetPacket", 0, 3, 7, 1,
             (int32_t)(intptr_t)&byte) == 1 &&
            byte == 'K',
        "GetPacket");
  CHECK((uint16_t)Call(GetProcAddress(siro, "SiroCrc16"), "SiroCrc16", 0, 2, 9,
                       (int32_t)(intptr_t) "123456789") == 0xBEEF,
        "SiroCrc16 of the check string");
  CHECK(Call(GetProcAddress(siro, "UnInitializePort"), "UnInitializePort", 0, 1, 7) == 0,
        "UnInitializePort");
  CHECK(Call(GetProcAddress(siro, "UnInitializePort"), "UnInitializePort", 0, 1, 7) == 2,
        "a second UnInitializePort");
  map(5, NULL);
}

/* The driver's operations by ordinal, as the library imports them: each the entry of the table at
 * its ordinal, each removing its own arguments but LowGetPortTable and the lookup entry. */
static void CheckDriverOrdinals(HMODULE driver) {
  static const struct {
    int ordinal;
    int arguments;
  } kOperations[] = {{3, 1},  {4, 1},  {5, 1},  {6, 2},  {7, 2},  {8, 3},  {9, 2},
                     {11, 2}, {13, 2}, {14, 3}, {16, 1}, {17, 1}, {20, 2}, {21, 3},
                     {24, 1}, {25, 2}, {27, 1}, {28, 0}, {30, 3}, {31, 2}};
  FARPROC table_fn = GetProcAddress(driver, MAKEINTRESOURCEA(23));
  const FARPROC* table;
  int32_t result = 0;
  int i;
  CHECK(table_fn != NULL, "sirolo32.dll has no ordinal 23");
  if (table_fn == NULL) return;
  CHECK(GetProcAddress(driver, "LowGetPortTable") == NULL, "the operations are ordinals only");
  table = (const FARPROC*)(intptr_t)Call(table_fn, "LowGetPortTable", 0, 0);
  CHECK(table != NULL && table[23] == table_fn, "the table holds LowGetPortTable at 23");
  if (table == NULL) return;
  for (i = 0; i < COUNT(kOperations); ++i) {
    int ordinal = kOperations[i].ordinal;
    FARPROC fn = GetProcAddress(driver, MAKEINTRESOURCEA(ordinal));
    int32_t arguments[3] = {250, 0, 0};
    int32_t left;
    CHECK(fn != NULL && fn == table[ordinal], "ordinal %d is not the table's entry", ordinal);
    if (fn == NULL) continue;
    if (ordinal == 24 || ordinal == 25 || ordinal == 27) continue; /* take a record or set time */
    left = CallCounted(fn, arguments, kOperations[i].arguments, &result);
    CHECK(left == 0, "ordinal %d left %ld argument bytes", ordinal, (long)left);
  }
  {
    int32_t port = 250;
    int32_t left = CallCounted(table[56], &port, 1, &result);
    CHECK(left == 4, "the lookup entry removed its argument itself (left %ld)", (long)left);
    CHECK(result == 0, "a port that is not open has a control block");
  }
}

int main(void) {
  HMODULE siro = LoadLibraryA("siro.dll");
  HMODULE driver = GetModuleHandleA("sirolo32.dll");
  CHECK(siro != NULL, "LoadLibraryA(\"siro.dll\") failed: %lu", (unsigned long)GetLastError());
  CHECK(driver != NULL, "siro.dll did not bring sirolo32.dll");
  if (siro == NULL || driver == NULL) return 1;
  CheckSiroExports(siro);
  CallEveryFunction(siro);
  OpenAndUsePort(siro, driver);
  CheckDriverOrdinals(driver);
  printf("%s: %d exports checked, %d failures\n", g_failures == 0 ? "passed" : "FAILED",
         COUNT(kExports), g_failures);
  return g_failures == 0 ? 0 : 1;
}
