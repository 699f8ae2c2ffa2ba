// POSIX tests: a process that has only a chosen number of file descriptors
// left, for the calls that must get what they need before they change
// anything.
#pragma once

#ifndef _WIN32

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace testing_support {

// Under the sanitizers a test short of descriptors proves nothing: their own
// checks (UBSan's of a dynamic type) need a descriptor, and fail without one.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kSanitizersNeedDescriptors = true;
#else
inline constexpr bool kSanitizersNeedDescriptors = false;
#endif

// Holds every descriptor but `left` of them (under a soft limit lowered to at
// most 256, so that there are few to hold) until it goes.
class FewDescriptorsLeft {
public:
    explicit FewDescriptorsLeft(int left) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (descriptor < 0) break;
            held_.push_back(descriptor);
        }
        for (int i = 0; i < left && !held_.empty(); ++i) {
            ::close(held_.back());
            held_.pop_back();
        }
    }
    ~FewDescriptorsLeft() {
        for (const int descriptor : held_) ::close(descriptor);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    FewDescriptorsLeft(const FewDescriptorsLeft&) = delete;
    FewDescriptorsLeft& operator=(const FewDescriptorsLeft&) = delete;

    // False when no descriptor could be held at all (the test then proves nothing).
    bool holding() const { return !held_.empty(); }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

}  // namespace testing_support

#endif  // _WIN32
