// Embree reports errors through a callback. Throwing from inside the device
// library is not safe, so the callback only records the error for the thread
// that made the failing call, and the caller throws once the call returns.
#pragma once

#include <embree4/rtcore.h>

namespace VelGen {

void embree_error_handler(void* user, RTCError code, const char* text);

// Throws std::runtime_error "Embree error N: text" when the device reported
// an error on this thread since the last check, and clears it.
void throw_if_device_error();

// Forgets an error recorded on this thread without throwing.
void clear_device_error();

}  // namespace VelGen
