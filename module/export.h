#pragma once

// The module is built with hidden visibility; only what carries this mark is
// exported, under its plain C name.
#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "records keep multi-byte integers low byte first: build for a little-endian target"
#endif
