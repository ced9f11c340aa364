/*
 * Keeps the first Embree error of each thread until the code that made the call throws or clears
 * it.
 */
#include "core/device_error.h"

#include <stdexcept>
#include <string>

namespace VelGen {

namespace {

struct PendingError {
    bool set = false;
    std::string message;
};

thread_local PendingError pending;

}  // namespace

void embree_error_handler(void*, RTCError code, const char* text)
{
    if (pending.set) {
        return;  // the first error of a call is the one worth reporting
    }
    pending.set = true;
    pending.message = "Embree error " + std::to_string(static_cast<int>(code)) + ": " + (text ? text : "");
}

void throw_if_device_error()
{
    if (pending.set) {
        // Moved out before the record is cleared, so that the thread can record its next error.
        std::string message = std::move(pending.message);
        clear_device_error();
        throw std::runtime_error(message);
    }
}

void clear_device_error()
{
    pending.set = false;
    pending.message.clear();
}

}  // namespace VelGen
