// Running a release when a scope ends, on a throw too: a library caller that
// gets a failure back goes on running, and must not keep the memory, mappings
// and buffers of the run that failed.
#pragma once

template <typename Release>
class OnExit {
public:
    explicit OnExit(Release release) : release_(release) {}
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;
    ~OnExit() { release_(); }

private:
    Release release_;
};
