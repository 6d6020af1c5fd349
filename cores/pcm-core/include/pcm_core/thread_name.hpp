// Names of threads for the operating system (what ps, top and the
// debugger show), cut to the 15 bytes Linux keeps; the full name stays with
// the caller. Naming never fails: a name the system refuses is ignored.
#pragma once

#include <string_view>
#include <thread>
#include <utility>

namespace pcm_core {

void set_current_thread_name(std::string_view name);
// The same for another thread of this process. A thread named so after it
// was made has shown its maker's name until then: a thread made here is
// made with start_named_thread instead.
void set_thread_name(std::thread::native_handle_type thread, std::string_view name);

// The calling thread under `name` for the object's lifetime, then under
// its own name again. Where its own name cannot be read it keeps it, and
// worn() is false.
class ThreadNameWorn {
public:
    explicit ThreadNameWorn(std::string_view name);
    ~ThreadNameWorn();
    ThreadNameWorn(const ThreadNameWorn&) = delete;
    ThreadNameWorn& operator=(const ThreadNameWorn&) = delete;

    bool worn() const { return worn_; }

private:
    char own_[16] = {};
    bool worn_ = false;
};

// A thread (std::thread or std::jthread) running body that has `name` from
// its first moment. A new thread starts with its maker's name, so the
// maker wears `name` while it makes it: nobody looking at the process's
// threads (ps, a debugger, a count of the job workers) ever sees the new
// one under the maker's name, only the maker under the new name for that
// moment. (Where the maker cannot wear it, the thread is named once made.)
// Throws what the thread's constructor throws.
template <class Thread = std::thread, class Body>
Thread start_named_thread(std::string_view name, Body&& body) {
    const ThreadNameWorn worn(name);
    Thread made(std::forward<Body>(body));
    if (!worn.worn()) {
        set_thread_name(made.native_handle(), name);
    }
    return made;
}

}  // namespace pcm_core
