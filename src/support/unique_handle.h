// One std::unique_ptr per C library type: UniquePtr<T> frees with the function registered for T
// beside that library's other handles, so no caller writes a *_free call of its own.
#pragma once

#include <memory>

namespace korvane {

// Specialised once per C type by KORVANE_REGISTER_DELETER; an unregistered type does not compile.
template <typename T>
struct HandleDeleter;

template <typename T>
using UniquePtr = std::unique_ptr<T, HandleDeleter<T>>;

}  // namespace korvane

// Registers `free_function` as the way to release a `type*`. Use at namespace scope.
#define KORVANE_REGISTER_DELETER(type, free_function)                  \
    namespace korvane {                                                \
    template <>                                                        \
    struct HandleDeleter<type> {                                       \
        void operator()(type* handle) const { free_function(handle); } \
    };                                                                 \
    }
