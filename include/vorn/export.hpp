#pragma once
// What the shared library exports: the public API only; everything else is
// built with hidden visibility.
#if defined(__GNUC__)
#define VORN_API __attribute__((visibility("default")))
#else
#define VORN_API
#endif
