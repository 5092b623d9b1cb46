// Two sources for decoders that must run the same way on a byte buffer (the
// pure decoders that vomrad, tests and fuzzers use) and on the stream (the
// client's readers). A decoder written once as a template over the source
// keeps each layout in one place.
//
// Every getter returns false when the source ends early; the stream never
// does, since its readers end the run on a broken connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transfer/io.h"
#include "transfer/wire.h"

namespace vomra {

struct BufferSource {
    WireReader &r;
    bool int32(int32_t &v) { return r.get_int(v); }
    bool longint(int64_t &v) { return r.get_longint(v); }
    bool bytes(void *p, size_t n) { return r.get_bytes(p, n); }
};

struct StreamSource {
    int f;
    bool int32(int32_t &v) {
        v = read_int(f);
        return true;
    }
    bool longint(int64_t &v) {
        v = read_longint(f);
        return true;
    }
    bool bytes(void *p, size_t n) {
        if (n) read_buf(f, p, n);
        return true;
    }
};

} // namespace vomra
