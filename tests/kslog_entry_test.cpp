// One entry's text as Entry::build makes it, in memory: needs no sandbox
// and no root. When formatting twice does not give the same result, a
// message longer than the inline buffer is measured, given memory and
// formatted again, and the second pass must stay within what the first
// measured; "%m" shows the caller's error however the facility's own calls
// and the allocation change errno in between. Meant to run under
// AddressSanitizer too, which reports any byte read or written past the
// heap buffer; the plain build checks the bytes. (kslog_test checks the
// public call: the entry in the file, and errno as the caller left it.)
#include "kslog_entry.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <printf.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define KS_HAVE_MALLOC_HOOKS 1
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The sanitizers' runtime has it; g++ does not always ship its header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#endif
#endif

namespace {

// Longer than the inline buffer, so every message below takes the heap path.
const std::string kLong(3000, 'm');
const std::string kPrefix = "01/02/2026 03:04:05.006 [general error     42] ";

// The entry Entry::build makes of the prefix above and the message, with
// errno set to something else than the caller's error on the way in.
std::string Build(int caller_errno, const char* format, ...) {
    kestrun::kslog::Entry entry;
    va_list args;
    va_start(args, format);
    errno = ENOENT;
    entry.build(kPrefix.data(), kPrefix.size(), caller_errno, format, args);
    va_end(args);
    return std::string(entry.data(), entry.size());
}

// "%Y": a conversion that takes no argument and prints more on its second
// call than on its first, as an argument another thread changes between
// the two passes would.
int growing_calls = 0;

int PrintGrowing(FILE* stream, const struct printf_info*, const void* const*) {
    const std::string out = ++growing_calls == 1 ? "ab" : std::string(500, 'X');
    return std::fputs(out.c_str(), stream) < 0 ? -1 : static_cast<int>(out.size());
}

int GrowingArgs(const struct printf_info*, size_t, int*, int*) {
    return 0;
}

TEST(KslogEntryOverflow, SecondPassLonger_CappedAtWhatWasMeasured) {
    ASSERT_EQ(register_printf_specifier('Y', PrintGrowing, GrowingArgs), 0);
    // Not literals: the compiler's format check does not know "%Y". With the
    // line end, the cut also takes the message's own line end away.
    for (const char* format : {"%s%Y|", "%s%Y\n"}) {
        SCOPED_TRACE(format);
        growing_calls = 0;
        const std::string entry = Build(0, format, kLong.c_str());
        ASSERT_EQ(growing_calls, 2);  // measured, then formatted again
        // The first pass measured the text, "ab" and one more byte: the
        // second keeps that many bytes of its longer output, and the entry
        // still ends its line, once.
        EXPECT_EQ(entry, kPrefix + kLong + "XXX\n");
    }
}

// %m in short and long messages alike: the caller's error, not the errno
// the facility's own calls left.
TEST(KslogEntryOverflow, PercentM_ShowsTheCallersError) {
    for (const std::string& text : {std::string("short"), kLong}) {
        SCOPED_TRACE(text.size());
        EXPECT_EQ(Build(EACCES, "%s: %m", text.c_str()),
                  kPrefix + text + ": " + std::strerror(EACCES) + "\n");
    }
}

#if KS_HAVE_MALLOC_HOOKS
// While armed, every allocation leaves errno at a value whose text is longer
// than the caller's: a second pass that formatted with it would overrun.
bool hook_armed = false;
int hook_calls = 0;

void ClobberErrno(const volatile void*, size_t) {
    if (!hook_armed) return;
    ++hook_calls;
    errno = ENOTRECOVERABLE;
}

void IgnoreFree(const volatile void*) {}
#endif

TEST(KslogEntryOverflow, PercentM_CallersErrorAfterAllocationChangedErrno) {
#if KS_HAVE_MALLOC_HOOKS
    ASSERT_NE(__sanitizer_install_malloc_and_free_hooks(ClobberErrno, IgnoreFree), 0);
    ASSERT_GT(std::strlen(std::strerror(ENOTRECOVERABLE)), std::strlen(std::strerror(EIO)));
    hook_armed = true;
    const std::string entry = Build(EIO, "%s: %m", kLong.c_str());
    hook_armed = false;
    EXPECT_GE(hook_calls, 1);  // the message's memory came through the hook
    EXPECT_EQ(entry, kPrefix + kLong + ": " + std::strerror(EIO) + "\n");
#else
    GTEST_SKIP() << "allocation hooks come with the sanitizers' runtime (build with KS_SANITIZE)";
#endif
}

}  // namespace
