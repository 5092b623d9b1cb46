// A byte buffer that grows without being cleared, for scratch areas that are
// always written before they are read (the plain and coded chunks of the
// worker pipes). A std::vector zero-fills every byte when it grows, which
// costs a pass over the memory and makes every page of it resident at once;
// this buffer's pages become resident only where they are written.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include "util/exit.h"

namespace vomra {

class RawBuffer {
  public:
    unsigned char *data() { return p_.get(); }
    const unsigned char *data() const { return p_.get(); }
    char *chars() { return reinterpret_cast<char *>(p_.get()); }
    const char *chars() const { return reinterpret_cast<const char *>(p_.get()); }
    size_t size() const { return size_; }
    // Room for at least `n` bytes (and never a null data()). Growing loses
    // the contents.
    void reserve(size_t n) {
        if (n == 0) n = 1;
        if (n <= size_) return;
        p_.reset(new (std::nothrow) unsigned char[n]);
        if (!p_) out_of_memory("RawBuffer");
        size_ = n;
    }

  private:
    std::unique_ptr<unsigned char[]> p_;
    size_t size_ = 0;
};

} // namespace vomra
