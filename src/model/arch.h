// Which processor the hot paths' hand-written forms (SSE2 and short assembly blocks) are built for.
//
// VORN_X86_64 is 1 on x86-64, where those forms are used, and 0 elsewhere, where plain C++ forms
// of the same arithmetic take their place. Building with VORN_PORTABLE defined (the CMake option
// of that name) chooses the plain forms on x86-64 as well, so that the tests check them too.
#pragma once

#if defined(__x86_64__) && !defined(VORN_PORTABLE)
#define VORN_X86_64 1
#else
#define VORN_X86_64 0
#endif
