// tesk.control.PID's lock: one controller's calls serialised across threads (see ControllerLock).
#include "control.hpp"

#include <pythread.h>

namespace tesk::control {

// Relaxed ordering suffices: only this thread stores its own id, so a match means it already holds
// the mutex. Returning -1 with an exception avoids deadlock.
int lock_controller(PidObject* pid) noexcept {
    const unsigned long me = PyThread_get_thread_ident();
    if (pid->lock.owner.load(std::memory_order_relaxed) == me) {
        PyErr_SetString(PyExc_RuntimeError, "the PID is already in use by this thread (a call re-entered it)");
        return -1;
    }
    PyMutex_Lock(&pid->lock.mutex);
    pid->lock.owner.store(me, std::memory_order_relaxed);
    return 0;
}

void unlock_controller(PidObject* pid) noexcept {
    // Cleared before the unlock, so it cannot overwrite the next holder's id.
    pid->lock.owner.store(0, std::memory_order_relaxed);
    PyMutex_Unlock(&pid->lock.mutex);
}

}  // namespace tesk::control
