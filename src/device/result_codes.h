#pragma once
// Result codes of the device layer. Every operation that reports success or
// failure returns one of these; the COM interfaces turn any negative code into
// E_ACCESSDENIED.

// Success, also when a setter found the value already in force.
inline constexpr int kResultOk = 0;
// Not supported by this object, model or colour variant, or a value outside
// the accepted set.
inline constexpr int kResultNotSupported = -2;
// Null pointer argument, or a value the operation rejects as invalid.
inline constexpr int kResultInvalidArgument = -4;
// SoftwareTrigger outside triggered acquisition.
inline constexpr int kResultNotTriggered = -9;
// The camera did not complete a vendor request.
inline constexpr int kResultRequestFailed = -1001;
// The device object has no camera channel; also discovery finding no driver
// instance at all.
inline constexpr int kResultNoChannel = -1100;
// The camera channel is not open.
inline constexpr int kResultNotOpen = -1103;
// The camera streams through another filter instance of this process: what
// would change its stream (acquisition mode, frame size) waits until it stops.
inline constexpr int kResultInUse = -1104;
